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
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <iterator>
#include <new>
#include <string>

#include "../store/store.hpp"
#include "access.hpp"
#include "convert.hpp"
#include "pybind_internals.hpp"

// The fast call path in front of pybind11's dispatcher, on unless the build
// turns it off.
#ifndef QORM_FAST_CALLS
#define QORM_FAST_CALLS 1
#endif

namespace py = pybind11;

namespace {

// A file name as dump and load take it: the bytes the store is handed, and
// the object the caller passed, which errors name as open() would. Each one
// converts exactly as its inner type's caster does and shows the same type in
// the generated signatures.
struct FileName {
    std::string bytes;
    py::object given;
};
struct FilePath {
    std::filesystem::path path;
    py::object given;
};

template <typename Name, typename Inner, typename Member>
bool load_name(Name& value, Member member, py::handle source, bool convert) {
    py::detail::make_caster<Inner> inner;
    if (!inner.load(source, convert)) return false;
    value.*member = py::detail::cast_op<Inner&&>(std::move(inner));
    value.given = py::reinterpret_borrow<py::object>(source);
    return true;
}

}  // namespace

namespace pybind11 {
namespace detail {

template <>
struct type_caster<FileName> {
    PYBIND11_TYPE_CASTER(FileName, make_caster<std::string>::name);
    bool load(handle source, bool convert) {
        return load_name<FileName, std::string>(value, &FileName::bytes, source, convert);
    }
    static handle cast(const FileName& name, return_value_policy, handle) { return name.given.inc_ref(); }
};

template <>
struct type_caster<FilePath> {
    PYBIND11_TYPE_CASTER(FilePath, make_caster<std::filesystem::path>::name);
    bool load(handle source, bool convert) {
        return load_name<FilePath, std::filesystem::path>(value, &FilePath::path, source, convert);
    }
    static handle cast(const FilePath& name, return_value_policy, handle) { return name.given.inc_ref(); }
};

}  // namespace detail
}  // namespace pybind11

using qorm_module::BufferBytes;
using qorm_module::Converted;
using qorm_module::IteratorKind;
using qorm_module::Probe;
using qorm_module::RecordData;
using qorm_module::Role;
using qorm_module::convert;
using qorm_module::record_to_object;

// The bound class lives in a namespace of its own rather than an anonymous
// one: pybind11 finds a bound C++ type by its mangled name, and every module
// that binds a `Qorm` in an anonymous namespace mangles it the same way.
namespace qorm_binding_store {

// The object a method is called on, for a method that needs the Python
// object itself and not only its C++ value. Accepted as a `Qorm&` argument
// is, and shown as qorm.Qorm in the generated signatures.
struct StoreObject {
    py::handle object;
};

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
        // microseconds. The exception raised is the same (or MemoryError
        // when there is no memory left to make it).
        if (value == nullptr) qorm_module::throw_python_error();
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
        const Record* value = table_lookup_data(t, key.type, key.data, key.length);
        if (value == nullptr) {
            PyErr_SetString(PyExc_KeyError, "Key not found");
            return nullptr;
        }
        return qorm_module::record_to_new_object(value);
    }

    static bool has_data(const Table* t, const RecordData& key) {
        return table_contains_data(t, key.type, key.data, key.length);
    }

    static void remove_data(Table* t, const RecordData& key) {
        Probe probe(key);
        table_remove(t, probe.get());
    }

    // The table of a store whose __init__ ran.
    Table* constructed_table() const { return handle_->table; }

    void dump(const FileName& filename) { dump_to(filename.bytes, filename.given); }

    void dump_path(const FilePath& filename) { dump_to(filename.path.string(), filename.given); }

    void load(const FileName& filename) { load_from(filename.bytes, filename.given); }

    void load_path(const FilePath& filename) { load_from(filename.path.string(), filename.given); }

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
        int64_t position = 0;
        Py_ssize_t i = 0;
        const Record* key;
        const Record* value;
        while (table_next(t, &position, &key, &value)) {
            // After values were rewritten in another order their records lie
            // scattered; fetching those of an entry a few places ahead
            // overlaps the misses.
            table_prefetch_records(t, position + LIST_PREFETCH_DISTANCE);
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

    // Lazy walks in insertion order; each keeps this store alive.
    py::iterator keys() { return iterate(IteratorKind::KEYS); }
    py::iterator values() { return iterate(IteratorKind::VALUES); }
    py::iterator items() { return iterate(IteratorKind::ITEMS); }
    // reversed(store): the keys, newest first. Without it, reversed() would
    // take the store for a sequence, since it has __getitem__ and __len__.
    py::iterator reversed_keys() { return iterate(IteratorKind::KEYS, qorm_module::Direction::REVERSED); }

    // del store[key]: as remove, but an absent key is a KeyError.
    void remove_present(py::object key) {
        Table* t = table();
        Converted k;
        convert(key, Role::LOOKUP_KEY, k);
        // As for a miss of get(), the KeyError is set, not thrown.
        if (!remove_present_data(t, k)) qorm_module::throw_python_error();
    }

    void clear() {
        if (!table_clear(table())) throw std::bad_alloc();
    }

    py::bytes dumps() { return qorm_module::dump_to_bytes(table()); }

    void loads(py::buffer data) { loads_data(table(), data); }

    // Removes the key, or sets KeyError and returns false when it is absent.
    static bool remove_present_data(Table* t, const RecordData& key) {
        Probe probe(key);
        if (table_remove(t, probe.get())) return true;
        PyErr_SetString(PyExc_KeyError, "Key not found");
        return false;
    }

    // Merges the records held by `data`, an object with the buffer protocol.
    static void loads_data(Table* t, py::handle data) {
        BufferBytes bytes(data);
        raise_on_failure(load_records_from_memory(t, bytes.data(), bytes.size()), py::handle(), std::string());
    }

    // Pickling and copying go through the dump format. The reduction makes
    // the object with cls.__new__ (copyreg.__newobj__), and __setstate__
    // then gives it the state: the dump's bytes, paired with the instance's
    // attributes when a subclass gave it some, as pickle saves them for any
    // Python object: its __dict__, or, when it has slot values, the pair
    // (__dict__ or None, the slot values by name).
    py::tuple reduce() {
        py::bytes records = dumps();
        py::object self = py::cast(this, py::return_value_policy::reference);
        py::object attributes = instance_attributes(self);
        py::object state = records;
        if (!attributes.is_none()) state = py::make_tuple(records, attributes);
        py::object new_object = py::module_::import("copyreg").attr("__newobj__");
        return py::make_tuple(new_object, py::make_tuple(py::type::handle_of(self)), state);
    }

    // __setstate__, on an object made by cls.__new__ or on a live store: the
    // store ends holding exactly the state's pairs, in their order, and the
    // object takes the state's attributes. A state that is not one reduce()
    // makes, or that holds attributes the object cannot take, raises
    // TypeError, and records that are not a sound dump raise as loads()
    // does, before anything changes.
    static void set_state(const StoreObject& self, py::object state) {
        StateParts parts = state_parts(state);
        check_attributes_fit(self.object, parts);
        auto fresh = std::make_unique<Qorm>();
        {
            BufferBytes bytes(parts.records);
            raise_on_failure(load_records_from_memory(fresh->table(), bytes.data(), bytes.size()), py::handle(),
                             std::string());
        }
        // Python code may run from here on (a __setattr__, a descriptor, a
        // key's __eq__), and may even run __init__ on the object: the object
        // is looked at again when the pairs are installed.
        give_attributes(self.object, parts);
        install_pairs(self.object, std::move(fresh));
    }

private:
    // The parts of a state: the records (an object with the buffer
    // protocol), and the attributes, each null when the state has none: the
    // ones for the object's __dict__ and the slot values.
    struct StateParts {
        py::handle records;
        py::handle dict;
        py::handle slots;
    };

    // Takes a state apart, refusing with TypeError any that is not records,
    // (records, __dict__ attributes) or (records, (__dict__ attributes or
    // None, slot values or None)). Runs no Python code.
    static StateParts state_parts(py::handle state) {
        StateParts parts{state, py::handle(), py::handle()};
        if (PyTuple_Check(state.ptr())) {
            if (PyTuple_GET_SIZE(state.ptr()) != 2) throw py::type_error("invalid state");
            parts.records = PyTuple_GET_ITEM(state.ptr(), 0);
            PyObject* attributes = PyTuple_GET_ITEM(state.ptr(), 1);
            if (PyTuple_Check(attributes) && PyTuple_GET_SIZE(attributes) == 2) {
                parts.dict = PyTuple_GET_ITEM(attributes, 0);
                parts.slots = PyTuple_GET_ITEM(attributes, 1);
            } else {
                parts.dict = attributes;
            }
            if (parts.dict.is_none()) parts.dict = py::handle();
            if (parts.slots.is_none()) parts.slots = py::handle();
            if ((parts.dict && !PyDict_Check(parts.dict.ptr())) || (parts.slots && !PyDict_Check(parts.slots.ptr()))) {
                throw py::type_error("invalid state");
            }
        }
        if (!PyObject_CheckBuffer(parts.records.ptr())) throw py::type_error("invalid state");
        return parts;
    }

    // Refuses, with TypeError, attributes the object cannot take: any for a
    // __dict__ it lacks, and slot values for attributes it cannot be given
    // (checked only where setting an attribute is Python's own doing; a
    // class with its own __setattr__ decides when the values are given).
    static void check_attributes_fit(py::handle self, const StateParts& parts) {
        PyTypeObject* type = Py_TYPE(self.ptr());
        const std::string object_name = std::string("'") + type->tp_name + "' object";
        if (parts.dict && type->tp_dictoffset == 0) {
            throw py::type_error("invalid state: " + object_name + " has no __dict__");
        }
        if (!parts.slots) return;
        // A copy of the names: looking a name of a str subclass up runs its
        // __hash__ and __eq__, which may change the dict.
        py::list names = py::reinterpret_steal<py::list>(PyDict_Keys(parts.slots.ptr()));
        if (!names) qorm_module::throw_python_error();
        for (py::handle name_object : names) {
            PyObject* name = name_object.ptr();
            if (!PyUnicode_Check(name)) throw py::type_error("invalid state: attribute name must be string");
            if (type->tp_setattro != PyObject_GenericSetAttr || type->tp_dictoffset != 0) continue;
            if (!has_data_descriptor(type, name)) {
                throw py::type_error("invalid state: " + object_name + " has no attribute '" +
                                     py::str(name).cast<std::string>() + "'");
            }
        }
    }

    // Whether the attribute that `name` finds on the type is one an instance
    // can be given without a __dict__: a slot, or another data descriptor.
    static bool has_data_descriptor(PyTypeObject* type, PyObject* name) {
        // Held: the code a lookup may run could give the type new bases,
        // and with them a new MRO.
        py::tuple mro = py::reinterpret_borrow<py::tuple>(type->tp_mro);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); i++) {
            PyObject* base_dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict;
            PyObject* found = PyDict_GetItemWithError(base_dict, name);  // borrowed
            if (found != nullptr) return Py_TYPE(found)->tp_descr_set != nullptr;
            if (PyErr_Occurred()) qorm_module::throw_python_error();
        }
        return false;
    }

    // Gives the object the state's attributes as pickle does for any Python
    // object: the __dict__ part into its __dict__, then each slot value with
    // setattr().
    static void give_attributes(py::handle self, const StateParts& parts) {
        if (parts.dict) py::getattr(self, "__dict__").attr("update")(parts.dict);
        if (!parts.slots) return;
        // A copy of the pairs: the code setattr() runs may change the dict.
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(parts.slots.ptr()));
        if (!items) qorm_module::throw_python_error();
        for (py::handle item : items) {
            if (PyObject_SetAttr(self.ptr(), PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)) != 0) {
                qorm_module::throw_python_error();
            }
        }
    }

    // The attributes reduce() saves, or None when there are none.
    static py::object instance_attributes(py::handle self) {
        py::object dict = py::getattr(self, "__dict__", py::none());
        if (!dict.is_none() && py::len(dict) == 0) dict = py::none();
        py::handle type = py::type::handle_of(self);
        // Only a Python subclass can have slots; copyreg names them as
        // pickle does (mangled, without __dict__ and __weakref__) and keeps
        // the list on the class.
        if (type.is(py::type::of<Qorm>())) return dict;
        py::list names = py::module_::import("copyreg").attr("_slotnames")(type);
        py::dict slots;
        for (py::handle name : names) {
            PyObject* value = PyObject_GetAttr(self.ptr(), name.ptr());
            if (value == nullptr) {
                // A slot that holds no value.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) qorm_module::throw_python_error();
                PyErr_Clear();
                continue;
            }
            slots[name] = py::reinterpret_steal<py::object>(value);
        }
        if (slots.empty()) return dict;
        return py::make_tuple(dict, slots);
    }

    // Makes `fresh`'s pairs the object's. A live store keeps its table, which
    // a call further up the stack may be using, and swaps the pairs into it;
    // its old pairs go with `fresh`. An object whose __init__ never ran takes
    // `fresh` as its value, as after a constructor.
    static void install_pairs(py::handle self, std::unique_ptr<Qorm> fresh) {
        auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
        py::detail::value_and_holder value = instance->get_value_and_holder(py::detail::get_type_info(typeid(Qorm)));
        if (value.holder_constructed()) {
            table_swap(static_cast<Qorm*>(value.value_ptr())->table(), fresh->table());
            return;
        }
        // pybind11 may have given the object's methods unconstructed storage.
        if (value.value_ptr() != nullptr) Qorm::operator delete(value.value_ptr());
        value.value_ptr() = fresh.get();
        try {
            value.type->init_instance(instance, nullptr);
        } catch (...) {
            value.value_ptr() = nullptr;
            throw;
        }
        fresh.release();
    }

    // `given` is the name as the caller passed it, for the error.
    void dump_to(const std::string& filename, py::handle given) {
        const Table* t = table();
        check_filename(filename);
        if (filename.empty()) flush_python_stdout();
        InterruptCheck interrupt = python_signal_check();
        std::string temporary;
        StoreResult result = store_dump(t, filename.c_str(), &interrupt, &temporary);
        raise_on_failure(result, filename.empty() ? py::handle() : given, temporary);
    }

    void load_from(const std::string& filename, py::handle given) {
        Table* t = table();
        check_filename(filename);
        InterruptCheck interrupt = python_signal_check();
        raise_on_failure(store_load(t, filename.c_str(), &interrupt), given, std::string());
    }

    // Text the program printed before a dump to standard output must come
    // out before the records, even when Python's stdout is a buffered pipe.
    // A stand-in for sys.stdout without a flush method (or None) has nothing
    // the records could overtake.
    static void flush_python_stdout() {
        PyObject* out = PySys_GetObject("stdout");  // borrowed
        if (out == nullptr || out == Py_None) return;
        PyObject* flush = PyObject_GetAttrString(out, "flush");
        if (flush == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) qorm_module::throw_python_error();
            PyErr_Clear();
            return;
        }
        py::object method = py::reinterpret_steal<py::object>(flush);
        if (PyCallable_Check(flush)) method();
    }

    py::iterator iterate(IteratorKind kind, qorm_module::Direction direction = qorm_module::Direction::FORWARD) {
        const Table* t = table();
        return qorm_module::make_iterator(py::cast(this, py::return_value_policy::reference), t, kind, direction);
    }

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
    // `given` is the name as the caller passed it, null for standard output;
    // `temporary` the temporary file of a failed rename.
    static void raise_on_failure(const StoreResult& result, py::handle given, const std::string& temporary) {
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
                qorm_module::throw_python_error();
            case STORE_CHANGED:
                throw std::runtime_error("Qorm changed size during dump");
            case STORE_OS_ERROR:
                break;
        }
        if (!given) {
            errno = result.os_errno;
            PyErr_SetFromErrno(PyExc_OSError);
            qorm_module::throw_python_error();
        }
        py::object name = error_filename(given);
        std::string step = result.step != nullptr ? result.step : "";
        if (step == "open" || step == "read" || step == "write") {
            // As open(), read() and write() themselves report it.
            errno = result.os_errno;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
            qorm_module::throw_python_error();
        }
        // Any other step names itself after the system's text; a rename
        // names both files, as os.rename() does. OSError picks the subclass
        // from the errno.
        py::object from = name;
        py::object to = py::none();
        if (step == "rename" && !temporary.empty()) {
            from = py::reinterpret_steal<py::object>(
                PyBytes_Check(name.ptr())
                    ? PyBytes_FromStringAndSize(temporary.data(), static_cast<Py_ssize_t>(temporary.size()))
                    : PyUnicode_DecodeFSDefaultAndSize(temporary.data(),
                                                       static_cast<Py_ssize_t>(temporary.size())));
            if (!from) qorm_module::throw_python_error();
            to = name;
        }
        std::string message = std::string(std::strerror(result.os_errno)) + " (" + step + ")";
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(result.os_errno, message, from,
                                                                              py::none(), to);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        qorm_module::throw_python_error();
    }

    // The name an OSError carries: what open() would carry for the same
    // argument. A str or bytes as given, a bytearray as bytes, a path-like
    // object as its os.fspath().
    static py::object error_filename(py::handle given) {
        if (PyUnicode_Check(given.ptr()) || PyBytes_Check(given.ptr())) return py::reinterpret_borrow<py::object>(given);
        if (PyByteArray_Check(given.ptr())) {
            return py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(
                PyByteArray_AS_STRING(given.ptr()), PyByteArray_GET_SIZE(given.ptr())));
        }
        PyObject* path = PyOS_FSPath(given.ptr());
        if (path == nullptr) qorm_module::throw_python_error();
        return py::reinterpret_steal<py::object>(path);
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

// `self` is the store's Python object, `args` the arguments after it.
using FastBody = bool (*)(Qorm& store, PyObject* self, PyObject* const* args, PyObject** result);

template <Py_ssize_t ARGUMENTS, FastBody BODY>
PyObject* fast_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == ARGUMENTS + 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        if (Qorm* store = qorm_module::constructed_value<Qorm>(args[0], store_type)) {
            PyObject* result;
            try {
                if (BODY(*store, args[0], args + 1, &result)) return result;
            } catch (...) {
                qorm_module::translate_exception_as_pybind11();
                return nullptr;
            }
        }
    }
    return qorm_module::call_pybind11_function(capsule, args, nargs, kwnames);
}

bool fast_set(Qorm& store, PyObject*, PyObject* const* args, PyObject** result) {
    RecordData key, value;
    if (!qorm_module::convert_exact(args[0], key) || !qorm_module::convert_exact(args[1], value)) return false;
    Qorm::set_data(store.constructed_table(), key, value);
    *result = Py_NewRef(Py_None);
    return true;
}

bool fast_get(Qorm& store, PyObject*, PyObject* const* args, PyObject** result) {
    RecordData key;
    if (!qorm_module::convert_exact(args[0], key)) return false;
    *result = Qorm::get_data(store.constructed_table(), key);
    return true;
}

bool fast_has(Qorm& store, PyObject*, PyObject* const* args, PyObject** result) {
    RecordData key;
    if (!qorm_module::convert_exact(args[0], key)) return false;
    *result = Py_NewRef(Qorm::has_data(store.constructed_table(), key) ? Py_True : Py_False);
    return true;
}

bool fast_remove(Qorm& store, PyObject*, PyObject* const* args, PyObject** result) {
    RecordData key;
    if (!qorm_module::convert_exact(args[0], key)) return false;
    Qorm::remove_data(store.constructed_table(), key);
    *result = Py_NewRef(Py_None);
    return true;
}

bool fast_length(Qorm& store, PyObject*, PyObject* const*, PyObject** result) {
    *result = PyLong_FromUnsignedLong(table_count(store.constructed_table()));
    if (*result != nullptr) return true;
    // pybind11 reports an int it could not make in its own way; leave the
    // call to it.
    PyErr_Clear();
    return false;
}

bool fast_remove_present(Qorm& store, PyObject*, PyObject* const* args, PyObject** result) {
    RecordData key;
    if (!qorm_module::convert_exact(args[0], key)) return false;
    *result = Qorm::remove_present_data(store.constructed_table(), key) ? Py_NewRef(Py_None) : nullptr;
    return true;
}

template <IteratorKind KIND, qorm_module::Direction DIRECTION = qorm_module::Direction::FORWARD>
bool fast_iterate(Qorm& store, PyObject* self, PyObject* const*, PyObject** result) {
    *result = qorm_module::make_iterator(self, store.constructed_table(), KIND, DIRECTION).release().ptr();
    return true;
}

bool fast_clear(Qorm& store, PyObject*, PyObject* const*, PyObject** result) {
    if (!table_clear(store.constructed_table())) throw std::bad_alloc();
    *result = Py_NewRef(Py_None);
    return true;
}

bool fast_dumps(Qorm& store, PyObject*, PyObject* const*, PyObject** result) {
    *result = qorm_module::dump_to_bytes(store.constructed_table()).release().ptr();
    return true;
}

// The common buffers; pybind11 takes any other object, which it accepts when
// it has the buffer protocol.
bool fast_loads(Qorm& store, PyObject*, PyObject* const* args, PyObject** result) {
    PyTypeObject* type = Py_TYPE(args[0]);
    if (type != &PyBytes_Type && type != &PyByteArray_Type && type != &PyMemoryView_Type) return false;
    Qorm::loads_data(store.constructed_table(), args[0]);
    *result = Py_NewRef(Py_None);
    return true;
}

// `in` and len() on a store reach the methods through the type's slots,
// whose generic versions look the method up and make a bound method for
// each call. The class's own slots take the common case directly and do
// what the generic slot does for the rest. Only Qorm itself has them: a
// subclass gets the generic slots when it is made, and so does Qorm when
// either method is replaced.
//
// The rest is a copy of the generic slots of Objects/typeobject.c, which are
// the same in CPython 3.10 and 3.11 (3.11 names the method by _Py_ID where
// 3.10 has _Py_IDENTIFIER): slot_sq_contains, slot_sq_length,
// slot_mp_subscript, slot_mp_ass_subscript and slot_tp_iter. Their cases of
// a method set to None or missing cannot arise here: setting or deleting
// the method takes these slots away.
PyObject* contains_name = nullptr;
PyObject* length_name = nullptr;

// Calls the method `name` of args[0] with the other arguments, as the
// generic slots call it (vectorcall_method: lookup_method, then
// vectorcall_unbound): looked up on the type alone, so that neither an
// instance attribute nor a replaced __getattribute__ takes part, and bound
// through its __get__ unless its type is a method descriptor.
// PyObject_VectorcallDict, as PyObject_Vectorcall is exported by 3.11 alone
// (see call_pybind11_function); without keywords the two are the same call.
PyObject* call_special_method(PyObject* name, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* self = args[0];
    PyObject* method = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
    if (method == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    PyObject* result;
    if (PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        Py_INCREF(method);
        result = PyObject_VectorcallDict(method, args, static_cast<size_t>(nargs), nullptr);
    } else {
        descrgetfunc get = Py_TYPE(method)->tp_descr_get;
        if (get == nullptr) {
            Py_INCREF(method);
        } else {
            method = get(method, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
            if (method == nullptr) return nullptr;
        }
        result = PyObject_VectorcallDict(method, args + 1, static_cast<size_t>(nargs - 1), nullptr);
    }
    Py_DECREF(method);
    return result;
}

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
    PyObject* call[] = {self, key};
    PyObject* result = call_special_method(contains_name, call, 2);
    if (result == nullptr) return -1;
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

Py_ssize_t fast_length_slot(PyObject* self) {
    if (Qorm* store = qorm_module::constructed_value<Qorm>(self, store_type)) {
        return static_cast<Py_ssize_t>(table_count(store->constructed_table()));
    }
    PyObject* result = call_special_method(length_name, &self, 1);
    if (result == nullptr) return -1;
    // CPython's _PyNumber_Index, which may keep an int subclass; the public
    // PyNumber_Index makes it an exact int, with the same sign and value.
    // Py_SIZE gives an int's sign up to 3.11 (3.12 lays ints out anew).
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

// store[key], store[key] = value, del store[key] and iter(store) reach
// their methods through the mapping slots and tp_iter in the same way, and
// have class slots of the same kind.
PyObject* getitem_name = nullptr;
PyObject* setitem_name = nullptr;
PyObject* delitem_name = nullptr;
PyObject* iter_name = nullptr;

PyObject* fast_subscript_slot(PyObject* self, PyObject* key) {
    if (Qorm* store = qorm_module::constructed_value<Qorm>(self, store_type)) {
        RecordData data;
        if (qorm_module::convert_exact(key, data)) {
            try {
                return Qorm::get_data(store->constructed_table(), data);
            } catch (...) {
                qorm_module::translate_exception_as_pybind11();
                return nullptr;
            }
        }
    }
    PyObject* call[] = {self, key};
    return call_special_method(getitem_name, call, 2);
}

// One slot for both: a null `value` deletes.
int fast_ass_subscript_slot(PyObject* self, PyObject* key, PyObject* value) {
    if (Qorm* store = qorm_module::constructed_value<Qorm>(self, store_type)) {
        RecordData key_data, value_data;
        if (qorm_module::convert_exact(key, key_data) &&
            (value == nullptr || qorm_module::convert_exact(value, value_data))) {
            try {
                Table* t = store->constructed_table();
                if (value == nullptr) return Qorm::remove_present_data(t, key_data) ? 0 : -1;
                Qorm::set_data(t, key_data, value_data);
                return 0;
            } catch (...) {
                qorm_module::translate_exception_as_pybind11();
                return -1;
            }
        }
    }
    PyObject* call[] = {self, key, value};
    PyObject* result = value == nullptr ? call_special_method(delitem_name, call, 2)
                                        : call_special_method(setitem_name, call, 3);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyObject* fast_iter_slot(PyObject* self) {
    if (Qorm* store = qorm_module::constructed_value<Qorm>(self, store_type)) {
        try {
            const Table* t = store->constructed_table();
            return qorm_module::make_iterator(self, t, IteratorKind::KEYS).release().ptr();
        } catch (...) {
            qorm_module::translate_exception_as_pybind11();
            return nullptr;
        }
    }
    return call_special_method(iter_name, &self, 1);
}

PyObject* interned(const char* name) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) qorm_module::throw_python_error();
    return text;
}

void install_fast_slots(PyTypeObject* type) {
    contains_name = interned("__contains__");
    length_name = interned("__len__");
    getitem_name = interned("__getitem__");
    setitem_name = interned("__setitem__");
    delitem_name = interned("__delitem__");
    iter_name = interned("__iter__");
    type->tp_as_sequence->sq_contains = fast_contains_slot;
    type->tp_as_sequence->sq_length = fast_length_slot;
    type->tp_as_mapping->mp_subscript = fast_subscript_slot;
    type->tp_as_mapping->mp_ass_subscript = fast_ass_subscript_slot;
    type->tp_iter = fast_iter_slot;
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
    {"keys", fast_call<0, fast_iterate<IteratorKind::KEYS>>},
    {"values", fast_call<0, fast_iterate<IteratorKind::VALUES>>},
    {"items", fast_call<0, fast_iterate<IteratorKind::ITEMS>>},
    {"__iter__", fast_call<0, fast_iterate<IteratorKind::KEYS>>},
    {"__getitem__", fast_call<1, fast_get>},
    {"__setitem__", fast_call<2, fast_set>},
    {"__delitem__", fast_call<1, fast_remove_present>},
    {"clear", fast_call<0, fast_clear>},
    {"dumps", fast_call<0, fast_dumps>},
    {"loads", fast_call<1, fast_loads>},
    {"__reversed__", fast_call<0, fast_iterate<IteratorKind::KEYS, qorm_module::Direction::REVERSED>>},
};
#endif

}  // namespace qorm_binding_store

using qorm_binding_store::Qorm;
using qorm_binding_store::StoreObject;

namespace pybind11 {
namespace detail {

template <>
struct type_caster<StoreObject> {
    PYBIND11_TYPE_CASTER(StoreObject, make_caster<Qorm>::name);
    bool load(handle source, bool convert) {
        if (source.is_none()) return false;
        make_caster<Qorm> inner;
        if (!inner.load(source, convert)) return false;
        value.object = source;
        return true;
    }
    static handle cast(const StoreObject& self, return_value_policy, handle) { return self.object.inc_ref(); }
};

}  // namespace detail
}  // namespace pybind11

PYBIND11_MODULE(qorm, m) {
    // The version pip reports, from pyproject.toml through the build.
    m.attr("__version__") = QORM_VERSION;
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
        .def("list", &Qorm::list)
        .def("keys", &Qorm::keys)
        .def("values", &Qorm::values)
        .def("items", &Qorm::items)
        .def("__iter__", &Qorm::keys)
        .def("__getitem__", &Qorm::get)
        .def("__setitem__", &Qorm::set)
        .def("__delitem__", &Qorm::remove_present)
        .def("clear", &Qorm::clear)
        .def("dumps", &Qorm::dumps)
        .def("loads", &Qorm::loads)
        .def("__reduce__", &Qorm::reduce)
        // pybind11 makes a method of this name a constructor; it is made an
        // ordinary method below. The flag only keeps pybind11 from warning
        // about an old-style constructor meanwhile.
        .def("__setstate__", &Qorm::set_state, py::detail::is_new_style_constructor())
        .def("__reversed__", &Qorm::reversed_keys);
    qorm_module::make_ordinary_method(m.attr("Qorm"), "__setstate__");
    qorm_module::init_iterator_type();
    qorm_module::refuse_none_as_self(m.attr("Qorm"));
    qorm_module::install_checked_instance_new(m.attr("Qorm"));
#if QORM_FAST_CALLS
    qorm_binding_store::store_type = reinterpret_cast<PyTypeObject*>(m.attr("Qorm").ptr());
    qorm_module::install_fast_calls(m.attr("Qorm"), qorm_binding_store::FAST_METHODS,
                                    std::size(qorm_binding_store::FAST_METHODS));
    qorm_binding_store::install_fast_slots(qorm_binding_store::store_type);
#endif
}
