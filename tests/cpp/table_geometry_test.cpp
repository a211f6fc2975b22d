// Where the table puts things: body geometry, the growth points, and the
// slot sequence that colliding keys fill, reuse and walk, and lookups of a
// key given as its bytes.
//
// Tests that need to know where keys land install their own hash through
// table_new_with (see chosen_hash in store_test_support.hpp) and read the
// index with index_get.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

TEST(TableGeometry, SlotsIndexWidthAndCapacity) {
    struct Case {
        int n;
        int64_t slots;
        uint8_t width;
        int64_t capacity;
    };
    const Case cases[] = {
        {3, 8, 1, 5},
        {4, 16, 1, 10},
        {5, 32, 1, 21},
        {6, 64, 1, 42},
        {7, 128, 1, 85},
        {8, 256, 2, 170},
        {9, 512, 2, 341},
        {15, 32768, 2, 21845},
        {16, 65536, 4, 43690},
        {31, int64_t{1} << 31, 4, 1431655765},
        {32, int64_t{1} << 32, 8, 2863311530},
    };
    TableHandle table(table_new_with(record_equal, chosen_hash));
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        EXPECT_EQ(body_slot_count(c.n), c.slots);
        EXPECT_EQ(body_index_width(c.n), c.width);
        EXPECT_EQ(body_capacity(c.n), c.capacity);
        if (c.n > 16) continue;  // larger bodies are too big to allocate here

        TableBody* body = body_new(table.get(), c.n);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->size_exponent, c.n);
        EXPECT_EQ(body->index_width, c.width);
        EXPECT_EQ(body->usable, c.capacity);
        EXPECT_EQ(body->entry_count, 0);
        EXPECT_EQ(body->equal, record_equal);
        EXPECT_EQ(body->hash, chosen_hash);
        // The entries follow the header, and the index the entries, in the
        // one block.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(body_entries(body)),
                  reinterpret_cast<const unsigned char*>(body) + sizeof(TableBody));
        EXPECT_EQ(body_index(body), reinterpret_cast<const unsigned char*>(body_entries(body) + c.capacity));
        EXPECT_EQ(body_bytes(c.n), sizeof(TableBody) + static_cast<size_t>(c.capacity) * sizeof(Entry) +
                                       static_cast<size_t>(c.slots * c.width));
        int64_t non_empty_slots = 0;
        for (int64_t slot = 0; slot < c.slots; slot++) {
            if (index_get(body, slot) != SLOT_EMPTY) non_empty_slots++;
        }
        EXPECT_EQ(non_empty_slots, 0);
        int64_t non_zero_entries = 0;
        const Entry* entries = body_entries(body);
        for (int64_t i = 0; i < c.capacity; i++) {
            if (entries[i].hash != 0 || entries[i].key != nullptr || entries[i].value != nullptr) {
                non_zero_entries++;
            }
        }
        EXPECT_EQ(non_zero_entries, 0);
        store_release(body);
    }
}

TEST(TableGeometry, NewTableHasEightSlotsAndRoomForFive) {
    TableHandle table(table_new());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table_count(table.get()), 0u);
    EXPECT_EQ(table->equal, record_equal);
    EXPECT_EQ(table->hash, record_hash);
    EXPECT_EQ(table->body->size_exponent, 3);
    EXPECT_EQ(table->body->usable, 5);
    EXPECT_EQ(table->body->entry_count, 0);
    EXPECT_TABLE_SOUND(table.get());
}

// Adding only new keys, the k-th key finds the body full exactly at the
// growth points and rebuilds into the next size; in between, every key
// takes one entry slot.
TEST(TableGrowth, RebuildsAtTheGrowthPoints) {
    struct GrowthPoint {
        uint64_t key_number;
        int exponent;
        uint8_t width;
    };
    const GrowthPoint points[] = {{6, 4, 1}, {11, 5, 1}, {22, 6, 1}, {43, 7, 1}, {86, 8, 2}};

    TableHandle table(table_new());
    int exponent = 3;
    size_t next_point = 0;
    for (uint64_t k = 1; k <= 86; k++) {
        EXPECT_EQ(insert_int(table.get(), k, k * 1000), INSERT_NEW);
        const TableBody* body = table->body;
        if (next_point < std::size(points) && points[next_point].key_number == k) {
            EXPECT_EQ(body->size_exponent, points[next_point].exponent) << "key " << k;
            EXPECT_EQ(body->index_width, points[next_point].width) << "key " << k;
            exponent = points[next_point].exponent;
            next_point++;
        } else {
            ASSERT_EQ(body->size_exponent, exponent) << "unexpected rebuild at key " << k;
        }
        EXPECT_EQ(body->entry_count, static_cast<int64_t>(k));
        EXPECT_EQ(body->usable, body_capacity(exponent) - static_cast<int64_t>(k));
        EXPECT_EQ(table_count(table.get()), k);
        EXPECT_TABLE_SOUND(table.get());
    }

    std::vector<uint64_t> expected_order;
    for (uint64_t k = 1; k <= 86; k++) {
        EXPECT_EQ(lookup_int(table.get(), k), k * 1000);
        expected_order.push_back(k);
    }
    EXPECT_EQ(int_keys_in_order(table.get()), expected_order);
    EXPECT_FALSE(contains_int(table.get(), 87));
    RecordHandle absent = int_probe(0);
    EXPECT_EQ(table_lookup(table.get(), absent.get()), nullptr);
}

// Reserving room for a number of pairs in all: the body grows once, to the
// least size that holds them, keeping the pairs and their order; a table
// with the room already, or holding that many, is left alone, and none is
// made smaller. Setting new keys up to the number then rebuilds nothing.
TEST(TableReserve, GrowsOnceToTheLeastSizeThatHoldsThePairs) {
    struct Case {
        const char* what;
        uint64_t keys;      // keys 1..keys set first
        uint64_t removed;   // then keys 1..removed removed
        uint64_t pairs;     // reserved
        bool same_body;     // the body stays as it was (no rebuild)
        int exponent;       // the size after reserving
    };
    const Case cases[] = {
        {"nothing in a new table", 0, 0, 0, true, 3},
        {"what a new table holds", 0, 0, 5, true, 3},
        {"one more than a new table holds", 0, 0, 6, false, 4},
        {"a large room for a few keys", 10, 0, 1000, false, 11},
        {"the least size that holds it exactly", 3, 0, body_capacity(9), false, 9},
        {"one past a size", 3, 0, body_capacity(9) + 1, false, 10},
        {"fewer than the table holds", 50, 0, 20, true, 7},
        {"room the body has left", 50, 0, 85, true, 7},
        // A full body of mostly removed entries: a set would rebuild it into
        // 16 slots; reserving keeps its size and drops the removed entries.
        {"a full body of removed entries is compacted, not shrunk", 85, 80, 10, false, 7},
        {"removed entries leave the live count to compare", 85, 80, 5, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableHandle table(table_new());
        for (uint64_t k = 1; k <= c.keys; k++) insert_int(table.get(), k, k + 100);
        for (uint64_t k = 1; k <= c.removed; k++) remove_int(table.get(), k);
        const std::vector<uint64_t> order = int_keys_in_order(table.get());
        const uint64_t rebuilds = table->rebuilds;
        const uint64_t key_changes = table->key_changes;

        ASSERT_TRUE(table_reserve_pairs(table.get(), c.pairs));
        EXPECT_TABLE_SOUND(table.get());
        // A rebuild may keep the block's address, resized where it stands.
        EXPECT_EQ(table->rebuilds == rebuilds, c.same_body);
        EXPECT_EQ(table->body->size_exponent, c.exponent);
        EXPECT_EQ(int_keys_in_order(table.get()), order);
        EXPECT_EQ(table->key_changes, key_changes);
        for (uint64_t k : order) EXPECT_EQ(lookup_int(table.get(), k), k + 100);

        // New keys up to the reserved number find room without a rebuild.
        const TableBody* reserved = table->body;
        const uint64_t rebuilds_reserved = table->rebuilds;
        for (uint64_t k = 1000000; table_count(table.get()) < c.pairs; k++) {
            ASSERT_EQ(insert_int(table.get(), k, k), INSERT_NEW);
        }
        EXPECT_EQ(table->body, reserved);
        EXPECT_EQ(table->rebuilds, rebuilds_reserved);
        EXPECT_TABLE_SOUND(table.get());
    }
}

TEST(TableReserve, RefusesMoreThanTheLiveCountHolds) {
    TableHandle table(table_new());
    insert_int(table.get(), 1, 1);
    const TableBody* body = table->body;
    for (uint64_t pairs : {uint64_t{MAX_LIVE_COUNT} + 1, uint64_t{1} << 40, UINT64_MAX}) {
        EXPECT_FALSE(table_reserve_pairs(table.get(), pairs)) << pairs;
        EXPECT_EQ(table->body, body);
        EXPECT_EQ(table_count(table.get()), 1u);
    }
    EXPECT_TABLE_SOUND(table.get());
}

// 21,846 keys need 65,536 slots, the first size with a 4-byte index.
TEST(TableGrowth, FourByteIndexStillFindsEveryKey) {
    const uint64_t key_count = 21846;
    TableHandle table(table_new());
    for (uint64_t k = 0; k < key_count; k++) insert_int(table.get(), k, ~k);
    EXPECT_EQ(table->body->size_exponent, 16);
    EXPECT_EQ(table->body->index_width, 4);
    EXPECT_EQ(table_count(table.get()), key_count);
    for (uint64_t k = 0; k < key_count; k++) {
        ASSERT_EQ(lookup_int(table.get(), k), ~k) << "key " << k;
    }
    EXPECT_FALSE(contains_int(table.get(), key_count));
    EXPECT_TABLE_SOUND(table.get());
}

// Keys that all share one hash land, in insertion order, on the successive
// free slots of that hash's slot sequence.
TEST(TableSlotSequence, CollidingKeysFillTheSequenceInOrder) {
    struct Case {
        const char* what;
        uint32_t hash;
        std::vector<int64_t> slots;  // the slot of entry position 0, 1, ...
    };
    const Case cases[] = {
        // h = 100 in 8 slots: 4, 0, 1, 6, 7, then back to 4 (see below).
        {"h = 100, 8 slots", 100, {4, 0, 1, 6, 7}},
        // From its sixth step on, h = 100 walks 4, 5, 2, 3, 0: perturb is 0
        // by then, as it is for h = 4 from the start.
        {"h = 4, 8 slots", 4, {4, 5, 2, 3, 0}},
        // The sixth key rebuilds into 16 slots; the rebuild places the five
        // entries on h's 16-slot sequence 4, 8, 9, 14, 7, 4, 5, ...
        {"h = 100, 16 slots", 100, {4, 8, 9, 14, 7, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableHandle table = new_chosen_hash_table();
        for (uint32_t id = 0; id < c.slots.size(); id++) {
            insert_int(table.get(), chosen_hash_key(id, c.hash), id);
        }
        std::vector<int64_t> slots;
        for (int64_t p = 0; p < static_cast<int64_t>(c.slots.size()); p++) {
            slots.push_back(slot_of_position(table.get(), p));
        }
        EXPECT_EQ(slots, c.slots);
        EXPECT_TABLE_SOUND(table.get());
    }
}

// A new key goes into the first removed or empty slot of its walk, so
// removed slots along a chain are reused in walk order, not removal order.
TEST(TableSlotSequence, NewKeysReuseRemovedSlotsInWalkOrder) {
    TableHandle table = new_chosen_hash_table();
    for (uint32_t id = 0; id < 3; id++) insert_int(table.get(), chosen_hash_key(id, 100), id);
    remove_int(table.get(), chosen_hash_key(1, 100));  // slot 0
    remove_int(table.get(), chosen_hash_key(0, 100));  // slot 4
    insert_int(table.get(), chosen_hash_key(7, 100), 7);
    insert_int(table.get(), chosen_hash_key(8, 100), 8);
    EXPECT_EQ(slot_of_position(table.get(), 3), 4);
    EXPECT_EQ(slot_of_position(table.get(), 4), 0);
    EXPECT_EQ(index_get(table->body, 6), SLOT_EMPTY);
    EXPECT_EQ(int_keys_in_order(table.get()),
              (std::vector<uint64_t>{chosen_hash_key(2, 100), chosen_hash_key(7, 100),
                                     chosen_hash_key(8, 100)}));
    EXPECT_TABLE_SOUND(table.get());
}

// Which stored keys a lookup compares against, in order.
std::vector<uint32_t> compared_ids;
const uint32_t PROBE_ID = 99;

int logging_equal(const Record* a, const Record* b) {
    uint32_t id_a = static_cast<uint32_t>(record_int_value(a) >> 32);
    uint32_t id_b = static_cast<uint32_t>(record_int_value(b) >> 32);
    compared_ids.push_back(id_a == PROBE_ID ? id_b : id_a);
    return record_equal(a, b);
}

// A lookup walks the same sequence: with slots 4, 0, 1, 6, 7 filled, a
// missing key of hash 100 meets the five entries, then slot 4 again at its
// sixth step, then an empty slot (5).
TEST(TableSlotSequence, LookupWalksTheSequenceUntilAnEmptySlot) {
    TableHandle table(table_new_with(logging_equal, chosen_hash));
    for (uint32_t id = 0; id < 5; id++) insert_int(table.get(), chosen_hash_key(id, 100), id);
    compared_ids.clear();
    EXPECT_FALSE(contains_int(table.get(), chosen_hash_key(PROBE_ID, 100)));
    EXPECT_EQ(compared_ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 0}));

    compared_ids.clear();
    EXPECT_EQ(lookup_int(table.get(), chosen_hash_key(3, 100)), 3u);
    EXPECT_EQ(compared_ids, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(TableLookupData, FindsAKeyByTagAndBytesAlone) {
    TableHandle table(table_new());
    const Field five = Field::integer(5);
    const Field long_key = Field::bytes(std::string(RECORD_MAX_LENGTH, 'q'));
    insert_records(table.get(), five.new_record(), record_new_int(50));
    insert_records(table.get(), long_key.new_record(), record_new_int(70));
    struct Case {
        const char* name;
        uint8_t type;
        std::string data;
        uint64_t value;  // 0 when absent
    };
    const Case cases[] = {
        {"int key", TYPE_INT, five.data, 50},
        {"its bytes under the bytes tag", TYPE_BYTES, five.data, 0},
        {"a longer key with the same start", TYPE_INT, five.data + "x", 0},
        {"a shorter one", TYPE_INT, five.data.substr(0, 7), 0},
        {"the longest key a record holds", TYPE_BYTES, long_key.data, 70},
        {"one byte longer", TYPE_BYTES, long_key.data + "q", 0},
        {"empty", TYPE_BYTES, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Past the end of the bytes lies a byte that would make them another
        // key: the lookup reads exactly `length` of them.
        const std::string buffer = c.data + "q";
        const Record* value = table_lookup_data(table.get(), c.type, buffer.data(), c.data.size());
        EXPECT_EQ(table_contains_data(table.get(), c.type, buffer.data(), c.data.size()), c.value != 0);
        if (c.value == 0) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(record_int_value(value), c.value);
        }
    }
}

}  // namespace
