// The lazy iterators over a store's keys, values or pairs, in insertion
// order, and over its keys newest first.
//
// The iterator is a small C type of the module (not an attribute of it): it
// holds a strong reference to its store, walks the table with a TableCursor,
// forward in insertion order or back from the newest pair, and makes on each
// step only the objects it yields.
#pragma once

#include "pybind.hpp"

#include "../store/store.hpp"

namespace qorm_module {

namespace py = pybind11;

enum class IteratorKind { KEYS, VALUES, ITEMS };

// Which way a walk goes: in insertion order, or newest pair first.
enum class Direction { FORWARD, REVERSED };

// Creates the iterator type; called once while the module is set up.
void init_iterator_type();

// A new iterator over `table`, which belongs to the Python object `store`:
// the iterator keeps `store` alive, and with it the table.
py::iterator make_iterator(py::handle store, const Table* table, IteratorKind kind,
                           Direction direction = Direction::FORWARD);

}  // namespace qorm_module
