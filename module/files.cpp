// dump() and load() around the store's file operations; see files.hpp.
#include "files.hpp"

#include "errors.hpp"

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

}  // namespace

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
