// The ordered hash table.
//
// A table is a small header that owns one body. A body is one heap block:
//
//   +--------------------+----------------------------+-------------------------+
//   | header (TableBody) | index: 2^n signed slots of  | entries: capacity x     |
//   |                    | index_width bytes each      | Entry {hash, key, value}|
//   +--------------------+----------------------------+-------------------------+
//
// The entries array is dense and in insertion order: a new key is appended at
// position entry_count. The index maps hashes to entry positions by open
// addressing; a slot holds an entry position (>= 0), SLOT_EMPTY (-1) or
// SLOT_REMOVED (-2). Slots are 1 byte wide up to 128 slots, 2 bytes up to
// 32,768, 4 bytes up to 2^31 and 8 beyond, and read sign-extended, so -1 and
// -2 are the all-ones patterns of each width. Only index_get/index_set touch
// the raw index bytes.
//
// Capacity is floor(2S/3) entries for S slots, so the index is never more than
// two thirds full and every probe walk meets an empty slot.
//
// Probing: start at i = h & (S-1) with perturb = h; each step does
// perturb >>= 5, then i = (5i + perturb + 1) mod S. Once perturb reaches 0 the
// recurrence i = 5i + 1 mod 2^n visits every slot, so walks always end.
//
// Removal marks: the entry's hash becomes 0 and its slot SLOT_REMOVED. A
// removed slot never becomes empty again, because a later key's walk may
// have passed over it; lookups step over it and insertions may reuse it. The
// removed entry keeps its records until the next rebuild, which compacts the
// live entries into a fresh body sized from the live count alone, so a table
// shrinks after many removals. Since a hash of 0 marks removal, a key whose
// hash is 0 is stored under ZERO_HASH_STAND_IN instead.
#include <sys/mman.h>

#include <cassert>
#include <utility>
#include <vector>

#include "table_layout.hpp"

namespace {

// Any fixed non-zero value: only keys whose real hash is 0 take it.
constexpr uint64_t ZERO_HASH_STAND_IN = 0x51ed270b27aa5a4bULL;

// The perturb shift of the probe sequence: high hash bits enter the slot
// choice five at a time.
constexpr int PERTURB_SHIFT = 5;

// The largest live count: the counter is 32 bits wide.
constexpr uint32_t MAX_LIVE_COUNT = UINT32_MAX;

unsigned char* body_index(TableBody* body) {
    return reinterpret_cast<unsigned char*>(body) + sizeof(TableBody);
}
const unsigned char* body_index(const TableBody* body) {
    return reinterpret_cast<const unsigned char*>(body) + sizeof(TableBody);
}

int64_t slot_count(const TableBody* body) { return body_slot_count(body->size_exponent); }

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

void index_set(TableBody* body, int64_t slot, int64_t value) {
    unsigned char* index = body_index(body);
    switch (body->index_width) {
        case 1: index[slot] = static_cast<unsigned char>(static_cast<int8_t>(value)); break;
        case 2: { int16_t v = static_cast<int16_t>(value); std::memcpy(index + 2 * slot, &v, 2); break; }
        case 4: { int32_t v = static_cast<int32_t>(value); std::memcpy(index + 4 * slot, &v, 4); break; }
        default: std::memcpy(index + 8 * slot, &value, 8); break;
    }
}

// The one walk along the probe sequence of a hash, which every lookup,
// insertion, removal and check goes through. It reads each slot on h's
// sequence in turn and hands it, with the value it holds, to `visit`; the
// walk ends at the first slot for which `visit` returns true, and returns
// that slot. Inlined with its visitor, it costs what a hand-written loop
// costs.
template <typename Visit>
inline int64_t walk_probe(const TableBody* body, uint64_t h, Visit&& visit) {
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

// The body's equality function on two keys. The store's own record_equal is
// called inline, which saves an indirect call on every hit; any other
// function a test installed is called through its pointer.
bool keys_equal(const TableBody* body, const Record* a, const Record* b) {
    if (body->equal == record_equal) return record_equal(a, b) != 0;
    return body->equal(a, b) != 0;
}

// A hash as the body stores it: never 0, which marks a removed entry.
uint64_t stored_hash(uint64_t h) { return h != 0 ? h : ZERO_HASH_STAND_IN; }

// The body's hash of a key. The store's own record_hash is called inline,
// which saves an indirect call on every operation; any other function a test
// installed is called through its pointer.
uint64_t key_hash(const TableBody* body, const Record* key) {
    if (body->hash == record_hash) return stored_hash(record_data_hash(record_data(key), record_length(key)));
    return stored_hash(body->hash(key));
}

// The hash of a key given as its bytes, in a body with the store's own
// functions.
uint64_t data_key_hash(const TableBody* body, const void* data, size_t length) {
    assert(body->hash == record_hash && body->equal == record_equal);
    (void)body;
    return stored_hash(record_data_hash(data, length));
}

// The first slot on h's sequence that holds no entry (empty or removed).
int64_t find_free_slot(const TableBody* body, uint64_t h) {
    return walk_probe(body, h, [](int64_t, int64_t ix) { return ix < 0; });
}

// Walks h's sequence for the key that `is_key(stored key)` recognises,
// calling `on_hash_match(entry)` on each entry whose hash is h before its key
// is compared. Returns the slot that refers to the key's entry, or -1 when
// the walk reached an empty slot first.
template <typename IsKey, typename OnHashMatch>
inline int64_t find_slot_of(const TableBody* body, uint64_t h, IsKey&& is_key, OnHashMatch&& on_hash_match) {
    const Entry* entries = body_entries(body);
    bool found = false;
    int64_t slot = walk_probe(body, h, [&](int64_t, int64_t ix) {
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

int64_t find_key_slot(const TableBody* body, const Record* key, uint64_t h) {
    return find_key_slot(body, key, h, [](const Entry&) {});
}

// The size exponent of a body that holds `live` entries: 3 when they fit in
// 8 slots at a two-thirds load, else the smallest n with 2^n >= 3 * live.
int rebuild_exponent(uint64_t live) {
    int n = 3;
    while (static_cast<uint64_t>(body_slot_count(n)) < 3 * live) n++;
    return n;
}

// Moves the live entries, in order, into `body`, a new empty body with room
// for them all, which the table then owns; the old body and the records of
// its removed entries are released.
void move_into(Table* table, TableBody* body) {
    TableBody* old_body = table->body;
    int64_t live = table->live_count;
    Entry* old_entries = body_entries(old_body);
    Entry* entries = body_entries(body);
    if (old_body->entry_count == live) {
        std::memcpy(static_cast<void*>(entries), old_entries, sizeof(Entry) * static_cast<size_t>(live));
    } else {
        int64_t next = 0;
        for (int64_t i = 0; i < old_body->entry_count; i++) {
            Entry& e = old_entries[i];
            if (e.hash == 0) {
                record_free(e.key);
                record_free(e.value);
            } else {
                entries[next++] = e;
            }
        }
        assert(next == live);
    }
    // Each entry lands on a random index slot: fetch the slot of the entry a
    // few places ahead so that the misses overlap.
    constexpr int64_t AHEAD = 16;
    const unsigned char* index = body_index(body);
    const uint64_t mask = static_cast<uint64_t>(slot_count(body) - 1);
    for (int64_t p = 0; p < live; p++) {
        if (p + AHEAD < live) __builtin_prefetch(index + (entries[p + AHEAD].hash & mask) * body->index_width);
        index_set(body, find_free_slot(body, entries[p].hash), p);
    }
    body->usable -= live;
    body->entry_count = live;

    store_release(old_body);
    table->body = body;
    table->rebuilds++;
}

// Moves the live entries, in order, into a new body of 2^n slots. The new
// body is allocated before the old one is touched, so a failure leaves the
// table as it was.
bool rebuild_into(Table* table, int n) {
    TableBody* body = body_new(table, n);
    if (body == nullptr) return false;
    move_into(table, body);
    return true;
}

// The rebuild of a full body: its new size depends on the live count alone.
bool table_rebuild(Table* table) {
    return rebuild_into(table, rebuild_exponent(table->live_count));
}

// Asks the kernel to back the 2 MiB-aligned part of a large body with huge
// pages: lookups land on random index slots and entries, and with 4 KiB
// pages nearly each of them also misses the TLB. Only advice; the body
// works the same without it.
void advise_huge_pages(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    if (size < 2 * HUGE_PAGE) return;
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(HUGE_PAGE - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace

Entry* body_entries(TableBody* body) {
    return reinterpret_cast<Entry*>(body_index(body) + slot_count(body) * body->index_width);
}
const Entry* body_entries(const TableBody* body) {
    return reinterpret_cast<const Entry*>(body_index(body) + slot_count(body) * body->index_width);
}

int64_t body_index_get(const TableBody* body, int64_t slot) { return index_get(body, slot); }

namespace {

// A new body of 2^n slots whose index is not written yet: all its bytes are
// zero, and the caller fills the index before any walk.
TableBody* body_new_unindexed(const Table* table, int n) {
    int64_t slots = body_slot_count(n);
    uint8_t width = body_index_width(n);
    int64_t capacity = body_capacity(n);
    size_t index_bytes = static_cast<size_t>(slots) * width;
    size_t entry_bytes = static_cast<size_t>(capacity) * sizeof(Entry);
    // Entries start zeroed; only the index needs writing (all slots empty).
    size_t total = sizeof(TableBody) + index_bytes + entry_bytes;
    void* block = store_allocate_zeroed(total);
    if (block == nullptr) return nullptr;
    advise_huge_pages(block, total);

    TableBody* body = static_cast<TableBody*>(block);
    body->size_exponent = static_cast<uint8_t>(n);
    body->index_width = width;
    body->equal = table->equal;
    body->hash = table->hash;
    body->usable = capacity;
    body->entry_count = 0;
    return body;
}

void clear_index(TableBody* body) {
    std::memset(body_index(body), 0xff, static_cast<size_t>(slot_count(body)) * body->index_width);
}

}  // namespace

TableBody* body_new(const Table* table, int n) {
    TableBody* body = body_new_unindexed(table, n);
    if (body != nullptr) clear_index(body);
    return body;
}

Table* table_new_with(RecordEqualFunction equal, RecordHashFunction hash) {
    Table* table = static_cast<Table*>(store_allocate(sizeof(Table)));
    if (table == nullptr) return nullptr;
    table->live_count = 0;
    table->key_changes = 0;
    table->rebuilds = 0;
    table->equal = equal;
    table->hash = hash;
    table->body = body_new(table, 3);
    if (table->body == nullptr) {
        store_release(table);
        return nullptr;
    }
    return table;
}

Table* table_new() { return table_new_with(record_equal, record_hash); }

void table_destroy(Table* table) {
    if (table == nullptr) return;
    TableBody* body = table->body;
    Entry* entries = body_entries(body);
    for (int64_t i = 0; i < body->entry_count; i++) {
        if (entries[i].key != nullptr) record_free(entries[i].key);
        if (entries[i].value != nullptr) record_free(entries[i].value);
    }
    store_release(body);
    store_release(table);
}

namespace {

// Where a key stands in a body: its entry when present, else the slot a new
// entry for it would take (the first removed or empty slot on its walk).
struct Spot {
    Entry* entry;
    int64_t free_slot;
};

// One walk serves both the search and the placement: the first removed slot
// on the walk is where find_free_slot would place a new key.
Spot find_spot(TableBody* body, const Record* key, uint64_t h) {
    Entry* entries = body_entries(body);
    int64_t free_slot = -1;
    Entry* found = nullptr;
    int64_t end = walk_probe(body, h, [&](int64_t slot, int64_t ix) {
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

// Appends a new key at the spot's free slot; the body must have a free entry
// slot (usable > 0) and the live count room for one more.
void append_at(Table* table, int64_t free_slot, Record* key, Record* value, uint64_t h) {
    TableBody* body = table->body;
    int64_t position = body->entry_count;
    index_set(body, free_slot, position);
    body_entries(body)[position] = Entry{h, key, value};
    body->usable--;
    body->entry_count++;
    table->live_count++;
    table->key_changes++;
}

// Releases the records a present key's entry gives up for new ones.
struct FreeReplaced {
    void operator()(Record* key, Record* value) const {
        record_free(key);
        record_free(value);
    }
};

// Inserts or replaces with the key's hash already known, taking both
// records; the body must have a free entry slot (usable > 0). A present
// key's entry takes the new records and hands its old ones to `replaced`.
template <typename Replaced>
void insert_hashed(Table* table, Record* key, Record* value, uint64_t h, Replaced&& replaced) {
    Spot spot = find_spot(table->body, key, h);
    if (spot.entry != nullptr) {
        replaced(spot.entry->key, spot.entry->value);
        spot.entry->key = key;
        spot.entry->value = value;
        return;
    }
    append_at(table, spot.free_slot, key, value, h);
}

// The least size exponent whose body holds `live` entries.
int fitting_exponent(int64_t live) {
    int n = 3;
    while (body_capacity(n) < live) n++;
    return n;
}

// Inserts the pairs in order into a body that already has room for all of
// their new keys, so no insertion rebuilds or allocates. `hash_of(i)` gives
// the i-th key's hash. Keys of a large load fall on random index slots and
// entries, each a likely cache miss; the loop runs a two-stage prefetch
// ahead of the insertions: DISTANCE keys ahead it takes the key's hash and
// fetches the first index slots of its walk; half as far ahead it reads
// those slots and, when they hold entries, fetches the entries whose hashes
// the walk compares first. The misses of successive keys so overlap instead
// of adding up.
template <typename HashOf, typename Replaced = FreeReplaced>
void insert_with_room(Table* table, const RecordPair* pairs, size_t count, HashOf&& hash_of,
                      Replaced&& replaced = Replaced()) {
    constexpr size_t DISTANCE = 16;
    constexpr size_t HALF = DISTANCE / 2;
    const TableBody* body = table->body;
    const Entry* entries = body_entries(body);
    const uint64_t mask = static_cast<uint64_t>(slot_count(body) - 1);
    uint64_t hashes[DISTANCE];
    // The first two slots of a walk follow from the hash alone; a key's
    // first slot is taken about as often as the index is full, so both are
    // fetched.
    auto second_slot = [&](uint64_t h) {
        return (5 * (h & mask) + (h >> PERTURB_SHIFT) + 1) & mask;
    };
    auto fetch_slot = [&](size_t i) {
        uint64_t h = hash_of(i);
        hashes[i % DISTANCE] = h;
        __builtin_prefetch(body_index(body) + (h & mask) * body->index_width);
        __builtin_prefetch(body_index(body) + second_slot(h) * body->index_width);
    };
    // Inlined by force: on its own this lambda only reads and prefetches,
    // so the compiler takes it for a pure function and, its result being
    // unused, drops every call to it.
    auto fetch_entry = [&](size_t i) __attribute__((always_inline)) {
        uint64_t h = hashes[i % DISTANCE];
        int64_t first = index_get(body, static_cast<int64_t>(h & mask));
        if (first >= 0) {
            __builtin_prefetch(&entries[first]);
            int64_t second = index_get(body, static_cast<int64_t>(second_slot(h)));
            if (second >= 0) __builtin_prefetch(&entries[second]);
        }
    };
    for (size_t i = 0; i < count && i < DISTANCE; i++) fetch_slot(i);
    for (size_t i = 0; i < count && i < HALF; i++) fetch_entry(i);
    for (size_t i = 0; i < count; i++) {
        uint64_t h = hashes[i % DISTANCE];
        if (i + HALF < count) fetch_entry(i + HALF);
        assert(table->body->usable > 0 || table_contains(table, pairs[i].key));
        insert_hashed(table, pairs[i].key, pairs[i].value, h, replaced);
        if (i + DISTANCE < count) fetch_slot(i + DISTANCE);
    }
}

// Merges pairs into a table that holds no key, without counting their
// distinct keys first: they go straight into a new body with room for every
// pair, which shrinks once, to the least size that holds the keys, when
// repeated keys left it larger than that. The table so ends with the body a
// counted merge gives it, and a large load saves the counting pass over its
// keys. All or nothing: no record is released before the last allocation
// has succeeded. The records a repeated key gives up wait at the far end of
// the new body's entries, where the entries in use never reach (the two
// together are at most `count`), and a failure puts the old body back, with
// every record still the caller's.
bool merge_into_empty(Table* table, const RecordPair* pairs, size_t count) {
    TableBody* const old_body = table->body;
    const uint64_t key_changes = table->key_changes;
    const int n = fitting_exponent(static_cast<int64_t>(count));
    TableBody* const body = body_new(table, n);
    if (body == nullptr) return false;
    Entry* const entries = body_entries(body);
    const int64_t capacity = body_capacity(n);
    int64_t given_up = 0;
    table->body = body;
    insert_with_room(table, pairs, count, [&](size_t i) { return key_hash(body, pairs[i].key); },
                     [&](Record* key, Record* value) {
                         given_up++;
                         entries[capacity - given_up] = Entry{0, key, value};
                     });
    TableBody* fitted = nullptr;
    const int fitting = fitting_exponent(table->live_count);
    if (fitting < n) {
        fitted = body_new(table, fitting);
        if (fitted == nullptr) {
            store_release(body);
            table->body = old_body;
            table->live_count = 0;
            table->key_changes = key_changes;
            return false;
        }
    }
    for (int64_t i = capacity - given_up; i < capacity; i++) {
        record_free(entries[i].key);
        record_free(entries[i].value);
        entries[i] = Entry{0, nullptr, nullptr};
    }
    // Every entry of the old body is a removed one, still holding its records.
    Entry* old_entries = body_entries(old_body);
    for (int64_t i = 0; i < old_body->entry_count; i++) {
        record_free(old_entries[i].key);
        record_free(old_entries[i].value);
    }
    store_release(old_body);
    table->rebuilds++;
    if (fitted != nullptr) move_into(table, fitted);
    return true;
}

// What a merge of pairs adds to a table, learned before the table changes.
struct MergePlan {
    int64_t new_keys;  // distinct keys of the pairs that the table lacks
    int set_exponent;  // the size the same pairs set one by one end at
    bool set_rebuilds; // whether setting them one by one rebuilds at all
};

// Counts the distinct new keys of the pairs and follows the sizes that
// setting them one by one would go through: a set that meets a full body
// rebuilds it to the size its live count asks, whether its key is new or
// not. Each key's hash goes to hashes[i]. The pairs' keys are told apart
// with a transient set of pair positions, open-addressed with linear probing
// at a load of at most one half, whose slots are 32 bits wide unless the
// pairs are too many for that. False when memory for it ran out.
template <typename Slot>
bool plan_merge_with(const Table* table, const RecordPair* pairs, size_t count, uint64_t* hashes,
                     MergePlan* plan) {
    const TableBody* body = table->body;
    int bits = 1;
    while ((size_t{1} << bits) < 2 * count) bits++;
    const size_t mask = (size_t{1} << bits) - 1;
    // Slot values are pair positions + 1, so 0 is empty.
    Slot* seen = static_cast<Slot*>(store_allocate_zeroed((mask + 1) * sizeof(Slot)));
    if (seen == nullptr) return false;

    // The same two-stage fetch as the insertion: a key's hash and first slot
    // DISTANCE pairs ahead.
    constexpr size_t DISTANCE = 16;
    auto fetch = [&](size_t i) {
        uint64_t h = key_hash(body, pairs[i].key);
        hashes[i] = h;
        __builtin_prefetch(&seen[h & mask]);
    };
    for (size_t i = 0; i < count && i < DISTANCE; i++) fetch(i);

    bool table_empty = table->live_count == 0;
    int64_t live = table->live_count;
    int64_t usable = body->usable;
    int exponent = body->size_exponent;
    bool rebuilds = false;
    int64_t new_keys = 0;
    for (size_t i = 0; i < count; i++) {
        if (i + DISTANCE < count) fetch(i + DISTANCE);
        uint64_t h = hashes[i];
        bool repeated = false;
        size_t slot = h & mask;
        for (; seen[slot] != 0; slot = (slot + 1) & mask) {
            size_t other = seen[slot] - 1;
            if (hashes[other] == h && keys_equal(body, pairs[other].key, pairs[i].key)) {
                repeated = true;
                break;
            }
        }
        bool is_new = false;
        if (!repeated) {
            seen[slot] = static_cast<Slot>(i + 1);
            is_new = table_empty || find_key_slot(body, pairs[i].key, h) < 0;
        }
        if (usable == 0) {
            exponent = rebuild_exponent(static_cast<uint64_t>(live));
            usable = body_capacity(exponent) - live;
            rebuilds = true;
        }
        if (is_new) {
            new_keys++;
            live++;
            usable--;
        }
    }
    store_release(seen);
    *plan = MergePlan{new_keys, exponent, rebuilds};
    return true;
}

bool plan_merge(const Table* table, const RecordPair* pairs, size_t count, uint64_t* hashes,
                MergePlan* plan) {
    if (count < UINT32_MAX) return plan_merge_with<uint32_t>(table, pairs, count, hashes, plan);
    return plan_merge_with<uint64_t>(table, pairs, count, hashes, plan);
}

}  // namespace

InsertResult table_set(Table* table, const Record* key, uint8_t value_type,
                       uint16_t value_length, const void* value_data) {
    uint64_t h = key_hash(table->body, key);
    Spot spot = find_spot(table->body, key, h);
    // A value of the same tag and length fits the old value's block: its data
    // is rewritten there, with no allocation that could fail, and the value
    // stays next to its key in memory.
    bool in_place = spot.entry != nullptr && record_type(spot.entry->value) == value_type &&
                    record_length(spot.entry->value) == value_length;
    // Every record is made before the table changes, so a failure leaves it
    // exactly as it was.
    Record* key_copy = nullptr;
    Record* value = nullptr;
    if (spot.entry == nullptr) {
        if (table->live_count == MAX_LIVE_COUNT) return INSERT_NO_MEMORY;
        key_copy = record_new(record_type(key), record_length(key), record_data(key));
        if (key_copy == nullptr) return INSERT_NO_MEMORY;
    }
    if (!in_place) {
        value = record_new(value_type, value_length, value_data);
        if (value == nullptr) {
            record_free(key_copy);
            return INSERT_NO_MEMORY;
        }
    }
    // A full body is rebuilt even when the key turns out to be present; the
    // rebuild moves the entries, so the walk is repeated.
    if (table->body->usable == 0) {
        if (!table_rebuild(table)) {
            record_free(key_copy);
            record_free(value);
            return INSERT_NO_MEMORY;
        }
        spot = find_spot(table->body, key, h);
    }
    if (spot.entry == nullptr) {
        append_at(table, spot.free_slot, key_copy, value, h);
        return INSERT_NEW;
    }
    if (in_place) {
        if (value_length != 0) {
            std::memcpy(const_cast<unsigned char*>(record_data(spot.entry->value)), value_data, value_length);
        }
    } else {
        record_free(spot.entry->value);
        spot.entry->value = value;
    }
    return INSERT_REPLACED;
}

bool table_merge_pairs(Table* table, const RecordPair* pairs, size_t count) {
    if (count == 0) return true;
    TableBody* body = table->body;
    // Room for every pair as a new key: nothing to count, and setting them
    // one by one would not rebuild either.
    if (body->usable >= static_cast<int64_t>(count) &&
        static_cast<uint64_t>(count) <= MAX_LIVE_COUNT - table->live_count) {
        insert_with_room(table, pairs, count, [&](size_t i) { return key_hash(body, pairs[i].key); });
        return true;
    }

    if (table->live_count == 0 && count <= MAX_LIVE_COUNT) return merge_into_empty(table, pairs, count);

    if (count > SIZE_MAX / sizeof(uint64_t)) return false;
    uint64_t* hashes = static_cast<uint64_t*>(store_allocate(count * sizeof(uint64_t)));
    if (hashes == nullptr) return false;
    MergePlan plan;
    if (!plan_merge(table, pairs, count, hashes, &plan) ||
        plan.new_keys > static_cast<int64_t>(MAX_LIVE_COUNT - table->live_count)) {
        store_release(hashes);
        return false;
    }
    // The body stays when it has room and is no larger than the one sets
    // would end with; otherwise the merge rebuilds once, to the least size
    // that holds every key, which is never larger than where sets end.
    bool keep = body->usable >= plan.new_keys &&
                (!plan.set_rebuilds || body->size_exponent <= plan.set_exponent);
    if (!keep && !rebuild_into(table, fitting_exponent(table->live_count + plan.new_keys))) {
        store_release(hashes);
        return false;
    }
    insert_with_room(table, pairs, count, [&](size_t i) { return hashes[i]; });
    store_release(hashes);
    return true;
}

bool table_reserve(Table* table, int64_t extra) {
    if (table->body->usable >= extra) return true;
    if (extra > static_cast<int64_t>(MAX_LIVE_COUNT) - table->live_count) return false;
    int64_t needed = static_cast<int64_t>(table->live_count) + extra;
    int n = rebuild_exponent(table->live_count);
    while (body_capacity(n) < needed) n++;
    return rebuild_into(table, n);
}

bool table_contains(const Table* table, const Record* key) {
    const TableBody* body = table->body;
    return find_key_slot(body, key, key_hash(body, key)) >= 0;
}

const Record* table_lookup(const Table* table, const Record* key) {
    const TableBody* body = table->body;
    const Entry* entries = body_entries(body);
    // The caller reads the value next; its fetch overlaps the comparison of
    // the key.
    int64_t slot = find_key_slot(body, key, key_hash(body, key),
                                 [](const Entry& e) { __builtin_prefetch(e.value); });
    return slot < 0 ? nullptr : entries[index_get(body, slot)].value;
}

namespace {

// The slot of the key given as tag and bytes, as find_key_slot finds it for
// a record that holds them.
template <typename OnHashMatch>
inline int64_t find_data_slot(const TableBody* body, uint8_t type, const void* data, size_t length,
                              OnHashMatch&& on_hash_match) {
    return find_slot_of(
        body, data_key_hash(body, data, length),
        [&](const Record* stored) { return record_holds(stored, type, data, length); }, on_hash_match);
}

}  // namespace

// Both are flattened: the hash, the walk and the comparison are inlined
// into each, so a lookup is one call.
__attribute__((flatten)) bool table_contains_data(const Table* table, uint8_t type, const void* data,
                                                  size_t length) {
    return find_data_slot(table->body, type, data, length, [](const Entry&) {}) >= 0;
}

__attribute__((flatten)) const Record* table_lookup_data(const Table* table, uint8_t type, const void* data,
                                                         size_t length) {
    const TableBody* body = table->body;
    int64_t slot = find_data_slot(body, type, data, length, [](const Entry& e) { __builtin_prefetch(e.value); });
    return slot < 0 ? nullptr : body_entries(body)[index_get(body, slot)].value;
}

bool table_remove(Table* table, const Record* key) {
    TableBody* body = table->body;
    // The walk that finds the key stops at the one slot that refers to its
    // entry, which is the slot a second walk for that entry would reach.
    int64_t slot = find_key_slot(body, key, key_hash(body, key));
    if (slot < 0) return false;
    body_entries(body)[index_get(body, slot)].hash = 0;
    index_set(body, slot, SLOT_REMOVED);
    table->live_count--;
    table->key_changes++;
    return true;
}

bool table_clear(Table* table) {
    TableBody* body = table->body;
    if (body->entry_count == 0 && body->size_exponent == 3) return true;
    // A first-size body is emptied where it stands, which needs no memory;
    // a larger one gives way to a new first-size body.
    TableBody* fresh = body->size_exponent == 3 ? body : body_new(table, 3);
    if (fresh == nullptr) return false;
    Entry* entries = body_entries(body);
    for (int64_t i = 0; i < body->entry_count; i++) {
        record_free(entries[i].key);
        record_free(entries[i].value);
    }
    if (fresh == body) {
        std::memset(static_cast<void*>(entries), 0, sizeof(Entry) * static_cast<size_t>(body->entry_count));
        std::memset(body_index(body), 0xff, static_cast<size_t>(slot_count(body)) * body->index_width);
        body->usable = body_capacity(3);
        body->entry_count = 0;
    } else {
        store_release(body);
        table->body = fresh;
    }
    if (table->live_count != 0) table->key_changes++;
    table->live_count = 0;
    table->rebuilds++;
    return true;
}

void table_swap(Table* table, Table* other) {
    assert(table->equal == other->equal && table->hash == other->hash);
    if (table->live_count != 0 || other->live_count != 0) {
        table->key_changes++;
        other->key_changes++;
    }
    std::swap(table->body, other->body);
    std::swap(table->live_count, other->live_count);
    table->rebuilds++;
    other->rebuilds++;
}

bool table_next(const Table* table, int64_t* position, const Record** key,
                const Record** value) {
    const TableBody* body = table->body;
    const Entry* entries = body_entries(body);
    for (int64_t i = *position; i < body->entry_count; i++) {
        if (entries[i].hash != 0) {
            *key = entries[i].key;
            *value = entries[i].value;
            *position = i + 1;
            return true;
        }
    }
    *position = body->entry_count;
    return false;
}

void table_prefetch_records(const Table* table, int64_t position) {
    const TableBody* body = table->body;
    if (position >= body->entry_count) return;
    const Entry& entry = body_entries(body)[position];
    __builtin_prefetch(entry.key);
    __builtin_prefetch(entry.value);
}

void table_cursor_start(const Table* table, TableCursor* cursor) {
    *cursor = TableCursor{0, 0, table->key_changes, table->rebuilds};
}

CursorStep table_cursor_next(const Table* table, TableCursor* cursor, const Record** key,
                             const Record** value) {
    if (cursor->key_changes != table->key_changes) return CURSOR_CHANGED;
    if (cursor->rebuilds != table->rebuilds) {
        // With no key added or removed, a rebuild only dropped removed
        // entries and kept the order: the pairs already yielded are now
        // the first ones.
        cursor->position = static_cast<int64_t>(cursor->yielded);
        cursor->rebuilds = table->rebuilds;
    }
    if (!table_next(table, &cursor->position, key, value)) return CURSOR_END;
    cursor->yielded++;
    return CURSOR_PAIR;
}

void table_cursor_start_at_end(const Table* table, TableCursor* cursor) {
    *cursor = TableCursor{table->body->entry_count, 0, table->key_changes, table->rebuilds};
}

CursorStep table_cursor_previous(const Table* table, TableCursor* cursor, const Record** key,
                                 const Record** value) {
    if (cursor->key_changes != table->key_changes) return CURSOR_CHANGED;
    if (cursor->rebuilds != table->rebuilds) {
        // As going forward: a rebuild with no key added or removed kept the
        // order and dropped only removed entries, so the pairs already
        // yielded are now the last ones.
        cursor->position = static_cast<int64_t>(table->live_count - cursor->yielded);
        cursor->rebuilds = table->rebuilds;
    }
    const Entry* entries = body_entries(table->body);
    for (int64_t i = cursor->position - 1; i >= 0; i--) {
        if (entries[i].hash != 0) {
            *key = entries[i].key;
            *value = entries[i].value;
            cursor->position = i;
            cursor->yielded++;
            return CURSOR_PAIR;
        }
    }
    cursor->position = 0;
    return CURSOR_END;
}

const char* table_check(const Table* table) {
    const TableBody* body = table->body;
    int n = body->size_exponent;
    if (n < 3) return "size exponent below 3";
    if (body->index_width != body_index_width(n)) return "index width does not match the size";
    if (body->equal != table->equal || body->hash != table->hash) return "body functions differ from the table's";
    if (body->usable < 0 || body->entry_count < 0) return "negative usable or entry count";
    if (body->usable + body->entry_count != body_capacity(n)) return "usable + entry count != capacity";

    const Entry* entries = body_entries(body);
    int64_t live = 0;
    for (int64_t i = 0; i < body_capacity(n); i++) {
        const Entry& e = entries[i];
        if (i >= body->entry_count) {
            if (e.hash != 0 || e.key != nullptr || e.value != nullptr) return "entry past entry count is not zero";
            continue;
        }
        if (e.key == nullptr || e.value == nullptr) return "used entry without records";
        if (e.hash == 0) continue;
        live++;
        if (e.hash != key_hash(body, e.key)) return "stored hash differs from the key's hash";
    }
    if (live != table->live_count) return "live count differs from the live entries";

    // Every live entry is referred to by exactly one slot, which lies on its
    // hash's walk before any empty slot; removed entries by none.
    int64_t referenced = 0;
    std::vector<bool> seen(static_cast<size_t>(body->entry_count), false);
    for (int64_t slot = 0; slot < slot_count(body); slot++) {
        int64_t ix = index_get(body, slot);
        if (ix == SLOT_EMPTY || ix == SLOT_REMOVED) continue;
        if (ix < 0 || ix >= body->entry_count) return "index slot holds an invalid value";
        if (entries[ix].hash == 0) return "index slot refers to a removed entry";
        if (seen[static_cast<size_t>(ix)]) return "entry is referred to by two slots";
        seen[static_cast<size_t>(ix)] = true;
        referenced++;
        bool reachable = true;
        walk_probe(body, entries[ix].hash, [&](int64_t at, int64_t value) {
            if (at == slot) return true;
            if (value == SLOT_EMPTY) reachable = false;
            return !reachable;
        });
        if (!reachable) return "entry is not reachable on its probe sequence";
    }
    if (referenced != live) return "live entries and referring slots differ in number";
    return nullptr;
}

namespace {

// Indexes the first `count` entries of a body whose index is empty; every
// entry with a non-zero hash holds a distinct key. Each entry lands on a
// random index slot: the slot of the entry a few places ahead is fetched so
// that the misses overlap.
void index_entries(TableBody* body, int64_t count) {
    constexpr int64_t AHEAD = 16;
    const Entry* entries = body_entries(body);
    const unsigned char* index = body_index(body);
    const uint64_t mask = static_cast<uint64_t>(slot_count(body) - 1);
    for (int64_t p = 0; p < count; p++) {
        if (p + AHEAD < count) __builtin_prefetch(index + (entries[p + AHEAD].hash & mask) * body->index_width);
        if (entries[p].hash != 0) index_set(body, find_free_slot(body, entries[p].hash), p);
    }
}

// How far ahead of the entry being indexed its index slots, and half as far
// the entries they refer to, are fetched.
constexpr int64_t LOAD_INDEX_LAG = 16;
constexpr int64_t LOAD_FETCH_LAG = LOAD_INDEX_LAG / 2;

// A guess of at least this many pairs may be too large for the system: it
// then falls back to growing from the smallest body.
constexpr uint64_t LOAD_GUESS_FALLBACK = uint64_t{1} << 16;

}  // namespace

// The entries are appended as the pairs come, with their hashes, into a body
// whose index is left unwritten; the index is built at commit, in one pass
// that overlaps its cache misses. An entry
// whose key an earlier entry holds is then marked with hash 0 and noted as a
// duplicate, and keeps its records, so that the entries in order are still
// every pair taken.
LoadBody::~LoadBody() {
    if (body_ != nullptr) {
        if (!handed_over_) {
            Entry* entries = body_entries(body_);
            for (int64_t i = 0; i < body_->entry_count; i++) {
                record_free(entries[i].key);
                record_free(entries[i].value);
            }
        }
        store_release(body_);
    }
    store_release(duplicates_);
}

bool LoadBody::start() {
    uint64_t expected = expected_ < MAX_LIVE_COUNT ? expected_ : MAX_LIVE_COUNT;
    int n = fitting_exponent(static_cast<int64_t>(expected));
    body_ = body_new_unindexed(table_, n);
    // A large guess the system refuses falls back to the smallest body,
    // which grows as the pairs come; a small one is what the load needs.
    if (body_ == nullptr && expected >= LOAD_GUESS_FALLBACK) body_ = body_new_unindexed(table_, 3);
    return body_ != nullptr;
}

// Reads the first two index slots of the entry's walk, fetched a few
// entries earlier, and fetches the entries they refer to. Inlined by force:
// a function that only reads and prefetches is taken for a pure one, and
// every call to it, its result being unused, dropped.
__attribute__((always_inline)) inline void LoadBody::fetch_entries(int64_t position) {
    const Entry* entries = body_entries(body_);
    const uint64_t mask = static_cast<uint64_t>(slot_count(body_) - 1);
    uint64_t h = entries[position].hash;
    int64_t first = index_get(body_, static_cast<int64_t>(h & mask));
    if (first >= 0) {
        __builtin_prefetch(&entries[first]);
        int64_t second = index_get(body_, static_cast<int64_t>((5 * (h & mask) + (h >> PERTURB_SHIFT) + 1) & mask));
        if (second >= 0) __builtin_prefetch(&entries[second]);
    }
}

// Puts the next entry the index lacks into it, or marks it a duplicate.
bool LoadBody::index_one() {
    Entry* entries = body_entries(body_);
    Entry& e = entries[indexed_];
    Spot spot = find_spot(body_, e.key, e.hash);
    if (spot.entry == nullptr) {
        index_set(body_, spot.free_slot, indexed_);
    } else {
        if (duplicate_count_ == duplicate_capacity_) {
            size_t capacity = duplicate_capacity_ == 0 ? 16 : 2 * duplicate_capacity_;
            Duplicate* grown = static_cast<Duplicate*>(store_allocate(capacity * sizeof(Duplicate)));
            if (grown == nullptr) return false;
            if (duplicate_count_ != 0) std::memcpy(grown, duplicates_, duplicate_count_ * sizeof(Duplicate));
            store_release(duplicates_);
            duplicates_ = grown;
            duplicate_capacity_ = capacity;
        }
        duplicates_[duplicate_count_++] = Duplicate{indexed_, spot.entry - entries};
        e.hash = 0;
    }
    indexed_++;
    return true;
}

// Moves the entries, not yet indexed, into a body of 2^n slots that has
// room for them.
bool LoadBody::resize(int n) {
    TableBody* body = body_new_unindexed(table_, n);
    if (body == nullptr) return false;
    int64_t count = body_->entry_count;
    std::memcpy(static_cast<void*>(body_entries(body)), body_entries(body_), sizeof(Entry) * static_cast<size_t>(count));
    body->usable -= count;
    body->entry_count = count;
    store_release(body_);
    body_ = body;
    return true;
}

bool LoadBody::add(Record* key, Record* value) {
    if ((body_ == nullptr && !start()) || (body_->usable == 0 && !resize(body_->size_exponent + 1))) {
        record_free(key);
        record_free(value);
        return false;
    }
    body_entries(body_)[body_->entry_count] = Entry{key_hash(body_, key), key, value};
    body_->usable--;
    body_->entry_count++;
    return true;
}

// Puts every entry into the index in order, marking the repeated keys. Each
// walk lands on random index slots and entries: the first two slots of a
// walk are fetched LOAD_INDEX_LAG entries ahead, and half as far ahead the
// entries they refer to.
bool LoadBody::index_all() {
    const int64_t count = body_->entry_count;
    const unsigned char* index = body_index(body_);
    const Entry* entries = body_entries(body_);
    const uint64_t mask = static_cast<uint64_t>(slot_count(body_) - 1);
    clear_index(body_);
    for (int64_t p = indexed_; p < count && p < indexed_ + LOAD_INDEX_LAG; p++) {
        uint64_t h = entries[p].hash;
        __builtin_prefetch(index + (h & mask) * body_->index_width);
        __builtin_prefetch(index + ((5 * (h & mask) + (h >> PERTURB_SHIFT) + 1) & mask) * body_->index_width);
    }
    while (indexed_ < count) {
        int64_t p = indexed_;
        if (p + LOAD_INDEX_LAG < count) {
            uint64_t h = entries[p + LOAD_INDEX_LAG].hash;
            __builtin_prefetch(index + (h & mask) * body_->index_width);
            __builtin_prefetch(index + ((5 * (h & mask) + (h >> PERTURB_SHIFT) + 1) & mask) * body_->index_width);
        }
        if (p + LOAD_FETCH_LAG < count) fetch_entries(p + LOAD_FETCH_LAG);
        if (!index_one()) return false;
    }
    return true;
}

bool LoadBody::commit(Table* table) {
    if (body_ == nullptr) return true;
    int64_t count = body_->entry_count;
    // As table_merge_pairs decides: a table that gained keys meanwhile, or
    // whose body has room for every pair, takes the pairs its own way.
    if (table->live_count == 0 && table->body->usable < count && count <= static_cast<int64_t>(MAX_LIVE_COUNT))
        return commit_direct(table);
    return commit_merged(table);
}

// Hands the pairs to table_merge_pairs: the entries, all of them in order,
// are rewritten in place as the pairs it takes, and back when it fails.
bool LoadBody::commit_merged(Table* table) {
    Entry* entries = body_entries(body_);
    int64_t count = body_->entry_count;
    RecordPair* pairs = reinterpret_cast<RecordPair*>(entries);
    // A pair is smaller than an entry: going forward, each write lands on
    // entries already read.
    for (int64_t i = 0; i < count; i++) {
        RecordPair pair{entries[i].key, entries[i].value};
        std::memcpy(static_cast<void*>(reinterpret_cast<unsigned char*>(pairs) + i * sizeof(RecordPair)), &pair,
                    sizeof(pair));
    }
    if (table_merge_pairs(table, pairs, static_cast<size_t>(count))) {
        handed_over_ = true;
        return true;
    }
    for (int64_t i = count - 1; i >= 0; i--) {
        RecordPair pair;
        std::memcpy(&pair, reinterpret_cast<unsigned char*>(pairs) + i * sizeof(RecordPair), sizeof(pair));
        Entry entry{0, pair.key, pair.value};
        std::memcpy(static_cast<void*>(&entries[i]), &entry, sizeof(entry));
    }
    return false;
}

// Installs the body as the table's, with what merge_into_empty leaves: each
// repeated key's last value at its first place, the body at the least size
// that holds the keys, and the same counters.
bool LoadBody::commit_direct(Table* table) {
    // The index is written only now, for no more slots than the pairs ask:
    // a guess that was too large has cost address space alone.
    if (fitting_exponent(body_->entry_count) < body_->size_exponent &&
        !resize(fitting_exponent(body_->entry_count)))
        return false;
    if (!index_all()) return false;
    Entry* entries = body_entries(body_);
    const int64_t count = body_->entry_count;
    const int64_t live = count - static_cast<int64_t>(duplicate_count_);
    const int fitting = fitting_exponent(live);
    TableBody* fitted = nullptr;
    if (fitting < body_->size_exponent) {
        fitted = body_new(table, fitting);
        if (fitted == nullptr) return false;
    }
    // Nothing fails from here on.
    if (duplicate_count_ != 0) {
        for (size_t d = 0; d < duplicate_count_; d++) {
            Entry& later = entries[duplicates_[d].position];
            Entry& first = entries[duplicates_[d].first];
            record_free(first.value);
            first.value = later.value;
            record_free(later.key);
            later = Entry{0, nullptr, nullptr};
        }
        int64_t next = 0;
        for (int64_t i = 0; i < count; i++) {
            if (entries[i].key != nullptr) entries[next++] = entries[i];
        }
        std::memset(static_cast<void*>(entries + live), 0, sizeof(Entry) * static_cast<size_t>(count - live));
        std::memset(body_index(body_), 0xff, static_cast<size_t>(slot_count(body_)) * body_->index_width);
        index_entries(body_, live);
        body_->entry_count = live;
        body_->usable = body_capacity(body_->size_exponent) - live;
    }
    // Every entry of the old body is a removed one, still holding its records.
    TableBody* old_body = table->body;
    Entry* old_entries = body_entries(old_body);
    for (int64_t i = 0; i < old_body->entry_count; i++) {
        record_free(old_entries[i].key);
        record_free(old_entries[i].value);
    }
    store_release(old_body);
    const uint64_t rebuilds = table->rebuilds + 1 + (fitting < fitting_exponent(count) ? 1 : 0);
    table->body = body_;
    body_ = nullptr;
    table->live_count = static_cast<uint32_t>(live);
    table->key_changes += static_cast<uint64_t>(live);
    if (fitted != nullptr) move_into(table, fitted);
    table->rebuilds = rebuilds;
    return true;
}
