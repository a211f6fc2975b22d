// Bulk merging: the staging of a load and the commit that hands its pairs
// to the table.
//
// A load stages every pair it reads and changes the table only once the
// whole input has been read and checked. LoadStaging gathers the pairs
// straight into the entries of a body of its own, in order and with their
// hashes, the index left unwritten. commit() decides, once, how the table
// takes them, since host code run by the interrupt check may have changed
// the table while the input was read:
//
// - A table that holds no key and lacks room for the pairs takes the
//   staging body itself. Its index is built in one pass; an entry whose key
//   an earlier one holds is marked as a duplicate on the way, and then
//   gives its value to the first one's place and drops out; the body
//   shrinks once, to the least size that holds the keys, when it was sized
//   for more.
// - Any other table takes the pairs by insertion, as setting them one by
//   one would: when it lacks room, the distinct new keys are counted first,
//   so that it grows once, to the least size that holds them (never larger
//   than where the sets would end), and no insertion then allocates.
//
// Either way every allocation comes before the table changes, so a commit
// that fails leaves it as it was, with every record still the staging's.
#include <cassert>

#include "table_layout.hpp"

namespace {

// A guess of at least this many pairs may be too large for the system: it
// then falls back to growing from the smallest body.
constexpr uint64_t GUESS_FALLBACK = uint64_t{1} << 16;

// Visits the entries from..count-1 of `pairs` in order, calling place(p)
// for each, with the slots of their walks in `target` fetched ahead (see
// prefetch_slots). Stops at the first place() that returns false.
template <typename Place>
bool place_in_order(const TableBody* target, const Entry* pairs, int64_t from, int64_t count, Place&& place) {
    for (int64_t p = from; p < count && p < from + PREFETCH_DISTANCE; p++) prefetch_slots(target, pairs[p].hash);
    for (int64_t p = from; p < count && p < from + PREFETCH_HALF_DISTANCE; p++) {
        prefetch_entries(target, pairs[p].hash);
    }
    for (int64_t p = from; p < count; p++) {
        if (p + PREFETCH_HALF_DISTANCE < count) prefetch_entries(target, pairs[p + PREFETCH_HALF_DISTANCE].hash);
        if (!place(p)) return false;
        if (p + PREFETCH_DISTANCE < count) prefetch_slots(target, pairs[p + PREFETCH_DISTANCE].hash);
    }
    return true;
}

// Inserts the pairs in order into a table whose body already has room for
// all of their new keys, so no insertion rebuilds or allocates. The table
// takes every record: a present key's entry takes the pair's key and value
// and releases its old ones.
void insert_with_room(Table* table, const Entry* pairs, int64_t count) {
    place_in_order(table->body, pairs, 0, count, [&](int64_t p) {
        const Entry& pair = pairs[p];
        assert(table->body->usable > 0 || table_contains(table, pair.key));
        Spot spot = find_spot(table->body, pair.key, pair.hash);
        if (spot.entry == nullptr) {
            append_at(table, spot.free_slot, pair.key, pair.value, pair.hash);
        } else {
            record_free(spot.entry->key);
            record_free(spot.entry->value);
            spot.entry->key = pair.key;
            spot.entry->value = pair.value;
        }
        return true;
    });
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
// not. The pairs' keys are told apart with a transient set of pair
// positions, open-addressed (a key whose slot is taken tries the next one)
// at a load of at most one half, whose slots are 32 bits wide unless the
// pairs are too many for that. False when memory for it ran out.
template <typename Slot>
bool plan_merge_with(const Table* table, const Entry* pairs, int64_t count, MergePlan* plan) {
    const TableBody* body = table->body;
    int bits = 1;
    while ((int64_t{1} << bits) < 2 * count) bits++;
    const size_t mask = (size_t{1} << bits) - 1;
    // Slot values are pair positions + 1, so 0 is empty.
    Slot* seen = static_cast<Slot*>(store_allocate_zeroed((mask + 1) * sizeof(Slot)));
    if (seen == nullptr) return false;
    // Each pair's first slot of the set is fetched a few pairs ahead.
    for (int64_t i = 0; i < count && i < PREFETCH_DISTANCE; i++) __builtin_prefetch(&seen[pairs[i].hash & mask]);

    bool table_empty = table->live_count == 0;
    int64_t live = table->live_count;
    int64_t usable = body->usable;
    int exponent = body->size_exponent;
    bool rebuilds = false;
    int64_t new_keys = 0;
    for (int64_t i = 0; i < count; i++) {
        if (i + PREFETCH_DISTANCE < count) __builtin_prefetch(&seen[pairs[i + PREFETCH_DISTANCE].hash & mask]);
        uint64_t h = pairs[i].hash;
        bool repeated = false;
        size_t slot = h & mask;
        for (; seen[slot] != 0; slot = (slot + 1) & mask) {
            const Entry& other = pairs[seen[slot] - 1];
            if (other.hash == h && keys_equal(body, other.key, pairs[i].key)) {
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

bool plan_merge(const Table* table, const Entry* pairs, int64_t count, MergePlan* plan) {
    if (count < static_cast<int64_t>(UINT32_MAX)) return plan_merge_with<uint32_t>(table, pairs, count, plan);
    return plan_merge_with<uint64_t>(table, pairs, count, plan);
}

}  // namespace

LoadStaging::~LoadStaging() {
    if (body_ != nullptr) {
        if (!handed_over_) free_records(body_entries(body_), body_->entry_count);
        store_release(body_);
    }
    store_release(duplicates_);
}

bool LoadStaging::start() {
    uint64_t expected = expected_ < MAX_LIVE_COUNT ? expected_ : MAX_LIVE_COUNT;
    int n = fitting_exponent(static_cast<int64_t>(expected));
    body_ = body_new_unindexed(table_, n);
    // A large guess the system refuses falls back to the smallest body,
    // which grows as the pairs come; a small one is what the load needs.
    if (body_ == nullptr && expected >= GUESS_FALLBACK) body_ = body_new_unindexed(table_, 3);
    return body_ != nullptr;
}

// Resizes the body to 2^n slots, which hold its entries, not yet indexed;
// the index is written only at the commit.
bool LoadStaging::resize(int n) {
    TableBody* body = body_resize(body_, n);
    if (body == nullptr) return false;
    body_ = body;
    return true;
}

// Room for one more pair: the first body, or a larger one. Called only
// when there is none, so that the common step is a test alone.
bool LoadStaging::make_room() {
    return (body_ != nullptr || start()) && (body_->usable > 0 || resize(body_->size_exponent + 1));
}

bool LoadStaging::has_room() const { return body_ != nullptr && body_->usable > 0; }

void LoadStaging::place(Record* key, Record* value) {
    body_entries(body_)[body_->entry_count] = Entry{key_hash(body_, key), key, value};
    body_->usable--;
    body_->entry_count++;
}

bool LoadStaging::add(Record* key, Record* value) {
    if (!has_room() && !make_room()) {
        record_free(key);
        record_free(value);
        return false;
    }
    place(key, value);
    return true;
}

bool LoadStaging::add_copies(uint8_t key_type, uint16_t key_length, const unsigned char* key_data,
                             uint8_t value_type, uint16_t value_length, const unsigned char* value_data) {
    if (!has_room() && !make_room()) return false;
    Record* key = record_new(key_type, key_length, key_data);
    if (key == nullptr) return false;
    Record* value = record_new(value_type, value_length, value_data);
    if (value == nullptr) {
        record_free(key);
        return false;
    }
    place(key, value);
    return true;
}

bool LoadStaging::commit() {
    if (body_ == nullptr) return true;
    int64_t count = body_->entry_count;
    // Asked now, not when the staging began: host code may have changed the
    // table in between.
    if (table_->live_count == 0 && table_->body->usable < count && count <= static_cast<int64_t>(MAX_LIVE_COUNT))
        return install_body();
    return insert_into_table();
}

bool LoadStaging::insert_into_table() {
    Table* table = table_;
    const Entry* pairs = body_entries(body_);
    const int64_t count = body_->entry_count;
    TableBody* body = table->body;
    // A body with room for every pair as a new key takes them as it is:
    // setting them one by one would not rebuild either. Otherwise the
    // distinct new keys are counted first.
    if (body->usable < count || count > static_cast<int64_t>(MAX_LIVE_COUNT - table->live_count)) {
        MergePlan plan;
        if (!plan_merge(table, pairs, count, &plan) ||
            plan.new_keys > static_cast<int64_t>(MAX_LIVE_COUNT - table->live_count))
            return false;
        // The body stays when it has room and is no larger than the one
        // sets would end with; otherwise the merge rebuilds once, to the
        // least size that holds every key, which is never larger than where
        // sets end.
        bool keep = body->usable >= plan.new_keys &&
                    (!plan.set_rebuilds || body->size_exponent <= plan.set_exponent);
        if (!keep && !rebuild_into(table, fitting_exponent(table->live_count + plan.new_keys))) return false;
    }
    insert_with_room(table, pairs, count);
    handed_over_ = true;
    return true;
}

// Marks the entry at `position` a duplicate of the earlier entry `first`,
// which holds its key: hash 0, and noted, with its records kept, so that the
// entries in order are still every pair taken.
bool LoadStaging::note_duplicate(int64_t position, int64_t first) {
    if (duplicate_count_ == duplicate_capacity_) {
        size_t capacity = duplicate_capacity_ == 0 ? 16 : 2 * duplicate_capacity_;
        Duplicate* grown = static_cast<Duplicate*>(store_allocate(capacity * sizeof(Duplicate)));
        if (grown == nullptr) return false;
        if (duplicate_count_ != 0) std::memcpy(grown, duplicates_, duplicate_count_ * sizeof(Duplicate));
        store_release(duplicates_);
        duplicates_ = grown;
        duplicate_capacity_ = capacity;
    }
    duplicates_[duplicate_count_++] = Duplicate{position, first};
    body_entries(body_)[position].hash = 0;
    return true;
}

// Leaves the table with what setting the pairs one by one into it would:
// each repeated key's last value at its first place, the body at the least
// size that holds the keys, and the same counters. Where the table's own
// body has room for every distinct key and one more (one that reserve()
// made larger than the records' count asks for), the keys go into it, as
// sets would put them, and the room stays.
bool LoadStaging::install_body() {
    Table* table = table_;
    // The index is written only now, for no more slots than the pairs ask:
    // a guess that was too large has cost address space alone.
    if (fitting_exponent(body_->entry_count) < body_->size_exponent && !resize(fitting_exponent(body_->entry_count)))
        return false;
    clear_index(body_);
    if (!index_in_order<true>(body_, body_->entry_count,
                              [&](int64_t position, int64_t first) { return note_duplicate(position, first); }))
        return false;
    Entry* entries = body_entries(body_);
    const int64_t count = body_->entry_count;
    const int64_t live = count - static_cast<int64_t>(duplicate_count_);
    // Sets one by one never meet a full body there, which they would
    // rebuild even for a key it holds.
    const bool into_table = live < table->body->usable;
    const int fitting = fitting_exponent(live);
    TableBody* fitted = nullptr;
    if (!into_table && fitting < body_->size_exponent) {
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
        clear_index(body_);
        index_entries(body_, live);
        body_->entry_count = live;
        body_->usable = body_capacity(body_->size_exponent) - live;
    }
    if (into_table) {
        insert_with_room(table, entries, live);
        handed_over_ = true;
        return true;
    }
    // Every entry of the old body is a removed one, still holding its records.
    free_records(body_entries(table->body), table->body->entry_count);
    store_release(table->body);
    const uint64_t rebuilds = table->rebuilds + 1 + (fitting < fitting_exponent(count) ? 1 : 0);
    table->body = body_;
    body_ = nullptr;
    table->live_count = static_cast<uint32_t>(live);
    table->key_changes += static_cast<uint64_t>(live);
    if (fitted != nullptr) move_into(table, fitted);
    table->rebuilds = rebuilds;
    return true;
}
