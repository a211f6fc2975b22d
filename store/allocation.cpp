// The default source of the store's memory: the C heap.
//
// Hosts that want another allocator (the Python module uses the interpreter's
// small-object allocator) link their own definitions instead of this file.
// Builds with QORM_FAULT_INJECTION count allocations so that tests can make
// the N-th one fail; see fault_injection.hpp.
#include <cstdlib>

#include "fault_injection.hpp"
#include "store.hpp"

void* store_allocate(size_t size) {
    if (fault_injection_should_fail()) return nullptr;
    return std::malloc(size);
}

void* store_allocate_zeroed(size_t size) {
    if (fault_injection_should_fail()) return nullptr;
    return std::calloc(1, size);
}

void* store_reallocate(void* block, size_t size) {
    if (fault_injection_should_fail()) return nullptr;
    // The check counted a new block; the block resized is counted already.
    if (block != nullptr) fault_injection_count_release();
    return std::realloc(block, size);
}

void store_release(void* block) {
    if (block != nullptr) fault_injection_count_release();
    std::free(block);
}

// Records never come from the pool here, so that leak checkers and memory
// checkers see each one.
void* record_allocate_unpooled(size_t size) { return std::malloc(size); }

void record_release_unpooled(void* block) { std::free(block); }

void record_allocation_begin() {}
