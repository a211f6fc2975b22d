// The Python module `qorm`: its one class, `Qorm`, and the class's method
// table, in registration order. What each method does is in
// store_object.cpp and files.cpp; the fast call path that most of them get
// after registration is in fast_calls.cpp.
#include "pybind.hpp"

#include <utility>

#include "fast_calls.hpp"
#include "files.hpp"
#include "iterators.hpp"
#include "pybind_internals.hpp"
#include "store_object.hpp"

namespace py = pybind11;

using qorm_binding_store::Qorm;

namespace {

// Binds a member function of Qorm through a lambda whose `self` is a Qorm&.
// pybind11 2.10 loads None as a null `self`; a null reference makes it try
// the next overload, so None as `self` gets the argument-mismatch TypeError
// that any other wrong `self` gets. The generated signature is the member
// function's.
template <typename Result, typename... Args>
auto method(Result (Qorm::*body)(Args...)) {
    return [body](Qorm& self, Args... args) -> Result { return (self.*body)(std::forward<Args>(args)...); };
}

// The `self` of a method whose other argument runs Python code as it
// converts: a path's __fspath__. That code may give an object made by
// Qorm.__new__ its store (Qorm.__init__ or __setstate__ on it), which frees
// the storage pybind11 had handed the `self` it converted first. So the
// object is kept, and its Qorm looked up only once every argument is
// converted.
struct SelfObject {
    py::handle object;
};

}  // namespace

namespace pybind11 {
namespace detail {

// Takes what a Qorm& takes, under the same name in the signatures, except
// None, which a Qorm& takes as a null reference that makes the call go on
// to the next overload: refused here, it does the same.
template <>
struct type_caster<SelfObject> {
    PYBIND11_TYPE_CASTER(SelfObject, make_caster<Qorm>::name);
    bool load(handle source, bool convert) {
        make_caster<Qorm> self;
        if (source.is_none() || !self.load(source, convert)) return false;
        value.object = source;
        return true;
    }
    static handle cast(const SelfObject& self, return_value_policy, handle) { return self.object.inc_ref(); }
};

}  // namespace detail
}  // namespace pybind11

namespace {

// Binds a member function of Qorm that takes a path, with its `self` looked
// up after the path is converted (see SelfObject).
template <typename Path>
auto path_method(void (Qorm::*body)(const Path&)) {
    return [body](SelfObject self, const Path& path) { (py::cast<Qorm&>(self.object).*body)(path); };
}

}  // namespace

namespace {

py::module_::module_def module_definition;
// Set once the module is made: the interpreter keeps it, and every later
// import (after `del sys.modules["qorm"]`, or in a subinterpreter) takes a
// copy of what it kept, without running the entry point again.
bool module_made = false;

void define_module(py::module_& m);

}  // namespace

// The entry point PYBIND11_MODULE makes, with two refusals in front of it
// and every step of pybind11's inside its try block, where a failure (memory
// running out in pybind11's internals) raises ImportError instead of ending
// the process.
PYBIND11_PLUGIN_IMPL(qorm) {
    PYBIND11_CHECK_PYTHON_VERSION
    // The entry point runs again only when the same file is loaded under
    // another name, or from another path (a link to it); pybind11 would
    // then remake the module's definition in place, under the module the
    // interpreter already keeps, and break it.
    if (module_made) {
        PyErr_SetString(PyExc_ImportError,
                        "qorm: the module is already loaded in this process, under another name or from another file");
        return nullptr;
    }
    // pybind11's first look at its internals takes the interpreter lock
    // through PyGILState_Ensure(), which in a subinterpreter waits for good
    // for the lock that this thread holds.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "qorm: the first import in a process must be made in the main interpreter");
        return nullptr;
    }
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        auto m = py::module_::create_extension_module("qorm", nullptr, &module_definition);
        define_module(m);
        module_made = true;
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}

namespace {

void define_module(py::module_& m) {
    // The version pip reports, from pyproject.toml through the build.
    m.attr("__version__") = QORM_VERSION;
    py::class_<Qorm>(m, "Qorm")
        .def(py::init<>())
        .def("set", method(&Qorm::set))
        .def("get", method(&Qorm::get))
        .def("has", method(&Qorm::has))
        .def("remove", method(&Qorm::remove))
        .def("dump", method(&Qorm::dump), py::arg("filename") = "")
        // noconvert: the path caster converts alike in both of pybind11's
        // passes, and a second pass would run __fspath__ again.
        .def("dump", path_method(&Qorm::dump_path), py::arg("filename").noconvert())
        .def("load", method(&Qorm::load), py::arg("filename"))
        .def("load", path_method(&Qorm::load_path), py::arg("filename").noconvert())
        .def("__len__", method(&Qorm::length))
        .def("__contains__", method(&Qorm::has))
        .def("list", method(&Qorm::list))
        .def("keys", method(&Qorm::keys))
        .def("values", method(&Qorm::values))
        .def("items", method(&Qorm::items))
        .def("__iter__", method(&Qorm::walk_keys))
        .def("__getitem__", method(&Qorm::get))
        .def("__setitem__", method(&Qorm::set))
        .def("__delitem__", method(&Qorm::remove_present))
        .def("clear", method(&Qorm::clear))
        .def("dumps", method(&Qorm::dumps))
        .def("loads", method(&Qorm::loads))
        .def("__reduce__", method(&Qorm::reduce))
        // pybind11 makes a method of this name a constructor; it is made an
        // ordinary method below. The flag only keeps pybind11 from warning
        // about an old-style constructor meanwhile.
        .def("__setstate__", &Qorm::set_state, py::detail::is_new_style_constructor())
        .def("__reversed__", method(&Qorm::reversed_keys))
        .def("pop", method(&Qorm::pop))
        .def("pop", method(&Qorm::pop_or))
        .def("popitem", method(&Qorm::popitem))
        .def("setdefault", method(&Qorm::setdefault))
        .def("update", method(&Qorm::update))
        .def("update", method(&Qorm::update_from))
        .def("copy", method(&Qorm::copy))
        .def("__or__", method(&Qorm::merged))
        .def("__ior__", method(&Qorm::merge))
        .def("reserve", method(&Qorm::reserve));
    qorm_module::make_ordinary_method(m.attr("Qorm"), "__setstate__");
    qorm_module::init_iterator_type();
    qorm_module::init_view_types();
    Qorm::remember_class(m.attr("Qorm"));
    qorm_module::install_checked_instance_new(m.attr("Qorm"));
    qorm_module::guard_dispatcher(m.attr("Qorm"));
#if QORM_FAST_CALLS
    qorm_binding_store::install_fast_calls(m.attr("Qorm"));
#endif
}

}  // namespace
