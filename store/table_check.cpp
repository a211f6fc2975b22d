// Exposed for testing: the table's consistency checker.
//
// table_check() walks a whole table and tells the first broken invariant:
// the counters, every entry, and every index slot against the slot sequence
// of the entry it refers to. Nothing in the store calls it; the C++ tests
// and the fuzzers call it after each change, so that a fault shows where it
// is made rather than where it is later read.
#include <vector>

#include "table_layout.hpp"

const char* table_check(const Table* table) {
    const TableBody* body = table->body;
    int n = body->size_exponent;
    if (n < 3) return "size exponent below 3";
    if (body->index_width != body_index_width(n)) return "index width does not match the size";
    if (body->equal != table->equal || body->hash != table->hash) return "body functions differ from the table's";
    if (body->usable < 0 || body->entry_count < 0) return "negative usable or entry count";
    if (body->usable + body->entry_count > body_capacity(n)) return "usable + entry count > capacity";

    const Entry* entries = body_entries(body);
    int64_t live = 0;
    for (int64_t i = 0; i < body->entry_count; i++) {
        const Entry& e = entries[i];
        if (e.key == nullptr || e.value == nullptr) return "used entry without records";
        if (e.hash == 0) continue;
        live++;
        if (e.hash != key_hash(body, e.key)) return "stored hash differs from the key's hash";
    }
    if (live != table->live_count) return "live count differs from the live entries";

    // Every live entry is referred to by exactly one slot, which lies on its
    // hash's walk before any empty slot; removed entries by none.
    int64_t referenced = 0;
    int64_t removed_slots = 0;
    std::vector<bool> seen(static_cast<size_t>(body->entry_count), false);
    for (int64_t slot = 0; slot < slot_count(body); slot++) {
        int64_t ix = index_get(body, slot);
        if (ix == SLOT_REMOVED) removed_slots++;
        if (ix == SLOT_EMPTY || ix == SLOT_REMOVED) continue;
        if (ix < 0 || ix >= body->entry_count) return "index slot holds an invalid value";
        if (entries[ix].hash == 0) return "index slot refers to a removed entry";
        if (seen[static_cast<size_t>(ix)]) return "entry is referred to by two slots";
        seen[static_cast<size_t>(ix)] = true;
        referenced++;
        bool reachable = true;
        walk_slots(body, entries[ix].hash, [&](int64_t at, int64_t value) {
            if (at == slot) return true;
            if (value == SLOT_EMPTY) reachable = false;
            return !reachable;
        });
        if (!reachable) return "entry is not reachable on its slot sequence";
    }
    if (referenced != live) return "live entries and referring slots differ in number";
    // Each slot in use took an entry slot from `usable`, so the index stays
    // within two thirds full and every walk meets an empty slot.
    if (referenced + removed_slots > body_capacity(n) - body->usable) {
        return "more index slots in use than entries taken";
    }
    return nullptr;
}
