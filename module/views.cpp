// The live views of a store; see views.hpp.
#include "views.hpp"

#include <cstring>

#include "convert.hpp"
#include "errors.hpp"
#include "pybind_internals.hpp"

namespace qorm_module {

namespace {

struct QormView {
    PyObject_HEAD
    // A strong reference to the Qorm that owns `table`; null once the
    // collector cleared the view, which then shows an empty store.
    PyObject* store;
    const Table* table;  // valid while `store` is held
    IteratorKind kind;
};

// Indexed by IteratorKind.
PyTypeObject* view_types[3] = {nullptr, nullptr, nullptr};
const char* const VIEW_NAMES[3] = {"QormKeysView", "QormValuesView", "QormItemsView"};

// collections.abc.Set and Iterable: the set operations test the other
// operand against them, as the mixin methods of Set do.
PyObject* abc_set = nullptr;
PyObject* abc_iterable = nullptr;

QormView* as_view(PyObject* object) { return reinterpret_cast<QormView*>(object); }

bool is_view(PyObject* object, IteratorKind kind) {
    return Py_TYPE(object) == view_types[static_cast<int>(kind)];
}

bool is_set_view(PyObject* object) {
    return is_view(object, IteratorKind::KEYS) || is_view(object, IteratorKind::ITEMS);
}

// Converts an operand of `in` as a key or value is converted. False when it
// is nothing a store can hold: another type, an int out of range, a str
// with no UTF-8 form, data too long. Any other failure is thrown.
bool convert_operand(PyObject* operand, Role role, Converted& out) {
    if (convert_exact(operand, out)) return true;
    try {
        convert(operand, role, out);
        return true;
    } catch (const py::type_error&) {
    } catch (const py::value_error&) {
    } catch (const py::cast_error&) {
    }
    return false;
}

// Whether a stored record holds exactly the converted data.
bool record_holds(const Record* record, const RecordData& data) {
    return record_type(record) == data.type && record_length(record) == data.length &&
           (data.length == 0 || std::memcmp(record_data(record), data.data, data.length) == 0);
}

// `in` for each kind: 1, 0, or -1 with an error set. The operand is
// converted before the table is read, so the Python code a conversion can
// run (an int subclass's __int__) never meets a lookup half done.
int keys_contains(PyObject* self, PyObject* key) {
    try {
        Converted k;
        if (!convert_operand(key, Role::LOOKUP_KEY, k)) return 0;
        QormView* view = as_view(self);
        if (view->store == nullptr) return 0;
        Probe probe(k);
        return table_contains(view->table, probe.get()) ? 1 : 0;
    } catch (...) {
        translate_exception_as_pybind11();
        return -1;
    }
}

// As a dict's items view: only a 2-tuple can be a pair.
int items_contains(PyObject* self, PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return 0;
    try {
        Converted k, v;
        if (!convert_operand(PyTuple_GET_ITEM(item, 0), Role::LOOKUP_KEY, k) ||
            !convert_operand(PyTuple_GET_ITEM(item, 1), Role::VALUE, v)) {
            return 0;
        }
        QormView* view = as_view(self);
        if (view->store == nullptr) return 0;
        Probe probe(k);
        const Record* stored = table_lookup(view->table, probe.get());
        return stored != nullptr && record_holds(stored, v) ? 1 : 0;
    } catch (...) {
        translate_exception_as_pybind11();
        return -1;
    }
}

// Values have no index: one walk over the records, which runs no Python
// code.
int values_contains(PyObject* self, PyObject* value) {
    try {
        Converted v;
        if (!convert_operand(value, Role::VALUE, v)) return 0;
        QormView* view = as_view(self);
        if (view->store == nullptr) return 0;
        int64_t position = 0;
        const Record* key;
        const Record* stored;
        while (table_next(view->table, &position, &key, &stored)) {
            if (record_holds(stored, v)) return 1;
        }
        return 0;
    } catch (...) {
        translate_exception_as_pybind11();
        return -1;
    }
}

int set_view_contains(PyObject* self, PyObject* element) {
    return as_view(self)->kind == IteratorKind::KEYS ? keys_contains(self, element) : items_contains(self, element);
}

Py_ssize_t view_length(PyObject* self) {
    QormView* view = as_view(self);
    return view->store == nullptr ? 0 : static_cast<Py_ssize_t>(table_count(view->table));
}

// A new walk, in insertion order or newest pair first.
PyObject* view_walk(PyObject* self, Direction direction) {
    QormView* view = as_view(self);
    if (view->store == nullptr) {
        PyObject* empty = PyTuple_New(0);
        if (empty == nullptr) return nullptr;
        PyObject* it = PyObject_GetIter(empty);
        Py_DECREF(empty);
        return it;
    }
    try {
        return make_iterator(view->store, view->table, view->kind, direction).release().ptr();
    } catch (...) {
        translate_exception_as_pybind11();
        return nullptr;
    }
}

PyObject* view_iter(PyObject* self) { return view_walk(self, Direction::FORWARD); }

PyObject* view_reversed(PyObject* self, PyObject*) { return view_walk(self, Direction::REVERSED); }

// As a dict's views show themselves: the type's name and a list of what a
// walk yields.
PyObject* view_repr(PyObject* self) {
    PyObject* list = PySequence_List(self);
    if (list == nullptr) return nullptr;
    PyObject* text = PyUnicode_FromFormat("%s(%R)", VIEW_NAMES[static_cast<int>(as_view(self)->kind)], list);
    Py_DECREF(list);
    return text;
}

// A view is one object, never pickled or copied (as a dict's views are not).
PyObject* view_reduce(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", VIEW_NAMES[static_cast<int>(as_view(self)->kind)]);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Set operations of key and item views. Each follows the mixin method of
// collections.abc.Set that KeysView and ItemsView inherit, with the view's
// own `in`; results are sets.
// ---------------------------------------------------------------------------

// Adds to `result` each element of `iterable` for which keep(element) gives
// 1; keep gives 0 to pass over it and -1 on an error. False on an error.
template <typename Keep>
bool add_kept(PyObject* result, PyObject* iterable, Keep&& keep) {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) return false;
    PyObject* element;
    bool ok = true;
    while (ok && (element = PyIter_Next(it)) != nullptr) {
        int kept = keep(element);
        ok = kept >= 0 && (kept == 0 || PySet_Add(result, element) == 0);
        Py_DECREF(element);
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

int not_in(PyObject* container, PyObject* element, bool view) {
    int found = view ? set_view_contains(container, element) : PySequence_Contains(container, element);
    return found < 0 ? -1 : !found;
}

// The operands of a binary operator, one of which is a key or item view:
// `self` is the view (the left operand when both are), `other` the other.
struct Operands {
    PyObject* self;
    PyObject* other;
    bool reflected;  // the view is the right operand
};

Operands operands(PyObject* left, PyObject* right) {
    if (is_set_view(left)) return Operands{left, right, false};
    return Operands{right, left, true};
}

// 1 when `other` is an instance of `abc`, 0 when not, -1 on an error.
int is_instance(PyObject* other, PyObject* abc) { return PyObject_IsInstance(other, abc); }

// `other` as the Set mixins take it for -, ^ and their reflections: itself
// when it is a Set, else a set of its elements. Null with no error set
// when it is not even iterable (the operator answers NotImplemented), null
// with an error set on an error.
PyObject* as_set(PyObject* other) {
    int is_set = is_instance(other, abc_set);
    if (is_set < 0) return nullptr;
    if (is_set) return Py_NewRef(other);
    int iterable = is_instance(other, abc_iterable);
    if (iterable <= 0) return nullptr;
    return PySet_New(other);
}

// The set operation's result, or NotImplemented when `result` is null with
// no error set.
PyObject* finish(PyObject* result, bool ok) {
    if (ok) return result;
    Py_XDECREF(result);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NOTIMPLEMENTED;
}

// Set.__and__ and __rand__: the elements of `other` that are in the view.
PyObject* view_and(PyObject* left, PyObject* right) {
    Operands o = operands(left, right);
    int iterable = is_instance(o.other, abc_iterable);
    if (iterable <= 0) return finish(nullptr, false);
    PyObject* result = PySet_New(nullptr);
    bool ok = result != nullptr && add_kept(result, o.other, [&](PyObject* e) { return set_view_contains(o.self, e); });
    return finish(result, ok);
}

// Set.__or__ and __ror__: the view's elements, then those of `other`.
PyObject* view_or(PyObject* left, PyObject* right) {
    Operands o = operands(left, right);
    int iterable = is_instance(o.other, abc_iterable);
    if (iterable <= 0) return finish(nullptr, false);
    PyObject* result = PySet_New(o.self);
    bool ok = result != nullptr && add_kept(result, o.other, [](PyObject*) { return 1; });
    return finish(result, ok);
}

// Set.__sub__: the view's elements not in `other`; __rsub__: the elements
// of `other` not in the view.
PyObject* view_subtract(PyObject* left, PyObject* right) {
    Operands o = operands(left, right);
    PyObject* other = as_set(o.other);
    if (other == nullptr) return finish(nullptr, false);
    PyObject* result = PySet_New(nullptr);
    bool ok = result != nullptr;
    if (ok && !o.reflected) ok = add_kept(result, o.self, [&](PyObject* e) { return not_in(other, e, false); });
    if (ok && o.reflected) ok = add_kept(result, other, [&](PyObject* e) { return not_in(o.self, e, true); });
    Py_DECREF(other);
    return finish(result, ok);
}

// Set.__xor__ and __rxor__: (view - other) | (other - view).
PyObject* view_xor(PyObject* left, PyObject* right) {
    Operands o = operands(left, right);
    PyObject* other = as_set(o.other);
    if (other == nullptr) return finish(nullptr, false);
    PyObject* result = PySet_New(nullptr);
    bool ok = result != nullptr && add_kept(result, o.self, [&](PyObject* e) { return not_in(other, e, false); }) &&
              add_kept(result, other, [&](PyObject* e) { return not_in(o.self, e, true); });
    Py_DECREF(other);
    return finish(result, ok);
}

// Set.isdisjoint: no element of `other` is in the view.
PyObject* view_isdisjoint(PyObject* self, PyObject* other) {
    PyObject* it = PyObject_GetIter(other);
    if (it == nullptr) return nullptr;
    PyObject* element;
    int found = 0;
    while (found == 0 && (element = PyIter_Next(it)) != nullptr) {
        found = set_view_contains(self, element);
        Py_DECREF(element);
    }
    Py_DECREF(it);
    if (found < 0 || PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(found == 0);
}

// 1 when every element of `iterable` is in `container`, 0 when one is not,
// -1 on an error.
int all_in(PyObject* iterable, PyObject* container, bool container_is_view) {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) return -1;
    PyObject* element;
    int missing = 0;
    while (missing == 0 && (element = PyIter_Next(it)) != nullptr) {
        missing = not_in(container, element, container_is_view);
        Py_DECREF(element);
    }
    Py_DECREF(it);
    if (missing < 0 || PyErr_Occurred()) return -1;
    return missing == 0 ? 1 : 0;
}

// Set.__le__, __lt__, __eq__, __ge__ and __gt__ (and __ne__, the inverse of
// __eq__, as object gives it), against any Set.
PyObject* view_richcompare(PyObject* self, PyObject* other, int op) {
    int is_set = is_instance(other, abc_set);
    if (is_set < 0) return nullptr;
    if (!is_set) Py_RETURN_NOTIMPLEMENTED;
    const Py_ssize_t own = view_length(self);
    const Py_ssize_t others = PyObject_Size(other);
    if (others < 0) return nullptr;
    int answer;
    switch (op) {
        case Py_LE:
            answer = own > others ? 0 : all_in(self, other, false);
            break;
        case Py_LT:
            answer = own < others ? all_in(self, other, false) : 0;
            break;
        case Py_EQ:
        case Py_NE:
            answer = own == others ? all_in(self, other, false) : 0;
            if (answer >= 0 && op == Py_NE) answer = !answer;
            break;
        case Py_GE:
            answer = own < others ? 0 : all_in(other, self, true);
            break;
        default:  // Py_GT
            answer = own > others ? all_in(other, self, true) : 0;
            break;
    }
    if (answer < 0) return nullptr;
    return PyBool_FromLong(answer);
}

// ---------------------------------------------------------------------------
// The types.
// ---------------------------------------------------------------------------

int view_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_view(self)->store);
    return 0;
}

int view_clear(PyObject* self) {
    Py_CLEAR(as_view(self)->store);
    return 0;
}

void view_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    view_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyMethodDef set_view_methods[] = {
    {"isdisjoint", view_isdisjoint, METH_O, nullptr},
    {"__reversed__", view_reversed, METH_NOARGS, nullptr},
    {"__reduce__", view_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef values_view_methods[] = {
    {"__reversed__", view_reversed, METH_NOARGS, nullptr},
    {"__reduce__", view_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#define QORM_VIEW_SLOTS(contains)                                          \
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},                \
        {Py_tp_traverse, reinterpret_cast<void*>(view_traverse)},          \
        {Py_tp_clear, reinterpret_cast<void*>(view_clear)},                \
        {Py_tp_iter, reinterpret_cast<void*>(view_iter)},                  \
        {Py_tp_repr, reinterpret_cast<void*>(view_repr)},                  \
        {Py_sq_length, reinterpret_cast<void*>(view_length)},              \
        {Py_sq_contains, reinterpret_cast<void*>(contains)},               \
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)}

#define QORM_SET_VIEW_SLOTS                                                \
    {Py_tp_richcompare, reinterpret_cast<void*>(view_richcompare)},        \
        {Py_nb_and, reinterpret_cast<void*>(view_and)},                    \
        {Py_nb_or, reinterpret_cast<void*>(view_or)},                      \
        {Py_nb_subtract, reinterpret_cast<void*>(view_subtract)},          \
        {Py_nb_xor, reinterpret_cast<void*>(view_xor)},                    \
        {Py_tp_methods, set_view_methods}

PyType_Slot keys_view_slots[] = {QORM_VIEW_SLOTS(keys_contains), QORM_SET_VIEW_SLOTS, {0, nullptr}};
PyType_Slot items_view_slots[] = {QORM_VIEW_SLOTS(items_contains), QORM_SET_VIEW_SLOTS, {0, nullptr}};
PyType_Slot values_view_slots[] = {
    QORM_VIEW_SLOTS(values_contains), {Py_tp_methods, values_view_methods}, {0, nullptr}};

#undef QORM_VIEW_SLOTS
#undef QORM_SET_VIEW_SLOTS

constexpr unsigned int VIEW_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec view_specs[3] = {
    {"qorm.QormKeysView", sizeof(QormView), 0, VIEW_FLAGS, keys_view_slots},
    {"qorm.QormValuesView", sizeof(QormView), 0, VIEW_FLAGS, values_view_slots},
    {"qorm.QormItemsView", sizeof(QormView), 0, VIEW_FLAGS, items_view_slots},
};

}  // namespace

void init_view_types() {
    if (view_types[0] != nullptr) return;
    py::module_ abc = py::module_::import("collections.abc");
    const char* const registries[3] = {"KeysView", "ValuesView", "ItemsView"};
    PyTypeObject* types[3];
    for (int i = 0; i < 3; i++) {
        PyObject* type = PyType_FromSpec(&view_specs[i]);
        if (type == nullptr) throw_python_error();
        types[i] = reinterpret_cast<PyTypeObject*>(type);
        abc.attr(registries[i]).attr("register")(py::handle(type));
    }
    abc_set = py::object(abc.attr("Set")).release().ptr();
    abc_iterable = py::object(abc.attr("Iterable")).release().ptr();
    // Kept for the life of the process, as the module is.
    for (int i = 0; i < 3; i++) view_types[i] = types[i];
}

py::object make_view(py::handle store, const Table* table, IteratorKind kind) {
    QormView* view = PyObject_GC_New(QormView, view_types[static_cast<int>(kind)]);
    if (view == nullptr) throw_python_error();
    view->store = store.inc_ref().ptr();
    view->table = table;
    view->kind = kind;
    PyObject_GC_Track(view);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(view));
}

bool is_keys_view(PyObject* object) { return is_view(object, IteratorKind::KEYS); }
bool is_values_view(PyObject* object) { return is_view(object, IteratorKind::VALUES); }
bool is_items_view(PyObject* object) { return is_view(object, IteratorKind::ITEMS); }

}  // namespace qorm_module
