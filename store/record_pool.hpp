// The record pool: blocks for small records, in sizes that step by 8 bytes
// (record_pool.cpp). No Python here; a host that uses it calls it with one
// lock held around every call (the module: the interpreter lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Under AddressSanitizer the pool opens only the bytes of the blocks it has
// handed out, so that a read or write past a record's end, or into a block
// given back, is reported as it would be on the C heap. Elsewhere these
// marks cost nothing.
#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

// The largest block the pool serves; larger records go to the host's
// general allocator.
constexpr size_t RECORD_POOL_MAX_BLOCK = 512;

// Whether the store's records come from the pool: the host sets it in
// record_allocation_begin() (store.hpp). False until a host sets it.
extern bool records_pooled;

// The inside of the pool, which the inline allocation below reads.
namespace record_pool_detail {

constexpr size_t GRAIN = 8;
constexpr size_t SIZE_CLASSES = RECORD_POOL_MAX_BLOCK / GRAIN;
constexpr size_t POOL_SIZE = size_t{16} << 10;

struct Arena;

// The header at the start of every pool.
struct Pool {
    unsigned char* given_back;  // the first block given back, or nullptr
    uint32_t used;              // blocks handed out
    uint32_t next_offset;       // the first block never handed out
    uint32_t block_size;
    uint32_t size_class;
    Pool* next;      // on its size's list of pools with room, or its arena's free pools
    Pool* previous;  // on its size's list
    Arena* arena;
};

// Per size, the pools with a block to hand out.
extern Pool* with_room[SIZE_CLASSES];
extern size_t blocks_out;

// The map of arenas, which tells a pool block from any other block by its
// address. It covers the lowest 2^48 bytes of the address space, which hold
// every address a process is given unless it asks for more (an arena mapped
// above is given back, and the host's allocator serves instead). Two
// levels: the top bits of an address choose a leaf, a bitmap with a bit for
// each arena-sized span.
constexpr int ARENA_BITS = 20;
constexpr int ADDRESS_BITS = 48;
constexpr int LEAF_BITS = 14;
constexpr int TOP_BITS = ADDRESS_BITS - ARENA_BITS - LEAF_BITS;

struct ArenaMapLeaf {
    uint64_t bits[(size_t{1} << LEAF_BITS) / 64];
};

extern ArenaMapLeaf* arena_map[size_t{1} << TOP_BITS];

// Where the map notes the arena-sized span that holds an address below
// 2^ADDRESS_BITS: the leaf, and the word and bit in it.
struct MapPlace {
    size_t top;
    size_t word;
    uint64_t bit;
};

inline MapPlace map_place(uintptr_t address) {
    const uintptr_t span = address >> ARENA_BITS;
    const size_t in_leaf = span & ((size_t{1} << LEAF_BITS) - 1);
    return MapPlace{span >> LEAF_BITS, in_leaf / 64, uint64_t{1} << (in_leaf % 64)};
}

inline bool pool_is_full(const Pool* pool) {
    return pool->given_back == nullptr && pool->next_offset + pool->block_size > POOL_SIZE;
}

// The rare steps of an allocation, kept out of line: a new pool for a size
// that has none with room, and taking a pool that just became full off its
// size's list.
void* allocate_from_new_pool(uint32_t size_class, size_t size);
void take_off_list(Pool* pool);

}  // namespace record_pool_detail

// A block of `size` bytes, 1 <= size <= RECORD_POOL_MAX_BLOCK, aligned to 8
// bytes; nullptr when memory ran out. Inline: a load makes two for every
// pair it reads.
__attribute__((always_inline)) inline void* record_pool_allocate(size_t size) {
    using namespace record_pool_detail;
    const uint32_t size_class = static_cast<uint32_t>((size - 1) / GRAIN);
    Pool* pool = with_room[size_class];
    if (pool == nullptr) return allocate_from_new_pool(size_class, size);
    unsigned char* block = pool->given_back;
    if (block != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(pool->given_back));
        std::memcpy(&pool->given_back, block, sizeof(pool->given_back));
        ASAN_POISON_MEMORY_REGION(block, pool->block_size);
    } else {
        block = reinterpret_cast<unsigned char*>(pool) + pool->next_offset;
        pool->next_offset += pool->block_size;
    }
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    pool->used++;
    blocks_out++;
    if (pool_is_full(pool)) take_off_list(pool);
    return block;
}

// Gives back a block that record_pool_allocate returned.
void record_pool_release(void* block);

// Whether `block`, any block of any allocator, lies in one of the pool's
// arenas, so that it came from record_pool_allocate. Reads no memory of the
// block's own.
inline bool record_pool_owns(const void* block) {
    using namespace record_pool_detail;
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    if ((address >> ADDRESS_BITS) != 0) return false;
    const MapPlace place = map_place(address);
    const ArenaMapLeaf* leaf = arena_map[place.top];
    return leaf != nullptr && (leaf->bits[place.word] & place.bit) != 0;
}

// What the pool holds, for tests and benchmarks.
struct RecordPoolUsage {
    size_t arenas;  // mapped from the system
    size_t pools;   // in use, each holding blocks of one size
    size_t blocks;  // handed out and not given back
};
RecordPoolUsage record_pool_usage();
