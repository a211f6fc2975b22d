// The ordered hash table: its layout, the slot sequence, and the core
// operations (lifecycle, single keys, rebuilds, walks in insertion order).
// Bulk merging and load staging are in table_merge.cpp, the checker in
// table_check.cpp; the three share the primitives of table_layout.hpp.
//
// A table is a small header that owns one body. A body is one heap block:
//
//   +--------------------+-------------------------+----------------------------+
//   | header (TableBody) | entries: capacity x     | index: 2^n signed slots of |
//   |                    | Entry {hash, key, value}| index_width bytes each     |
//   +--------------------+-------------------------+----------------------------+
//
// The entries array is dense and in insertion order: a new key is appended at
// position entry_count. An entry past entry_count is never read, since each
// is written whole when its key is appended; a body resized where it stands
// leaves them as the allocator gave them. The index maps hashes to entry
// positions by open addressing; a slot holds an entry position (>= 0),
// SLOT_EMPTY (-1) or SLOT_REMOVED (-2). Slots are 1 byte wide up to 128
// slots, 2 bytes up to 32,768, 4 bytes up to 2^31 and 8 beyond, and read
// sign-extended, so -1 and -2 are the all-ones patterns of each width.
// Only index_get/index_set and, for passes over many entries, IndexSlots
// touch the raw index bytes.
//
// Capacity is floor(2S/3) entries for S slots, so the index is never more than
// two thirds full and every walk meets an empty slot.
//
// The slot sequence of a hash h: start at i = h & (S-1) with perturb = h;
// each step does perturb >>= 5, then i = (5i + perturb + 1) mod S. Once
// perturb reaches 0 the recurrence i = 5i + 1 mod 2^n visits every slot, so
// walks always end. (A "probe", in this store, is the key record a caller
// lends to a lookup, never this sequence.)
//
// Removal marks: the entry's hash becomes 0 and its slot SLOT_REMOVED. A
// removed slot never becomes empty again, because a later key's walk may
// have passed over it; lookups step over it and insertions may reuse it. The
// removed entry keeps its records until the next rebuild, which compacts the
// live entries into a fresh body sized from the live count alone, so a table
// shrinks after many removals. Since a hash of 0 marks removal, a key whose
// hash is 0 is stored under ZERO_HASH_STAND_IN instead.
//
// Removing the newest pair also drops the removed entries at the end of the
// entries array: entry_count goes back, but `usable` does not, since the
// slots those entries held stay removed and still count against the
// two-thirds load. So usable + entry_count may fall short of the capacity
// until the next rebuild.
#include <cassert>
#include <initializer_list>
#include <utility>

#include "table_layout.hpp"

namespace {

// The rebuild of a full body: its new size depends on the live count alone.
bool table_rebuild(Table* table) {
    return rebuild_into(table, rebuild_exponent(table->live_count));
}

}  // namespace

TableBody* body_new_unindexed(const Table* table, int n) {
    // Entries start zeroed; only the index needs writing (all slots empty).
    // A body asks for no huge pages: advised before it is written, each
    // 2 MiB the body first touched cost the load or rebuild writing it a
    // fresh huge page, which took up to twice as long as the small pages the
    // kernel hands out again; advised after, the kernel's background
    // merging into huge pages held up set() calls for milliseconds each.
    void* block = store_allocate_zeroed(body_bytes(n));
    if (block == nullptr) return nullptr;

    TableBody* body = static_cast<TableBody*>(block);
    body->size_exponent = static_cast<uint8_t>(n);
    body->index_width = body_index_width(n);
    body->equal = table->equal;
    body->hash = table->hash;
    body->usable = body_capacity(n);
    body->entry_count = 0;
    return body;
}

TableBody* body_resize(TableBody* body, int n) {
    TableBody* resized = static_cast<TableBody*>(store_reallocate(body, body_bytes(n)));
    if (resized == nullptr) return nullptr;
    resized->size_exponent = static_cast<uint8_t>(n);
    resized->index_width = body_index_width(n);
    resized->usable = body_capacity(n) - resized->entry_count;
    return resized;
}

TableBody* body_new(const Table* table, int n) {
    TableBody* body = body_new_unindexed(table, n);
    if (body != nullptr) clear_index(body);
    return body;
}

void free_records(Entry* entries, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        record_free(entries[i].key);
        record_free(entries[i].value);
    }
}

namespace {

// Copies the live entries of old[0 .. old_count-1] to entries[0 ..], each
// run of live entries with one copy, and releases the records of the
// removed entries between them. `entries` may be `old` itself: the entries
// only move towards the front, and a run that stays where it is is not
// copied.
void move_live(Entry* old, int64_t old_count, Entry* entries) {
    int64_t p = 0;
    for (int64_t i = 0; i < old_count;) {
        if (old[i].hash == 0) {
            record_free(old[i].key);
            record_free(old[i].value);
            i++;
            continue;
        }
        int64_t end = i;
        while (end < old_count && old[end].hash != 0) end++;
        if (entries + p != old + i) {
            std::memmove(static_cast<void*>(entries + p), old + i, sizeof(Entry) * static_cast<size_t>(end - i));
        }
        p += end - i;
        i = end;
    }
}

// The rebuild of a body whose entries, live and removed, all fit a body of
// 2^n slots: the block is resized where it stands, which for a large body
// remaps its pages rather than copying them, and the live entries close up
// towards the front. The entries stand first in the block, so a resize
// keeps them in place, and a smaller block still holds them all; only the
// index, at the end, is written anew. The resize is the one step that can
// fail, and it leaves the block as it was.
bool rebuild_in_place(Table* table, int n) {
    const int64_t old_count = table->body->entry_count;
    TableBody* body = body_resize(table->body, n);
    if (body == nullptr) return false;
    const int64_t live = table->live_count;
    move_live(body_entries(body), old_count, body_entries(body));
    body->usable = body_capacity(n) - live;
    body->entry_count = live;
    clear_index(body);
    index_entries(body, live);
    table->body = body;
    table->rebuilds++;
    return true;
}

}  // namespace

void move_into(Table* table, TableBody* body) {
    TableBody* old_body = table->body;
    const int64_t live = table->live_count;
    move_live(body_entries(old_body), old_body->entry_count, body_entries(body));
    index_entries(body, live);
    body->usable -= live;
    body->entry_count = live;

    store_release(old_body);
    table->body = body;
    table->rebuilds++;
}

bool rebuild_into(Table* table, int n) {
    if (body_capacity(n) >= table->body->entry_count) return rebuild_in_place(table, n);
    TableBody* body = body_new(table, n);
    if (body == nullptr) return false;
    move_into(table, body);
    return true;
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
    free_records(body_entries(table->body), table->body->entry_count);
    store_release(table->body);
    store_release(table);
}

InsertResult table_set(Table* table, const Record* key, uint8_t value_type,
                       uint16_t value_length, const void* value_data) {
    record_allocation_begin();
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

bool table_reserve(Table* table, int64_t extra) {
    if (table->body->usable >= extra) return true;
    if (extra > static_cast<int64_t>(MAX_LIVE_COUNT) - table->live_count) return false;
    int64_t needed = static_cast<int64_t>(table->live_count) + extra;
    int n = rebuild_exponent(table->live_count);
    while (body_capacity(n) < needed) n++;
    return rebuild_into(table, n);
}

bool table_reserve_pairs(Table* table, uint64_t pairs) {
    if (pairs > MAX_LIVE_COUNT) return false;
    if (pairs <= table->live_count) return true;
    const int64_t extra = static_cast<int64_t>(pairs) - table->live_count;
    if (table->body->usable >= extra) return true;
    // A body that lacks room only because of removed entries is rebuilt at
    // its own size.
    int n = fitting_exponent(static_cast<int64_t>(pairs));
    if (n < table->body->size_exponent) n = table->body->size_exponent;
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

// The slot of the key given as tag and bytes, in a body with the store's own
// functions: find_key_slot's walk for a record that holds them.
template <typename OnHashMatch>
inline int64_t find_data_slot(const TableBody* body, uint8_t type, const void* data, size_t length,
                              OnHashMatch&& on_hash_match) {
    assert(body->hash == record_hash && body->equal == record_equal);
    return find_slot_of(
        body, stored_hash(record_data_hash(data, length)),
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

bool table_newest(const Table* table, const Record** key, const Record** value) {
    if (table->live_count == 0) return false;
    const TableBody* body = table->body;
    const Entry* entries = body_entries(body);
    int64_t i = body->entry_count - 1;
    while (entries[i].hash == 0) i--;
    *key = entries[i].key;
    *value = entries[i].value;
    return true;
}

void table_remove_newest(Table* table) {
    if (table->live_count == 0) return;
    TableBody* body = table->body;
    Entry* entries = body_entries(body);
    int64_t newest = body->entry_count - 1;
    while (entries[newest].hash == 0) newest--;
    index_set(body, find_key_slot(body, entries[newest].key, entries[newest].hash), SLOT_REMOVED);
    // No slot refers to the dropped entries any more, so a new key may take
    // their places.
    const int64_t dropped = body->entry_count - newest;
    free_records(entries + newest, dropped);
    std::memset(static_cast<void*>(entries + newest), 0, sizeof(Entry) * static_cast<size_t>(dropped));
    body->entry_count = newest;
    table->live_count--;
    table->key_changes++;
}

bool table_clear(Table* table) {
    TableBody* body = table->body;
    if (body->entry_count == 0 && body->size_exponent == 3 && body->usable == body_capacity(3)) return true;
    // A first-size body is emptied where it stands, which needs no memory;
    // a larger one gives way to a new first-size body.
    TableBody* fresh = body->size_exponent == 3 ? body : body_new(table, 3);
    if (fresh == nullptr) return false;
    Entry* entries = body_entries(body);
    free_records(entries, body->entry_count);
    if (fresh == body) {
        std::memset(static_cast<void*>(entries), 0, sizeof(Entry) * static_cast<size_t>(body->entry_count));
        clear_index(body);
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
    // A record's block need not start on a cache line, so a short record
    // can straddle two: the line 63 bytes on is fetched too. (Half the
    // 28-byte records of a store whose values moved to new records did, and
    // left list() waiting on the second line.)
    for (const Record* record : {entry.key, entry.value}) {
        __builtin_prefetch(record);
        __builtin_prefetch(reinterpret_cast<const unsigned char*>(record) + 63);
    }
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
