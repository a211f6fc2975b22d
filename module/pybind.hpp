// The one way the module's sources include pybind11.
#pragma once

#include <pybind11/pybind11.h>

// pybind_internals.cpp reads and extends pybind11's function records, which
// only the 2.10 series lays out this way.
#if PYBIND11_VERSION_MAJOR != 2 || PYBIND11_VERSION_MINOR != 10
#error "qorm needs pybind11 2.10.x: module/pybind_internals.cpp depends on its internals"
#endif
