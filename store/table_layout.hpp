// The inside of the ordered hash table: the body's layout and the geometry of
// its sizes. table.cpp owns all of it; the table's tests and fuzzers include
// this header to check geometry, read index slots and drive a rebuild
// directly. Everything else goes through store.hpp.
#pragma once

#include <cstdint>

#include "store.hpp"

// Index slot values other than entry positions.
constexpr int64_t SLOT_EMPTY = -1;
constexpr int64_t SLOT_REMOVED = -2;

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
    // Followed by 2^n index slots of index_width bytes, then the entries.
};

// Geometry of a body of 2^n slots.
constexpr int64_t body_slot_count(int n) { return int64_t{1} << n; }
constexpr int64_t body_capacity(int n) { return (2 * body_slot_count(n)) / 3; }
constexpr uint8_t body_index_width(int n) {
    return n < 8 ? 1 : n < 16 ? 2 : n < 32 ? 4 : 8;
}
TableBody* body_new(const Table* table, int n);
Entry* body_entries(TableBody* body);
const Entry* body_entries(const TableBody* body);
int64_t body_index_get(const TableBody* body, int64_t slot);

// Makes room for `extra` new keys without a rebuild on the way. False when
// memory ran out or the live count would pass its 32-bit limit (the table is
// unchanged).
bool table_reserve(Table* table, int64_t extra);
