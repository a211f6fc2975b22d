// Pickling and copying a store: Qorm.__reduce__ and Qorm.__setstate__,
// through the dump format; see store_object.hpp.
#include "store_object.hpp"

#include <memory>
#include <string>
#include <utility>

#include "errors.hpp"
#include "pybind_internals.hpp"

namespace qorm_binding_store {

using qorm_module::throw_python_error;

namespace {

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
StateParts state_parts(py::handle state) {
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

// Whether the attribute that `name` finds on the type is one an instance
// can be given without a __dict__: a slot, or another data descriptor.
bool has_data_descriptor(PyTypeObject* type, PyObject* name) {
    // Held: the code a lookup may run could give the type new bases,
    // and with them a new MRO.
    py::tuple mro = py::reinterpret_borrow<py::tuple>(type->tp_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); i++) {
        PyObject* base_dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict;
        PyObject* found = PyDict_GetItemWithError(base_dict, name);  // borrowed
        if (found != nullptr) return Py_TYPE(found)->tp_descr_set != nullptr;
        if (PyErr_Occurred()) throw_python_error();
    }
    return false;
}

// Refuses, with TypeError, attributes the object cannot take: any for a
// __dict__ it lacks, and slot values for attributes it cannot be given
// (checked only where setting an attribute is Python's own doing; a
// class with its own __setattr__ decides when the values are given).
void check_attributes_fit(py::handle self, const StateParts& parts) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    const std::string object_name = std::string("'") + type->tp_name + "' object";
    if (parts.dict && type->tp_dictoffset == 0) {
        throw py::type_error("invalid state: " + object_name + " has no __dict__");
    }
    if (!parts.slots) return;
    // A copy of the names: looking a name of a str subclass up runs its
    // __hash__ and __eq__, which may change the dict.
    py::list names = py::reinterpret_steal<py::list>(PyDict_Keys(parts.slots.ptr()));
    if (!names) throw_python_error();
    for (py::handle name_object : names) {
        PyObject* name = name_object.ptr();
        if (!PyUnicode_Check(name)) throw py::type_error("invalid state: attribute name must be string");
        if (type->tp_setattro != PyObject_GenericSetAttr || type->tp_dictoffset != 0) continue;
        if (!has_data_descriptor(type, name)) {
            // Formatted by the interpreter: a name need not encode to UTF-8.
            PyErr_Format(PyExc_TypeError, "invalid state: '%s' object has no attribute '%U'", type->tp_name, name);
            throw_python_error();
        }
    }
}

// Calls `function` with `argument`. Where memory runs out, the interpreter's
// MemoryError is raised, which pybind11's call operator, through
// py::make_tuple, would make its own RuntimeError (see checked_tuple).
// (PyObject_CallOneArg is exported by 3.11 alone; a 3.11 module loaded by
// 3.10 must fail with pybind11's version message.)
py::object call_checked(py::handle function, py::handle argument) {
    PyObject* arguments[] = {argument.ptr()};
    PyObject* result = PyObject_VectorcallDict(function.ptr(), arguments, 1, nullptr);
    if (result == nullptr) throw_python_error();
    return py::reinterpret_steal<py::object>(result);
}

// Gives the object the state's attributes as pickle does for any Python
// object: the __dict__ part into its __dict__, then each slot value with
// setattr().
void give_attributes(py::handle self, const StateParts& parts) {
    if (parts.dict) {
        py::object update = py::getattr(py::getattr(self, "__dict__"), "update");
        call_checked(update, parts.dict);
    }
    if (!parts.slots) return;
    // A copy of the pairs: the code setattr() runs may change the dict.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(parts.slots.ptr()));
    if (!items) throw_python_error();
    for (py::handle item : items) {
        if (PyObject_SetAttr(self.ptr(), PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)) != 0) {
            throw_python_error();
        }
    }
}

// A new tuple of `items`. Where the allocation fails, the interpreter's
// MemoryError is raised: py::make_tuple would raise pybind11's
// "Could not allocate tuple object!" RuntimeError, and abort in a build
// with assertions, which check that no Python error is set.
template <typename... Items>
py::tuple checked_tuple(const Items&... items) {
    PyObject* tuple = PyTuple_New(sizeof...(Items));
    if (tuple == nullptr) throw_python_error();
    Py_ssize_t position = 0;
    (PyTuple_SET_ITEM(tuple, position++, py::handle(items).inc_ref().ptr()), ...);
    return py::reinterpret_steal<py::tuple>(tuple);
}

// The attributes reduce() saves, or None when there are none.
py::object instance_attributes(py::handle self) {
    // An object without a __dict__ has no such attribute; any other error
    // (memory ran out) goes up, where py::getattr with a default would
    // clear it and drop the attributes from the state without a word.
    py::object dict = py::none();
    if (PyObject* found = PyObject_GetAttrString(self.ptr(), "__dict__")) {
        dict = py::reinterpret_steal<py::object>(found);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw_python_error();
    }
    if (!dict.is_none() && py::len(dict) == 0) dict = py::none();
    py::handle type = py::type::handle_of(self);
    // Only a Python subclass can have slots; copyreg names them as
    // pickle does (mangled, without __dict__ and __weakref__) and keeps
    // the list on the class.
    if (type.is(py::type::of<Qorm>())) return dict;
    py::list names = call_checked(py::module_::import("copyreg").attr("_slotnames"), type);
    auto slots = py::reinterpret_steal<py::dict>(PyDict_New());
    if (!slots) throw_python_error();
    // Reading a slot may run Python code (a property over it, a
    // __getattribute__), which may change the class's list: it is walked by
    // position, each name held while it is read, and a change of its size
    // ends the walk as object's own reduction ends it.
    const Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); i++) {
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), i));
        if (PyObject* value = PyObject_GetAttr(self.ptr(), name.ptr())) {
            slots[name] = py::reinterpret_steal<py::object>(value);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A slot that holds no value.
            PyErr_Clear();
        } else {
            throw_python_error();
        }
        if (PyList_GET_SIZE(names.ptr()) != count) {
            PyErr_SetString(PyExc_RuntimeError, "__slotsname__ changed size during iteration");
            throw_python_error();
        }
    }
    if (slots.empty()) return dict;
    return checked_tuple(dict, slots);
}

// Makes `fresh`'s pairs the object's. A live store keeps its table, which
// a call further up the stack may be using, and swaps the pairs into it;
// its old pairs go with `fresh`. An object whose __init__ never ran takes
// `fresh` as its value, as after a constructor.
void install_pairs(py::handle self, std::unique_ptr<Qorm> fresh) {
    if (Qorm* live = qorm_module::constructed_value<Qorm>(self.ptr(), Py_TYPE(self.ptr()))) {
        table_swap(live->constructed_table(), fresh->constructed_table());
        return;
    }
    qorm_module::install_value(self.ptr(), std::move(fresh));
}

}  // namespace

py::tuple Qorm::reduce() {
    py::bytes records = dumps();
    py::object self = py::cast(this, py::return_value_policy::reference);
    py::object attributes = instance_attributes(self);
    py::object state = records;
    if (!attributes.is_none()) state = checked_tuple(records, attributes);
    py::object new_object = py::module_::import("copyreg").attr("__newobj__");
    return checked_tuple(new_object, checked_tuple(py::type::handle_of(self)), state);
}

void Qorm::set_state(const StoreObject& self, py::object state) {
    StateParts parts = state_parts(state);
    check_attributes_fit(self.object, parts);
    auto fresh = std::make_unique<Qorm>();
    loads_data(fresh->table(), parts.records);
    // Python code may run from here on (a __setattr__, a descriptor, a
    // key's __eq__), and may even run __init__ on the object: the object
    // is looked at again when the pairs are installed.
    give_attributes(self.object, parts);
    install_pairs(self.object, std::move(fresh));
}

}  // namespace qorm_binding_store
