// See pybind_internals.hpp.
#include "pybind_internals.hpp"

namespace qorm_module {

namespace {

namespace detail = pybind11::detail;

// The function record behind a function object pybind11 made, or null for
// any other object. pybind11 keeps the record in a capsule, under a name it
// compares by address, as the `self` of a builtin function.
detail::function_record* function_record_of(PyObject* function) {
    if (function == nullptr || !PyCFunction_Check(function)) return nullptr;
    PyObject* capsule = PyCFunction_GET_SELF(function);
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) return nullptr;
    const char* name = detail::get_function_record_capsule_name();
    if (PyCapsule_GetName(capsule) != name) return nullptr;
    return static_cast<detail::function_record*>(PyCapsule_GetPointer(capsule, name));
}

// The function inside a method of a class: pybind11 puts each one in an
// instancemethod.
PyObject* method_function(PyObject* method) {
    return PyInstanceMethod_Check(method) ? PyInstanceMethod_GET_FUNCTION(method) : method;
}

}  // namespace

void refuse_none_as_self(py::handle cls) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    PyObject* name;
    PyObject* method;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &name, &method)) {
        // Every overload of the method has its own record in the chain.
        for (detail::function_record* record = function_record_of(method_function(method));
             record != nullptr; record = record->next) {
            // Constructors check their `self` themselves; a record that has
            // argument annotations begins with pybind11's own `self` record.
            if (!record->is_method || record->is_constructor || !record->args.empty()) continue;
            record->args.emplace_back(/*name=*/nullptr, /*descr=*/nullptr, py::handle(),
                                      /*convert=*/true, /*none=*/false);
        }
    }
}

}  // namespace qorm_module
