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
#include <utility>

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

template <typename Name, typename Inner, typename Member>
bool load_name(Name& value, Member member, py::handle source, bool convert) {
    py::detail::make_caster<Inner> inner;
    if (!inner.load(source, convert)) return false;
    value.*member = py::detail::cast_op<Inner&&>(std::move(inner));
    value.given = py::reinterpret_borrow<py::object>(source);
    return true;
}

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
    bool load(handle source, bool convert) {
        return qorm_module::load_name<qorm_module::FileName, std::string>(value, &qorm_module::FileName::bytes,
                                                                         source, convert);
    }
    static handle cast(const qorm_module::FileName& name, return_value_policy, handle) {
        return name.given.inc_ref();
    }
};

// A path-like object's __fspath__ runs once, here, as open() runs it once:
// the path caster is handed its result, which errors then name as open()
// names a path-like object, so that nothing calls it again.
template <>
struct type_caster<qorm_module::FilePath> {
    PYBIND11_TYPE_CASTER(qorm_module::FilePath, make_caster<std::filesystem::path>::name);
    bool load(handle source, bool convert) {
        object path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
        if (!path) {
            PyErr_Clear();
            return false;
        }
        return qorm_module::load_name<qorm_module::FilePath, std::filesystem::path>(
            value, &qorm_module::FilePath::path, path, convert);
    }
    static handle cast(const qorm_module::FilePath& name, return_value_policy, handle) {
        return name.given.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
