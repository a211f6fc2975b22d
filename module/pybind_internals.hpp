// What the module adds to pybind11 2.10 through its internals: the pieces
// that pybind11's public interface cannot express. Each one runs once, when
// the module is imported, after every method of the class is registered.
#pragma once

#include "pybind.hpp"

namespace qorm_module {

namespace py = pybind11;

// Makes every method of `cls` refuse None as its `self`. pybind11 lets None
// through as a null `self` to a method registered without argument
// annotations; a nameless `self` argument record that refuses None makes its
// dispatcher reject that call with its usual argument-mismatch TypeError.
// Signatures and docstrings are generated at registration and stay as they
// are; keywords are matched by argument name, so a nameless record accepts
// no `self=` keyword, as before.
void refuse_none_as_self(py::handle cls);

// Makes the method `name` of `cls` an ordinary method. pybind11 makes any
// method named __init__ or __setstate__ a constructor: it skips the call on
// an object whose __init__ ran and hands the function the object's
// unconstructed value instead of the object. The method's function must
// take the object as its first argument like any other method, and be
// registered with is_new_style_constructor, which only keeps pybind11 from
// warning about an old-style constructor and is cleared here too. Raises
// ImportError when `name` is not one such method that pybind11 made for
// `cls`. Runs before refuse_none_as_self(), which passes constructors by.
void make_ordinary_method(py::handle cls, const char* name);

// Makes `cls`, its Python subclasses and Qorm.__new__ create instances with
// every step checked: pybind11's own instance allocation does not check the
// interpreter's allocation for failure and crashes. A failure raises
// MemoryError (or the error that stopped it) and leaves nothing behind.
// pybind11's base type calls its own tp_new for `Cls.__new__(Cls)`, and
// Python insists that a class and the base whose __new__ it reaches share
// one tp_new, so the checked one goes on both; the base type belongs to
// this module alone (see pybind.hpp). Raises ImportError when it does not.
void install_checked_instance_new(py::handle cls);

// The fast call path: a method whose common calls skip pybind11's generic
// dispatcher (a bound method, an argument tuple, a call record, argument
// loaders and exception frames for each call).
//
// For each entry of a table, the method of that name that pybind11 made is
// replaced in the class by a METH_FASTCALL function wrapped as pybind11
// wraps its own (an instancemethod), with the same name, qualified name,
// docstring and module, and a `self` capsule like pybind11's that carries the
// same function record. The fast function handles the calls it recognises
// and hands every other call, unchanged, to the function pybind11 made, so
// signatures, argument checks and every error message stay pybind11's.
using FastFunction = PyObject* (*)(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

struct FastMethod {
    const char* name;
    FastFunction function;
};

// Replaces the methods named in the table. Raises ImportError for a name
// that is not a method pybind11 made for `cls`.
void install_fast_calls(py::handle cls, const FastMethod* methods, size_t count);

// Hands a call to the function pybind11 made, for a fast function called
// with the `capsule` it was installed with.
PyObject* call_pybind11_function(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// Sets the Python error for the C++ exception being handled exactly as
// pybind11's dispatcher does, through the registered exception translators.
void translate_exception_as_pybind11();

// Throws the pending Python error as py::error_already_set, which every
// method of the module uses for it. error_already_set normalizes the error
// (makes its exception object) and, when that changes its type, fails with a
// RuntimeError of its own about the mismatch. A KeyError or TypeError set as
// a type and a message changes type exactly when making its object runs out
// of memory: it becomes MemoryError. So the error is normalized here first,
// as the interpreter would normalize it, and error_already_set keeps it as
// it is.
[[noreturn]] void throw_python_error();

// The C++ value of `self` when it is an instance of `type` (or a subclass)
// whose holder is constructed, that is whose __init__ ran; else null. Every
// instance has the simple layout here: only one class is registered with
// the module's pybind11 internals.
template <class T>
inline T* constructed_value(PyObject* self, PyTypeObject* type) {
    PyTypeObject* self_type = Py_TYPE(self);
    if (self_type != type && !PyType_IsSubtype(self_type, type)) return nullptr;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
    if (!instance->simple_layout || !instance->simple_holder_constructed) return nullptr;
    return static_cast<T*>(instance->simple_value_holder[0]);
}

}  // namespace qorm_module
