// dump() and load() around the store's file operations; see files.hpp.
#include "files.hpp"

#include "errors.hpp"

#include <type_traits>
#include <utility>

namespace qorm_module {

namespace {

// Text the program printed before a dump to standard output must come out
// before the records, even when Python's stdout is a buffered pipe. A
// stand-in for sys.stdout without a flush method (or None) has nothing the
// records could overtake.
void flush_python_stdout() {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (out == nullptr || out == Py_None) return;
    PyObject* flush = PyObject_GetAttrString(out, "flush");
    if (flush == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        return;
    }
    py::object method = py::reinterpret_steal<py::object>(flush);
    if (PyCallable_Check(flush)) method();
}

// Long file operations run Python's signal handlers when a system call is
// interrupted, as Python's own I/O does: a handler that raises ends the
// operation with its exception.
InterruptCheck python_signal_check() {
    return InterruptCheck{[](void*) { return PyErr_CheckSignals() == 0; }, nullptr};
}

// A name with a NUL byte would name another file once it reaches the
// system; refuse it as open() does.
void check_filename(const std::string& filename) {
    if (filename.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

// Ends a name's conversion that failed with the pending Python error: false
// for a refusal, which is cleared; any other error thrown (see files.hpp).
bool refuse_name() {
    clear_refusal_or_throw();
    return false;
}

// What os.fspath() gives for `name`, but with every error of the lookup of
// __fspath__ kept: PyOS_FSPath() raises TypeError for any failure there,
// even for want of memory for the bound method. A function or other method
// descriptor is called with `name` as its first argument, as the
// interpreter calls a special method, so no bound method is made at all.
// Null and no error set when `name` is no str, bytes or path-like object,
// or its __fspath__ gives something else: refusals whose message no one
// sees, since pybind11 raises its own TypeError.
py::object fspath(py::handle name) {
    PyObject* object = name.ptr();
    if (PyUnicode_Check(object) || PyBytes_Check(object)) return py::reinterpret_borrow<py::object>(name);
    static PyObject* fspath_name = nullptr;
    if (fspath_name == nullptr) {
        fspath_name = PyUnicode_InternFromString("__fspath__");
        if (fspath_name == nullptr) return py::object();
    }
    PyObject* found = _PyType_Lookup(Py_TYPE(object), fspath_name);  // borrowed
    if (found == nullptr) return py::object();
    py::object method = py::reinterpret_borrow<py::object>(found);
    PyObject* path = nullptr;
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        // PyObject_CallOneArg is exported by 3.11 alone; a 3.11 module
        // loaded by 3.10 must fail with pybind11's version message.
        path = PyObject_VectorcallDict(found, &object, 1, nullptr);
    } else {
        if (descrgetfunc get = Py_TYPE(found)->tp_descr_get) {
            PyObject* bound = get(found, object, reinterpret_cast<PyObject*>(Py_TYPE(object)));
            method = py::reinterpret_steal<py::object>(bound);
            if (!method) return py::object();
        }
        path = PyObject_CallNoArgs(method.ptr());
    }
    py::object result = py::reinterpret_steal<py::object>(path);
    if (result && !PyUnicode_Check(path) && !PyBytes_Check(path)) return py::object();
    return result;
}

}  // namespace

bool load_file_name(FileName& name, py::handle source) {
    if (PyUnicode_Check(source.ptr())) {
        // As the std::string caster converts a str, but here, where a
        // MemoryError can be told from a str that has no UTF-8 form (which
        // the path overload takes then).
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
        if (utf8 == nullptr) return refuse_name();
        name.bytes.assign(utf8, static_cast<size_t>(size));
    } else {
        // bytes and bytearray, whose conversion sets no Python error.
        py::detail::make_caster<std::string> bytes;
        if (!bytes.load(source, true)) return false;
        name.bytes = py::detail::cast_op<std::string&&>(std::move(bytes));
    }
    name.given = py::reinterpret_borrow<py::object>(source);
    return true;
}

bool load_file_path(FilePath& name, py::handle source) {
    static_assert(std::is_same_v<std::filesystem::path::value_type, char>,
                  "file names convert to bytes, as on POSIX systems");
    py::object path = fspath(source);
    if (!path) return PyErr_Occurred() != nullptr ? refuse_name() : false;
    // As the std::filesystem::path caster converts it.
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) return refuse_name();
    py::object bytes = py::reinterpret_steal<py::object>(encoded);
    // The converter refuses a NUL byte, so the name is all of the bytes.
    name.path = PyBytes_AS_STRING(bytes.ptr());
    name.given = std::move(path);
    return true;
}

void dump_to_file(const Table* table, const std::string& filename, py::handle given) {
    check_filename(filename);
    if (filename.empty()) flush_python_stdout();
    InterruptCheck interrupt = python_signal_check();
    std::string temporary;
    StoreResult result = store_dump(table, filename.c_str(), &interrupt, &temporary);
    raise_on_failure(result, filename.empty() ? py::handle() : given, temporary);
}

void load_from_file(Table* table, const std::string& filename, py::handle given) {
    check_filename(filename);
    InterruptCheck interrupt = python_signal_check();
    raise_on_failure(store_load(table, filename.c_str(), &interrupt), given, std::string());
}

}  // namespace qorm_module
