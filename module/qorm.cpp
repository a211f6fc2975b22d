// The Python module `qorm` and its one class, `Qorm`.
//
// Ownership runs in one direction: Python object -> pybind11 holder -> Qorm
// -> StoreHandle -> Table -> TableBody -> entries -> records. Qorm owns the
// handle and tears the chain down in its destructor.
//
// This layer converts and checks; the store stores. Every check of a call
// runs before the store is changed, so a method that raises leaves the store
// as it was.
#include "pybind.hpp"

#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <new>
#include <string>

#include "../store/store.hpp"
#include "convert.hpp"
#include "pybind_internals.hpp"

// The fast call path in front of pybind11's dispatcher, on unless the build
// turns it off.
#ifndef QORM_FAST_CALLS
#define QORM_FAST_CALLS 1
#endif

namespace py = pybind11;
using qorm_module::Converted;
using qorm_module::Probe;
using qorm_module::RecordData;
using qorm_module::Role;
using qorm_module::convert;
using qorm_module::record_to_object;

// The bound class lives in a namespace of its own rather than an anonymous
// one: pybind11 finds a bound C++ type by its mangled name, and every module
// that binds a `Qorm` in an anonymous namespace mangles it the same way.
namespace qorm_binding_store {

// Entries ahead of the one list() converts whose records it prefetches;
// 8 measured best on a store whose values were rewritten in shuffled order.
constexpr int64_t LIST_PREFETCH_DISTANCE = 8;

// Holds the garbage collector off while it lives, if it was on.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// The store behind one Qorm: a raw block that owns the table.
struct StoreHandle {
    Table* table;
};

class Qorm {
public:
    Qorm() {
        handle_ = static_cast<StoreHandle*>(store_allocate(sizeof(StoreHandle)));
        if (handle_ == nullptr) throw std::bad_alloc();
        handle_->table = table_new();
        if (handle_->table == nullptr) {
            store_release(handle_);
            handle_ = nullptr;
            throw std::bad_alloc();
        }
    }

    ~Qorm() {
        if (handle_ == nullptr) return;
        table_destroy(handle_->table);
        store_release(handle_);
    }

    Qorm(const Qorm&) = delete;
    Qorm& operator=(const Qorm&) = delete;

    // pybind11 hands a method called on an object whose __init__ never ran
    // (made by Qorm.__new__) storage it allocated with this operator and
    // never constructed. Zeroed storage makes its handle null, which table()
    // refuses.
    static void* operator new(size_t size) {
        void* block = std::calloc(1, size);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    static void operator delete(void* block) { std::free(block); }

    void set(py::object key, py::object value) {
        Table* t = table();
        Converted k, v;
        convert(key, Role::SET_KEY, k);
        convert(value, Role::VALUE, v);
        set_data(t, k, v);
    }

    py::object get(py::object key) {
        const Table* t = table();
        Converted k;
        convert(key, Role::LOOKUP_KEY, k);
        PyObject* value = get_data(t, k);
        // A miss comes back as a pending KeyError, which pybind11's
        // dispatcher restores at once; a py::key_error would be rethrown and
        // matched against every exception translator first, which costs
        // microseconds. The exception raised is the same.
        if (value == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }

    bool has(py::object key) {
        const Table* t = table();
        Converted k;
        convert(key, Role::LOOKUP_KEY, k);
        return has_data(t, k);
    }

    void remove(py::object key) {
        Table* t = table();
        Converted k;
        convert(key, Role::LOOKUP_KEY, k);
        remove_data(t, k);
    }

    // What the data methods do once their arguments are converted, shared
    // with the fast call path. Each throws what the bound method throws.
    static void set_data(Table* t, const RecordData& key, const RecordData& value) {
        Probe probe(key);
        if (table_set(t, probe.get(), value.type, static_cast<uint16_t>(value.length), value.data) ==
            INSERT_NO_MEMORY) {
            throw std::bad_alloc();
        }
    }

    // A new reference to the value, or null with KeyError set for a miss,
    // which is set here rather than thrown: a miss is a common answer, and
    // the fast call path returns it without a C++ exception.
    static PyObject* get_data(const Table* t, const RecordData& key) {
        Probe probe(key);
        const Record* value = table_lookup(t, probe.get());
        if (value == nullptr) {
            PyErr_SetString(PyExc_KeyError, "Key not found");
            return nullptr;
        }
        return record_to_object(value).release().ptr();
    }

    static bool has_data(const Table* t, const RecordData& key) {
        Probe probe(key);
        return table_contains(t, probe.get());
    }

    static void remove_data(Table* t, const RecordData& key) {
        Probe probe(key);
        table_remove(t, probe.get());
    }

    // The table of a store whose __init__ ran.
    Table* constructed_table() const { return handle_->table; }

    void dump(const std::string& filename) {
        const Table* t = table();
        check_filename(filename);
        if (filename.empty()) {
            // Text the program printed before this call must come out before
            // the records, even when Python's stdout is a buffered pipe.
            PyObject* out = PySys_GetObject("stdout");  // borrowed
            if (out != nullptr && out != Py_None) py::handle(out).attr("flush")();
        }
        InterruptCheck interrupt = python_signal_check();
        raise_on_failure(store_dump(t, filename.c_str(), &interrupt), filename.empty() ? nullptr : &filename);
    }

    void dump_path(const std::filesystem::path& filename) { dump(filename.string()); }

    void load(const std::string& filename) {
        Table* t = table();
        check_filename(filename);
        InterruptCheck interrupt = python_signal_check();
        raise_on_failure(store_load(t, filename.c_str(), &interrupt), &filename);
    }

    void load_path(const std::filesystem::path& filename) { load(filename.string()); }

    uint64_t length() { return table_count(table()); }

    // Allocating the list or a tuple can start a garbage collection, whose
    // finalizers run Python code, which may change the store (or, when one
    // releases the interpreter lock, let another thread change it) while the
    // walk holds pointers into the table. The collector is held off for the
    // walk, so nothing in it can run Python code and the list is a snapshot.
    // (Allocating every tuple first, as dict.items() does, keeps a million
    // half-filled tuples tracked by the collector and touches each twice,
    // which made list() twice as slow.)
    py::list list() {
        const Table* t = table();
        CollectorPause pause;
        PyObject* result = PyList_New(static_cast<Py_ssize_t>(table_count(t)));
        if (result == nullptr) throw std::runtime_error("Could not allocate list object!");
        // Owning the list from here drops it, and every tuple in it, when a
        // conversion below throws.
        py::list list = py::reinterpret_steal<py::list>(result);
        const TableBody* body = t->body;
        const Entry* entries = body_entries(body);
        int64_t position = 0;
        Py_ssize_t i = 0;
        const Record* key;
        const Record* value;
        while (table_next(t, &position, &key, &value)) {
            // After values were rewritten in another order their records lie
            // scattered; fetching those of an entry a few places ahead
            // overlaps the misses. A removed entry's pointers may be stale,
            // which a prefetch never minds.
            if (position + LIST_PREFETCH_DISTANCE < body->entry_count) {
                const Entry& ahead = entries[position + LIST_PREFETCH_DISTANCE];
                __builtin_prefetch(ahead.key);
                __builtin_prefetch(ahead.value);
            }
            py::object key_object = record_to_object(key);
            py::object value_object = record_to_object(value);
            PyObject* pair = PyTuple_New(2);
            if (pair == nullptr) throw std::runtime_error("Could not allocate tuple object!");
            PyTuple_SET_ITEM(pair, 0, key_object.release().ptr());
            PyTuple_SET_ITEM(pair, 1, value_object.release().ptr());
            PyList_SET_ITEM(result, i++, pair);
        }
        return list;
    }

private:
    // Long file operations run Python's signal handlers when a system call is
    // interrupted, as Python's own I/O does: a handler that raises ends the
    // operation with its exception.
    static InterruptCheck python_signal_check() {
        return InterruptCheck{[](void*) { return PyErr_CheckSignals() == 0; }, nullptr};
    }

    // A name with a NUL byte would name another file once it reaches the
    // system; refuse it as open() does.
    static void check_filename(const std::string& filename) {
        if (filename.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    }

    // Turns a failed file operation into the Python exception it stands
    // for: OSError (its subclass chosen from errno, as open() and write()
    // choose it), MemoryError, or ValueError naming where a bad record begins.
    // `filename` is null for standard output.
    static void raise_on_failure(const StoreResult& result, const std::string* filename) {
        switch (result.status) {
            case STORE_OK:
                return;
            case STORE_NO_MEMORY:
                throw std::bad_alloc();
            case STORE_TRUNCATED:
                throw py::value_error("truncated dump record at offset " + std::to_string(result.offset));
            case STORE_BAD_INT_LENGTH:
                throw py::value_error("integer record must be 8 bytes at offset " +
                                      std::to_string(result.offset));
            case STORE_INTERRUPTED:
                // A signal handler raised; its exception is pending.
                throw py::error_already_set();
            case STORE_CHANGED:
                throw std::runtime_error("Qorm changed size during dump");
            case STORE_OS_ERROR:
                break;
        }
        if (filename == nullptr) {
            errno = result.os_errno;
            PyErr_SetFromErrno(PyExc_OSError);
        } else {
            PyObject* name = PyUnicode_DecodeFSDefaultAndSize(filename->data(),
                                                              static_cast<Py_ssize_t>(filename->size()));
            if (name == nullptr) throw py::error_already_set();
            // Set last: decoding the name may itself change errno.
            errno = result.os_errno;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
            Py_DECREF(name);
        }
        throw py::error_already_set();
    }

    Table* table() const {
        if (handle_ == nullptr) throw py::type_error("Qorm.__init__() was not called on this object");
        return handle_->table;
    }

    StoreHandle* handle_ = nullptr;
};

#if QORM_FAST_CALLS
// The fast call path (see pybind_internals.hpp). Each body converts the
// arguments it recognises (convert_exact) and does what the bound method
// does with them, sharing its code; it returns false, having done nothing,
// to leave the call to pybind11: arguments of other types, ints out of range,
// strings with no UTF-8 form, data too long, a `self` that is no
// constructed store, other argument counts and any keyword. Exceptions
// after that are translated as pybind11 translates them.

// The bound class, set when the module is made.
PyTypeObject* store_type = nullptr;

using FastBody = bool (*)(Qorm& store, PyObject* const* args, PyObject** result);

template <Py_ssize_t ARGUMENTS, FastBody BODY>
PyObject* fast_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == ARGUMENTS + 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        if (Qorm* store = qorm_module::constructed_value<Qorm>(args[0], store_type)) {
            PyObject* result;
            try {
                if (BODY(*store, args + 1, &result)) return result;
            } catch (...) {
                qorm_module::translate_exception_as_pybind11();
                return nullptr;
            }
        }
    }
    return qorm_module::call_pybind11_function(capsule, args, nargs, kwnames);
}

bool fast_set(Qorm& store, PyObject* const* args, PyObject** result) {
    RecordData key, value;
    if (!qorm_module::convert_exact(args[0], key) || !qorm_module::convert_exact(args[1], value)) return false;
    Qorm::set_data(store.constructed_table(), key, value);
    *result = Py_NewRef(Py_None);
    return true;
}

bool fast_get(Qorm& store, PyObject* const* args, PyObject** result) {
    RecordData key;
    if (!qorm_module::convert_exact(args[0], key)) return false;
    *result = Qorm::get_data(store.constructed_table(), key);
    return true;
}

bool fast_has(Qorm& store, PyObject* const* args, PyObject** result) {
    RecordData key;
    if (!qorm_module::convert_exact(args[0], key)) return false;
    *result = Py_NewRef(Qorm::has_data(store.constructed_table(), key) ? Py_True : Py_False);
    return true;
}

bool fast_remove(Qorm& store, PyObject* const* args, PyObject** result) {
    RecordData key;
    if (!qorm_module::convert_exact(args[0], key)) return false;
    Qorm::remove_data(store.constructed_table(), key);
    *result = Py_NewRef(Py_None);
    return true;
}

bool fast_length(Qorm& store, PyObject* const*, PyObject** result) {
    *result = PyLong_FromUnsignedLong(table_count(store.constructed_table()));
    if (*result != nullptr) return true;
    // pybind11 reports an int it could not make in its own way; leave the
    // call to it.
    PyErr_Clear();
    return false;
}

// `in` and len() on a store reach the methods through the type's slots,
// whose generic versions look the method up and make a bound method for
// each call. The class's own slots take the common case directly and do
// what the generic slot does for the rest. Only Qorm itself has them: a
// subclass gets the generic slots when it is made, and so does Qorm when
// either method is replaced.
PyObject* contains_name = nullptr;
PyObject* length_name = nullptr;

int fast_contains_slot(PyObject* self, PyObject* key) {
    if (Qorm* store = qorm_module::constructed_value<Qorm>(self, store_type)) {
        RecordData data;
        if (qorm_module::convert_exact(key, data)) {
            try {
                return Qorm::has_data(store->constructed_table(), data) ? 1 : 0;
            } catch (...) {
                qorm_module::translate_exception_as_pybind11();
                return -1;
            }
        }
    }
    PyObject* result = PyObject_CallMethodOneArg(self, contains_name, key);
    if (result == nullptr) return -1;
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

Py_ssize_t fast_length_slot(PyObject* self) {
    if (Qorm* store = qorm_module::constructed_value<Qorm>(self, store_type)) {
        return static_cast<Py_ssize_t>(table_count(store->constructed_table()));
    }
    PyObject* result = PyObject_CallMethodNoArgs(self, length_name);
    if (result == nullptr) return -1;
    Py_SETREF(result, PyNumber_Index(result));
    if (result == nullptr) return -1;
    if (Py_SIZE(result) < 0) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    const Py_ssize_t length = PyNumber_AsSsize_t(result, PyExc_OverflowError);
    Py_DECREF(result);
    return length;
}

void install_fast_slots(PyTypeObject* type) {
    contains_name = PyUnicode_InternFromString("__contains__");
    length_name = PyUnicode_InternFromString("__len__");
    if (contains_name == nullptr || length_name == nullptr) throw py::error_already_set();
    type->tp_as_sequence->sq_contains = fast_contains_slot;
    type->tp_as_sequence->sq_length = fast_length_slot;
    PyType_Modified(type);
}

// The methods with a fast call path: one entry each, by name.
const qorm_module::FastMethod FAST_METHODS[] = {
    {"set", fast_call<2, fast_set>},
    {"get", fast_call<1, fast_get>},
    {"has", fast_call<1, fast_has>},
    {"remove", fast_call<1, fast_remove>},
    {"__len__", fast_call<0, fast_length>},
    {"__contains__", fast_call<1, fast_has>},
};
#endif

}  // namespace qorm_binding_store

using qorm_binding_store::Qorm;

PYBIND11_MODULE(qorm, m) {
    py::class_<Qorm>(m, "Qorm")
        .def(py::init<>())
        .def("set", &Qorm::set)
        .def("get", &Qorm::get)
        .def("has", &Qorm::has)
        .def("remove", &Qorm::remove)
        .def("dump", &Qorm::dump, py::arg("filename") = "")
        .def("dump", &Qorm::dump_path, py::arg("filename"))
        .def("load", &Qorm::load, py::arg("filename"))
        .def("load", &Qorm::load_path, py::arg("filename"))
        .def("__len__", &Qorm::length)
        .def("__contains__", &Qorm::has)
        .def("list", &Qorm::list);
    qorm_module::refuse_none_as_self(m.attr("Qorm"));
    qorm_module::install_checked_instance_new(m.attr("Qorm"));
#if QORM_FAST_CALLS
    qorm_binding_store::store_type = reinterpret_cast<PyTypeObject*>(m.attr("Qorm").ptr());
    qorm_module::install_fast_calls(m.attr("Qorm"), qorm_binding_store::FAST_METHODS,
                                    std::size(qorm_binding_store::FAST_METHODS));
    qorm_binding_store::install_fast_slots(qorm_binding_store::store_type);
#endif
}
