// The store's memory inside the Python module: the interpreter's object
// allocator, which packs small blocks such as records without a per-block
// header, so a store holds its pairs in less memory than with the C heap.
// Every store call runs with the interpreter lock held, as this allocator
// requires. Sanitizer builds link the C heap version instead, so that leak
// checking sees each block.
#include <Python.h>

#include "../store/fault_injection.hpp"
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
