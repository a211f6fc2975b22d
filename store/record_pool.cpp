// The record pool. A store holds two records a pair and most of them are
// small: a 16-byte key is a record of 20 bytes. A general allocator rounds
// such a block up to 32 bytes (the interpreter's object allocator works in
// steps of 16); here it takes 24, which saves 16 bytes a pair of such keys
// and values, and a quarter of the fresh pages a load of them first touches.
//
// Every block size, a multiple of 8 up to RECORD_POOL_MAX_BLOCK, has pools
// of its own: 16 KiB blocks of memory, each a header and then blocks of that
// size. A pool's blocks are handed out from the front the first time, and
// after that from the list of blocks given back, which each given-back block
// links to the next through its first 8 bytes. The pools of a size that have
// a block to hand out are on that size's list, so an allocation is a pop or
// a step forward, and a block finds its pool from its address alone, since
// pools are aligned to their size.
//
// Pools come from arenas of 1 MiB, mapped from the system and aligned to
// their size; a map of the arenas tells a pool block from any other block
// by its address. A pool whose last block comes back returns to its arena,
// and an arena all of whose pools are back is unmapped, unless it is the
// only one left with room: then a store that adds and removes one pair over
// and over does not map and unmap an arena each time.
#include "record_pool.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

bool records_pooled = false;

namespace record_pool_detail {

Pool* with_room[SIZE_CLASSES];
size_t blocks_out;
ArenaMapLeaf* arena_map[size_t{1} << TOP_BITS];

struct Arena {
    unsigned char* base;  // ARENA_SIZE bytes, aligned to ARENA_SIZE
    Pool* free_pools;     // pools given back, linked through `next`
    uint32_t fresh;       // pools never used, at the end of the arena
    uint32_t in_use;      // pools holding blocks
    Arena* next;          // on the list of arenas with a pool to give
    Arena* previous;
};

}  // namespace record_pool_detail

using namespace record_pool_detail;

namespace {

constexpr size_t ARENA_SIZE = size_t{1} << ARENA_BITS;
constexpr uint32_t POOLS_PER_ARENA = ARENA_SIZE / POOL_SIZE;
// Blocks start after the header, at a multiple of 8.
constexpr uint32_t FIRST_BLOCK = (sizeof(Pool) + GRAIN - 1) / GRAIN * GRAIN;

struct PoolState {
    Arena* arenas_with_room;
    RecordPoolUsage usage;
};

PoolState state;  // all zero at the start

template <typename Node>
void push_front(Node*& head, Node* node) {
    node->previous = nullptr;
    node->next = head;
    if (head != nullptr) head->previous = node;
    head = node;
}

template <typename Node>
void unlink(Node*& head, Node* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        head = node->next;
    }
    if (node->next != nullptr) node->next->previous = node->previous;
}

// Maps a new arena and notes it in the arena map; nullptr when the system
// gave no memory, or memory the map does not cover.
Arena* map_arena() {
    Arena* arena = static_cast<Arena*>(std::malloc(sizeof(Arena)));
    if (arena == nullptr) return nullptr;
    // A span of one arena more is mapped, then cut to the aligned arena
    // inside it.
    const size_t span = 2 * ARENA_SIZE;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::free(arena);
        return nullptr;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t base = (start + ARENA_SIZE - 1) & ~(ARENA_SIZE - 1);
    if (base > start) ::munmap(mapped, base - start);
    const uintptr_t end = start + span;
    if (end > base + ARENA_SIZE) ::munmap(reinterpret_cast<void*>(base + ARENA_SIZE), end - (base + ARENA_SIZE));

    MapPlace place{};
    ArenaMapLeaf* leaf = nullptr;
    if ((base >> ADDRESS_BITS) == 0) {
        place = map_place(base);
        leaf = arena_map[place.top];
        if (leaf == nullptr) {
            // Leaves stay for the life of the process: there are few, and
            // a later arena in the same part of the address space needs one.
            leaf = static_cast<ArenaMapLeaf*>(std::calloc(1, sizeof(ArenaMapLeaf)));
            arena_map[place.top] = leaf;
        }
    }
    if (leaf == nullptr) {
        ::munmap(reinterpret_cast<void*>(base), ARENA_SIZE);
        std::free(arena);
        return nullptr;
    }
    leaf->bits[place.word] |= place.bit;
    *arena = Arena{reinterpret_cast<unsigned char*>(base), nullptr, POOLS_PER_ARENA, 0, nullptr, nullptr};
    state.usage.arenas++;
    return arena;
}

void unmap_arena(Arena* arena) {
    ASAN_UNPOISON_MEMORY_REGION(arena->base, ARENA_SIZE);
    const MapPlace place = map_place(reinterpret_cast<uintptr_t>(arena->base));
    arena_map[place.top]->bits[place.word] &= ~place.bit;
    ::munmap(arena->base, ARENA_SIZE);
    std::free(arena);
    state.usage.arenas--;
}

// A pool for blocks of `size_class`, put first on that size's list; nullptr
// when memory ran out.
Pool* new_pool(uint32_t size_class) {
    Arena* arena = state.arenas_with_room;
    if (arena == nullptr) {
        arena = map_arena();
        if (arena == nullptr) return nullptr;
        push_front(state.arenas_with_room, arena);
    }
    Pool* pool;
    if (arena->free_pools != nullptr) {
        pool = arena->free_pools;
        arena->free_pools = pool->next;
    } else {
        pool = reinterpret_cast<Pool*>(arena->base + (POOLS_PER_ARENA - arena->fresh) * POOL_SIZE);
        arena->fresh--;
    }
    arena->in_use++;
    if (arena->free_pools == nullptr && arena->fresh == 0) unlink(state.arenas_with_room, arena);

    ASAN_POISON_MEMORY_REGION(reinterpret_cast<unsigned char*>(pool) + FIRST_BLOCK, POOL_SIZE - FIRST_BLOCK);
    pool->given_back = nullptr;
    pool->used = 0;
    pool->next_offset = FIRST_BLOCK;
    pool->block_size = static_cast<uint32_t>((size_class + 1) * GRAIN);
    pool->size_class = size_class;
    pool->arena = arena;
    push_front(with_room[size_class], pool);
    state.usage.pools++;
    return pool;
}

// Returns an empty pool, already off its size's list, to its arena.
void return_pool(Pool* pool) {
    Arena* arena = pool->arena;
    const bool arena_was_full = arena->free_pools == nullptr && arena->fresh == 0;
    pool->next = arena->free_pools;
    arena->free_pools = pool;
    arena->in_use--;
    state.usage.pools--;
    if (arena_was_full) push_front(state.arenas_with_room, arena);
    if (arena->in_use == 0 && !(state.arenas_with_room == arena && arena->next == nullptr)) {
        unlink(state.arenas_with_room, arena);
        unmap_arena(arena);
    }
}

}  // namespace

// `size` is the caller's, not the block's: under AddressSanitizer only the
// bytes asked for are opened, as for every other block.
void* record_pool_detail::allocate_from_new_pool(uint32_t size_class, size_t size) {
    if (new_pool(size_class) == nullptr) return nullptr;
    return record_pool_allocate(size);
}

void record_pool_detail::take_off_list(Pool* pool) { unlink(with_room[pool->size_class], pool); }

void record_pool_release(void* block) {
    Pool* pool = reinterpret_cast<Pool*>(reinterpret_cast<uintptr_t>(block) & ~(POOL_SIZE - 1));
    const bool was_full = pool_is_full(pool);
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(pool->given_back));
    std::memcpy(block, &pool->given_back, sizeof(pool->given_back));
    ASAN_POISON_MEMORY_REGION(block, pool->block_size);
    pool->given_back = static_cast<unsigned char*>(block);
    pool->used--;
    blocks_out--;
    if (pool->used == 0) {
        if (!was_full) unlink(with_room[pool->size_class], pool);
        return_pool(pool);
    } else if (was_full) {
        push_front(with_room[pool->size_class], pool);
    }
}

RecordPoolUsage record_pool_usage() {
    RecordPoolUsage usage = state.usage;
    usage.blocks = blocks_out;
    return usage;
}
