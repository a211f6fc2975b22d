// See pybind_internals.hpp.
#include "pybind_internals.hpp"

#include <exception>
#include <new>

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

// Sets the Python error that stands for the C++ exception being handled.
// pybind11 reports some failed allocations as std::runtime_error; the
// MemoryError that the interpreter set for them is kept.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown error while creating an instance");
    }
}

// Makes sure pybind11's cache of the type's registered bases holds `type`,
// which the layout of its instances needs. The first lookup for a new
// subclass fills the cache, and that allocates; pybind11 makes the entry
// first and would keep it empty or half filled after a failure, so a failed
// lookup removes it and the next instance tries again.
bool cache_type_info(PyTypeObject* type) {
    auto& cache = detail::get_internals().registered_types_py;
    if (cache.find(type) != cache.end()) return true;
    try {
        detail::all_type_info(type);
        return true;
    } catch (...) {
        set_error_from_current_exception();
        cache.erase(type);
        return false;
    }
}

// pybind11's instance creation (an allocated instance with its value and
// holder slots laid out, nothing constructed), with each step checked.
extern "C" PyObject* checked_instance_new(PyTypeObject* type, PyObject*, PyObject*) {
    if (!cache_type_info(type)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    try {
        reinterpret_cast<detail::instance*>(self)->allocate_layout();
    } catch (...) {
        set_error_from_current_exception();
        // Nothing is laid out, so the type's deallocator must not run: undo
        // what the allocation did instead.
        if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
        type->tp_free(self);
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);
        return nullptr;
    }
    return self;
}

}  // namespace

void install_checked_instance_new(py::handle cls) {
    auto* base = reinterpret_cast<PyTypeObject*>(detail::get_internals().instance_base);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::list subclasses = py::handle(reinterpret_cast<PyObject*>(base)).attr("__subclasses__")();
    if (type->tp_base != base || type->tp_new != base->tp_new || subclasses.size() != 1 ||
        subclasses[0].ptr() != cls.ptr()) {
        throw py::import_error("qorm: pybind11's base type is shared with another module");
    }
    base->tp_new = checked_instance_new;
    type->tp_new = checked_instance_new;
}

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
