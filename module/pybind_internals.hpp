// What the module reads or changes of pybind11's internals, and only that:
// the pieces pybind11's public interface cannot express. Each is a copy of
// pybind11 logic, adapted, and names the function it mirrors in pybind11
// 2.10.3 (pybind.hpp refuses any other series, whose internals are laid out
// otherwise).
#pragma once

#include "pybind.hpp"

#include <memory>
#include <typeinfo>

namespace qorm_module {

namespace py = pybind11;

// The function record behind a function object pybind11 made, or behind the
// instancemethod or method around one; null for any other object.
py::detail::function_record* function_record_of(PyObject* function);

// The C++ value of `self` when it is an instance of `type` (or a subclass)
// whose holder is constructed, that is whose __init__ ran; else null.
//
// Mirrors the common case of instance::get_value_and_holder()
// (detail/type_caster_base.h) and value_and_holder::holder_constructed()
// (detail/type_caster_base.h) for the simple layout: one value pointer and
// one holder in the instance itself. Every instance has that layout here,
// since only one class is registered with the module's pybind11 internals.
template <class T>
inline T* constructed_value(PyObject* self, PyTypeObject* type) {
    PyTypeObject* self_type = Py_TYPE(self);
    if (self_type != type && !PyType_IsSubtype(self_type, type)) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (!instance->simple_layout || !instance->simple_holder_constructed) return nullptr;
    return static_cast<T*>(instance->simple_value_holder[0]);
}

// Makes `value` the C++ value of `self`, an instance of the class bound for
// T whose holder is not constructed (an object made by cls.__new__), and
// constructs its holder, as pybind11 does when a constructor binding
// returns. Frees the unconstructed storage pybind11 may have given the
// object's methods meanwhile. Mirrors detail::initimpl::construct() for a
// class pointer (detail/init.h) and the init_instance() call that ends
// cpp_function::dispatcher() for a constructor (pybind11.h).
template <class T>
void install_value(PyObject* self, std::unique_ptr<T> value) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder slot = instance->get_value_and_holder(py::detail::get_type_info(typeid(T)));
    if (slot.value_ptr() != nullptr) T::operator delete(slot.value_ptr());
    slot.value_ptr() = value.get();
    try {
        slot.type->init_instance(instance, nullptr);
    } catch (...) {
        slot.value_ptr() = nullptr;
        throw;
    }
    value.release();
}

// Makes the method `name` of `cls` an ordinary method. pybind11 makes any
// method named __init__ or __setstate__ a constructor: it skips the call on
// an object whose __init__ ran and hands the function the object's
// unconstructed value instead of the object. The method's function must
// take the object as its first argument like any other method, and be
// registered with is_new_style_constructor, which only keeps pybind11 from
// warning about an old-style constructor and is cleared here too. Raises
// ImportError when `name` is not one such method that pybind11 made for
// `cls`. Runs once, when the module is imported.
void make_ordinary_method(py::handle cls, const char* name);

// Makes `cls`, its Python subclasses and Qorm.__new__ create instances with
// every step checked: pybind11's own instance allocation does not check the
// interpreter's allocation for failure and crashes. A failure raises
// MemoryError (or the error that stopped it) and leaves nothing behind.
// pybind11's base type calls its own tp_new for `Cls.__new__(Cls)`, and
// Python insists that a class and the base whose __new__ it reaches share
// one tp_new, so the checked one goes on both; the base type belongs to
// this module alone (see pybind.hpp). Raises ImportError when it does not.
// Runs once, when the module is imported.
void install_checked_instance_new(py::handle cls);

// Sets the Python error for the C++ exception being handled exactly as
// pybind11's dispatcher does, through the registered exception translators,
// and lets the unwinding that ends a thread go on, as the dispatcher does
// (see set_error_from_current_exception).
void translate_exception_as_pybind11();

// Puts a guard in front of pybind11's dispatcher in every method pybind11
// made for `cls`, so that an exception the dispatcher lets out becomes the
// Python error it would have set, where it would end the process. Raises
// ImportError when a method does not call the dispatcher. Runs once, when
// the module is imported, before the fast call path takes the functions.
void guard_dispatcher(py::handle cls);

}  // namespace qorm_module
