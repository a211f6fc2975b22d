// The benchmark's floor: a pybind11 module, `qorm_floor`, whose class `Floor`
// has qorm's method table with the same argument and return types, in the
// same registration order, and bodies that do nothing.
//
// It is built with the same compiler flags as qorm, so the time of a call to
// one of its methods is the least any call through pybind11 with those
// arguments can cost: argument unpacking, overload dispatch, the return
// conversion and nothing else. The benchmark divides qorm's time per call by
// this one; whatever the ratio shows above 1 is qorm's own work.
//
// One method has no qorm counterpart: `get_missing` throws KeyError as a get
// of an absent key does, so that a miss can be compared with the least a
// call that raises through pybind11's exception translation costs.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace py = pybind11;

namespace {

class Floor {
public:
    void set(py::object, py::object) {}
    py::object get(py::object) { return py::none(); }
    py::object get_missing(py::object) { throw py::key_error("Key not found"); }
    bool has(py::object) { return false; }
    void remove(py::object) {}
    void dump(const std::string&) {}
    void dump_path(const std::filesystem::path&) {}
    void load(const std::string&) {}
    void load_path(const std::filesystem::path&) {}
    uint64_t length() { return 0; }
    py::list list() { return py::list(); }
};

}  // namespace

PYBIND11_MODULE(qorm_floor, m) {
    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def("set", &Floor::set)
        .def("get", &Floor::get)
        .def("has", &Floor::has)
        .def("remove", &Floor::remove)
        .def("dump", &Floor::dump, py::arg("filename") = "")
        .def("dump", &Floor::dump_path, py::arg("filename"))
        .def("load", &Floor::load, py::arg("filename"))
        .def("load", &Floor::load_path, py::arg("filename"))
        .def("__len__", &Floor::length)
        .def("__contains__", &Floor::has)
        .def("list", &Floor::list)
        .def("get_missing", &Floor::get_missing);
}
