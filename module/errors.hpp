// How the module's failures become Python exceptions, where its own code
// decides that rather than pybind11's dispatcher: the result of a store's
// file or load operation, a pending Python error thrown through pybind11
// unchanged, and a C++ exception caught in a C callback (an instance's
// allocation, an iterator's step), where no dispatcher is around to
// translate it.
#pragma once

#include "pybind.hpp"

#include <string>

#include "../store/store.hpp"

namespace qorm_module {

namespace py = pybind11;

// Throws the Python exception a failed store operation stands for, and
// returns when it succeeded: OSError (its subclass chosen from errno, as
// open() and write() choose it), MemoryError, ValueError naming where a bad
// record begins, a signal handler's pending exception, or RuntimeError.
// `given` is the file name as the caller passed it, which the OSError
// carries as open() would; null for standard output and for bytes in
// memory. `temporary` is the temporary file of a failed rename.
void raise_on_failure(const StoreResult& result, py::handle given, const std::string& temporary);

// Throws the pending Python error as py::error_already_set, which every
// method of the module uses for it. error_already_set normalizes the error
// (makes its exception object) and, when that changes its type, fails with a
// RuntimeError of its own about the mismatch. A KeyError or TypeError set as
// a type and a message changes type exactly when making its object runs out
// of memory: it becomes MemoryError. So the error is normalized here first,
// as the interpreter would normalize it, and error_already_set keeps it as
// it is.
[[noreturn]] void throw_python_error();

// Ends a conversion that failed with the pending Python error as a
// conversion that may refuse its value does: an Exception other than
// MemoryError is the refusal, and is cleared; any other error (MemoryError,
// and every BaseException that is not an Exception: a KeyboardInterrupt, a
// SystemExit) is no answer about the value, and is thrown.
void clear_refusal_or_throw();

// What becomes of a Python error that is already set when a C++ exception
// arrives: pybind11 reports some failed allocations as std::runtime_error
// just after the interpreter set MemoryError for them.
enum class PendingError {
    // The pending error is the one raised (instance creation: the caller
    // sees MemoryError).
    KEEP,
    // The exception is raised as RuntimeError with the pending error as its
    // cause, as pybind11's default translation raises it for get() and
    // list().
    AS_CAUSE,
};

// Sets the Python error for the C++ exception being handled:
// error_already_set is restored, std::bad_alloc is MemoryError, any other
// exception RuntimeError with its text. The unwinding that ends a thread
// (pthread_exit(), which the interpreter calls on a thread that asks for
// the lock while it finalizes) is no error: it goes on, as every handler
// of the module that takes any exception must let it.
void set_error_from_current_exception(PendingError pending);

}  // namespace qorm_module
