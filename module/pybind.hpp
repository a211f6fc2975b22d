// The one way the module's sources include pybind11.
//
// The module keeps pybind11's internals (its registry of bound types and
// instances, and the base type and metaclass of every bound class) to
// itself instead of sharing them with other pybind11 modules loaded in the
// same interpreter: it installs its own instance allocation on that base
// type (see pybind_internals.hpp), which must not reach another module's
// classes. Every source of the module must see the same setting, hence this
// header.
#pragma once

#define PYBIND11_INTERNALS_KIND "_qorm_private"

#include <pybind11/pybind11.h>

// pybind_internals.* reads and extends pybind11's function records and
// instance layout, which only the 2.10 series lays out this way; it knows a
// capsule of a function record, and fast_calls.cpp names its own, through
// detail::get_function_record_capsule_name(), which came in 2.10.2.
#if PYBIND11_VERSION_MAJOR != 2 || PYBIND11_VERSION_MINOR != 10
#error "qorm needs pybind11 2.10.x, 2.10.2 or later: module/pybind_internals.cpp depends on its internals"
#endif
// The patch number of a development version is no number the preprocessor
// can read, so the version's hex form is compared where there is one.
#if defined(PYBIND11_VERSION_HEX)
#if PYBIND11_VERSION_HEX < 0x020A0200
#error "qorm needs pybind11 2.10.2 or a later 2.10.x: 2.10.0 and 2.10.1 lack detail::get_function_record_capsule_name()"
#endif
#elif PYBIND11_VERSION_PATCH < 2
#error "qorm needs pybind11 2.10.2 or a later 2.10.x: 2.10.0 and 2.10.1 lack detail::get_function_record_capsule_name()"
#endif
