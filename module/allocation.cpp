// The store's memory inside the Python module. Records come from the
// record pool (record_pool.hpp), which packs them in steps of 8 bytes with
// no header per block; everything else, and records too large for the pool,
// from the interpreter's object allocator. Every store call runs with the
// interpreter lock held, as both require. Sanitizer builds link the C heap
// version instead, so that leak checking sees each block.
#include <Python.h>

#include "../store/fault_injection.hpp"
#include "../store/record_pool.hpp"
#include "../store/store.hpp"

void* store_allocate(size_t size) {
    if (fault_injection_should_fail()) return nullptr;
    return PyObject_Malloc(size);
}

void* store_allocate_zeroed(size_t size) {
    if (fault_injection_should_fail()) return nullptr;
    return PyObject_Calloc(1, size);
}

void* store_reallocate(void* block, size_t size) {
    if (fault_injection_should_fail()) return nullptr;
    // The check counted a new block; the block resized is counted already.
    if (block != nullptr) fault_injection_count_release();
    return PyObject_Realloc(block, size);
}

void store_release(void* block) {
    if (block != nullptr) fault_injection_count_release();
    PyObject_Free(block);
}

namespace {

// The interpreter's own object allocator, as found when the module was
// loaded; nullptr when that was not its small-object allocator (it was
// configured to use malloc, or hooks were already installed).
PyMemAllocatorEx own_object_allocator() {
    PyMemAllocatorEx object, raw;
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &object);
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw);
    if (object.ctx != nullptr || object.malloc == raw.malloc) object.malloc = nullptr;
    return object;
}

const PyMemAllocatorEx own_allocator = own_object_allocator();

// Small records come from the record pool while the interpreter's object
// allocator is its own. When a program has hooks on it (tracemalloc, the
// debug hooks, a test's failing allocator), new records go through it, so
// that the hooks see each one. Asking the interpreter costs a call, so the
// answer is kept in records_pooled between record_allocation_begin() calls.
bool own_allocator_in_place() {
    if (own_allocator.malloc == nullptr) return false;
    PyMemAllocatorEx now;
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &now);
    return now.ctx == nullptr && now.malloc == own_allocator.malloc;
}

}  // namespace

void record_allocation_begin() { records_pooled = own_allocator_in_place(); }

void* record_allocate_unpooled(size_t size) { return PyObject_Malloc(size); }

void record_release_unpooled(void* block) { PyObject_Free(block); }

namespace {

// The first answer, before any operation asks.
[[maybe_unused]] const bool asked_at_load = (record_allocation_begin(), true);

}  // namespace
