// dump() and load(): the file names they take, and the work around the
// store's own dump and load, which Python needs: standard output flushed
// before the records, Python's signal handlers run while a file operation
// waits, names refused as open() refuses them, failures raised as the
// OSError open() would raise.
#pragma once

#include "pybind.hpp"

#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>

#include "../store/store.hpp"

namespace qorm_module {

namespace py = pybind11;

// A file name as dump and load take it: the bytes the store is handed, and
// the object the caller passed (for a path-like object, what its __fspath__
// gave), which errors name as open() would. Each one
// converts exactly as its inner type's caster does and shows the same type in
// the generated signatures.
struct FileName {
    std::string bytes;
    py::object given;
};
struct FilePath {
    std::filesystem::path path;
    py::object given;
};

// The conversions of the two casters below. They refuse a name as the
// std::string and std::filesystem::path casters refuse it: false, and the
// Python error cleared, so that pybind11 goes on to the next overload and,
// after the last, raises its argument-mismatch TypeError. Those casters
// clear every error; these clear only an Exception that is not MemoryError,
// and throw any other error unchanged, as open() lets it through: a
// MemoryError, and every BaseException that is not an Exception
// (KeyboardInterrupt, SystemExit, GeneratorExit). Thrown from a caster, it
// ends the call: pybind11's dispatcher tries no other overload.
//
// A str converts to its UTF-8 bytes, bytes and bytearray as they are.
bool load_file_name(FileName& name, py::handle source);
// A str or bytes, or a path-like object, whose __fspath__ runs once, as
// open() runs it once, converts to its file-system encoding.
bool load_file_path(FilePath& name, py::handle source);

// Writes the table's records to the file `filename` names, or to standard
// output when it is empty; `given` is the name as the caller passed it.
// Throws what dump() raises.
void dump_to_file(const Table* table, const std::string& filename, py::handle given);

// Merges the records of the file `filename` names into the table. Throws
// what load() raises.
void load_from_file(Table* table, const std::string& filename, py::handle given);

}  // namespace qorm_module

namespace pybind11 {
namespace detail {

template <>
struct type_caster<qorm_module::FileName> {
    PYBIND11_TYPE_CASTER(qorm_module::FileName, make_caster<std::string>::name);
    bool load(handle source, bool) { return qorm_module::load_file_name(value, source); }
    static handle cast(const qorm_module::FileName& name, return_value_policy, handle) {
        return name.given.inc_ref();
    }
};

template <>
struct type_caster<qorm_module::FilePath> {
    PYBIND11_TYPE_CASTER(qorm_module::FilePath, make_caster<std::filesystem::path>::name);
    bool load(handle source, bool) { return qorm_module::load_file_path(value, source); }
    static handle cast(const qorm_module::FilePath& name, return_value_policy, handle) {
        return name.given.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
