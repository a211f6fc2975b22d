// The fast call path: the common calls of the store's methods, and `in`,
// len(), subscripts and iter() on a store, without pybind11's generic
// dispatcher. See fast_calls.cpp.
#pragma once

#include "pybind.hpp"

// On unless the build turns it off.
#ifndef QORM_FAST_CALLS
#define QORM_FAST_CALLS 1
#endif

namespace qorm_binding_store {

// Installs the fast call path on `cls`, the bound class, once every method
// is registered. Raises ImportError when a method it replaces is not one
// pybind11 made for `cls`.
void install_fast_calls(pybind11::handle cls);

}  // namespace qorm_binding_store
