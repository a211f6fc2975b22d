// Python-native access to a store: lazy iterators over its pairs, its dump
// records as a bytes object, and the bytes of any buffer-protocol object.
//
// The iterator is a small C type of the module (not an attribute of it): it
// holds a strong reference to its store, walks the table with a TableCursor,
// forward in insertion order or back from the newest pair, and makes on each
// step only the objects it yields.
#pragma once

#include "pybind.hpp"

#include <cstddef>
#include <string>

#include "../store/store.hpp"

namespace qorm_module {

namespace py = pybind11;

enum class IteratorKind { KEYS, VALUES, ITEMS };

// Which way a walk goes: in insertion order, or newest pair first.
enum class Direction { FORWARD, REVERSED };

// Creates the iterator type; called once while the module is set up.
void init_iterator_type();

// A new iterator over `table`, which belongs to the Python object `store`:
// the iterator keeps `store` alive, and with it the table.
py::iterator make_iterator(py::handle store, const Table* table, IteratorKind kind,
                           Direction direction = Direction::FORWARD);

// A bytes object holding exactly the records dump_records() writes.
py::bytes dump_to_bytes(const Table* table);

// The bytes of a buffer-protocol object, held for as long as this lives.
// A buffer that is not C-contiguous is copied into one piece first. Throws
// error_already_set (TypeError, BufferError) when `source` has no buffer.
class BufferBytes {
public:
    explicit BufferBytes(py::handle source);
    ~BufferBytes();
    BufferBytes(const BufferBytes&) = delete;
    BufferBytes& operator=(const BufferBytes&) = delete;

    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    Py_buffer view_;
    std::string copy_;
    const unsigned char* data_;
    size_t size_;
};

}  // namespace qorm_module
