// The fast call path in front of pybind11's dispatcher.
//
// pybind11 dispatches every call generically: a bound method, an argument
// tuple, a call record, argument loaders and exception frames for each call.
// For each row of FAST_METHODS below, the method of that name that pybind11
// made is replaced in the class by a METH_FASTCALL function in a QormMethod
// (fast_method.hpp) where pybind11 puts its own in an instancemethod, with
// the same name, qualified name, docstring and module, and a `self` capsule
// like pybind11's that carries the same function record. The fast function
// handles the calls it recognises and hands every other call, unchanged, to
// the function pybind11 made, so signatures, argument checks and every error
// message stay pybind11's.
//
// `in`, len(), subscripts and iter() on a store reach their methods through
// the type's slots, whose generic versions look the method up and make a
// bound method for each call. The class's own slots take the common case
// through the same bodies and do what the generic slot does for the rest.
// Only Qorm itself has them: a subclass gets the generic slots when it is
// made, and so does Qorm when one of these methods is replaced.
//
// Adding a fast method: write its body (a FastBody) and add its row to
// FAST_METHODS.
#include "fast_calls.hpp"

#if QORM_FAST_CALLS

#include <string>

#include "convert.hpp"
#include "errors.hpp"
#include "fast_method.hpp"
#include "iterators.hpp"
#include "mapping.hpp"
#include "pybind_internals.hpp"
#include "store_object.hpp"
#include "views.hpp"

namespace qorm_binding_store {

namespace {

using qorm_module::Direction;
using qorm_module::constructed_value;
using qorm_module::convert_exact;

// The bound class, set when the fast path is installed.
PyTypeObject* store_type = nullptr;

// The result of a body that leaves the call to pybind11 (or, in a slot, to
// the generic slot's way).
PyObject* const DECLINED = reinterpret_cast<PyObject*>(1);

// A body converts the arguments it recognises (convert_exact) and does what
// the bound method does with them, sharing its code; it returns the call's
// result (null with a Python error set), or DECLINED, having done nothing,
// for arguments of other types, ints out of range, strings with no UTF-8
// form and data too long. It may throw what the bound method throws.
// `self` is the store's Python object, `args` the arguments after it.
using FastBody = PyObject* (*)(Qorm& store, PyObject* self, PyObject* const* args);

// Runs `work`. A C++ exception it throws becomes the Python error pybind11
// sets for it, and the result is `failed`.
template <typename Result, typename Work>
inline Result translated(Result failed, Work&& work) {
    try {
        return work();
    } catch (...) {
        qorm_module::translate_exception_as_pybind11();
        return failed;
    }
}

// Runs BODY for a call on `self`; DECLINED when `self` is no constructed
// store.
template <FastBody BODY>
inline PyObject* run_body(PyObject* self, PyObject* const* args) {
    Qorm* store = constructed_value<Qorm>(self, store_type);
    if (store == nullptr) return DECLINED;
    return translated<PyObject*>(nullptr, [&] { return BODY(*store, self, args); });
}

PyObject* fast_set(Qorm& store, PyObject*, PyObject* const* args) {
    RecordData key, value;
    if (!convert_exact(args[0], key) || !convert_exact(args[1], value)) return DECLINED;
    Qorm::set_data(store.constructed_table(), key, value);
    return Py_NewRef(Py_None);
}

PyObject* fast_get(Qorm& store, PyObject*, PyObject* const* args) {
    RecordData key;
    if (!convert_exact(args[0], key)) return DECLINED;
    return Qorm::get_data(store.constructed_table(), key);
}

PyObject* fast_has(Qorm& store, PyObject*, PyObject* const* args) {
    RecordData key;
    if (!convert_exact(args[0], key)) return DECLINED;
    return Py_NewRef(Qorm::has_data(store.constructed_table(), key) ? Py_True : Py_False);
}

PyObject* fast_remove(Qorm& store, PyObject*, PyObject* const* args) {
    RecordData key;
    if (!convert_exact(args[0], key)) return DECLINED;
    Qorm::remove_data(store.constructed_table(), key);
    return Py_NewRef(Py_None);
}

PyObject* fast_length(Qorm& store, PyObject*, PyObject* const*) {
    PyObject* result = PyLong_FromUnsignedLong(table_count(store.constructed_table()));
    if (result != nullptr) return result;
    // pybind11 reports an int it could not make in its own way; leave the
    // call to it.
    PyErr_Clear();
    return DECLINED;
}

PyObject* fast_remove_present(Qorm& store, PyObject*, PyObject* const* args) {
    RecordData key;
    if (!convert_exact(args[0], key)) return DECLINED;
    return Qorm::remove_present_data(store.constructed_table(), key) ? Py_NewRef(Py_None) : nullptr;
}

template <IteratorKind KIND, Direction DIRECTION = Direction::FORWARD>
PyObject* fast_iterate(Qorm& store, PyObject* self, PyObject* const*) {
    return qorm_module::make_iterator(self, store.constructed_table(), KIND, DIRECTION).release().ptr();
}

template <IteratorKind KIND>
PyObject* fast_view(Qorm& store, PyObject* self, PyObject* const*) {
    return qorm_module::make_view(self, store.constructed_table(), KIND).release().ptr();
}

PyObject* fast_clear(Qorm& store, PyObject*, PyObject* const*) {
    Qorm::clear_data(store.constructed_table());
    return Py_NewRef(Py_None);
}

PyObject* fast_dumps(Qorm& store, PyObject*, PyObject* const*) {
    return Qorm::dumps_data(store.constructed_table()).release().ptr();
}

// The common buffers; pybind11 takes any other object, which it accepts when
// it has the buffer protocol.
PyObject* fast_loads(Qorm& store, PyObject*, PyObject* const* args) {
    PyTypeObject* type = Py_TYPE(args[0]);
    if (type != &PyBytes_Type && type != &PyByteArray_Type && type != &PyMemoryView_Type) return DECLINED;
    Qorm::loads_data(store.constructed_table(), args[0]);
    return Py_NewRef(Py_None);
}

// What a fast function's capsule carries besides the function record: the
// method definition of the fast function and the function pybind11 made,
// both owned by the capsule.
struct FastCallContext {
    PyMethodDef definition;
    PyObject* pybind11_function;
};

// Hands the call, unchanged, to the function pybind11 made, which
// `capsule` leads to.
PyObject* call_pybind11(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* context = static_cast<FastCallContext*>(PyCapsule_GetContext(capsule));
#if PY_VERSION_HEX >= 0x030B0000
    // CPython 3.11 makes PyObject_Vectorcall an exported function; 3.10 has
    // it inline only. A module built for 3.11 that named it would fail to
    // load under 3.10 with an undefined symbol, before pybind11's version
    // check could refuse it with its own ImportError. pybind11's functions
    // are METH_VARARGS, made without a vectorcall (install_fast_method checks
    // it), and for such a callable PyObject_Vectorcall is, in 3.10 and 3.11
    // alike (_PyObject_VectorcallTstate), _PyObject_MakeTpCall, which both
    // export.
    return _PyObject_MakeTpCall(PyThreadState_Get(), context->pybind11_function, args, nargs, kwnames);
#else
    return PyObject_Vectorcall(context->pybind11_function, args, static_cast<size_t>(nargs), kwnames);
#endif
}

// A fast function: BODY for a call with ARGUMENTS arguments after `self`
// and no keywords, on a constructed store; every other call goes to the
// function pybind11 made.
template <Py_ssize_t ARGUMENTS, FastBody BODY>
PyObject* fast_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == ARGUMENTS + 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        PyObject* result = run_body<BODY>(args[0], args + 1);
        if (result != DECLINED) return result;
    }
    return call_pybind11(capsule, args, nargs, kwnames);
}

// update(other, **pairs) and update(**pairs), whatever their arguments: the
// keyword pairs are read from the call's own arguments. pybind11 would make
// a dict of them first, for every call, and does not check that it could.
// It runs the other object's code (keys(), iteration, subscripts), which
// may call update() again: the recursion check that a call of a builtin
// function makes guards the C stack against a cycle of C callables alone,
// such as a functools.partial of update as the other object's keys.
PyObject* fast_update(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 || nargs == 2) {
        if (Qorm* store = constructed_value<Qorm>(args[0], store_type)) {
            if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
            PyObject* result = translated<PyObject*>(nullptr, [&] {
                qorm_module::update(store->constructed_table(), nargs == 2 ? args[1] : nullptr, kwnames, args + nargs);
                return Py_NewRef(Py_None);
            });
            Py_LeaveRecursiveCall();
            return result;
        }
    }
    return call_pybind11(capsule, args, nargs, kwnames);
}

using FastFunction = PyObject* (*)(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

struct FastMethod {
    const char* name;
    FastFunction function;
};

// The methods with a fast call path: one row each, by name.
const FastMethod FAST_METHODS[] = {
    {"set", fast_call<2, fast_set>},
    {"get", fast_call<1, fast_get>},
    {"has", fast_call<1, fast_has>},
    {"remove", fast_call<1, fast_remove>},
    {"__len__", fast_call<0, fast_length>},
    {"__contains__", fast_call<1, fast_has>},
    {"keys", fast_call<0, fast_view<IteratorKind::KEYS>>},
    {"values", fast_call<0, fast_view<IteratorKind::VALUES>>},
    {"items", fast_call<0, fast_view<IteratorKind::ITEMS>>},
    {"__iter__", fast_call<0, fast_iterate<IteratorKind::KEYS>>},
    {"__getitem__", fast_call<1, fast_get>},
    {"__setitem__", fast_call<2, fast_set>},
    {"__delitem__", fast_call<1, fast_remove_present>},
    {"clear", fast_call<0, fast_clear>},
    {"dumps", fast_call<0, fast_dumps>},
    {"loads", fast_call<1, fast_loads>},
    {"__reversed__", fast_call<0, fast_iterate<IteratorKind::KEYS, Direction::REVERSED>>},
    {"update", fast_update},
};

void release_fast_call_context(PyObject* capsule) {
    auto* context = static_cast<FastCallContext*>(PyCapsule_GetContext(capsule));
    if (context == nullptr) return;
    Py_XDECREF(context->pybind11_function);
    delete context;
}

[[noreturn]] void refuse_fast_call(const char* name, const char* why) {
    throw py::import_error(std::string("qorm: no fast call for ") + name + ": " + why);
}

// Replaces the method `method.name` of `cls` with its fast function.
void install_fast_method(py::handle cls, const FastMethod& method) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    const char* name = method.name;
    PyObject* bound = PyDict_GetItemString(dict, name);  // borrowed
    if (bound == nullptr || !PyInstanceMethod_Check(bound)) refuse_fast_call(name, "not a method");
    PyObject* function = PyInstanceMethod_GET_FUNCTION(bound);
    py::detail::function_record* record = qorm_module::function_record_of(function);
    if (record == nullptr || !record->is_method || !record->scope.is(cls)) {
        refuse_fast_call(name, "not a method pybind11 made for this class");
    }
    const PyMethodDef* made = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
#if PY_VERSION_HEX >= 0x030B0000
    // fast_call hands calls on through tp_call, as CPython does for a
    // function without vectorcall.
    if (reinterpret_cast<PyCFunctionObject*>(function)->vectorcall != nullptr) {
        refuse_fast_call(name, "pybind11's function has a vectorcall");
    }
#endif

    auto* context = new FastCallContext{
        PyMethodDef{made->ml_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method.function)),
                    METH_FASTCALL | METH_KEYWORDS, made->ml_doc},
        nullptr};
    // Made like pybind11's: named as pybind11 names its own, which is how
    // pybind11 and function_record_of() know a capsule that holds a function
    // record, and the function record as its pointer.
    PyObject* capsule =
        PyCapsule_New(record, py::detail::get_function_record_capsule_name(), release_fast_call_context);
    if (capsule == nullptr) {
        delete context;
        qorm_module::throw_python_error();
    }
    py::object capsule_owner = py::reinterpret_steal<py::object>(capsule);
    if (PyCapsule_SetContext(capsule, context) != 0) {
        delete context;
        qorm_module::throw_python_error();
    }
    Py_INCREF(function);
    context->pybind11_function = function;

    py::object fast = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&context->definition, capsule, reinterpret_cast<PyCFunctionObject*>(function)->m_module));
    if (!fast) qorm_module::throw_python_error();
    py::object wrapped = qorm_module::fast_method_new(fast);
    // Replacing the entry keeps its place in the class dictionary, and
    // setting it through the type updates the type's slots and caches.
    if (PyObject_SetAttrString(cls.ptr(), name, wrapped.ptr()) != 0) qorm_module::throw_python_error();
}

// The names of the methods the generic slots call, interned once.
struct SlotNames {
    PyObject* contains;
    PyObject* length;
    PyObject* getitem;
    PyObject* setitem;
    PyObject* delitem;
    PyObject* iter;
};

SlotNames names = {};

PyObject* interned(const char* name) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) qorm_module::throw_python_error();
    return text;
}

// Each slot takes the common case through its method's fast body. The rest
// is a copy of the generic slot named above it, from Objects/typeobject.c,
// which is the same in CPython 3.10 and 3.11 (3.11 names the method by
// _Py_ID where 3.10 has _Py_IDENTIFIER). Their cases of a method set to None
// or missing cannot arise here: setting or deleting the method takes these
// slots away.

// Calls the method `name` of args[0] with the other arguments, as the
// generic slots call it (vectorcall_method: lookup_method, then
// vectorcall_unbound): looked up on the type alone, so that neither an
// instance attribute nor a replaced __getattribute__ takes part, and bound
// through its __get__ unless its type is a method descriptor.
// PyObject_VectorcallDict, as PyObject_Vectorcall is exported by 3.11 alone
// (see fast_call); without keywords the two are the same call.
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

// slot_sq_contains()
int fast_contains_slot(PyObject* self, PyObject* key) {
    // The truth comes straight from has_data(): going through fast_has()
    // and its bool object cost `in` some 20 instructions a call.
    RecordData data;
    Qorm* store = constructed_value<Qorm>(self, store_type);
    if (store != nullptr && convert_exact(key, data)) {
        return translated(-1, [&] { return Qorm::has_data(store->constructed_table(), data) ? 1 : 0; });
    }
    PyObject* const call[] = {self, key};
    PyObject* result = call_special_method(names.contains, call, 2);
    if (result == nullptr) return -1;
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

// slot_sq_length()
Py_ssize_t fast_length_slot(PyObject* self) {
    if (Qorm* store = constructed_value<Qorm>(self, store_type)) {
        return static_cast<Py_ssize_t>(table_count(store->constructed_table()));
    }
    PyObject* result = call_special_method(names.length, &self, 1);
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

// slot_mp_subscript()
PyObject* fast_subscript_slot(PyObject* self, PyObject* key) {
    PyObject* const call[] = {self, key};
    PyObject* result = run_body<fast_get>(self, call + 1);
    if (result != DECLINED) return result;
    return call_special_method(names.getitem, call, 2);
}

// slot_mp_ass_subscript(): one slot for both; a null `value` deletes.
int fast_ass_subscript_slot(PyObject* self, PyObject* key, PyObject* value) {
    PyObject* const call[] = {self, key, value};
    PyObject* result =
        value == nullptr ? run_body<fast_remove_present>(self, call + 1) : run_body<fast_set>(self, call + 1);
    if (result == DECLINED) {
        result = value == nullptr ? call_special_method(names.delitem, call, 2)
                                  : call_special_method(names.setitem, call, 3);
    }
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

// slot_tp_iter()
PyObject* fast_iter_slot(PyObject* self) {
    PyObject* result = run_body<fast_iterate<IteratorKind::KEYS>>(self, nullptr);
    if (result != DECLINED) return result;
    return call_special_method(names.iter, &self, 1);
}

void install_fast_slots(PyTypeObject* type) {
    names = SlotNames{interned("__contains__"), interned("__len__"),     interned("__getitem__"),
                      interned("__setitem__"),  interned("__delitem__"), interned("__iter__")};
    type->tp_as_sequence->sq_contains = fast_contains_slot;
    type->tp_as_sequence->sq_length = fast_length_slot;
    type->tp_as_mapping->mp_subscript = fast_subscript_slot;
    type->tp_as_mapping->mp_ass_subscript = fast_ass_subscript_slot;
    type->tp_iter = fast_iter_slot;
    PyType_Modified(type);
}

}  // namespace

void install_fast_calls(py::handle cls) {
    store_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    qorm_module::install_fast_method_lookup(cls);
    for (const FastMethod& method : FAST_METHODS) install_fast_method(cls, method);
    install_fast_slots(store_type);
}

}  // namespace qorm_binding_store

#endif
