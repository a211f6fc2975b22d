// See pybind_internals.hpp.
#include "pybind_internals.hpp"

#include "fast_method.hpp"

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

// Forgets a type in pybind11's caches when the type is destroyed, as the
// callback pybind11 itself attaches does: the callback of a weak reference
// to the type, with the type's address as its `self`.
PyObject* forget_type(PyObject* address, PyObject* weak_reference) {
    auto* type = static_cast<PyTypeObject*>(PyLong_AsVoidPtr(address));
    auto& internals = detail::get_internals();
    internals.registered_types_py.erase(type);
    auto& overrides = internals.inactive_override_cache;
    for (auto it = overrides.begin(); it != overrides.end();) {
        if (it->first == reinterpret_cast<PyObject*>(type)) {
            it = overrides.erase(it);
        } else {
            ++it;
        }
    }
    Py_DECREF(weak_reference);
    Py_RETURN_NONE;
}

PyMethodDef forget_type_definition = {"forget_type", forget_type, METH_O, nullptr};

// Makes sure pybind11's cache of the type's registered bases holds `type`,
// which the layout of its instances needs. The first instance of a new
// subclass fills it here rather than in pybind11, whose way of filling it
// fails an assertion of its own, or keeps a half-filled entry, when an
// allocation fails. A failure leaves no entry, and the next instance tries
// again.
bool cache_type_info(PyTypeObject* type) {
    auto& cache = detail::get_internals().registered_types_py;
    if (cache.find(type) != cache.end()) return true;
    PyObject* address = PyLong_FromVoidPtr(type);
    if (address == nullptr) return false;
    PyObject* callback = PyCFunction_New(&forget_type_definition, address);
    Py_DECREF(address);
    if (callback == nullptr) return false;
    // The reference is released by its own callback, as pybind11 does.
    PyObject* weak_reference = PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), callback);
    Py_DECREF(callback);
    if (weak_reference == nullptr) return false;
    try {
        std::vector<detail::type_info*> bases;
        detail::all_type_info_populate(type, bases);
        cache.emplace(type, std::move(bases));
        return true;
    } catch (...) {
        set_error_from_current_exception();
        cache.erase(type);
        Py_DECREF(weak_reference);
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

void make_ordinary_method(py::handle cls, const char* name) {
    PyObject* method = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);  // borrowed
    detail::function_record* record = function_record_of(method == nullptr ? nullptr : method_function(method));
    if (record == nullptr || !record->scope.is(cls) || !record->is_constructor || !record->is_new_style_constructor ||
        record->next != nullptr) {
        throw py::import_error(std::string("qorm: ") + name + " is not the constructor-like method it should be");
    }
    record->is_constructor = false;
    record->is_new_style_constructor = false;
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

namespace {

// What a fast function's capsule carries besides the function record: the
// method definition of the fast function and the function pybind11 made,
// both owned by the capsule.
struct FastCallContext {
    PyMethodDef definition;
    PyObject* pybind11_function;
};

void release_fast_call_context(PyObject* capsule) {
    auto* context = static_cast<FastCallContext*>(PyCapsule_GetContext(capsule));
    if (context == nullptr) return;
    Py_XDECREF(context->pybind11_function);
    delete context;
}

[[noreturn]] void refuse_fast_call(const char* name, const char* why) {
    throw py::import_error(std::string("qorm: no fast call for ") + name + ": " + why);
}

}  // namespace

void install_fast_calls(py::handle cls, const FastMethod* methods, size_t count) {
    install_fast_method_lookup(cls);
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    for (size_t i = 0; i < count; i++) {
        const char* name = methods[i].name;
        PyObject* method = PyDict_GetItemString(dict, name);  // borrowed
        if (method == nullptr || !PyInstanceMethod_Check(method)) refuse_fast_call(name, "not a method");
        PyObject* function = PyInstanceMethod_GET_FUNCTION(method);
        detail::function_record* record = function_record_of(function);
        if (record == nullptr || !record->is_method || !record->scope.is(cls)) {
            refuse_fast_call(name, "not a method pybind11 made for this class");
        }
        const PyMethodDef* made = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
#if PY_VERSION_HEX >= 0x030B0000
        // call_pybind11_function calls it through tp_call, as CPython does
        // for a function without vectorcall.
        if (reinterpret_cast<PyCFunctionObject*>(function)->vectorcall != nullptr) {
            refuse_fast_call(name, "pybind11's function has a vectorcall");
        }
#endif

        auto* context = new FastCallContext{
            PyMethodDef{made->ml_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(methods[i].function)),
                        METH_FASTCALL | METH_KEYWORDS, made->ml_doc},
            nullptr};
        // Made like pybind11's: named as pybind11 names its own, which is
        // how pybind11 and function_record_of() know a capsule that holds a
        // function record, and the function record as its pointer.
        PyObject* capsule =
            PyCapsule_New(record, detail::get_function_record_capsule_name(), release_fast_call_context);
        if (capsule == nullptr) {
            delete context;
            throw_python_error();
        }
        py::object capsule_owner = py::reinterpret_steal<py::object>(capsule);
        if (PyCapsule_SetContext(capsule, context) != 0) {
            delete context;
            throw_python_error();
        }
        Py_INCREF(function);
        context->pybind11_function = function;

        py::object fast = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(&context->definition, capsule, reinterpret_cast<PyCFunctionObject*>(function)->m_module));
        if (!fast) throw_python_error();
        py::object wrapped = fast_method_new(fast);
        // Replacing the entry keeps its place in the class dictionary, and
        // setting it through the type updates the type's slots and caches.
        if (PyObject_SetAttrString(cls.ptr(), name, wrapped.ptr()) != 0) throw_python_error();
    }
}

PyObject* call_pybind11_function(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    auto* context = static_cast<FastCallContext*>(PyCapsule_GetContext(capsule));
#if PY_VERSION_HEX >= 0x030B0000
    // CPython 3.11 makes PyObject_Vectorcall an exported function; 3.10 has
    // it inline only. A module built for 3.11 that named it would fail to
    // load under 3.10 with an undefined symbol, before pybind11's version
    // check could refuse it with its own ImportError. pybind11's functions
    // are METH_VARARGS, made without a vectorcall (install_fast_calls checks
    // it), and for such a callable PyObject_Vectorcall is, in 3.10 and 3.11
    // alike (_PyObject_VectorcallTstate), _PyObject_MakeTpCall, which both
    // export.
    return _PyObject_MakeTpCall(PyThreadState_Get(), context->pybind11_function, args, nargs, kwnames);
#else
    return PyObject_Vectorcall(context->pybind11_function, args, static_cast<size_t>(nargs), kwnames);
#endif
}

void translate_exception_as_pybind11() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        if (detail::apply_exception_translators(detail::get_local_internals().registered_exception_translators)) {
            return;
        }
        if (detail::apply_exception_translators(detail::get_internals().registered_exception_translators)) {
            return;
        }
        PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    }
}

void throw_python_error() {
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
    throw py::error_already_set();
}

}  // namespace qorm_module
