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

}  // namespace qorm_module
