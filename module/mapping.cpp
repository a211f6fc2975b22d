// pop, popitem, setdefault and update; see mapping.hpp.
#include "mapping.hpp"

#include <new>
#include <stdexcept>

#include "convert.hpp"
#include "errors.hpp"

namespace qorm_module {

namespace {

// As for a miss of get(), the KeyError is set rather than thrown as a
// py::key_error, which pybind11 would match against every translator.
[[noreturn]] void raise_key_not_found() {
    PyErr_SetString(PyExc_KeyError, "Key not found");
    qorm_module::throw_python_error();
}

// Converts a key or value as the data methods do: exact int, bytes and str
// directly, anything else through convert() with the errors of `role`.
void convert_argument(py::handle object, Role role, Converted& out) {
    if (!convert_exact(object.ptr(), out)) convert(object, role, out);
}

// The object get() returns for a value stored from `data`: int or bytes.
// Making it runs no Python code.
py::object data_to_object(const RecordData& data) {
    PyObject* object;
    if (data.type == TYPE_INT) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; i--) value = (value << 8) | data.int_bytes[i];
        object = PyLong_FromUnsignedLongLong(value);
        if (object == nullptr) throw std::runtime_error("Could not allocate int object!");
    } else {
        object = PyBytes_FromStringAndSize(data.data, static_cast<Py_ssize_t>(data.length));
        if (object == nullptr) throw std::runtime_error("Could not allocate bytes object!");
    }
    return py::reinterpret_steal<py::object>(object);
}

// The pairs of one update(), converted and checked in the order given, and
// held as records in a load's staging until they are merged into the table
// in one step, which grows it once, as a load does. Destroyed before the merge, it
// releases every record it holds and the table never sees them.
class PendingPairs {
public:
    // Where the records come from is asked once here, and again after each
    // conversion that may run Python code (which may install or remove
    // allocator hooks); copies and exact conversions run none.
    explicit PendingPairs(Table* table) : batch_(table) { record_allocation_begin(); }

    // The number of pairs to come, when it is known: the first body is made
    // for as many.
    void expect(uint64_t pairs) { batch_.expect(pairs); }

    // A pair converted as set() converts its arguments, and with the same
    // errors in the same order: key type, key conversion, value type, value
    // conversion. The caller holds both objects, which a conversion's
    // Python code may otherwise let go.
    void add(py::handle key, py::handle value) {
        Converted k, v;
        convert_argument(key, Role::SET_KEY, k);
        convert_argument(value, Role::VALUE, v);
        record_allocation_begin();
        add_data(k, v);
    }

    void add_data(const RecordData& key, const RecordData& value) {
        take(record_new(key.type, static_cast<uint16_t>(key.length), key.data),
             record_new(value.type, static_cast<uint16_t>(value.length), value.data));
    }

    // A pair of another store, copied record for record.
    void add_copy(const Record* key, const Record* value) {
        take(record_new(record_type(key), record_length(key), record_data(key)),
             record_new(record_type(value), record_length(value), record_data(value)));
    }

    // Merges every pair into the table, all or nothing, as it is now.
    void commit() {
        if (!batch_.commit()) throw std::bad_alloc();
    }

private:
    void take(Record* key, Record* value) {
        if (key == nullptr || value == nullptr) {
            record_free(key);
            record_free(value);
            throw std::bad_alloc();
        }
        if (!batch_.add(key, value)) throw std::bad_alloc();
    }

    LoadStaging batch_;
};

// Another store's pairs, read from its table: no Python code runs between
// two of them.
void gather_store(PendingPairs& pending, const Table* source) {
    int64_t position = 0;
    const Record* key;
    const Record* value;
    while (table_next(source, &position, &key, &value)) pending.add_copy(key, value);
}

// A dict's entries, read as dict.update reads them. The general conversion
// may run Python code that changes the dict, which ends the update as it
// ends dict.update.
void gather_dict(PendingPairs& pending, PyObject* dict) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        RecordData k, v;
        if (convert_exact(key, k) && convert_exact(value, v)) {
            pending.add_data(k, v);
            continue;
        }
        py::object held_key = py::reinterpret_borrow<py::object>(key);
        py::object held_value = py::reinterpret_borrow<py::object>(value);
        pending.add(held_key, held_value);
        if (PyDict_GET_SIZE(dict) != size) throw std::runtime_error("dict mutated during update");
    }
}

// Any other mapping: its keys() as a list, then each value by subscript,
// as dict.update takes them.
void gather_mapping(PendingPairs& pending, PyObject* mapping) {
    py::object keys = py::reinterpret_steal<py::object>(PyMapping_Keys(mapping));
    if (!keys) qorm_module::throw_python_error();
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(keys.ptr()));
    if (!it) qorm_module::throw_python_error();
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(next);
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(mapping, key.ptr()));
        if (!value) qorm_module::throw_python_error();
        pending.add(key, value);
    }
    if (PyErr_Occurred()) qorm_module::throw_python_error();
}

// An iterable of pairs: each element a sequence of two, as dict.update
// takes them.
void gather_pairs(PendingPairs& pending, PyObject* iterable) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable));
    if (!it) qorm_module::throw_python_error();
    for (Py_ssize_t i = 0;; i++) {
        PyObject* next = PyIter_Next(it.ptr());
        if (next == nullptr) break;
        py::object item = py::reinterpret_steal<py::object>(next);
        py::object pair = py::reinterpret_steal<py::object>(PySequence_Fast(item.ptr(), ""));
        if (!pair) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, "cannot convert update sequence element #%zd to a sequence", i);
            }
            qorm_module::throw_python_error();
        }
        const Py_ssize_t length = PySequence_Fast_GET_SIZE(pair.ptr());
        if (length != 2) {
            PyErr_Format(PyExc_ValueError, "update sequence element #%zd has length %zd; 2 is required", i, length);
            qorm_module::throw_python_error();
        }
        // A list's items may change while a conversion runs Python code.
        PyObject** items = PySequence_Fast_ITEMS(pair.ptr());
        py::object key = py::reinterpret_borrow<py::object>(items[0]);
        py::object value = py::reinterpret_borrow<py::object>(items[1]);
        pending.add(key, value);
    }
    if (PyErr_Occurred()) qorm_module::throw_python_error();
}

// Whether `other` has a keys attribute, as dict.update asks.
bool has_keys(PyObject* other) {
    PyObject* keys = PyObject_GetAttrString(other, "keys");
    if (keys != nullptr) {
        Py_DECREF(keys);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) qorm_module::throw_python_error();
    PyErr_Clear();
    return false;
}

// A dict, or a subclass that iterates as one: dict.update reads both
// straight from their entries.
bool is_plain_dict(PyObject* other) {
    return PyDict_Check(other) && Py_TYPE(other)->tp_iter == PyDict_Type.tp_iter;
}

// How many pairs `other` brings, when that is known without calling it.
uint64_t known_size(PyObject* other, const Table* source) {
    if (source != nullptr) return table_count(source);
    if (PyDict_Check(other)) return static_cast<uint64_t>(PyDict_GET_SIZE(other));
    if (PyList_CheckExact(other)) return static_cast<uint64_t>(PyList_GET_SIZE(other));
    if (PyTuple_CheckExact(other)) return static_cast<uint64_t>(PyTuple_GET_SIZE(other));
    return 0;
}

}  // namespace

py::object pop(Table* table, py::handle key, py::handle fallback) {
    Converted k;
    convert_argument(key, Role::LOOKUP_KEY, k);
    Probe probe(k);
    const Record* value = table_lookup(table, probe.get());
    if (value == nullptr) {
        if (fallback) return py::reinterpret_borrow<py::object>(fallback);
        raise_key_not_found();
    }
    // Making an int or bytes object runs no Python code, so the record is
    // still the table's when its pair is removed.
    py::object result = record_to_object(value);
    table_remove(table, probe.get());
    return result;
}

py::tuple popitem(Table* table) {
    // The tuple is the one object made here that the collector tracks, and
    // allocating it may run finalizers that change the store: it is made
    // before the table is read.
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) throw std::runtime_error("Could not allocate tuple object!");
    py::tuple result = py::reinterpret_steal<py::tuple>(pair);
    const Record* key;
    const Record* value;
    if (!table_newest(table, &key, &value)) raise_key_not_found();
    py::object key_object = record_to_object(key);
    py::object value_object = record_to_object(value);
    table_remove_newest(table);
    PyTuple_SET_ITEM(pair, 0, key_object.release().ptr());
    PyTuple_SET_ITEM(pair, 1, value_object.release().ptr());
    return result;
}

py::object setdefault(Table* table, py::handle key, py::handle value) {
    Converted k, v;
    convert_argument(key, Role::SET_KEY, k);
    convert_argument(value, Role::VALUE, v);
    Probe probe(k);
    if (const Record* stored = table_lookup(table, probe.get())) return record_to_object(stored);
    // Made before the pair is stored, so that a failure leaves the store as
    // it was.
    py::object result = data_to_object(v);
    if (table_set(table, probe.get(), v.type, static_cast<uint16_t>(v.length), v.data) == INSERT_NO_MEMORY) {
        throw std::bad_alloc();
    }
    return result;
}

bool takes_pairs(py::handle other) {
    PyObject* o = other.ptr();
    return Py_TYPE(o)->tp_iter != nullptr || PySequence_Check(o) || has_keys(o);
}

namespace {

// Gathers `other`'s pairs, then those gather_keywords() adds, `keywords` of
// them, and merges them all.
template <typename GatherKeywords>
void update_with(Table* table, py::handle other, uint64_t keywords, GatherKeywords&& gather_keywords) {
    PendingPairs pending(table);
    const Table* source = other ? store_table(other.ptr()) : nullptr;
    pending.expect((other ? known_size(other.ptr(), source) : 0) + keywords);
    if (source != nullptr) {
        gather_store(pending, source);
    } else if (other) {
        PyObject* o = other.ptr();
        if (is_plain_dict(o)) {
            gather_dict(pending, o);
        } else if (has_keys(o)) {
            gather_mapping(pending, o);
        } else {
            gather_pairs(pending, o);
        }
    }
    gather_keywords(pending);
    pending.commit();
}

}  // namespace

void update(Table* table, py::handle other, py::handle pairs) {
    const uint64_t keywords = pairs ? static_cast<uint64_t>(PyDict_GET_SIZE(pairs.ptr())) : 0;
    update_with(table, other, keywords, [&](PendingPairs& pending) {
        if (pairs) gather_dict(pending, pairs.ptr());
    });
}

void update(Table* table, py::handle other, PyObject* names, PyObject* const* values) {
    const Py_ssize_t keywords = names != nullptr ? PyTuple_GET_SIZE(names) : 0;
    update_with(table, other, static_cast<uint64_t>(keywords), [&](PendingPairs& pending) {
        // The caller holds the names and the values for the whole call.
        for (Py_ssize_t i = 0; i < keywords; i++) pending.add(PyTuple_GET_ITEM(names, i), values[i]);
    });
}

}  // namespace qorm_module
