// The inside of the ordered hash table: the body's layout, the geometry of
// its sizes, and the primitives every walk over a body is made of. The rules
// they follow are told at the top of table.cpp. Three files share them:
// table.cpp (the core), table_merge.cpp (bulk merging and load staging) and
// table_check.cpp (the checker); the table's tests and fuzzers include this
// header to check geometry and read index slots. Everything else goes
// through store.hpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "store.hpp"

// Index slot values other than entry positions.
constexpr int64_t SLOT_EMPTY = -1;
constexpr int64_t SLOT_REMOVED = -2;

// Any fixed non-zero value: only keys whose real hash is 0 take it.
constexpr uint64_t ZERO_HASH_STAND_IN = 0x51ed270b27aa5a4bULL;

// The perturb shift of the slot sequence: high hash bits enter the slot
// choice five at a time.
constexpr int PERTURB_SHIFT = 5;

struct Entry {
    uint64_t hash;  // the key's hash; 0 marks a removed entry
    Record* key;    // owned
    Record* value;  // owned
};

struct TableBody {
    uint8_t size_exponent;  // n: the index has 2^n slots, n >= 3
    uint8_t index_width;    // bytes per index slot: 1, 2, 4 or 8
    RecordEqualFunction equal;
    RecordHashFunction hash;
    int64_t usable;       // entry slots still free for new keys
    int64_t entry_count;  // entries used so far, live and removed
    // Followed by the entries, floor(2^(n+1)/3) of them, then the index,
    // 2^n slots of index_width bytes.
};

// Geometry of a body of 2^n slots.
constexpr int64_t body_slot_count(int n) { return int64_t{1} << n; }
constexpr int64_t body_capacity(int n) { return (2 * body_slot_count(n)) / 3; }
constexpr uint8_t body_index_width(int n) {
    return n < 8 ? 1 : n < 16 ? 2 : n < 32 ? 4 : 8;
}

// The size exponent of the body a rebuild makes for `live` entries: 3 when
// they fit in 8 slots at a two-thirds load, else the smallest n with
// 2^n >= 3 * live.
inline int rebuild_exponent(uint64_t live) {
    int n = 3;
    while (static_cast<uint64_t>(body_slot_count(n)) < 3 * live) n++;
    return n;
}

// The least size exponent whose body holds `live` entries.
inline int fitting_exponent(int64_t live) {
    int n = 3;
    while (body_capacity(n) < live) n++;
    return n;
}

// ---------------------------------------------------------------------------
// The raw body. Only index_get, index_set and IndexSlots touch the index
// bytes.
// ---------------------------------------------------------------------------

inline int64_t slot_count(const TableBody* body) { return body_slot_count(body->size_exponent); }

inline Entry* body_entries(TableBody* body) {
    return reinterpret_cast<Entry*>(reinterpret_cast<unsigned char*>(body) + sizeof(TableBody));
}
inline const Entry* body_entries(const TableBody* body) {
    return reinterpret_cast<const Entry*>(reinterpret_cast<const unsigned char*>(body) + sizeof(TableBody));
}

inline unsigned char* body_index(TableBody* body) {
    return reinterpret_cast<unsigned char*>(body_entries(body) + body_capacity(body->size_exponent));
}
inline const unsigned char* body_index(const TableBody* body) {
    return reinterpret_cast<const unsigned char*>(body_entries(body) + body_capacity(body->size_exponent));
}

// The bytes of a body of 2^n slots: header, entries, index.
inline size_t body_bytes(int n) {
    return sizeof(TableBody) + static_cast<size_t>(body_capacity(n)) * sizeof(Entry) +
           static_cast<size_t>(body_slot_count(n)) * body_index_width(n);
}

// Inlined by force: every step of every walk reads a slot.
__attribute__((always_inline)) inline int64_t index_get(const TableBody* body, int64_t slot) {
    const unsigned char* index = body_index(body);
    switch (body->index_width) {
        case 1: return static_cast<int8_t>(index[slot]);
        case 2: { int16_t v; std::memcpy(&v, index + 2 * slot, 2); return v; }
        case 4: { int32_t v; std::memcpy(&v, index + 4 * slot, 4); return v; }
        default: { int64_t v; std::memcpy(&v, index + 8 * slot, 8); return v; }
    }
}

inline void index_set(TableBody* body, int64_t slot, int64_t value) {
    unsigned char* index = body_index(body);
    switch (body->index_width) {
        case 1: index[slot] = static_cast<unsigned char>(static_cast<int8_t>(value)); break;
        case 2: { int16_t v = static_cast<int16_t>(value); std::memcpy(index + 2 * slot, &v, 2); break; }
        case 4: { int32_t v = static_cast<int32_t>(value); std::memcpy(index + 4 * slot, &v, 4); break; }
        default: std::memcpy(index + 8 * slot, &value, 8); break;
    }
}

// The index as an array of slots of one width, for loops over many keys
// that choose the width once, before the loop, rather than at every slot:
// with_index_slots() calls `work` with the view of the body's width.
template <typename Slot>
struct IndexSlots {
    unsigned char* bytes;

    Slot get(uint64_t slot) const {
        Slot v;
        std::memcpy(&v, bytes + slot * sizeof(Slot), sizeof(Slot));
        return v;
    }
    void set(uint64_t slot, Slot v) const { std::memcpy(bytes + slot * sizeof(Slot), &v, sizeof(Slot)); }
    const unsigned char* address(uint64_t slot) const { return bytes + slot * sizeof(Slot); }
};

template <typename Work>
inline auto with_index_slots(TableBody* body, Work&& work) {
    unsigned char* bytes = body_index(body);
    switch (body->index_width) {
        case 1: return work(IndexSlots<int8_t>{bytes});
        case 2: return work(IndexSlots<int16_t>{bytes});
        case 4: return work(IndexSlots<int32_t>{bytes});
        default: return work(IndexSlots<int64_t>{bytes});
    }
}

// Sets every index slot to SLOT_EMPTY (all bytes 0xff, at any width).
inline void clear_index(TableBody* body) {
    std::memset(body_index(body), 0xff, static_cast<size_t>(slot_count(body)) * body->index_width);
}

// ---------------------------------------------------------------------------
// Keys: their hash as the body stores it, and their equality.
// ---------------------------------------------------------------------------

// A hash as the body stores it: never 0, which marks a removed entry.
inline uint64_t stored_hash(uint64_t h) { return h != 0 ? h : ZERO_HASH_STAND_IN; }

// The body's hash of a key. The store's own record_hash is called inline,
// which saves an indirect call on every operation; any other function a test
// installed is called through its pointer.
inline uint64_t key_hash(const TableBody* body, const Record* key) {
    if (body->hash == record_hash) return stored_hash(record_data_hash(record_data(key), record_length(key)));
    return stored_hash(body->hash(key));
}

// The body's equality function on two keys. The store's own record_equal is
// called inline, which saves an indirect call on every hit; any other
// function a test installed is called through its pointer.
inline bool keys_equal(const TableBody* body, const Record* a, const Record* b) {
    if (body->equal == record_equal) return record_equal(a, b) != 0;
    return body->equal(a, b) != 0;
}

// ---------------------------------------------------------------------------
// Walks along the slot sequence of a hash.
// ---------------------------------------------------------------------------

// The one walk along the slot sequence of a hash, which every lookup,
// insertion, removal and check goes through. It reads each slot on h's
// sequence in turn and hands it, with the value it holds, to `visit`; the
// walk ends at the first slot for which `visit` returns true, and returns
// that slot. Inlined with its visitor, it costs what a hand-written loop
// costs.
template <typename Visit>
inline int64_t walk_slots(const TableBody* body, uint64_t h, Visit&& visit) {
    const uint64_t mask = static_cast<uint64_t>(slot_count(body)) - 1;
    uint64_t perturb = h;
    for (uint64_t slot = h & mask;;) {
        if (visit(static_cast<int64_t>(slot), index_get(body, static_cast<int64_t>(slot)))) {
            return static_cast<int64_t>(slot);
        }
        perturb >>= PERTURB_SHIFT;
        slot = (5 * slot + perturb + 1) & mask;
    }
}

// The first slot on h's sequence that holds no entry (empty or removed).
inline int64_t find_free_slot(const TableBody* body, uint64_t h) {
    return walk_slots(body, h, [](int64_t, int64_t ix) { return ix < 0; });
}

// Walks h's sequence for the key that `is_key(stored key)` recognises,
// calling `on_hash_match(entry)` on each entry whose hash is h before its key
// is compared. Returns the slot that refers to the key's entry, or -1 when
// the walk reached an empty slot first.
template <typename IsKey, typename OnHashMatch>
inline int64_t find_slot_of(const TableBody* body, uint64_t h, IsKey&& is_key, OnHashMatch&& on_hash_match) {
    const Entry* entries = body_entries(body);
    bool found = false;
    int64_t slot = walk_slots(body, h, [&](int64_t, int64_t ix) {
        if (ix >= 0) {
            const Entry& e = entries[ix];
            if (e.hash != h) return false;
            on_hash_match(e);
            return found = is_key(e.key);
        }
        return ix == SLOT_EMPTY;
    });
    return found ? slot : -1;
}

// The same walk for `key`, compared with the body's equality function.
template <typename OnHashMatch>
inline int64_t find_key_slot(const TableBody* body, const Record* key, uint64_t h,
                             OnHashMatch&& on_hash_match) {
    return find_slot_of(
        body, h, [&](const Record* stored) { return keys_equal(body, stored, key); }, on_hash_match);
}

inline int64_t find_key_slot(const TableBody* body, const Record* key, uint64_t h) {
    return find_key_slot(body, key, h, [](const Entry&) {});
}

// Where a key stands in a body: its entry when present, else the slot a new
// entry for it would take (the first removed or empty slot on its walk).
struct Spot {
    Entry* entry;
    int64_t free_slot;
};

// One walk serves both the search and the placement: the first removed slot
// on the walk is where find_free_slot would place a new key.
inline Spot find_spot(TableBody* body, const Record* key, uint64_t h) {
    Entry* entries = body_entries(body);
    int64_t free_slot = -1;
    Entry* found = nullptr;
    int64_t end = walk_slots(body, h, [&](int64_t slot, int64_t ix) {
        if (ix >= 0) {
            Entry& e = entries[ix];
            if (e.hash == h && keys_equal(body, e.key, key)) {
                found = &e;
                return true;
            }
            return false;
        }
        if (ix == SLOT_REMOVED) {
            if (free_slot < 0) free_slot = slot;
            return false;
        }
        return true;
    });
    if (found != nullptr) return Spot{found, -1};
    return Spot{nullptr, free_slot < 0 ? end : free_slot};
}

// Prefetching for walks over many keys. A large table's keys fall on random
// index slots and entries, each a likely cache miss; a loop over many keys
// fetches, some keys ahead, the first two slots of a key's walk (which
// follow from the hash alone: a key's first slot is taken about as often as
// the index is full), and, half as far ahead, the entries those slots refer
// to, so that the misses of successive keys overlap instead of adding up.
// All are inlined by force: a function that only reads and prefetches is
// taken for a pure one, and every call to it, its result being unused,
// dropped.
inline uint64_t second_slot(uint64_t h, uint64_t mask) {
    return (5 * (h & mask) + (h >> PERTURB_SHIFT) + 1) & mask;
}

__attribute__((always_inline)) inline void prefetch_first_slot(const TableBody* body, uint64_t h) {
    const uint64_t mask = static_cast<uint64_t>(slot_count(body) - 1);
    __builtin_prefetch(body_index(body) + (h & mask) * body->index_width);
}

__attribute__((always_inline)) inline void prefetch_slots(const TableBody* body, uint64_t h) {
    const uint64_t mask = static_cast<uint64_t>(slot_count(body) - 1);
    prefetch_first_slot(body, h);
    __builtin_prefetch(body_index(body) + second_slot(h, mask) * body->index_width);
}

__attribute__((always_inline)) inline void prefetch_entries(const TableBody* body, uint64_t h) {
    const uint64_t mask = static_cast<uint64_t>(slot_count(body) - 1);
    const Entry* entries = body_entries(body);
    int64_t first = index_get(body, static_cast<int64_t>(h & mask));
    if (first >= 0) {
        __builtin_prefetch(&entries[first]);
        int64_t second = index_get(body, static_cast<int64_t>(second_slot(h, mask)));
        if (second >= 0) __builtin_prefetch(&entries[second]);
    }
}

// How many keys ahead of the one being placed prefetch_slots runs, and half
// as far prefetch_entries.
constexpr int64_t PREFETCH_DISTANCE = 16;
constexpr int64_t PREFETCH_HALF_DISTANCE = PREFETCH_DISTANCE / 2;

// ---------------------------------------------------------------------------
// Indexing many entries at once: rebuilds and loads.
// ---------------------------------------------------------------------------

// How many entries ahead of the one being indexed index_in_order fetches
// the first two slots of its walk. Measured over 1 to 5.6 million entries:
// 16 loses a sixth of the pass where the index outgrows the cache, and 64
// is as quick as 32 or quicker at every size.
constexpr int64_t INDEX_PREFETCH_DISTANCE = 64;

// Fetches the first two slots of h's walk (forced inline, as the prefetches
// above are).
template <typename Slot>
__attribute__((always_inline)) inline void prefetch_walk_start(IndexSlots<Slot> index, uint64_t h, uint64_t mask) {
    __builtin_prefetch(index.address(h & mask), 1);
    __builtin_prefetch(index.address(second_slot(h, mask)), 1);
}

// The tag bits of a pass that tells repeated keys apart: every bit of a
// slot that the body's positions, which are below 2^n, leave free below the
// sign bit.
inline int index_tag_bits(const TableBody* body) {
    const int free_bits = 8 * body->index_width - 1 - body->size_exponent;
    return free_bits > 0 ? free_bits : 0;
}

// Clears the tag bits of every slot that holds an entry, without a branch,
// which would guess wrong for about every other slot: a negative value
// keeps every bit, an entry's position only the low ones.
template <typename Slot>
void clear_index_tags(const TableBody* body, IndexSlots<Slot> index) {
    const uint64_t mask = static_cast<uint64_t>(slot_count(body)) - 1;
    const Slot low = static_cast<Slot>(mask);
    for (uint64_t slot = 0; slot <= mask; slot++) {
        const Slot v = index.get(slot);
        index.set(slot, static_cast<Slot>(v & (low | (v >> (8 * sizeof(Slot) - 1)))));
    }
}

// Indexes the first `count` entries of a body whose index holds no entry
// yet, in entry order, in one pass: each takes the first empty slot of its
// walk, and an entry whose hash is 0 is skipped. The width of the slots is
// chosen once, for the whole pass. The first two slots of an entry's walk
// follow from its hash alone, and are fetched INDEX_PREFETCH_DISTANCE
// entries ahead, so that the cache misses of successive entries overlap.
//
// With `find_duplicates`, an entry whose key an earlier entry holds is not
// indexed: on_duplicate(position, first) is called with the two positions,
// and the pass ends, returning false, when it returns false. Telling keys
// apart on a walk would read the entry of every slot met, a cache miss
// more each; instead, while the pass runs, each slot also holds
// index_tag_bits() top bits of its entry's hash above the position, and
// only an entry whose bits match those of the key being placed is read.
// clear_index_tags() clears them at the end. Where no bit is free, every
// entry met is read.
template <bool find_duplicates, typename OnDuplicate>
bool index_in_order(TableBody* body, int64_t count, OnDuplicate&& on_duplicate) {
    return with_index_slots(body, [&](auto index) {
        using Slot = decltype(index.get(0));
        const Entry* entries = body_entries(body);
        const int n = body->size_exponent;
        const uint64_t mask = (uint64_t{1} << n) - 1;
        const int tag_bits = find_duplicates ? index_tag_bits(body) : 0;
        for (int64_t p = 0; p < count && p < INDEX_PREFETCH_DISTANCE; p++) {
            prefetch_walk_start(index, entries[p].hash, mask);
        }
        for (int64_t p = 0; p < count; p++) {
            if (p + INDEX_PREFETCH_DISTANCE < count) {
                prefetch_walk_start(index, entries[p + INDEX_PREFETCH_DISTANCE].hash, mask);
            }
            const uint64_t h = entries[p].hash;
            if (h == 0) continue;
            const uint64_t tag = tag_bits == 0 ? 0 : (h >> (64 - tag_bits)) << n;
            uint64_t perturb = h;
            for (uint64_t slot = h & mask;;) {
                const Slot v = index.get(slot);
                if (v < 0) {
                    index.set(slot, static_cast<Slot>(tag | static_cast<uint64_t>(p)));
                    break;
                }
                if (find_duplicates && (static_cast<uint64_t>(v) & ~mask) == tag) {
                    const int64_t first = static_cast<int64_t>(static_cast<uint64_t>(v) & mask);
                    if (entries[first].hash == h && keys_equal(body, entries[first].key, entries[p].key)) {
                        if (!on_duplicate(p, first)) return false;
                        break;
                    }
                }
                perturb >>= PERTURB_SHIFT;
                slot = (5 * slot + perturb + 1) & mask;
            }
        }
        if (tag_bits > 0) clear_index_tags(body, index);
        return true;
    });
}

// ---------------------------------------------------------------------------
// Body operations that table.cpp defines for the table's other files.
// ---------------------------------------------------------------------------

// A new body of 2^n slots with the table's functions, nullptr when memory
// ran out. body_new's index is all empty; body_new_unindexed leaves every
// byte zero, and the caller fills the index before any walk.
TableBody* body_new(const Table* table, int n);
TableBody* body_new_unindexed(const Table* table, int n);

// Resizes the block of `body` to 2^n slots, which must hold its entry_count
// entries. The entries keep their places, since they stand first in the
// block, and the index is left unwritten; the header takes the new size,
// and `usable` the room past the entries. nullptr when memory ran out, and
// then the body is as it was.
TableBody* body_resize(TableBody* body, int n);

// Releases the key and value records of the first `count` entries (either
// may be null).
void free_records(Entry* entries, int64_t count);

// Indexes the first `count` entries of a body whose index is empty; every
// entry with a non-zero hash holds a distinct key.
inline void index_entries(TableBody* body, int64_t count) {
    index_in_order<false>(body, count, [](int64_t, int64_t) { return true; });
}

// Moves the live entries, in order, into `body`, a new empty body with room
// for them all, which the table then owns, and indexes them; the old body
// and the records of its removed entries are released.
void move_into(Table* table, TableBody* body);

// Moves the live entries, in order, into a body of 2^n slots: the table's
// own block, resized, when every entry it holds fits there, else a new one.
// The memory is had before any entry moves, so a failure leaves the table
// as it was.
bool rebuild_into(Table* table, int n);

// Appends a new key at `free_slot`, a free slot on its walk; the body must
// have a free entry slot (usable > 0) and the live count room for one more.
inline void append_at(Table* table, int64_t free_slot, Record* key, Record* value, uint64_t h) {
    TableBody* body = table->body;
    int64_t position = body->entry_count;
    index_set(body, free_slot, position);
    body_entries(body)[position] = Entry{h, key, value};
    body->usable--;
    body->entry_count++;
    table->live_count++;
    table->key_changes++;
}

// ---------------------------------------------------------------------------
// Exposed for testing: reads and steps that only tests, fuzzers and the
// core benchmark take.
// ---------------------------------------------------------------------------

// Makes room for `extra` new keys without a rebuild on the way. False when
// memory ran out or the live count would pass its 32-bit limit (the table is
// unchanged).
bool table_reserve(Table* table, int64_t extra);
