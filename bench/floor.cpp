// The benchmark's floors: the least a call, or a list of pairs, can cost.
//
// `qorm_floor` holds three of them, built with exactly qorm's flags:
//
// - `Floor`, a pybind11 class with qorm's method table (same argument and
//   return types, same registration order) and bodies that do nothing. A
//   call to one of its methods costs what pybind11's generic dispatcher
//   costs: the bound method, the argument tuple, the function record, the
//   argument loaders and the return conversion.
// - `FastFloor`, a pybind11 class whose methods are METH_FASTCALL C functions
//   that check their argument count and return, each wrapped in an
//   instancemethod on the class as pybind11 wraps its own. It is the least a
//   call through a bound method of a pybind11 class can cost.
// - `list_pairs(data, key_length, value_length)`, a C function that makes
//   the list of (key, value) tuples of fresh bytes objects cut from one
//   contiguous array: the least any store must do to return its pairs.
//
// Both classes also have `get_missing`, which raises KeyError("Key not found")
// as a get of an absent key does: `Floor`'s by a C++ exception that pybind11
// translates, `FastFloor`'s by setting the error directly.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace py = pybind11;

namespace {

// A name of its own: pybind11 finds a bound class by its C++ type name, and a
// name that another loaded module also binds would slow down its calls.
class QormBenchFloor {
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

class QormBenchFastFloor {};

// The fast methods receive the instance as args[0]. Each checks its count,
// as any real method must, and does nothing else.
PyObject* wrong_count(const char* name) {
    PyErr_Format(PyExc_TypeError, "%s: wrong number of arguments", name);
    return nullptr;
}

PyObject* fast_set(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 3) return wrong_count("set");
    Py_RETURN_NONE;
}

PyObject* fast_get(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("get");
    Py_RETURN_NONE;
}

PyObject* fast_get_missing(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("get_missing");
    PyErr_SetString(PyExc_KeyError, "Key not found");
    return nullptr;
}

PyObject* fast_has(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("has");
    Py_RETURN_FALSE;
}

PyObject* fast_remove(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return wrong_count("remove");
    Py_RETURN_NONE;
}

PyObject* fast_length(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 1) return wrong_count("__len__");
    return PyLong_FromLong(0);
}

// The method definitions must outlive the functions made from them.
PyMethodDef fast_methods[] = {
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_set)), METH_FASTCALL, nullptr},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_get)), METH_FASTCALL, nullptr},
    {"has", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_has)), METH_FASTCALL, nullptr},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_remove)), METH_FASTCALL, nullptr},
    {"__len__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_length)), METH_FASTCALL,
     nullptr},
    {"__contains__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_has)), METH_FASTCALL,
     nullptr},
    {"get_missing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_get_missing)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Setting the attribute on the type, as pybind11 does, also fills the slots
// that `len()` and `in` go through.
void add_fast_methods(py::object cls, py::handle module_name) {
    for (PyMethodDef* def = fast_methods; def->ml_name != nullptr; ++def) {
        py::object function =
            py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
        if (!function) throw py::error_already_set();
        py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
        if (!method) throw py::error_already_set();
        py::setattr(cls, def->ml_name, method);
    }
}

// list_pairs(data, key_length, value_length): the (key, value) tuples cut
// from `data`, one pair after another. Every tuple and bytes object is new.
PyObject* list_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) return wrong_count("list_pairs");
    if (!PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "list_pairs: data must be bytes");
        return nullptr;
    }
    Py_ssize_t key_length = PyLong_AsSsize_t(args[1]);
    if (key_length == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t value_length = PyLong_AsSsize_t(args[2]);
    if (value_length == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t pair_length = key_length + value_length;
    Py_ssize_t size = PyBytes_GET_SIZE(args[0]);
    if (key_length < 0 || value_length < 0 || pair_length == 0 || size % pair_length != 0) {
        PyErr_SetString(PyExc_ValueError, "list_pairs: data is not a whole number of pairs");
        return nullptr;
    }
    Py_ssize_t count = size / pair_length;
    const char* data = PyBytes_AS_STRING(args[0]);
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const char* pair = data + i * pair_length;
        PyObject* key = PyBytes_FromStringAndSize(pair, key_length);
        PyObject* value = key ? PyBytes_FromStringAndSize(pair + key_length, value_length) : nullptr;
        PyObject* tuple = value ? PyTuple_New(2) : nullptr;
        if (tuple == nullptr) {
            Py_XDECREF(key);
            Py_XDECREF(value);
            Py_DECREF(list);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, 0, key);
        PyTuple_SET_ITEM(tuple, 1, value);
        PyList_SET_ITEM(list, i, tuple);
    }
    return list;
}

PyMethodDef module_functions[] = {
    {"list_pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(list_pairs)), METH_FASTCALL,
     "list_pairs(data, key_length, value_length): the list of (key, value) tuples of new bytes objects "
     "cut from data, pair after pair."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PYBIND11_MODULE(qorm_floor, m) {
    py::class_<QormBenchFloor>(m, "Floor")
        .def(py::init<>())
        .def("set", &QormBenchFloor::set)
        .def("get", &QormBenchFloor::get)
        .def("has", &QormBenchFloor::has)
        .def("remove", &QormBenchFloor::remove)
        .def("dump", &QormBenchFloor::dump, py::arg("filename") = "")
        .def("dump", &QormBenchFloor::dump_path, py::arg("filename"))
        .def("load", &QormBenchFloor::load, py::arg("filename"))
        .def("load", &QormBenchFloor::load_path, py::arg("filename"))
        .def("__len__", &QormBenchFloor::length)
        .def("__contains__", &QormBenchFloor::has)
        .def("list", &QormBenchFloor::list)
        .def("get_missing", &QormBenchFloor::get_missing);

    py::object fast = py::class_<QormBenchFastFloor>(m, "FastFloor").def(py::init<>());
    add_fast_methods(fast, m.attr("__name__"));

    if (PyModule_AddFunctions(m.ptr(), module_functions) != 0) throw py::error_already_set();
}
