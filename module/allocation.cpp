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

// Whether `object` is the interpreter's own small-object allocator: no
// hooks on it (their context is the allocator they wrap) and not the raw
// allocator (the interpreter was configured to use malloc).
bool is_small_object_allocator(const PyMemAllocatorEx& object) {
    if (object.ctx != nullptr) return false;
    PyMemAllocatorEx raw;
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw);
    return object.malloc != raw.malloc;
}

// The interpreter's own object allocator: as found when the module was
// loaded, or, when hooks were on then (tracemalloc started before the
// import), as the first operation finds it once they are gone. Null until
// found.
PyMemAllocatorEx own_allocator = {};

// Small records come from the record pool while the interpreter's object
// allocator is its own. When a program has hooks on it (tracemalloc, the
// debug hooks, a test's failing allocator), new records go through it, so
// that the hooks see each one. Asking the interpreter costs a call, so the
// answer is kept in records_pooled between record_allocation_begin() calls.
bool own_allocator_in_place() {
    PyMemAllocatorEx now;
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &now);
    if (own_allocator.malloc == nullptr) {
        if (!is_small_object_allocator(now)) return false;
        own_allocator = now;
        return true;
    }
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
