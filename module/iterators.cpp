// The iterators over a store; see iterators.hpp.
#include "iterators.hpp"

#include "convert.hpp"
#include "errors.hpp"

namespace qorm_module {

namespace {

// One open walk over a store. `store` is null once the walk has ended (or
// the collector cleared the iterator); the store then no longer needs to
// live for it.
struct QormIterator {
    PyObject_HEAD
    PyObject* store;     // strong reference to the Qorm that owns `table`
    const Table* table;  // valid while `store` is held
    TableCursor cursor;
    IteratorKind kind;
    Direction direction;
    // The last pair items() yielded, kept to be filled again when the
    // caller no longer holds it (as a dict's items() does): a loop such as
    // `for k, v in store.items()` then makes no tuple after the first.
    PyObject* last_pair;
};

PyTypeObject* iterator_type = nullptr;

// Ends the walk: it lets its store go. Python code may run here (the store's
// finalizer, when this was its last reference), so nothing may read the
// table afterwards.
void end_walk(QormIterator* it) {
    Py_CLEAR(it->last_pair);
    Py_CLEAR(it->store);
}

PyObject* iterator_next(PyObject* self) {
    auto* it = reinterpret_cast<QormIterator*>(self);
    if (it->store == nullptr) return nullptr;
    // The tuple is the one object a step makes that the collector tracks:
    // allocating it may run a collection, whose finalizers run Python code.
    // That code may change the store, or end this very walk (or let another
    // thread in that does), which drops the walk's reference to the store
    // and may free it and its table. So the tuple is made (or the last one
    // taken again) first, and the walk is checked again before the table is
    // read. The int and bytes objects made afterwards, and releasing those a
    // refilled tuple held, run no Python code, so the records read below
    // stay valid until they are copied.
    PyObject* new_pair = nullptr;
    const bool refill =
        it->kind == IteratorKind::ITEMS && it->last_pair != nullptr && Py_REFCNT(it->last_pair) == 1;
    if (it->kind == IteratorKind::ITEMS && !refill) {
        new_pair = PyTuple_New(2);
        if (new_pair == nullptr) return nullptr;
        if (it->store == nullptr) {
            // The walk ended while the tuple was made.
            Py_DECREF(new_pair);
            return nullptr;
        }
    }
    const Record* key;
    const Record* value;
    const CursorStep step = it->direction == Direction::FORWARD
                                ? table_cursor_next(it->table, &it->cursor, &key, &value)
                                : table_cursor_previous(it->table, &it->cursor, &key, &value);
    switch (step) {
        case CURSOR_PAIR:
            break;
        case CURSOR_CHANGED:
            Py_XDECREF(new_pair);
            PyErr_SetString(PyExc_RuntimeError, "Qorm changed size during iteration");
            return nullptr;
        case CURSOR_END:
            Py_XDECREF(new_pair);
            end_walk(it);
            return nullptr;
    }
    try {
        switch (it->kind) {
            case IteratorKind::KEYS:
                return record_to_object(key).release().ptr();
            case IteratorKind::VALUES:
                return record_to_object(value).release().ptr();
            case IteratorKind::ITEMS: {
                py::object key_object = record_to_object(key);
                py::object value_object = record_to_object(value);
                if (refill) {
                    PyObject* pair = it->last_pair;
                    PyObject* old_key = PyTuple_GET_ITEM(pair, 0);
                    PyObject* old_value = PyTuple_GET_ITEM(pair, 1);
                    PyTuple_SET_ITEM(pair, 0, key_object.release().ptr());
                    PyTuple_SET_ITEM(pair, 1, value_object.release().ptr());
                    Py_DECREF(old_key);
                    Py_DECREF(old_value);
                    return Py_NewRef(pair);
                }
                PyTuple_SET_ITEM(new_pair, 0, key_object.release().ptr());
                PyTuple_SET_ITEM(new_pair, 1, value_object.release().ptr());
                // The pair kept before holds only an int or bytes key and
                // value; letting it go runs no Python code.
                Py_XSETREF(it->last_pair, Py_NewRef(new_pair));
                return new_pair;
            }
        }
    } catch (...) {
        // An allocation failure's MemoryError is pending: it becomes the
        // cause, as it does for get() and list().
        set_error_from_current_exception(PendingError::AS_CAUSE);
    }
    Py_XDECREF(new_pair);
    return nullptr;
}

// How many pairs are left: lets list() and the like size their result.
PyObject* iterator_length_hint(PyObject* self, PyObject*) {
    auto* it = reinterpret_cast<QormIterator*>(self);
    uint64_t left = 0;
    if (it->store != nullptr && it->cursor.key_changes == it->table->key_changes) {
        left = table_count(it->table) - it->cursor.yielded;
    }
    return PyLong_FromUnsignedLongLong(left);
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<QormIterator*>(self)->store);
    Py_VISIT(reinterpret_cast<QormIterator*>(self)->last_pair);
    return 0;
}

int iterator_clear(PyObject* self) {
    end_walk(reinterpret_cast<QormIterator*>(self));
    return 0;
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    iterator_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyMethodDef iterator_methods[] = {
    {"__length_hint__", iterator_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_methods, iterator_methods},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    "qorm.QormIterator",
    sizeof(QormIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    iterator_slots,
};

}  // namespace

void init_iterator_type() {
    if (iterator_type != nullptr) return;
    PyObject* type = PyType_FromSpec(&iterator_spec);
    if (type == nullptr) throw_python_error();
    // Kept for the life of the process, as the module is.
    iterator_type = reinterpret_cast<PyTypeObject*>(type);
}

py::iterator make_iterator(py::handle store, const Table* table, IteratorKind kind, Direction direction) {
    // Making the iterator may run a collection; the caller's reference keeps
    // the store, and so the table, alive meanwhile, and the walk starts from
    // the table as it is afterwards.
    QormIterator* it = PyObject_GC_New(QormIterator, iterator_type);
    if (it == nullptr) throw_python_error();
    it->store = store.inc_ref().ptr();
    it->table = table;
    it->kind = kind;
    it->direction = direction;
    it->last_pair = nullptr;
    if (direction == Direction::FORWARD) {
        table_cursor_start(table, &it->cursor);
    } else {
        table_cursor_start_at_end(table, &it->cursor);
    }
    PyObject_GC_Track(it);
    return py::reinterpret_steal<py::iterator>(reinterpret_cast<PyObject*>(it));
}

}  // namespace qorm_module
