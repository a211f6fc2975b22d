// The Python module `qorm`: its one class, `Qorm`, and the class's method
// table, in registration order. What each method does is in
// store_object.cpp and files.cpp; the fast call path that most of them get
// after registration is in fast_calls.cpp.
#include "pybind.hpp"

#include <memory>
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

// __setstate__ as pybind11 runs it, a constructor: a new store from the
// state, put in place of the unconstructed storage an object made by
// cls.__new__ holds.
void set_state(py::detail::value_and_holder& self, py::object state) {
    py::object attributes;
    std::unique_ptr<Qorm> store = Qorm::from_state(state, attributes);
    // An object whose __init__ never ran may already hold the unconstructed
    // storage pybind11 gave its methods.
    if (self.value_ptr() != nullptr) Qorm::operator delete(self.value_ptr());
    self.value_ptr() = store.release();
    if (!attributes.is_none()) {
        py::handle object(reinterpret_cast<PyObject*>(self.inst));
        object.attr("__dict__").attr("update")(attributes);
    }
}

}  // namespace

PYBIND11_MODULE(qorm, m) {
    // The version pip reports, from pyproject.toml through the build.
    m.attr("__version__") = QORM_VERSION;
    py::class_<Qorm>(m, "Qorm")
        .def(py::init<>())
        .def("set", method(&Qorm::set))
        .def("get", method(&Qorm::get))
        .def("has", method(&Qorm::has))
        .def("remove", method(&Qorm::remove))
        .def("dump", method(&Qorm::dump), py::arg("filename") = "")
        .def("dump", method(&Qorm::dump_path), py::arg("filename"))
        .def("load", method(&Qorm::load), py::arg("filename"))
        .def("load", method(&Qorm::load_path), py::arg("filename"))
        .def("__len__", method(&Qorm::length))
        .def("__contains__", method(&Qorm::has))
        .def("list", method(&Qorm::list))
        .def("keys", method(&Qorm::keys))
        .def("values", method(&Qorm::values))
        .def("items", method(&Qorm::items))
        .def("__iter__", method(&Qorm::keys))
        .def("__getitem__", method(&Qorm::get))
        .def("__setitem__", method(&Qorm::set))
        .def("__delitem__", method(&Qorm::remove_present))
        .def("clear", method(&Qorm::clear))
        .def("dumps", method(&Qorm::dumps))
        .def("loads", method(&Qorm::loads))
        .def("__reduce__", method(&Qorm::reduce))
        .def("__setstate__", set_state, py::detail::is_new_style_constructor());
    qorm_module::init_iterator_type();
    qorm_module::install_checked_instance_new(m.attr("Qorm"));
#if QORM_FAST_CALLS
    qorm_binding_store::install_fast_calls(m.attr("Qorm"));
#endif
}
