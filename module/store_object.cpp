// The store object's methods; see store_object.hpp.
#include "store_object.hpp"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "mapping.hpp"
#include "pybind_internals.hpp"

namespace qorm_binding_store {

using qorm_module::Converted;
using qorm_module::Role;
using qorm_module::convert;
using qorm_module::raise_on_failure;
using qorm_module::record_to_object;

namespace {

// Entries ahead of the one list() converts whose records it prefetches;
// on a store of a million pairs whose values moved to new records in
// shuffled order, 32 took 0.9 of the time 8 took, and 64 no less.
constexpr int64_t LIST_PREFETCH_DISTANCE = 32;

// Holds the garbage collector off while it lives, if it was on.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// The bytes of a buffer-protocol object, held for as long as this lives.
// A buffer that is not C-contiguous is copied into one piece first. Throws
// error_already_set (TypeError, BufferError) when `source` has no buffer.
class BufferBytes {
public:
    explicit BufferBytes(py::handle source) {
        if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_FULL_RO) != 0) qorm_module::throw_python_error();
        size_ = static_cast<size_t>(view_.len);
        if (PyBuffer_IsContiguous(&view_, 'C')) {
            data_ = static_cast<const unsigned char*>(view_.buf);
            return;
        }
        try {
            copy_.resize(size_);
        } catch (...) {
            PyBuffer_Release(&view_);
            throw;
        }
        if (PyBuffer_ToContiguous(&copy_[0], &view_, view_.len, 'C') != 0) {
            PyBuffer_Release(&view_);
            qorm_module::throw_python_error();
        }
        data_ = reinterpret_cast<const unsigned char*>(copy_.data());
    }
    ~BufferBytes() { PyBuffer_Release(&view_); }
    BufferBytes(const BufferBytes&) = delete;
    BufferBytes& operator=(const BufferBytes&) = delete;

    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    Py_buffer view_;
    std::string copy_;
    const unsigned char* data_;
    size_t size_;
};

}  // namespace

Qorm::Qorm() {
    handle_ = static_cast<StoreHandle*>(store_allocate(sizeof(StoreHandle)));
    if (handle_ == nullptr) throw std::bad_alloc();
    handle_->table = table_new();
    if (handle_->table == nullptr) {
        store_release(handle_);
        handle_ = nullptr;
        throw std::bad_alloc();
    }
}

Qorm::~Qorm() {
    if (handle_ == nullptr) return;
    table_destroy(handle_->table);
    store_release(handle_);
}

void* Qorm::operator new(size_t size) {
    void* block = std::calloc(1, size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void Qorm::operator delete(void* block) { std::free(block); }

void Qorm::set(py::object key, py::object value) {
    Table* t = table();
    Converted k, v;
    convert(key, Role::SET_KEY, k);
    convert(value, Role::VALUE, v);
    set_data(t, k, v);
}

py::object Qorm::get(py::object key) {
    const Table* t = table();
    Converted k;
    convert(key, Role::LOOKUP_KEY, k);
    PyObject* value = get_data(t, k);
    // A miss comes back as a pending KeyError, which pybind11's dispatcher
    // restores at once; a py::key_error would be rethrown and matched
    // against every exception translator first, which costs microseconds.
    // The exception raised is the same (or MemoryError when there is no
    // memory left to make it).
    if (value == nullptr) qorm_module::throw_python_error();
    return py::reinterpret_steal<py::object>(value);
}

bool Qorm::has(py::object key) {
    const Table* t = table();
    Converted k;
    convert(key, Role::LOOKUP_KEY, k);
    return has_data(t, k);
}

void Qorm::remove(py::object key) {
    Table* t = table();
    Converted k;
    convert(key, Role::LOOKUP_KEY, k);
    remove_data(t, k);
}

void Qorm::dump(const FileName& filename) { qorm_module::dump_to_file(table(), filename.bytes, filename.given); }

void Qorm::dump_path(const FilePath& filename) {
    const std::string name = filename.path.string();
    qorm_module::dump_to_file(table(), name, filename.given);
}

void Qorm::load(const FileName& filename) { qorm_module::load_from_file(table(), filename.bytes, filename.given); }

void Qorm::load_path(const FilePath& filename) {
    const std::string name = filename.path.string();
    qorm_module::load_from_file(table(), name, filename.given);
}

uint64_t Qorm::length() { return table_count(table()); }

// Allocating the list or a tuple can start a garbage collection, whose
// finalizers run Python code, which may change the store (or, when one
// releases the interpreter lock, let another thread change it) while the
// walk holds pointers into the table. The collector is held off for the
// walk, so nothing in it can run Python code and the list is a snapshot.
// (Allocating every tuple first, as dict.items() does, keeps a million
// half-filled tuples tracked by the collector and touches each twice, which
// made list() twice as slow.)
py::list Qorm::list() {
    const Table* t = table();
    CollectorPause pause;
    PyObject* result = PyList_New(static_cast<Py_ssize_t>(table_count(t)));
    if (result == nullptr) throw std::runtime_error("Could not allocate list object!");
    // Owning the list from here drops it, and every tuple in it, when a
    // conversion below throws.
    py::list list = py::reinterpret_steal<py::list>(result);
    int64_t position = 0;
    Py_ssize_t i = 0;
    const Record* key;
    const Record* value;
    while (table_next(t, &position, &key, &value)) {
        // After values were rewritten in another order their records lie
        // scattered; fetching those of an entry a few places ahead overlaps
        // the misses.
        table_prefetch_records(t, position + LIST_PREFETCH_DISTANCE);
        py::object key_object = record_to_object(key);
        py::object value_object = record_to_object(value);
        PyObject* pair = PyTuple_New(2);
        if (pair == nullptr) throw std::runtime_error("Could not allocate tuple object!");
        PyTuple_SET_ITEM(pair, 0, key_object.release().ptr());
        PyTuple_SET_ITEM(pair, 1, value_object.release().ptr());
        PyList_SET_ITEM(result, i++, pair);
    }
    return list;
}

qorm_module::KeysView Qorm::keys() { return py::reinterpret_steal<qorm_module::KeysView>(view(IteratorKind::KEYS).release()); }
qorm_module::ValuesView Qorm::values() {
    return py::reinterpret_steal<qorm_module::ValuesView>(view(IteratorKind::VALUES).release());
}
qorm_module::ItemsView Qorm::items() {
    return py::reinterpret_steal<qorm_module::ItemsView>(view(IteratorKind::ITEMS).release());
}
py::iterator Qorm::walk_keys() { return iterate(IteratorKind::KEYS); }
py::iterator Qorm::reversed_keys() { return iterate(IteratorKind::KEYS, qorm_module::Direction::REVERSED); }

py::iterator Qorm::iterate(IteratorKind kind, qorm_module::Direction direction) {
    const Table* t = table();
    return qorm_module::make_iterator(py::cast(this, py::return_value_policy::reference), t, kind, direction);
}

py::object Qorm::view(IteratorKind kind) {
    const Table* t = table();
    return qorm_module::make_view(py::cast(this, py::return_value_policy::reference), t, kind);
}

py::object Qorm::pop(py::object key) { return qorm_module::pop(table(), key, py::handle()); }

py::object Qorm::pop_or(py::object key, py::object fallback) { return qorm_module::pop(table(), key, fallback); }

py::tuple Qorm::popitem() { return qorm_module::popitem(table()); }

py::object Qorm::setdefault(py::object key, py::object value) { return qorm_module::setdefault(table(), key, value); }

void Qorm::update(py::kwargs pairs) { qorm_module::update(table(), py::handle(), pairs); }

void Qorm::update_from(py::object other, py::kwargs pairs) { qorm_module::update(table(), other, pairs); }

NewStore Qorm::copy() {
    const Table* t = table();
    NewStore result = py::reinterpret_steal<NewStore>(py::type::of<Qorm>()().release());
    if (!table_copy(result.cast<Qorm&>().table(), t)) throw std::bad_alloc();
    return result;
}

py::object Qorm::merged(py::object other) {
    table();
    if (!qorm_module::takes_pairs(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::object result = copy();
    qorm_module::update(result.cast<Qorm&>().table(), other, py::handle());
    return result;
}

py::object Qorm::merge(py::object other) {
    Table* t = table();
    if (!qorm_module::takes_pairs(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    qorm_module::update(t, other, py::handle());
    return py::cast(this, py::return_value_policy::reference);
}

namespace {

// The bound class, and the names of the two methods through which a
// subclass may give its pairs another way.
PyTypeObject* bound_class = nullptr;
PyObject* keys_method_name = nullptr;
PyObject* getitem_method_name = nullptr;

}  // namespace

void Qorm::remember_class(py::handle cls) {
    keys_method_name = PyUnicode_InternFromString("keys");
    getitem_method_name = PyUnicode_InternFromString("__getitem__");
    if (keys_method_name == nullptr || getitem_method_name == nullptr) qorm_module::throw_python_error();
    bound_class = reinterpret_cast<PyTypeObject*>(cls.ptr());
}

bool is_store_object(PyObject* object) { return PyObject_TypeCheck(object, bound_class); }

void Qorm::remove_present(py::object key) {
    Table* t = table();
    Converted k;
    convert(key, Role::LOOKUP_KEY, k);
    // As for a miss of get(), the KeyError is set, not thrown.
    if (!remove_present_data(t, k)) qorm_module::throw_python_error();
}

void Qorm::clear() { clear_data(table()); }

py::bytes Qorm::dumps() { return dumps_data(table()); }

void Qorm::loads(py::buffer data) { loads_data(table(), data); }

void Qorm::reserve(py::object count) {
    Table* t = table();
    PyObject* p = count.ptr();
    if (!PyLong_Check(p)) throw py::type_error("reserve() argument must be int");
    int overflow = 0;
    const long long pairs = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (pairs == -1 && overflow == 0 && PyErr_Occurred()) qorm_module::throw_python_error();
    if (overflow < 0 || (overflow == 0 && pairs < 0)) throw py::value_error("reserve() argument must be >= 0");
    if (overflow > 0 || static_cast<unsigned long long>(pairs) > MAX_LIVE_COUNT) {
        throw std::overflow_error("reserve() argument must be at most " + std::to_string(MAX_LIVE_COUNT));
    }
    if (!table_reserve_pairs(t, static_cast<uint64_t>(pairs))) throw std::bad_alloc();
}

py::bytes Qorm::dumps_data(const Table* t) {
    size_t size = dump_size(t);
    // A bytes object is not tracked by the collector, so making it runs no
    // Python code and the table is still as dump_size() saw it.
    PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (result == nullptr) qorm_module::throw_python_error();
    dump_records_to_memory(t, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(result)));
    return py::reinterpret_steal<py::bytes>(result);
}

void Qorm::loads_data(Table* t, py::handle data) {
    BufferBytes bytes(data);
    raise_on_failure(load_records_from_memory(t, bytes.data(), bytes.size()), py::handle(), std::string());
}

}  // namespace qorm_binding_store

const Table* qorm_module::store_table(PyObject* object) {
    using qorm_binding_store::bound_class;
    auto* store = qorm_module::constructed_value<qorm_binding_store::Qorm>(object, bound_class);
    if (store == nullptr) return nullptr;
    PyTypeObject* type = Py_TYPE(object);
    if (type != bound_class) {
        for (PyObject* name : {qorm_binding_store::keys_method_name, qorm_binding_store::getitem_method_name}) {
            if (_PyType_Lookup(type, name) != _PyType_Lookup(bound_class, name)) return nullptr;
        }
    }
    return store->constructed_table();
}
