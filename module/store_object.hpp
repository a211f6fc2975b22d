// The store object: the class `Qorm` that the module binds, one independent
// store each.
//
// Ownership runs in one direction: Python object -> pybind11 holder -> Qorm
// -> StoreHandle -> Table -> TableBody -> entries -> records. Qorm owns the
// handle and tears the chain down in its destructor.
//
// This layer converts and checks; the store stores. Every check of a call
// runs before the store is changed, so a method that raises leaves the store
// as it was. Each data method has a static twin, taking the table and the
// converted arguments, which the fast call path shares.
#pragma once

#include "pybind.hpp"

#include <cstdint>
#include <memory>
#include <new>

#include "../store/store.hpp"
#include "convert.hpp"
#include "files.hpp"
#include "iterators.hpp"

// The bound class lives in a namespace of its own rather than an anonymous
// one: pybind11 finds a bound C++ type by its mangled name, and every module
// that binds a `Qorm` in an anonymous namespace mangles it the same way.
namespace qorm_binding_store {

namespace py = pybind11;

using qorm_module::FileName;
using qorm_module::FilePath;
using qorm_module::IteratorKind;
using qorm_module::Probe;
using qorm_module::RecordData;

// The store behind one Qorm: a plain block from the store's allocator that
// owns the table, so that every allocation below pybind11's own is the
// store's, which fault injection fails and the leak checks count.
struct StoreHandle {
    Table* table;
};

class Qorm {
public:
    Qorm();
    ~Qorm();
    Qorm(const Qorm&) = delete;
    Qorm& operator=(const Qorm&) = delete;

    // pybind11 hands a method called on an object whose __init__ never ran
    // (made by Qorm.__new__) storage it allocated with this operator and
    // never constructed. Zeroed storage makes its handle null, which table()
    // refuses.
    static void* operator new(size_t size);
    static void operator delete(void* block);

    // The methods, as bound.
    void set(py::object key, py::object value);
    py::object get(py::object key);
    bool has(py::object key);
    void remove(py::object key);
    void dump(const FileName& filename);
    void dump_path(const FilePath& filename);
    void load(const FileName& filename);
    void load_path(const FilePath& filename);
    uint64_t length();
    py::list list();
    // Lazy walks in insertion order; each keeps this store alive.
    py::iterator keys();
    py::iterator values();
    py::iterator items();
    // del store[key]: as remove, but an absent key is a KeyError.
    void remove_present(py::object key);
    void clear();
    py::bytes dumps();
    void loads(py::buffer data);

    // Pickling and copying go through the dump format. pybind11 runs a
    // method named __setstate__ as a constructor, which it skips on an
    // object that has its store, so the reduction makes the object with
    // cls.__new__ (copyreg.__newobj__), and __setstate__ then builds its
    // store from the state: the dump's bytes, paired with the instance's
    // attributes when a subclass gave it some.
    py::tuple reduce();

    // The body of __setstate__: a new store holding the state's pairs, and
    // the attributes to give the object (None when there are none). Throws,
    // with nothing left behind, when the state is not one reduce() makes or
    // its bytes are not a sound dump.
    static std::unique_ptr<Qorm> from_state(py::handle state, py::object& attributes);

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
        return qorm_module::record_to_object(value).release().ptr();
    }

    static bool has_data(const Table* t, const RecordData& key) {
        Probe probe(key);
        return table_contains(t, probe.get());
    }

    static void remove_data(Table* t, const RecordData& key) {
        Probe probe(key);
        table_remove(t, probe.get());
    }

    // Removes the key, or sets KeyError and returns false when it is absent.
    static bool remove_present_data(Table* t, const RecordData& key) {
        Probe probe(key);
        if (table_remove(t, probe.get())) return true;
        PyErr_SetString(PyExc_KeyError, "Key not found");
        return false;
    }

    static void clear_data(Table* t) {
        if (!table_clear(t)) throw std::bad_alloc();
    }

    // A bytes object holding exactly the records dump_records() writes.
    static py::bytes dumps_data(const Table* t);

    // Merges the records held by `data`, an object with the buffer protocol.
    static void loads_data(Table* t, py::handle data);

    // The table of a store whose __init__ ran.
    Table* constructed_table() const { return handle_->table; }

private:
    py::iterator iterate(IteratorKind kind);

    // The table, or TypeError for an object whose __init__ never ran.
    Table* table() const {
        if (handle_ == nullptr) throw py::type_error("Qorm.__init__() was not called on this object");
        return handle_->table;
    }

    StoreHandle* handle_ = nullptr;
};

}  // namespace qorm_binding_store
