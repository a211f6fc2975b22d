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
#include "views.hpp"

// The bound class lives in a namespace of its own rather than an anonymous
// one: pybind11 finds a bound C++ type by its mangled name, and every module
// that binds a `Qorm` in an anonymous namespace mangles it the same way.
namespace qorm_binding_store {

namespace py = pybind11;

// A store made by a method, which its generated signature names as the
// class.
bool is_store_object(PyObject* object);
class NewStore : public py::object {
    PYBIND11_OBJECT_DEFAULT(NewStore, object, is_store_object)
};

using qorm_module::FileName;
using qorm_module::FilePath;
using qorm_module::IteratorKind;
using qorm_module::Probe;
using qorm_module::RecordData;

// The object a method is called on, for a method that needs the Python
// object itself and not only its C++ value. Accepted as a `Qorm&` argument
// is, and shown as qorm.Qorm in the generated signatures.
struct StoreObject {
    py::handle object;
};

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
    // Live views, each of which keeps this store alive.
    qorm_module::KeysView keys();
    qorm_module::ValuesView values();
    qorm_module::ItemsView items();
    // iter(store): a lazy walk of the keys in insertion order, which keeps
    // this store alive.
    py::iterator walk_keys();
    // reversed(store): the keys, newest first. Without it, reversed() would
    // take the store for a sequence, since it has __getitem__ and __len__.
    py::iterator reversed_keys();
    // del store[key]: as remove, but an absent key is a KeyError.
    void remove_present(py::object key);
    void clear();
    py::bytes dumps();
    void loads(py::buffer data);
    // The dict methods (mapping.hpp).
    py::object pop(py::object key);
    py::object pop_or(py::object key, py::object fallback);
    py::tuple popitem();
    py::object setdefault(py::object key, py::object value);
    void update(py::kwargs pairs);
    void update_from(py::object other, py::kwargs pairs);
    // A new Qorm, of this class even for a subclass (as a dict's copy is a
    // dict), made by calling the class, whose instance allocation is checked.
    NewStore copy();
    // store | other and store |= other, with `other` anything update()
    // takes; NotImplemented for anything else.
    py::object merged(py::object other);
    py::object merge(py::object other);
    // reserve(n): room for n pairs in all, made at once, so that setting
    // new keys until the store holds n rebuilds nothing on the way. An int,
    // as the data methods tell one (bool counts), from 0 to the live count's
    // limit; the store never shrinks, and without memory for the room it
    // raises MemoryError as set() does and stays as it was.
    void reserve(py::object count);

    // Keeps the bound class, once every method is registered, for
    // qorm_module::store_table().
    static void remember_class(py::handle cls);

    // Pickling and copying go through the dump format (pickling.cpp). The
    // reduction makes the object with cls.__new__ (copyreg.__newobj__), and
    // __setstate__ then gives it the state: the dump's bytes, paired with the
    // instance's attributes when a subclass gave it some, as pickle saves
    // them for any Python object: its __dict__, or, when it has slot values,
    // the pair (__dict__ or None, the slot values by name).
    py::tuple reduce();

    // __setstate__, on an object made by cls.__new__ or on a live store: the
    // store ends holding exactly the state's pairs, in their order, and the
    // object takes the state's attributes. A state that is not one reduce()
    // makes, or that holds attributes the object cannot take, raises
    // TypeError, and records that are not a sound dump raise as loads()
    // does, before anything changes. An attribute value that the object's
    // own code refuses (a property's setter, a __setattr__) raises once the
    // attributes before it are given, as pickle's own rebuilding does, and
    // the pairs stay as they were.
    static void set_state(const StoreObject& self, py::object state);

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
    py::iterator iterate(IteratorKind kind, qorm_module::Direction direction = qorm_module::Direction::FORWARD);
    py::object view(IteratorKind kind);

    // The table, or TypeError for an object whose __init__ never ran.
    Table* table() const {
        if (handle_ == nullptr) throw py::type_error("Qorm.__init__() was not called on this object");
        return handle_->table;
    }

    StoreHandle* handle_ = nullptr;
};

}  // namespace qorm_binding_store

namespace pybind11 {
namespace detail {

template <>
struct type_caster<qorm_binding_store::StoreObject> {
    PYBIND11_TYPE_CASTER(qorm_binding_store::StoreObject, make_caster<qorm_binding_store::Qorm>::name);
    bool load(handle source, bool convert) {
        if (source.is_none()) return false;
        make_caster<qorm_binding_store::Qorm> inner;
        if (!inner.load(source, convert)) return false;
        value.object = source;
        return true;
    }
    static handle cast(const qorm_binding_store::StoreObject& self, return_value_policy, handle) {
        return self.object.inc_ref();
    }
};

template <>
struct handle_type_name<qorm_binding_store::NewStore> {
    static constexpr auto name = const_name("qorm.Qorm");
};

}  // namespace detail
}  // namespace pybind11
