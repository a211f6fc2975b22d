// What each change does to the table: setting a new or present key,
// replacement in place or by a new record, removal, re-insertion, clearing,
// keys that hash to 0, and the order a walk then yields.
//
// Tests that need to know where keys land install their own hash through
// table_new_with (see chosen_hash in store_test_support.hpp) and read the
// index with index_get.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

TEST(TableReplace, KeepsThePlaceAndReleasesTheOldRecords) {
    TableHandle table(table_new());
    for (uint64_t k = 1; k <= 3; k++) insert_int(table.get(), k, k);
    const TableBody* body = table->body;
    EXPECT_EQ(insert_int(table.get(), 2, 200), INSERT_REPLACED);
    EXPECT_EQ(table->body, body) << "a body with room is not rebuilt";
    EXPECT_EQ(table->body->entry_count, 3);
    EXPECT_EQ(table->body->usable, 2);
    EXPECT_EQ(table_count(table.get()), 3u);
    EXPECT_EQ(int_keys_in_order(table.get()), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(lookup_int(table.get(), 2), 200u);
    EXPECT_TABLE_SOUND(table.get());
}

// table_set keeps a present key's records where they are when the new value
// has the old one's tag and length, and otherwise swaps in a new value
// record; either way the key keeps its place.
TEST(TableSet, RewritesAValueInPlaceOnlyWhenTagAndLengthMatch) {
    TableHandle table(table_new());
    for (uint64_t k = 1; k <= 3; k++) insert_int(table.get(), k, k);
    RecordHandle two = int_probe(2);
    auto value_of_two = [&] { return table_lookup(table.get(), two.get()); };
    auto set_two = [&](uint8_t type, const std::string& data) {
        return table_set(table.get(), two.get(), type, static_cast<uint16_t>(data.size()), data.data());
    };
    const TableBody* body = table->body;

    const Record* block = value_of_two();
    EXPECT_EQ(set_two(TYPE_INT, Field::integer(200).data), INSERT_REPLACED);
    EXPECT_EQ(value_of_two(), block) << "same tag and length: the old block is reused";
    EXPECT_EQ(field_of(value_of_two()), Field::integer(200));

    EXPECT_EQ(set_two(TYPE_BYTES, Field::integer(300).data), INSERT_REPLACED);
    EXPECT_EQ(field_of(value_of_two()), Field::bytes(Field::integer(300).data)) << "the tag changed";
    block = value_of_two();
    EXPECT_EQ(set_two(TYPE_BYTES, "short"), INSERT_REPLACED);
    EXPECT_EQ(field_of(value_of_two()), Field::bytes("short"));
    EXPECT_EQ(set_two(TYPE_BYTES, "other"), INSERT_REPLACED);
    EXPECT_EQ(field_of(value_of_two()), Field::bytes("other"));
    EXPECT_EQ(set_two(TYPE_BYTES, ""), INSERT_REPLACED);
    EXPECT_EQ(field_of(value_of_two()), Field::bytes(""));

    EXPECT_EQ(table->body, body) << "a body with room is not rebuilt";
    EXPECT_EQ(table->body->entry_count, 3);
    EXPECT_EQ(int_keys_in_order(table.get()), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(lookup_int(table.get(), 1), 1u);
    EXPECT_EQ(lookup_int(table.get(), 3), 3u);
    EXPECT_TABLE_SOUND(table.get());
}

// A full body is rebuilt before the key is looked at, whether the key is new
// or turns out to be present: a present key keeps its place and the count,
// a new one is appended. The probe stays the caller's: a new key gets a copy.
TEST(TableSet, RebuildsAFullBodyFirstWhetherTheKeyIsNewOrPresent) {
    for (uint64_t key = 1; key <= 6; key++) {
        const bool is_new = key == 6;
        SCOPED_TRACE("setting key " + std::to_string(key));
        TableHandle table(table_new());
        for (uint64_t k = 1; k <= 5; k++) insert_int(table.get(), k, k);
        ASSERT_EQ(table->body->usable, 0);
        RecordHandle probe = int_probe(key);
        std::string value = Field::integer(500).data;

        InsertResult result = table_set(table.get(), probe.get(), TYPE_INT, 8, value.data());
        probe.reset();  // the table must not hold on to it
        EXPECT_EQ(result, is_new ? INSERT_NEW : INSERT_REPLACED);
        EXPECT_EQ(table->body->size_exponent, 4);
        std::vector<uint64_t> order{1, 2, 3, 4, 5};
        if (is_new) order.push_back(6);
        const int64_t entries = static_cast<int64_t>(order.size());
        EXPECT_EQ(table->body->entry_count, entries);
        EXPECT_EQ(table->body->usable, body_capacity(4) - entries);
        EXPECT_EQ(table_count(table.get()), order.size());
        EXPECT_EQ(int_keys_in_order(table.get()), order);
        for (uint64_t k : order) EXPECT_EQ(lookup_int(table.get(), k), k == key ? 500 : k);
        EXPECT_TABLE_SOUND(table.get());
    }
}

// A rebuild resizes the body's own block when every entry it holds, live or
// removed, fits the new size, closing up the live ones towards the front,
// and moves them into a new block otherwise. Either way the live pairs keep
// their order and values, the removed ones' records are released (the leak
// checks of the sanitizer run see it), and the body is sound.
TEST(TableRebuild, KeepsTheLivePairsWhetherTheBlockIsResizedOrReplaced) {
    enum Removal { NONE, EVERY_THIRD, ALL_BUT_THE_LAST_THREE, NEWEST_ALL_BUT_FIVE };
    struct Case {
        const char* what;
        Removal removal;  // what goes from a full body of keys 1..85
        int exponent;     // the size the next new key's rebuild makes
    };
    const Case cases[] = {
        {"growth, nothing removed (resized)", NONE, 8},
        {"growth past removed entries between the live runs (resized)", EVERY_THIRD, 8},
        {"fewer slots than the removed entries take (replaced)", ALL_BUT_THE_LAST_THREE, 4},
        {"fewer slots, the newest entries dropped (resized smaller)", NEWEST_ALL_BUT_FIVE, 4},
    };
    constexpr uint64_t KEYS = 85;  // a full body of 128 slots
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableHandle table(table_new());
        for (uint64_t k = 1; k <= KEYS; k++) insert_int(table.get(), k, k + 100);
        ASSERT_EQ(table->body->size_exponent, 7);
        ASSERT_EQ(table->body->usable, 0);
        std::vector<uint64_t> order;
        for (uint64_t k = 1; k <= KEYS; k++) {
            const bool removed = (c.removal == EVERY_THIRD && k % 3 == 0) ||
                                 (c.removal == ALL_BUT_THE_LAST_THREE && k <= KEYS - 3);
            if (removed) remove_int(table.get(), k);
            if (!removed && !(c.removal == NEWEST_ALL_BUT_FIVE && k > 5)) order.push_back(k);
        }
        if (c.removal == NEWEST_ALL_BUT_FIVE) {
            while (table_count(table.get()) > 5) table_remove_newest(table.get());
        }
        const uint64_t rebuilds = table->rebuilds;

        ASSERT_EQ(insert_int(table.get(), 100000, 7), INSERT_NEW);
        order.push_back(100000);
        EXPECT_EQ(table->rebuilds, rebuilds + 1);
        EXPECT_EQ(table->body->size_exponent, c.exponent);
        EXPECT_EQ(table->body->entry_count, static_cast<int64_t>(order.size()));
        EXPECT_EQ(int_keys_in_order(table.get()), order);
        for (uint64_t k : order) EXPECT_EQ(lookup_int(table.get(), k), k == 100000 ? 7 : k + 100);
        EXPECT_TABLE_SOUND(table.get());
    }
}

// Removal frees no entry slot, so the next insertion rebuilds, and the
// rebuild sizes the body from the live count alone.
TEST(TableRemove, FiveAddedFiveRemovedThenOneAddedShrinksToEightSlots) {
    TableHandle table(table_new());
    for (uint64_t k = 1; k <= 5; k++) insert_int(table.get(), k, k);
    for (uint64_t k = 1; k <= 5; k++) remove_int(table.get(), k);
    EXPECT_EQ(table_count(table.get()), 0u);
    EXPECT_EQ(table->body->usable, 0);
    EXPECT_EQ(table->body->entry_count, 5);
    for (uint64_t k = 1; k <= 5; k++) EXPECT_FALSE(contains_int(table.get(), k));
    EXPECT_TABLE_SOUND(table.get());

    EXPECT_EQ(insert_int(table.get(), 3, 33), INSERT_NEW);
    EXPECT_EQ(table->body->size_exponent, 3);
    EXPECT_EQ(table->body->entry_count, 1);
    EXPECT_EQ(table->body->usable, 4);
    EXPECT_GE(slot_of_position(table.get(), 0), 0) << "the new key takes position 0";
    EXPECT_EQ(int_keys_in_order(table.get()), (std::vector<uint64_t>{3}));
    EXPECT_EQ(lookup_int(table.get(), 3), 33u);
    EXPECT_TABLE_SOUND(table.get());
}

TEST(TableRemove, LaterKeysOnTheSameSlotSequenceStayFindable) {
    for (uint32_t removed = 0; removed < 5; removed++) {
        SCOPED_TRACE("removing the key at position " + std::to_string(removed));
        TableHandle table = new_chosen_hash_table();
        for (uint32_t id = 0; id < 5; id++) insert_int(table.get(), chosen_hash_key(id, 100), id);
        int64_t slot = slot_of_position(table.get(), removed);

        remove_int(table.get(), chosen_hash_key(removed, 100));
        EXPECT_EQ(index_get(table->body, slot), SLOT_REMOVED);
        EXPECT_EQ(table_count(table.get()), 4u);
        EXPECT_FALSE(contains_int(table.get(), chosen_hash_key(removed, 100)));
        RecordHandle probe = int_probe(chosen_hash_key(removed, 100));
        EXPECT_EQ(table_lookup(table.get(), probe.get()), nullptr);
        std::vector<uint64_t> expected_order;
        for (uint32_t id = 0; id < 5; id++) {
            if (id == removed) continue;
            EXPECT_EQ(lookup_int(table.get(), chosen_hash_key(id, 100)), id);
            expected_order.push_back(chosen_hash_key(id, 100));
        }
        EXPECT_EQ(int_keys_in_order(table.get()), expected_order);
        EXPECT_TABLE_SOUND(table.get());
    }
}

struct TableState {
    uint32_t count;
    int64_t usable;
    int64_t entry_count;
    std::vector<int64_t> index;
    std::vector<uint64_t> order;

    static TableState of(const Table* table) {
        return TableState{table_count(table), table->body->usable, table->body->entry_count,
                          index_values(table), int_keys_in_order(table)};
    }
    bool operator==(const TableState& o) const {
        return count == o.count && usable == o.usable && entry_count == o.entry_count &&
               index == o.index && order == o.order;
    }
};

TEST(TableRemove, AbsentKeyOrSecondRemovalChangesNothing) {
    TableHandle empty = new_chosen_hash_table();
    remove_int(empty.get(), chosen_hash_key(0, 100));
    EXPECT_EQ(table_count(empty.get()), 0u);
    EXPECT_TABLE_SOUND(empty.get());

    // A chain with a removed slot in it, so the walk for an absent key of
    // the same hash crosses entries and a removed slot before it ends.
    TableHandle table = new_chosen_hash_table();
    for (uint32_t id = 0; id < 4; id++) insert_int(table.get(), chosen_hash_key(id, 100), id);
    remove_int(table.get(), chosen_hash_key(1, 100));
    TableState before = TableState::of(table.get());

    remove_int(table.get(), chosen_hash_key(7, 100));  // same hash, absent
    remove_int(table.get(), chosen_hash_key(7, 5));    // other hash, absent
    remove_int(table.get(), chosen_hash_key(1, 100));  // removed already
    EXPECT_TRUE(TableState::of(table.get()) == before);

    remove_int(table.get(), chosen_hash_key(2, 100));
    TableState after_one = TableState::of(table.get());
    EXPECT_EQ(after_one.count, 2u);
    remove_int(table.get(), chosen_hash_key(2, 100));
    EXPECT_TRUE(TableState::of(table.get()) == after_one);
    EXPECT_TABLE_SOUND(table.get());
}

TEST(TableRemove, TellsWhetherTheKeyWasPresent) {
    TableHandle table(table_new());
    insert_int(table.get(), 1, 10);
    insert_int(table.get(), 2, 20);
    RecordHandle one = int_probe(1);
    EXPECT_TRUE(table_remove(table.get(), one.get()));
    EXPECT_FALSE(table_remove(table.get(), one.get()));
    RecordHandle bytes_one = bytes_probe(Field::integer(1).data);
    EXPECT_FALSE(table_remove(table.get(), bytes_one.get()));
    EXPECT_EQ(int_keys_in_order(table.get()), std::vector<uint64_t>{2});
}

// Scripts of sets ("+A") and removals ("-A") of keys that all hash to 100,
// so every removal and re-insertion happens along one slot sequence. After
// each step the table must match a model: one entry per key, keys in order
// of their latest first insertion, the latest value for each.
TEST(TableReinsert, RemovedKeyComesBackAtTheEndAndOnlyOnce) {
    const char* scripts[] = {
        "+A +B -A +B -B",           // replace a key that sits past a removed slot
        "+A +B +C -A +A",           // re-added key goes to the end
        "+A +B +C -B -A +A +B",     // two re-added keys, reused removed slots
        "+A +B -A +A -A +A -A +A +A",  // the same key again and again, then a rebuild
        "+A +B +C +D +E -C +C",     // re-adding into a full body rebuilds first
        "+A +B +C +D +E -A -B -C -D -E +E +D",  // shrink back to 8 slots
        "+A -A +A -A +A -A +A -A +B +A",        // rebuilds with removed entries
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        TableHandle table = new_chosen_hash_table();
        std::vector<char> model_order;
        std::map<char, uint64_t> model_values;
        uint64_t next_value = 1;
        std::string text(script);
        for (size_t at = 0; at < text.size(); at += 3) {
            char op = text[at];
            char name = text[at + 1];
            uint64_t key = chosen_hash_key(static_cast<uint32_t>(name), 100);
            if (op == '+') {
                bool present = model_values.count(name) != 0;
                EXPECT_EQ(insert_int(table.get(), key, next_value),
                          present ? INSERT_REPLACED : INSERT_NEW)
                    << "step " << at / 3;
                if (!present) model_order.push_back(name);
                model_values[name] = next_value++;
            } else {
                remove_int(table.get(), key);
                model_values.erase(name);
                model_order.erase(std::remove(model_order.begin(), model_order.end(), name),
                                  model_order.end());
            }
            std::vector<uint64_t> expected_order;
            for (char n : model_order) expected_order.push_back(chosen_hash_key(n, 100));
            ASSERT_EQ(int_keys_in_order(table.get()), expected_order) << "step " << at / 3;
            ASSERT_EQ(table_count(table.get()), model_values.size());
            for (char n : {'A', 'B', 'C', 'D', 'E'}) {
                uint64_t k = chosen_hash_key(static_cast<uint32_t>(n), 100);
                auto it = model_values.find(n);
                ASSERT_EQ(contains_int(table.get(), k), it != model_values.end());
                if (it != model_values.end()) {
                    ASSERT_EQ(lookup_int(table.get(), k), it->second);
                }
            }
            EXPECT_TABLE_SOUND(table.get());
        }
    }
}

TEST(TableClear, ReturnsToTheFirstSizeAndStaysUsable) {
    struct Case {
        const char* name;
        uint64_t keys;
        uint64_t removed;  // the first this many keys are removed before clear
    };
    const Case cases[] = {
        {"empty", 0, 0},
        {"first-size body with pairs", 4, 0},
        {"first-size body with removed entries only", 3, 3},
        {"grown table", 1000, 0},
        {"grown table after removals", 1000, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableHandle table(table_new());
        for (uint64_t k = 0; k < c.keys; k++) insert_int(table.get(), k, k);
        for (uint64_t k = 0; k < c.removed; k++) remove_int(table.get(), k);
        ASSERT_TRUE(table_clear(table.get()));
        EXPECT_TABLE_SOUND(table.get());
        EXPECT_EQ(table_count(table.get()), 0u);
        EXPECT_EQ(table->body->size_exponent, 3);
        EXPECT_EQ(table->body->usable, 5);
        EXPECT_EQ(table->body->entry_count, 0);
        EXPECT_TRUE(keys_in_order(table.get()).empty());
        EXPECT_FALSE(contains_int(table.get(), 1));
        for (uint64_t k = 10; k < 20; k++) insert_int(table.get(), k, k);
        EXPECT_EQ(int_keys_in_order(table.get()), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
        EXPECT_TABLE_SOUND(table.get());
    }
}

uint64_t zero_hash(const Record*) { return 0; }

// Hash 0 marks a removed entry, so a key that really hashes to 0 is stored
// under a non-zero stand-in: iteration, rebuilds and destruction must keep
// and release such keys exactly like others.
TEST(TableZeroHash, KeysHashingToZeroAreNotTakenForRemoved) {
    TableHandle table(table_new_with(record_equal, zero_hash));
    for (uint64_t k = 1; k <= 12; k++) {  // rebuilds into 16 and 32 slots
        EXPECT_EQ(insert_int(table.get(), k, k), INSERT_NEW);
        EXPECT_TABLE_SOUND(table.get());
    }
    EXPECT_EQ(table->body->size_exponent, 5);
    const Entry* entries = body_entries(table->body);
    for (int64_t i = 0; i < table->body->entry_count; i++) EXPECT_NE(entries[i].hash, 0u);

    EXPECT_EQ(insert_int(table.get(), 4, 400), INSERT_REPLACED);
    for (uint64_t k = 2; k <= 12; k += 2) remove_int(table.get(), k);
    EXPECT_TABLE_SOUND(table.get());
    for (uint64_t k = 13; k <= 22; k++) insert_int(table.get(), k, k);  // rebuilds, dropping evens
    EXPECT_TABLE_SOUND(table.get());

    std::vector<uint64_t> expected_order = {1, 3, 5, 7, 9, 11};
    for (uint64_t k = 13; k <= 22; k++) expected_order.push_back(k);
    EXPECT_EQ(int_keys_in_order(table.get()), expected_order);
    EXPECT_EQ(table_count(table.get()), expected_order.size());
    for (uint64_t k : expected_order) EXPECT_EQ(lookup_int(table.get(), k), k);
    for (uint64_t k = 2; k <= 12; k += 2) EXPECT_FALSE(contains_int(table.get(), k));
}

TEST(TableIteration, YieldsLivePairsInEntryOrder) {
    TableHandle table(table_new());
    int64_t position = 0;
    const Record* key;
    const Record* value;
    EXPECT_FALSE(table_next(table.get(), &position, &key, &value));
    EXPECT_EQ(position, 0);

    for (uint64_t k = 1; k <= 7; k++) insert_int(table.get(), k, k * 10);
    remove_int(table.get(), 2);
    remove_int(table.get(), 7);
    insert_int(table.get(), 3, 333);
    insert_int(table.get(), 2, 222);  // back, at the end

    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    position = 0;
    while (table_next(table.get(), &position, &key, &value)) {
        pairs.emplace_back(record_int_value(key), record_int_value(value));
    }
    EXPECT_EQ(pairs, (std::vector<std::pair<uint64_t, uint64_t>>{
                         {1, 10}, {3, 333}, {4, 40}, {5, 50}, {6, 60}, {2, 222}}));
    EXPECT_EQ(position, table->body->entry_count);
    EXPECT_FALSE(table_next(table.get(), &position, &key, &value));
}

}  // namespace
