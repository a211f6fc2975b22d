// What a store does as a dict does, beyond subscripts and views: pop,
// popitem, setdefault and update, which | and |= share.
//
// Each operation takes the table of the store it runs on and converts and
// checks its arguments as set() and get() do, before the table changes: a
// call that raises leaves the store as it was. update() gathers every pair
// first, converted into records while Python code (the other mapping's
// keys(), __getitem__ and iterators, an int subclass's __int__) may run and
// change this store; no pointer into the table is held across that, and
// the records go into the table in one merge at the end.
#pragma once

#include "pybind.hpp"

#include "../store/store.hpp"

namespace qorm_module {

namespace py = pybind11;

// pop(key) when `fallback` is null, else pop(key, fallback): the value,
// and the pair removed; an absent key gives `fallback`, or KeyError.
py::object pop(Table* table, py::handle key, py::handle fallback);

// The newest pair, removed; KeyError when the table is empty.
py::tuple popitem(Table* table);

// The stored value of `key` when it is present, else `value`, which is
// stored, as get() would return it.
py::object setdefault(Table* table, py::handle key, py::handle value);

// Whether update() takes `other` at all: a mapping (anything with keys())
// or an iterable. | and |= answer NotImplemented for anything else.
bool takes_pairs(py::handle other);

// update(other, **pairs): `other` null when only keyword pairs were given,
// `pairs` null or a dict of them.
void update(Table* table, py::handle other, py::handle pairs);
// The same with the keyword pairs as a vectorcall brings them: `names` a
// tuple of their names (or null), `values` their values in that order.
void update(Table* table, py::handle other, PyObject* names, PyObject* const* values);

// The table of `object` when it is a store whose __init__ ran and whose
// keys() and __getitem__ are the class's own, so that its pairs may be read
// straight from its table; null for anything else. Defined with the class.
const Table* store_table(PyObject* object);

}  // namespace qorm_module
