// pybind11's internals, read and extended; see pybind_internals.hpp. Each
// function here names the pybind11 2.10.3 code it mirrors.
#include "pybind_internals.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace qorm_module {

namespace detail = pybind11::detail;

// Mirrors cpp_function::get_function_record() (pybind11.h), with the
// unwrapping of detail::get_function() (pytypes.h): pybind11 keeps the
// record in a capsule, under a name it compares by address, as the `self` of
// a builtin function.
detail::function_record* function_record_of(PyObject* function) {
    if (function == nullptr) return nullptr;
    if (PyInstanceMethod_Check(function)) {
        function = PyInstanceMethod_GET_FUNCTION(function);
    } else if (PyMethod_Check(function)) {
        function = PyMethod_GET_FUNCTION(function);
    }
    if (!PyCFunction_Check(function)) return nullptr;
    PyObject* capsule = PyCFunction_GET_SELF(function);
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) return nullptr;
    const char* name = detail::get_function_record_capsule_name();
    if (PyCapsule_GetName(capsule) != name) return nullptr;
    return static_cast<detail::function_record*>(PyCapsule_GetPointer(capsule, name));
}

namespace {

// Forgets a type in pybind11's caches when the type is destroyed: the
// callback of a weak reference to the type, with the type's address as its
// `self`. Mirrors the callback that all_type_info_get_cache() (pybind11.h)
// attaches to the weak reference it makes.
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
// which the layout of its instances needs. Mirrors all_type_info()
// (detail/type_caster_base.h) with all_type_info_get_cache() (pybind11.h),
// each step checked: the first instance of a new subclass fills the cache
// here rather than in pybind11, whose way of filling it fails an assertion
// of its own, or keeps a half-filled entry, when an allocation fails. A
// failure leaves no entry, and the next instance tries again.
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
        set_error_from_current_exception(PendingError::KEEP);
        cache.erase(type);
        Py_DECREF(weak_reference);
        return false;
    }
}

// pybind11's instance creation (an allocated instance with its value and
// holder slots laid out, nothing constructed), with each step checked.
// Mirrors pybind11_object_new() and make_new_instance() (detail/class.h).
extern "C" PyObject* checked_instance_new(PyTypeObject* type, PyObject*, PyObject*) {
    if (!cache_type_info(type)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    try {
        reinterpret_cast<detail::instance*>(self)->allocate_layout();
    } catch (...) {
        set_error_from_current_exception(PendingError::KEEP);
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
    detail::function_record* record = function_record_of(method);
    if (record == nullptr || !record->scope.is(cls) || !record->is_constructor || !record->is_new_style_constructor ||
        record->next != nullptr) {
        throw py::import_error(std::string("qorm: ") + name + " is not the constructor-like method it should be");
    }
    record->is_constructor = false;
    record->is_new_style_constructor = false;
}

namespace {

// The dispatcher behind every function pybind11 made for the class.
PyCFunctionWithKeywords pybind11_dispatcher = nullptr;

// cpp_function::dispatcher() (pybind11.h) lets an exception out where it
// builds the message for a call that no overload takes ("incompatible
// function arguments"): a failed allocation while it formats a keyword
// argument's name, or makes text of a repr, throws error_already_set or
// bad_alloc past its own try blocks, through the interpreter's C frames,
// and the process ends in std::terminate. The guard stands between the
// interpreter and the dispatcher, and sets what gets out as the
// dispatcher's own catch clauses set it. Where the interpreter's
// MemoryError is pending, that is the error: pybind11 throws its own
// "Could not allocate tuple object!" when making the message's tuples
// fails, which would raise as a RuntimeError.
// The class, and the `self` (pybind11's capsule of the function record) of
// its methods dump and load, the only ones with a parameter that a keyword
// can name.
PyTypeObject* guarded_class = nullptr;
PyObject* file_method_capsules[2] = {nullptr, nullptr};

// Whether a call of dump or load with keywords is the positional call
// (self, filename) that the dispatcher would take at its first overload:
// `filename=` its one keyword, after an instance alone, and a name that
// the first overload takes without running Python code (a bytes or
// bytearray, or a str with a UTF-8 form, subclasses too). Then the call
// can go on as that positional call, with the same result, errors and
// messages, since no overload refuses it. False with an error set when
// memory ran out while it looked.
bool stands_for_positional_file_call(PyObject* self, PyObject* args, PyObject* kwargs, PyObject** name) {
    if (self != file_method_capsules[0] && self != file_method_capsules[1]) return false;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 ||
        !PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), guarded_class))
        return false;
    if (!PyDict_CheckExact(kwargs) || PyDict_GET_SIZE(kwargs) != 1) return false;
    Py_ssize_t position = 0;
    PyObject* keyword;
    PyDict_Next(kwargs, &position, &keyword, name);
    if (!PyUnicode_CheckExact(keyword) || PyUnicode_CompareWithASCIIString(keyword, "filename") != 0) return false;
    if (PyBytes_Check(*name) || PyByteArray_Check(*name)) return true;
    if (!PyUnicode_Check(*name)) return false;
    if (PyUnicode_AsUTF8AndSize(*name, nullptr) != nullptr) return true;
    // The first overload lets a MemoryError go up, and refuses the name
    // for any other error: the dispatcher then decides.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
    return false;
}

PyObject* guarded_dispatcher(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        // pybind11's dispatcher copies the keywords of a call once one of
        // them names a parameter, and does not check the copy
        // (cpp_function::dispatcher(), pybind11.h): where memory runs out
        // there, it hands a null dict on and the process dies. The calls
        // of dump and load that name `filename` reach it without keywords
        // wherever that changes nothing.
        if (kwargs != nullptr) {
            PyObject* name = nullptr;
            if (stands_for_positional_file_call(self, args, kwargs, &name)) {
                PyObject* positional = PyTuple_Pack(2, PyTuple_GET_ITEM(args, 0), name);
                if (positional == nullptr) return nullptr;
                PyObject* result = pybind11_dispatcher(self, positional, nullptr);
                Py_DECREF(positional);
                return result;
            }
            if (PyErr_Occurred()) return nullptr;
        }
        return pybind11_dispatcher(self, args, kwargs);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
        translate_exception_as_pybind11();
        return nullptr;
    }
}

}  // namespace

void guard_dispatcher(py::handle cls) {
    guarded_class = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* entries = guarded_class->tp_dict;
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* entry;
    while (PyDict_Next(entries, &position, &name, &entry)) {
        if (function_record_of(entry) == nullptr) continue;
        PyObject* function = PyInstanceMethod_Check(entry) ? PyInstanceMethod_GET_FUNCTION(entry) : entry;
        // pybind11 gives each function a PyMethodDef of its own, which it
        // never reads again once the function object is made.
        PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
        auto dispatcher = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(definition->ml_meth));
        if (pybind11_dispatcher == nullptr) pybind11_dispatcher = dispatcher;
        if (dispatcher != pybind11_dispatcher || definition->ml_flags != (METH_VARARGS | METH_KEYWORDS)) {
            throw py::import_error("qorm: a method pybind11 made does not call its dispatcher");
        }
        definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_dispatcher));
        const char* file_methods[] = {"dump", "load"};
        for (int i = 0; i < 2; i++) {
            if (PyUnicode_CompareWithASCIIString(name, file_methods[i]) == 0) {
                file_method_capsules[i] = PyCFunction_GET_SELF(function);
            }
        }
    }
    if (file_method_capsules[0] == nullptr || file_method_capsules[1] == nullptr) {
        throw py::import_error("qorm: the class lacks dump or load");
    }
    if (pybind11_dispatcher == nullptr) throw py::import_error("qorm: the class has no method pybind11 made");
}

// Mirrors the catch clauses of cpp_function::dispatcher() (pybind11.h)
// around the call of a function: error_already_set restored, the unwinding
// that ends a thread let through, anything else given to the translators.
void translate_exception_as_pybind11() {
    try {
        throw;
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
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

}  // namespace qorm_module
