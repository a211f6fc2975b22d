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

// Makes `cls`, its Python subclasses and Qorm.__new__ create instances with
// every step checked: pybind11's own instance allocation does not check the
// interpreter's allocation for failure and crashes. A failure raises
// MemoryError (or the error that stopped it) and leaves nothing behind.
// pybind11's base type calls its own tp_new for `Cls.__new__(Cls)`, and
// Python insists that a class and the base whose __new__ it reaches share
// one tp_new, so the checked one goes on both; the base type belongs to
// this module alone (see pybind.hpp). Raises ImportError when it does not.
void install_checked_instance_new(py::handle cls);

}  // namespace qorm_module
