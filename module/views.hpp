// The live views that a store's keys(), values() and items() return, as a
// dict's do.
//
// A view is a small C type of the module (not an attribute of it) that
// holds a strong reference to its store and copies nothing: len() is the
// table's live count, each iter() or reversed() starts a new lazy walk (the
// iterators of iterators.hpp), and `in` is one table lookup of the operand
// converted as a key or value is converted, where an operand no store
// could hold is simply not in the view. Key and item views are set-like:
// &, |, -, ^, isdisjoint and comparisons follow the mixin methods of
// collections.abc.Set, and the three types are registered with
// collections.abc.KeysView, ItemsView and ValuesView.
#pragma once

#include "pybind.hpp"

#include "../store/store.hpp"
#include "iterators.hpp"

namespace qorm_module {

namespace py = pybind11;

// Creates the view types and registers them with collections.abc; called
// once while the module is set up.
void init_view_types();

// A new view of `table`, which belongs to the Python object `store`: the
// view keeps `store` alive, and with it the table.
py::object make_view(py::handle store, const Table* table, IteratorKind kind);

bool is_keys_view(PyObject* object);
bool is_values_view(PyObject* object);
bool is_items_view(PyObject* object);

// The results keys(), values() and items() are bound with: a view, which
// their generated signatures name as collections.abc does.
class KeysView : public py::object {
    PYBIND11_OBJECT_DEFAULT(KeysView, object, is_keys_view)
};
class ValuesView : public py::object {
    PYBIND11_OBJECT_DEFAULT(ValuesView, object, is_values_view)
};
class ItemsView : public py::object {
    PYBIND11_OBJECT_DEFAULT(ItemsView, object, is_items_view)
};

}  // namespace qorm_module

namespace pybind11 {
namespace detail {

template <>
struct handle_type_name<qorm_module::KeysView> {
    static constexpr auto name = const_name("KeysView");
};
template <>
struct handle_type_name<qorm_module::ValuesView> {
    static constexpr auto name = const_name("ValuesView");
};
template <>
struct handle_type_name<qorm_module::ItemsView> {
    static constexpr auto name = const_name("ItemsView");
};

}  // namespace detail
}  // namespace pybind11
