// The benchmark's floors: the least a call, a list of pairs or a load can
// cost.
//
// `qorm_floor` holds these, built with exactly qorm's flags:
//
// - `Floor`, a pybind11 class with qorm's method table (same argument and
//   return types, same registration order) and bodies that do nothing. A
//   call to one of its methods costs what pybind11's generic dispatcher
//   costs: the bound method, the argument tuple, the function record, the
//   argument loaders and the return conversion.
// - `FastFloor`, a pybind11 class whose methods are METH_FASTCALL C functions
//   that check their argument count and return, each wrapped in an
//   instancemethod on the class as pybind11 wraps its own. It is the least a
//   call through an instancemethod costs: each `obj.name(...)` makes a bound
//   method and unpacks it.
// - `MethodFloor`, a pybind11 class whose methods are method descriptors of
//   a type with Py_TPFLAGS_METHOD_DESCRIPTOR and vectorcall, which check
//   their argument count and their `self` and return; CPython's method-call
//   opcodes call them with no bound method in between. Its `in`, len(),
//   `obj[k]` and `obj[k] = v` go through slots of the class's own that do
//   nothing. It is the least a method call, or a protocol call, can cost.
// - `WorkFloor`, the same calls doing what any store must do besides
//   finding the key: each keyed call hashes the key's bytes with the
//   store's SipHash-1-2, and `get` and `obj[k]` return a fresh bytes object
//   (a copy of the key's bytes, as long as the benchmark's values).
// - `list_pairs(data, key_length, value_length)`, a C function that makes
//   the list of (key, value) tuples of fresh bytes objects cut from one
//   contiguous array: the least any store must do to return its pairs.
// - `load_floor(path, pairs)`, the least a load of a dump file into a new
//   store can cost (see there).
//
// `Floor` and `FastFloor` also have `get_missing`, which raises
// KeyError("Key not found") as a get of an absent key does: `Floor`'s by a
// C++ exception that pybind11 translates, `FastFloor`'s by setting the error
// directly.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <structmember.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "record_pool.hpp"
#include "siphash.hpp"
#include "store.hpp"

namespace py = pybind11;

namespace {

// A name of its own: pybind11 finds a bound class by its C++ type name, and a
// name that another loaded module also binds would slow down its calls.
class QormBenchFloor {
public:
    void set(py::object, py::object) {}
    py::object get(py::object) { return py::none(); }
    py::object get_missing(py::object) { throw py::key_error("Key not found"); }
    bool has(py::object) { return false; }
    void remove(py::object) {}
    void dump(const std::string&) {}
    void dump_path(const std::filesystem::path&) {}
    void load(const std::string&) {}
    void load_path(const std::filesystem::path&) {}
    uint64_t length() { return 0; }
    py::list list() { return py::list(); }
};

class QormBenchFastFloor {};

// The fast methods receive the instance as args[0]. Each checks its count,
// as any real method must, and does nothing else.
PyObject* wrong_count(const char* name) {
    PyErr_Format(PyExc_TypeError, "%s: wrong number of arguments", name);
    return nullptr;
}

PyObject* fast_set(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 3) return wrong_count("set");
    Py_RETURN_NONE;
}

PyObject* fast_get(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("get");
    Py_RETURN_NONE;
}

PyObject* fast_get_missing(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("get_missing");
    PyErr_SetString(PyExc_KeyError, "Key not found");
    return nullptr;
}

PyObject* fast_has(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("has");
    Py_RETURN_FALSE;
}

PyObject* fast_remove(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("remove");
    Py_RETURN_NONE;
}

PyObject* fast_length(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 1) return wrong_count("__len__");
    return PyLong_FromLong(0);
}

// The method definitions must outlive the functions made from them.
PyMethodDef fast_methods[] = {
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_set)), METH_FASTCALL, nullptr},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_get)), METH_FASTCALL, nullptr},
    {"has", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_has)), METH_FASTCALL, nullptr},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_remove)), METH_FASTCALL, nullptr},
    {"__len__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_length)), METH_FASTCALL,
     nullptr},
    {"__contains__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_has)), METH_FASTCALL,
     nullptr},
    {"get_missing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_get_missing)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Setting the attribute on the type, as pybind11 does, also fills the slots
// that `len()` and `in` go through.
void add_fast_methods(py::object cls, py::handle module_name) {
    for (PyMethodDef* def = fast_methods; def->ml_name != nullptr; ++def) {
        py::object function =
            py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
        if (!function) throw py::error_already_set();
        py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
        if (!method) throw py::error_already_set();
        py::setattr(cls, def->ml_name, method);
    }
}

// list_pairs(data, key_length, value_length): the (key, value) tuples cut
// from `data`, one pair after another. Every tuple and bytes object is new.
PyObject* list_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) return wrong_count("list_pairs");
    if (!PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "list_pairs: data must be bytes");
        return nullptr;
    }
    Py_ssize_t key_length = PyLong_AsSsize_t(args[1]);
    if (key_length == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t value_length = PyLong_AsSsize_t(args[2]);
    if (value_length == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t pair_length = key_length + value_length;
    Py_ssize_t size = PyBytes_GET_SIZE(args[0]);
    if (key_length < 0 || value_length < 0 || pair_length == 0 || size % pair_length != 0) {
        PyErr_SetString(PyExc_ValueError, "list_pairs: data is not a whole number of pairs");
        return nullptr;
    }
    Py_ssize_t count = size / pair_length;
    const char* data = PyBytes_AS_STRING(args[0]);
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const char* pair = data + i * pair_length;
        PyObject* key = PyBytes_FromStringAndSize(pair, key_length);
        PyObject* value = key ? PyBytes_FromStringAndSize(pair + key_length, value_length) : nullptr;
        PyObject* tuple = value ? PyTuple_New(2) : nullptr;
        if (tuple == nullptr) {
            Py_XDECREF(key);
            Py_XDECREF(value);
            Py_DECREF(list);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, 0, key);
        PyTuple_SET_ITEM(tuple, 1, value);
        PyList_SET_ITEM(list, i, tuple);
    }
    return list;
}

// ---------------------------------------------------------------------------
// The method-descriptor floors.
// ---------------------------------------------------------------------------

class QormBenchMethodFloor {};
class QormBenchWorkFloor {};

// A method body: the arguments after `self`, their count already checked.
using FloorBody = PyObject* (*)(PyObject* const* args);

// One method descriptor. CPython's method-call opcodes call it with the
// instance as args[0]; `obj.name` gives a bound method (tp_descr_get), whose
// call goes through the same vectorcall.
struct FloorMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyTypeObject* owner;  // the class it sits in, which outlives it
    const char* name;
    Py_ssize_t argument_count;  // besides self
    FloorBody body;
};

PyTypeObject* floor_method_type = nullptr;

PyObject* floor_method_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* method = reinterpret_cast<FloorMethod*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != method->argument_count + 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        return wrong_count(method->name);
    }
    if (!PyObject_TypeCheck(args[0], method->owner)) {
        PyErr_Format(PyExc_TypeError, "%s: self must be a %s", method->name, method->owner->tp_name);
        return nullptr;
    }
    return method->body(args + 1);
}

PyObject* floor_method_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

void floor_method_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyMemberDef floor_method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FloorMethod, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot floor_method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(floor_method_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(floor_method_get)},
    {Py_tp_members, floor_method_members},
    {0, nullptr},
};

PyType_Spec floor_method_spec = {
    "qorm_floor.method", sizeof(FloorMethod), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    floor_method_slots};

// The key's bytes, as a store's conversion finds them; false with TypeError
// set for anything else.
bool key_bytes(PyObject* key, const char** data, Py_ssize_t* length) {
    if (!PyBytes_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "key must be bytes");
        return false;
    }
    *data = PyBytes_AS_STRING(key);
    *length = PyBytes_GET_SIZE(key);
    return true;
}

uint64_t store_hash(const char* data, Py_ssize_t length) {
    return siphash::hash<1, 2>(RECORD_HASH_KEY_0, RECORD_HASH_KEY_1, data, static_cast<size_t>(length));
}

// The do-nothing bodies and slots.
PyObject* nothing_none(PyObject* const*) { Py_RETURN_NONE; }
PyObject* nothing_false(PyObject* const*) { Py_RETURN_FALSE; }
int nothing_contains(PyObject*, PyObject*) { return 0; }
Py_ssize_t nothing_length(PyObject*) { return 0; }
PyObject* nothing_subscript(PyObject*, PyObject*) { Py_RETURN_NONE; }
int nothing_ass_subscript(PyObject*, PyObject*, PyObject*) { return 0; }

// Where each hash goes: a body that only tests the hash would let the
// compiler drop the hashing, which has no effect of its own.
volatile uint64_t hash_sink;

// The bodies and slots of the store's own work: the hash of the key, and
// for a read also a fresh value object.
int work_hashed(PyObject* key) {
    const char* data;
    Py_ssize_t length;
    if (!key_bytes(key, &data, &length)) return -1;
    const uint64_t hash = store_hash(data, length);
    hash_sink = hash;
    return hash == 0 ? 1 : 0;
}

PyObject* work_fresh_value(PyObject* key) {
    if (work_hashed(key) < 0) return nullptr;
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
}

PyObject* work_get(PyObject* const* args) { return work_fresh_value(args[0]); }
PyObject* work_has(PyObject* const* args) {
    const int found = work_hashed(args[0]);
    return found < 0 ? nullptr : PyBool_FromLong(found);
}
PyObject* work_remove(PyObject* const* args) {
    if (work_hashed(args[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject* work_set(PyObject* const* args) {
    if (!PyBytes_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "value must be bytes");
        return nullptr;
    }
    if (work_hashed(args[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}
int work_contains(PyObject*, PyObject* key) { return work_hashed(key); }
PyObject* work_subscript(PyObject*, PyObject* key) { return work_fresh_value(key); }
int work_ass_subscript(PyObject*, PyObject* key, PyObject* value) {
    if (value != nullptr && !PyBytes_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be bytes");
        return -1;
    }
    return work_hashed(key) < 0 ? -1 : 0;
}

struct FloorMethodDef {
    const char* name;
    Py_ssize_t argument_count;
    FloorBody body;
};

struct FloorSlots {
    objobjproc contains;
    lenfunc length;
    binaryfunc subscript;
    objobjargproc ass_subscript;
};

const FloorMethodDef nothing_methods[] = {
    {"set", 2, nothing_none}, {"get", 1, nothing_none}, {"has", 1, nothing_false},
    {"remove", 1, nothing_none}, {nullptr, 0, nullptr},
};
const FloorSlots nothing_slots = {nothing_contains, nothing_length, nothing_subscript, nothing_ass_subscript};

const FloorMethodDef work_methods[] = {
    {"set", 2, work_set}, {"get", 1, work_get}, {"has", 1, work_has},
    {"remove", 1, work_remove}, {nullptr, 0, nullptr},
};
const FloorSlots work_slots = {work_contains, nothing_length, work_subscript, work_ass_subscript};

// Puts a descriptor for each method into the class's dictionary, then sets
// the class's slots, as qorm sets its own.
void add_descriptor_methods(py::object cls, const FloorMethodDef* methods, const FloorSlots& slots) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (const FloorMethodDef* def = methods; def->name != nullptr; ++def) {
        FloorMethod* method = PyObject_New(FloorMethod, floor_method_type);
        if (method == nullptr) throw py::error_already_set();
        method->vectorcall = floor_method_call;
        method->owner = type;
        method->name = def->name;
        method->argument_count = def->argument_count;
        method->body = def->body;
        py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(method));
        py::setattr(cls, def->name, owner);
    }
    type->tp_as_sequence->sq_contains = slots.contains;
    type->tp_as_sequence->sq_length = slots.length;
    type->tp_as_mapping->mp_length = slots.length;
    type->tp_as_mapping->mp_subscript = slots.subscript;
    type->tp_as_mapping->mp_ass_subscript = slots.ass_subscript;
    PyType_Modified(type);
}

// ---------------------------------------------------------------------------
// The load floor.
// ---------------------------------------------------------------------------

// load_floor(path, pairs): reads the dump file at `path` through one buffer
// of the reader's size, checks each record's header, builds a key and a
// value record for each with the store's own record_allocate(), from the
// record pool as in the module (from the interpreter's allocator when too
// large for the pool), hashes
// each key with the store's SipHash-1-2 and writes the entry (hash, key,
// value) into an entries array sized as a table body for
// `pairs` pairs, followed in the same block by an index of that body's
// size filled with "empty". It writes no index slot and checks no
// duplicate: that is the index pass a store adds. Returns the nanoseconds
// all of that took, from the open to the close, and the number of records;
// everything is freed afterwards, untimed.
constexpr size_t LOAD_BUFFER_SIZE = size_t{1} << 20;
constexpr size_t DUMP_HEADER_SIZE = 7;
constexpr unsigned char DUMP_MARKER = 0x40;

struct FloorEntry {
    uint64_t hash;
    Record* key;
    Record* value;
};

PyObject* load_floor(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("load_floor");
    PyObject* path_object = nullptr;
    if (!PyUnicode_FSConverter(args[0], &path_object)) return nullptr;
    py::object path_owner = py::reinterpret_steal<py::object>(path_object);
    const char* path = PyBytes_AS_STRING(path_object);
    const Py_ssize_t pairs = PyLong_AsSsize_t(args[1]);
    if (pairs == -1 && PyErr_Occurred()) return nullptr;
    if (pairs < 0) {
        PyErr_SetString(PyExc_ValueError, "load_floor: pairs must be >= 0");
        return nullptr;
    }
    // The body a table of `pairs` pairs has: 2^n index slots, two thirds of
    // them usable entries.
    int exponent = 3;
    while ((int64_t{2} << exponent) / 3 < pairs) exponent++;
    const size_t slot_count = size_t{1} << exponent;
    const size_t index_width = exponent < 8 ? 1 : exponent < 16 ? 2 : exponent < 32 ? 4 : 8;
    const size_t capacity = (2 * slot_count) / 3;

    const char* failure = nullptr;
    int error = 0;
    size_t count = 0;
    records_pooled = true;
    const auto start = std::chrono::steady_clock::now();
    unsigned char* buffer = static_cast<unsigned char*>(PyObject_Malloc(LOAD_BUFFER_SIZE));
    // Entries and index in one block, as a table body holds them: apart,
    // the index alone would be small enough for the C heap to hand the
    // same pages back on the next run, and skip the first touch of them
    // that every load pays.
    auto* entries =
        static_cast<FloorEntry*>(PyObject_Malloc(capacity * sizeof(FloorEntry) + slot_count * index_width));
    auto* index = entries == nullptr ? nullptr : reinterpret_cast<unsigned char*>(entries + capacity);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (buffer == nullptr || index == nullptr || entries == nullptr) {
        failure = "out of memory";
    } else if (fd < 0) {
        failure = "open";
        error = errno;
    } else {
        std::memset(index, 0xff, slot_count * index_width);
        size_t have = 0, position = 0;
        bool at_end = false;
        // At least `n` unread bytes in the buffer, reading as much as fits.
        auto need = [&](size_t n) {
            if (have - position >= n) return true;
            std::memmove(buffer, buffer + position, have - position);
            have -= position;
            position = 0;
            while (have < n && !at_end) {
                const ssize_t got = ::read(fd, buffer + have, LOAD_BUFFER_SIZE - have);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    failure = "read";
                    error = errno;
                    return false;
                }
                if (got == 0) at_end = true;
                have += static_cast<size_t>(got);
            }
            return have >= n;
        };
        while (failure == nullptr && need(1) && buffer[position] == DUMP_MARKER) {
            if (!need(DUMP_HEADER_SIZE)) {
                if (failure == nullptr) failure = "cut-short record";
                break;
            }
            const unsigned char* header = buffer + position;
            const uint8_t key_type = header[1], value_type = header[2];
            const size_t key_length = header[3] | (header[4] << 8);
            const size_t value_length = header[5] | (header[6] << 8);
            if (key_type > TYPE_BYTES || value_type > TYPE_BYTES || (key_type == TYPE_INT && key_length != 8) ||
                (value_type == TYPE_INT && value_length != 8)) {
                failure = "malformed record";
                break;
            }
            const size_t size = DUMP_HEADER_SIZE + key_length + value_length;
            if (!need(size)) {
                if (failure == nullptr) failure = "cut-short record";
                break;
            }
            if (count == capacity) {
                failure = "more records than pairs";
                break;
            }
            const unsigned char* data = buffer + position + DUMP_HEADER_SIZE;
            void* key_block = record_allocate(record_block_size(key_length));
            void* value_block = record_allocate(record_block_size(value_length));
            if (key_block == nullptr || value_block == nullptr) {
                record_release(key_block, record_block_size(key_length));
                record_release(value_block, record_block_size(value_length));
                failure = "out of memory";
                break;
            }
            FloorEntry& entry = entries[count++];
            entry.key = record_init(key_block, key_type, static_cast<uint16_t>(key_length), data);
            entry.value = record_init(value_block, value_type, static_cast<uint16_t>(value_length), data + key_length);
            entry.hash = store_hash(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(key_length));
            position += size;
        }
    }
    if (fd >= 0) ::close(fd);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (size_t i = 0; i < count; i++) {
        record_release(entries[i].key, record_block_size(record_length(entries[i].key)));
        record_release(entries[i].value, record_block_size(record_length(entries[i].value)));
    }
    PyObject_Free(entries);
    PyObject_Free(buffer);
    if (failure != nullptr) {
        if (error != 0) {
            errno = error;
            return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        }
        PyErr_Format(PyExc_ValueError, "load_floor: %s", failure);
        return nullptr;
    }
    const long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return Py_BuildValue("(Ln)", nanoseconds, static_cast<Py_ssize_t>(count));
}

PyMethodDef module_functions[] = {
    {"list_pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(list_pairs)), METH_FASTCALL,
     "list_pairs(data, key_length, value_length): the list of (key, value) tuples of new bytes objects "
     "cut from data, pair after pair."},
    {"load_floor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_floor)), METH_FASTCALL,
     "load_floor(path, pairs): (nanoseconds, records) to read the dump file, build its records, hash its "
     "keys and write its entries beside an empty index, as a load of `pairs` pairs into a new store must."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The floor is the store's host for the blocks its records do not take
// from the pool, as the module is.
void* record_allocate_unpooled(size_t size) { return PyObject_Malloc(size); }

void record_release_unpooled(void* block) { PyObject_Free(block); }

PYBIND11_MODULE(qorm_floor, m) {
    py::class_<QormBenchFloor>(m, "Floor")
        .def(py::init<>())
        .def("set", &QormBenchFloor::set)
        .def("get", &QormBenchFloor::get)
        .def("has", &QormBenchFloor::has)
        .def("remove", &QormBenchFloor::remove)
        .def("dump", &QormBenchFloor::dump, py::arg("filename") = "")
        .def("dump", &QormBenchFloor::dump_path, py::arg("filename"))
        .def("load", &QormBenchFloor::load, py::arg("filename"))
        .def("load", &QormBenchFloor::load_path, py::arg("filename"))
        .def("__len__", &QormBenchFloor::length)
        .def("__contains__", &QormBenchFloor::has)
        .def("list", &QormBenchFloor::list)
        .def("get_missing", &QormBenchFloor::get_missing);

    py::object fast = py::class_<QormBenchFastFloor>(m, "FastFloor").def(py::init<>());
    add_fast_methods(fast, m.attr("__name__"));

    floor_method_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&floor_method_spec));
    if (floor_method_type == nullptr) throw py::error_already_set();
    m.add_object("method", reinterpret_cast<PyObject*>(floor_method_type));
    add_descriptor_methods(py::class_<QormBenchMethodFloor>(m, "MethodFloor").def(py::init<>()), nothing_methods,
                           nothing_slots);
    add_descriptor_methods(py::class_<QormBenchWorkFloor>(m, "WorkFloor").def(py::init<>()), work_methods,
                           work_slots);

    if (PyModule_AddFunctions(m.ptr(), module_functions) != 0) throw py::error_already_set();
}
