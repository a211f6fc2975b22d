// The class entries of the fast methods: method descriptors that CPython's
// method calls reach without a bound method.
//
// pybind11 puts each method of a class in an instancemethod. That type lacks
// Py_TPFLAGS_METHOD_DESCRIPTOR, so for `store.get(key)` the interpreter asks
// its __get__ for a bound method, calls that, which calls the function, and
// frees the bound method again. A QormMethod is an instancemethod in every
// other respect (its __get__, __func__, __doc__, the attributes it takes from
// its function, its repr, equality, hashing and garbage collection), but it
// carries that flag and vectorcall, so the interpreter calls it with `self`
// as the first argument, and it calls its function's C body directly.
//
// pybind11's metaclass returns an instancemethod itself for `Cls.name`,
// rather than what its __get__ gives; install_fast_method_lookup() makes it
// do the same for a QormMethod, so `Qorm.get` is the class's entry whichever
// type it has.
#pragma once

#include "pybind.hpp"

namespace qorm_module {

namespace py = pybind11;

// A new QormMethod around `function`, a builtin function whose C function
// takes METH_FASTCALL | METH_KEYWORDS and its call's `self` as the first
// argument, as a method's function does. The C function checks every
// argument itself, `self` included: the QormMethod hands it every call
// unchanged. Throws error_already_set when the object cannot be made, and
// ImportError when `function` is not such a function.
py::object fast_method_new(py::handle function);

// Makes the metaclass of `cls`, pybind11's, return a QormMethod found on a
// class as the entry itself, as it returns an instancemethod. Raises
// ImportError when that metaclass is not the one this module's pybind11
// made.
void install_fast_method_lookup(py::handle cls);

}  // namespace qorm_module
