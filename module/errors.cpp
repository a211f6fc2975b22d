// Failures as Python exceptions; see errors.hpp.
#include "errors.hpp"

#include <cerrno>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace qorm_module {

namespace {

// The name an OSError carries: what open() would carry for the same
// argument. A str or bytes as given, a bytearray as bytes, a path-like
// object as its os.fspath().
py::object error_filename(py::handle given) {
    if (PyUnicode_Check(given.ptr()) || PyBytes_Check(given.ptr())) return py::reinterpret_borrow<py::object>(given);
    if (PyByteArray_Check(given.ptr())) {
        return py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(
            PyByteArray_AS_STRING(given.ptr()), PyByteArray_GET_SIZE(given.ptr())));
    }
    PyObject* path = PyOS_FSPath(given.ptr());
    if (path == nullptr) throw_python_error();
    return py::reinterpret_steal<py::object>(path);
}

}  // namespace

void raise_on_failure(const StoreResult& result, py::handle given, const std::string& temporary) {
    switch (result.status) {
        case STORE_OK:
            return;
        case STORE_NO_MEMORY:
            throw std::bad_alloc();
        case STORE_TRUNCATED:
            throw py::value_error("truncated dump record at offset " + std::to_string(result.offset));
        case STORE_BAD_INT_LENGTH:
            throw py::value_error("integer record must be 8 bytes at offset " +
                                  std::to_string(result.offset));
        case STORE_INTERRUPTED:
            // A signal handler raised; its exception is pending.
            throw_python_error();
        case STORE_CHANGED:
            throw std::runtime_error("Qorm changed size during dump");
        case STORE_OS_ERROR:
            break;
    }
    if (!given) {
        errno = result.os_errno;
        PyErr_SetFromErrno(PyExc_OSError);
        throw_python_error();
    }
    py::object name = error_filename(given);
    std::string step = result.step != nullptr ? result.step : "";
    if (step == "open" || step == "read" || step == "write") {
        // As open(), read() and write() themselves report it.
        errno = result.os_errno;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw_python_error();
    }
    // Any other step names itself after the system's text; a rename names
    // both files, as os.rename() does. OSError picks the subclass from the
    // errno.
    py::object from = name;
    py::object to = py::none();
    if (step == "rename" && !temporary.empty()) {
        from = py::reinterpret_steal<py::object>(
            PyBytes_Check(name.ptr())
                ? PyBytes_FromStringAndSize(temporary.data(), static_cast<Py_ssize_t>(temporary.size()))
                : PyUnicode_DecodeFSDefaultAndSize(temporary.data(), static_cast<Py_ssize_t>(temporary.size())));
        if (!from) throw_python_error();
        to = name;
    }
    std::string message = std::string(std::strerror(result.os_errno)) + " (" + step + ")";
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_OSError)(result.os_errno, message, from, py::none(), to);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw_python_error();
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

void clear_refusal_or_throw() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) throw_python_error();
    PyErr_Clear();
}

void set_error_from_current_exception(PendingError pending) {
    try {
        throw;
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
        } else if (pending == PendingError::AS_CAUSE) {
            py::raise_from(PyExc_RuntimeError, error.what());
        }
    } catch (...) {
        // Nothing the module calls throws anything else.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace qorm_module
