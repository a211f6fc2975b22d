// Conversions between Python objects and records; see convert.hpp.
#include "convert.hpp"

#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "errors.hpp"

namespace qorm_module {

namespace {

// The value of the int `number` (a subclass too) into `value`; false, with
// the error cleared, when it has none (it is out of range). A MemoryError is
// raised instead.
bool unsigned_value(PyObject* number, uint64_t* value) {
#if ULONG_MAX == UINT64_MAX
    // The same conversion as the long long one, quicker: it folds the digits
    // in a loop, where the long long version goes through a byte array for
    // anything over 30 bits.
    *value = PyLong_AsUnsignedLong(number);
#else
    *value = PyLong_AsUnsignedLongLong(number);
#endif
    if (*value != static_cast<uint64_t>(-1) || !PyErr_Occurred()) return true;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The rest of pybind11's conversion to uint64_t, for an int whose own value
// is out of range: the value of int(obj), which a subclass's __int__ may
// give, else pybind11's cast failure, with its message. pybind11's own
// caster clears every error on the way, so that a MemoryError there became
// the cast failure, and a key view then answered that such a key is in no
// store; here it goes up, and so does every BaseException that is not an
// Exception (a KeyboardInterrupt that lands in __int__, a SystemExit), as
// the file-name conversions let them through.
uint64_t value_of_int_or_refuse(py::handle obj) {
    uint64_t value;
    if (PyNumber_Check(obj.ptr())) {
        py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(obj.ptr()));
        if (!number) {
            clear_refusal_or_throw();
        } else if (PyLong_Check(number.ptr()) && unsigned_value(number.ptr(), &value)) {
            return value;
        }
    }
#if !defined(PYBIND11_DETAILED_ERROR_MESSAGES)
#error "the cast failure's message is pybind11's detailed one"
#endif
    const std::string type_name = py::str(py::type::handle_of(obj));
    throw py::cast_error("Unable to cast Python instance of type " + type_name + " to C++ type '" +
                         py::type_id<uint64_t>() + "'");
}

void convert_int(py::handle obj, Converted& out) {
    uint64_t value;
    if (!unsigned_value(obj.ptr(), &value)) value = value_of_int_or_refuse(obj);
    out.type = TYPE_INT;
    int_to_bytes(value, out.int_bytes);
    out.data = reinterpret_cast<const char*>(out.int_bytes);
    out.length = 8;
}

void convert_bytes(py::handle obj, Converted& out) {
    out.type = TYPE_BYTES;
    PyObject* p = obj.ptr();
    if (PyBytes_Check(p)) {
        out.data = PyBytes_AS_STRING(p);
        out.length = static_cast<size_t>(PyBytes_GET_SIZE(p));
        return;
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(p, &size);
    if (utf8 != nullptr) {
        out.data = utf8;
        out.length = static_cast<size_t>(size);
        return;
    }
    // Memory ran out making the UTF-8 form: that is the caller's error, not
    // a str this store refuses, so it goes up as it is.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    // No UTF-8 form (a lone surrogate): pybind11 raises its cast failure.
    PyErr_Clear();
    out.storage = obj.cast<std::string>();
    out.data = out.storage.data();
    out.length = out.storage.size();
}

bool is_int(PyObject* p) { return PyLong_Check(p); }
bool is_bytes_or_str(PyObject* p) { return PyBytes_Check(p) || PyUnicode_Check(p); }

}  // namespace

void convert(py::handle obj, Role role, Converted& out) {
    PyObject* p = obj.ptr();
    if (role == Role::VALUE) {
        if (is_bytes_or_str(p)) {
            convert_bytes(obj, out);
        } else if (is_int(p)) {
            convert_int(obj, out);
        } else {
            throw py::type_error("invalid value type");
        }
        if (out.length > RECORD_MAX_LENGTH) throw py::value_error("value longer than 65535 bytes");
        return;
    }
    if (is_int(p)) {
        convert_int(obj, out);
    } else if (is_bytes_or_str(p)) {
        convert_bytes(obj, out);
    } else {
        throw py::type_error(role == Role::SET_KEY ? "key must be int, bytes or str" : "invalid key type");
    }
    if (out.length > RECORD_MAX_LENGTH) throw py::value_error("key longer than 65535 bytes");
}

void record_conversion_failed(const Record* r) {
    const bool known = record_type(r) == TYPE_BYTES || (record_type(r) == TYPE_INT && record_length(r) == 8);
    if (!known) throw std::runtime_error("err: unknown value type");
    throw std::runtime_error(record_type(r) == TYPE_INT ? "Could not allocate int object!"
                                                        : "Could not allocate bytes object!");
}

Record* record_from(const RecordData& c) {
    record_allocation_begin();
    Record* r = record_new(c.type, static_cast<uint16_t>(c.length), c.data);
    if (r == nullptr) throw std::bad_alloc();
    return r;
}

}  // namespace qorm_module
