// Conversions between Python objects and the store's records.
//
// A key or value is classified by its type's subclass flags (int, bytes,
// str), so subclasses count as their base and bool counts as int. Integers go
// through pybind11's unsigned 64-bit conversion and strings through its
// byte-string conversion, so failures carry pybind11's cast-failure message.
// Exact int, bytes and str take a direct C API path first and fall back to
// pybind11 only when that path fails, which gives the same results.
#pragma once

#include "pybind.hpp"

#include <cstdint>

#include "../store/store.hpp"

namespace qorm_module {

namespace py = pybind11;

// A key or value reduced to what a record holds. For byte strings `data`
// points into the Python object (or into `storage`) and stays valid while
// the object and this struct live.
struct Converted {
    uint8_t type;
    const char* data;
    size_t length;
    unsigned char int_bytes[8];
    std::string storage;
};

enum class Role { SET_KEY, LOOKUP_KEY, VALUE };

// Classifies and converts `obj`; throws TypeError, ValueError or pybind11's
// cast_error as a data method must.
void convert(py::handle obj, Role role, Converted& out);

// A record built from a conversion; throws std::bad_alloc when memory ran out.
Record* record_from(const Converted& c);

// A short-lived key record: on the stack for short keys, else on the heap.
// Released when it goes out of scope, on every path.
class Probe {
public:
    explicit Probe(const Converted& c);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    const Record* get() const { return record_; }

private:
    static constexpr size_t INLINE_LENGTH = 128;
    alignas(8) unsigned char inline_block_[record_block_size(INLINE_LENGTH)];
    Record* record_;
    bool on_heap_;
};

// A new reference to the Python object for a stored record: int or bytes.
py::object record_to_object(const Record* r);

}  // namespace qorm_module
