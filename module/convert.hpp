// Conversions between Python objects and the store's records.
//
// A key or value is classified by its type's subclass flags (int, bytes,
// str), so subclasses count as their base and bool counts as int. Integers
// convert as pybind11's unsigned 64-bit conversion does, in the module's own
// steps (convert.cpp), and strings through pybind11's byte-string
// conversion, so failures carry pybind11's cast-failure message. Exact
// bytes and str take a direct C API path first and fall back to pybind11
// only when that path fails, which gives the same results.
#pragma once

#include "pybind.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "../store/store.hpp"

namespace qorm_module {

namespace py = pybind11;

// A key or value reduced to what a record holds. For byte strings `data`
// points into the Python object (or into the conversion's own storage) and
// stays valid while the object and the conversion live; for integers it
// points at `int_bytes`, so a RecordData is used where it was filled in,
// never copied.
struct RecordData {
    uint8_t type;
    const char* data;
    size_t length;
    unsigned char int_bytes[8];
};

// A conversion that may hold its own copy of the bytes.
struct Converted : RecordData {
    std::string storage;
};

enum class Role { SET_KEY, LOOKUP_KEY, VALUE };

// Classifies and converts `obj`; throws TypeError, ValueError or pybind11's
// cast_error as a data method must.
void convert(py::handle obj, Role role, Converted& out);

// The conversion of the common case alone: an exact int in range, exact
// bytes, or an exact str with a UTF-8 form, no longer than a record holds.
// Gives the same data as convert() and is valid in every role. Returns false,
// with no Python error set, for anything else, which convert() must handle.
// Inlined by force into each fast call, where it is most of the work.
__attribute__((always_inline)) inline bool convert_exact(PyObject* p, RecordData& out) {
    PyTypeObject* type = Py_TYPE(p);
    if (type == &PyBytes_Type) {
        out.type = TYPE_BYTES;
        out.data = PyBytes_AS_STRING(p);
        out.length = static_cast<size_t>(PyBytes_GET_SIZE(p));
    } else if (type == &PyLong_Type) {
        static_assert(sizeof(unsigned long) == 8, "the exact int path reads 64 bits as unsigned long");
        const uint64_t value = PyLong_AsUnsignedLong(p);
        if (value == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out.type = TYPE_INT;
        int_to_bytes(value, out.int_bytes);
        out.data = reinterpret_cast<const char*>(out.int_bytes);
        out.length = 8;
    } else if (type == &PyUnicode_Type) {
        Py_ssize_t size;
        const char* utf8 = PyUnicode_AsUTF8AndSize(p, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return false;
        }
        out.type = TYPE_BYTES;
        out.data = utf8;
        out.length = static_cast<size_t>(size);
    } else {
        return false;
    }
    return out.length <= RECORD_MAX_LENGTH;
}

// A record built from a conversion; throws std::bad_alloc when memory ran out.
Record* record_from(const RecordData& c);

// A short-lived key record: on the stack for short keys, else on the heap.
// Released when it goes out of scope, on every path.
class Probe {
public:
    explicit Probe(const RecordData& c) : on_heap_(c.length > INLINE_LENGTH) {
        if (on_heap_) {
            record_ = record_from(c);
        } else {
            record_ = record_init(inline_block_, c.type, static_cast<uint16_t>(c.length), c.data);
        }
    }
    ~Probe() {
        if (on_heap_) record_free(record_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    const Record* get() const { return record_; }

private:
    static constexpr size_t INLINE_LENGTH = 128;
    alignas(8) unsigned char inline_block_[record_block_size(INLINE_LENGTH)];
    Record* record_;
    bool on_heap_;
};

// Throws what record_to_object() throws for a record it could not convert.
[[noreturn]] void record_conversion_failed(const Record* r);

// A new reference to the Python object for a stored record: int or bytes.
// Throws std::runtime_error when the object cannot be made or the record's
// type has no Python form. Inlined by force into the calls that return a
// value; the failures are out of line.
__attribute__((always_inline)) inline PyObject* record_to_new_object(const Record* r) {
    PyObject* o = nullptr;
    switch (record_type(r)) {
        case TYPE_BYTES:
            o = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record_data(r)), record_length(r));
            break;
        case TYPE_INT:
            // Only 8-byte integer records are read; a loaded file can hold
            // other lengths, and reading 8 bytes of those would run past
            // their data.
            if (record_length(r) == 8) o = PyLong_FromUnsignedLongLong(record_int_value(r));
            break;
        default:
            break;
    }
    if (o == nullptr) record_conversion_failed(r);
    return o;
}

// The same, owned.
inline py::object record_to_object(const Record* r) { return py::reinterpret_steal<py::object>(record_to_new_object(r)); }

}  // namespace qorm_module
