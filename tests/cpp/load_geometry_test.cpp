// The size of the body a load leaves: room for the distinct new keys of the
// dump, never more than the same pairs set one by one would take.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

// A dump that sets these int keys in order, the i-th to i.
std::string dump_of_keys(const std::vector<uint64_t>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); i++) out += int_dump_record(keys[i], i);
    return out;
}

void load(Table* table, const std::string& dump) {
    StoreResult result = load_from_memory(table, dump);
    ASSERT_EQ(result.status, STORE_OK);
    EXPECT_TABLE_SOUND(table);
}

std::vector<uint64_t> counting(uint64_t from, uint64_t count) {
    std::vector<uint64_t> keys;
    for (uint64_t k = from; k < from + count; k++) keys.push_back(k);
    return keys;
}

TEST(LoadGeometry, OneKeyInManyRecordsLeavesTheSmallestBody) {
    TableHandle table(table_new());
    load(table.get(), dump_of_keys(std::vector<uint64_t>(200000, 7)));
    EXPECT_EQ(table_count(table.get()), 1u);
    EXPECT_EQ(table->body->size_exponent, 3);
    EXPECT_EQ(lookup_int(table.get(), 7), 199999u);
}

// A new store gets the least body that holds the keys: 5 keys fit the first
// body's 8 slots, as 5 sets leave them, and 6 need 16.
TEST(LoadGeometry, KeysThatExactlyFillASizeStayInIt) {
    struct Case {
        uint64_t keys;
        int exponent;
    };
    for (const Case& c : {Case{1, 3}, Case{5, 3}, Case{6, 4}, Case{10, 4}, Case{11, 5}, Case{170, 8},
                          Case{171, 9}}) {
        SCOPED_TRACE(std::to_string(c.keys) + " keys");
        TableHandle table(table_new());
        load(table.get(), dump_of_keys(counting(0, c.keys)));
        EXPECT_EQ(table_count(table.get()), c.keys);
        EXPECT_EQ(table->body->size_exponent, c.exponent);
    }
}

TEST(LoadGeometry, ADumpJoinedToItselfTakesTheMemoryOfOne) {
    for (uint64_t count : {1, 5, 6, 85, 1000}) {
        SCOPED_TRACE(std::to_string(count) + " keys");
        std::string once = dump_of_keys(counting(0, count));
        TableHandle single(table_new());
        TableHandle doubled(table_new());
        load(single.get(), once);
        load(doubled.get(), once + once);
        EXPECT_EQ(doubled->body->size_exponent, single->body->size_exponent);
        EXPECT_EQ(doubled->body->usable, single->body->usable);
        EXPECT_EQ(int_keys_in_order(doubled.get()), int_keys_in_order(single.get()));
    }
}

// Stores in several states take dumps with repeated and present keys; each
// load's body is at most as large as the one the same pairs set one by one
// reach, and holds the same pairs in the same order.
// A dump whose first record is far longer than the rest foretells too few
// pairs: the body the load builds grows on the way, and the store still ends
// with the least body that holds the keys, in the order and with the values
// the pairs set one by one leave.
TEST(LoadGeometry, ADumpWhoseFirstRecordMisleadsTheCountStillEndsAtTheLeastBody) {
    std::string dump = dump_record(Field::integer(1u << 20), Field::bytes(std::string(60000, 'v')));
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < 3000; i++) {
        keys.push_back((i * 7919) % 2000);
        dump += int_dump_record(keys.back(), i);
    }
    TableHandle loaded(table_new());
    load(loaded.get(), dump);
    TableHandle set(table_new());
    RecordHandle big_key(record_new_int(1u << 20));
    ASSERT_EQ(table_set(set.get(), big_key.get(), TYPE_BYTES, 60000, std::string(60000, 'v').data()), INSERT_NEW);
    for (size_t i = 0; i < keys.size(); i++) insert_int(set.get(), keys[i], i);

    ASSERT_EQ(int_keys_in_order(loaded.get()), int_keys_in_order(set.get()));
    for (uint64_t k : keys) EXPECT_EQ(lookup_int(loaded.get(), k), lookup_int(set.get(), k));
    EXPECT_EQ(record_length(table_lookup(loaded.get(), big_key.get())), 60000);
    EXPECT_EQ(loaded->body->size_exponent, 12);  // 2,001 keys: 4,096 slots hold 2,730, 2,048 only 1,365
}

// An empty store that reserve() made room in keeps that room through a load
// of more records than the room holds, as the same pairs set one by one
// keep it, as long as their distinct keys leave room in it. Keys that fill
// it take the least body that holds them, never larger than the sets'.
TEST(LoadGeometry, AReservedStoreKeepsItsRoomThroughALoadOfRepeatedKeys) {
    struct Case {
        uint64_t records;
        uint64_t keys;  // the i-th record's key is i % keys
    };
    // reserve(1000) makes 2,048 slots, room for 1,365 pairs.
    for (const Case& c : {Case{1366, 10}, Case{3000, 1364}, Case{3000, 1365}, Case{1400, 1366}, Case{5000, 3000}}) {
        SCOPED_TRACE(std::to_string(c.records) + " records of " + std::to_string(c.keys) + " keys");
        std::vector<uint64_t> keys;
        for (uint64_t i = 0; i < c.records; i++) keys.push_back((i * 11) % c.keys);
        TableHandle loaded(table_new());
        TableHandle set(table_new());
        for (Table* t : {loaded.get(), set.get()}) {
            ASSERT_TRUE(table_reserve_pairs(t, 1000));
        }
        load(loaded.get(), dump_of_keys(keys));
        for (size_t i = 0; i < keys.size(); i++) insert_int(set.get(), keys[i], i);

        if (c.keys < 1365) {
            EXPECT_EQ(loaded->body->size_exponent, 11);
            EXPECT_EQ(loaded->body->size_exponent, set->body->size_exponent);
            EXPECT_EQ(loaded->body->usable, set->body->usable);
        } else {
            EXPECT_LE(loaded->body->size_exponent, set->body->size_exponent);
        }
        ASSERT_EQ(int_keys_in_order(loaded.get()), int_keys_in_order(set.get()));
        for (uint64_t k : int_keys_in_order(set.get())) {
            EXPECT_EQ(lookup_int(loaded.get(), k), lookup_int(set.get(), k));
        }
    }
}

// An empty store whose body holds only removed entries: a load whose keys
// leave room in it goes into it, as sets would. One whose keys fill it, and
// whose input then repeats a key, drops the removed entries, as the sets
// do, which rebuild the full body there, and takes the least body that
// holds the keys.
TEST(LoadGeometry, ABodyOfRemovedEntriesIsKeptOrRebuiltAsSetsWould) {
    // 1,000 keys set and removed leave 2,048 slots with room for 365.
    for (uint64_t keys : {364, 365}) {
        SCOPED_TRACE(std::to_string(keys) + " keys, then the first again");
        std::vector<uint64_t> dump_keys = counting(5000, keys);
        dump_keys.push_back(5000);
        TableHandle loaded(table_new());
        TableHandle set(table_new());
        for (Table* t : {loaded.get(), set.get()}) {
            for (uint64_t k = 0; k < 1000; k++) insert_int(t, k, k);
            for (uint64_t k = 0; k < 1000; k++) remove_int(t, k);
        }
        ASSERT_EQ(loaded->body->usable, 365);
        load(loaded.get(), dump_of_keys(dump_keys));
        for (size_t i = 0; i < dump_keys.size(); i++) insert_int(set.get(), dump_keys[i], i);

        if (keys == 364) {
            EXPECT_EQ(loaded->body->size_exponent, set->body->size_exponent);
            EXPECT_EQ(loaded->body->usable, set->body->usable);
            EXPECT_EQ(loaded->body->entry_count, set->body->entry_count);
        } else {
            EXPECT_EQ(set->body->entry_count, static_cast<int64_t>(keys));
            EXPECT_EQ(loaded->body->entry_count, static_cast<int64_t>(keys));
            EXPECT_LE(loaded->body->size_exponent, set->body->size_exponent);
        }
        ASSERT_EQ(int_keys_in_order(loaded.get()), int_keys_in_order(set.get()));
        EXPECT_EQ(lookup_int(loaded.get(), 5000), keys);
    }
}

TEST(LoadGeometry, NeverLargerThanSettingThePairsOneByOne) {
    struct Start {
        const char* what;
        uint64_t keys;     // keys 1000.. set first
        uint64_t removed;  // of which the first ones are removed again
    };
    const Start starts[] = {
        {"empty", 0, 0}, {"one key", 1, 0}, {"a full first body", 5, 0},
        {"one slot left", 4, 0}, {"mostly removed", 40, 38}, {"a full large body", 42, 0},
    };
    std::mt19937_64 random(11);
    for (const Start& start : starts) {
        for (int round = 0; round < 30; round++) {
            SCOPED_TRACE(std::string(start.what) + ", round " + std::to_string(round));
            // Up to 60 records over a key space that overlaps the store's.
            size_t records = random() % 60 + 1;
            uint64_t space = random() % 70 + 1;
            std::vector<uint64_t> keys;
            for (size_t i = 0; i < records; i++) keys.push_back(990 + random() % space);

            TableHandle loaded(table_new());
            TableHandle set(table_new());
            for (Table* t : {loaded.get(), set.get()}) {
                for (uint64_t k = 0; k < start.keys; k++) insert_int(t, 1000 + k, k);
                for (uint64_t k = 0; k < start.removed; k++) remove_int(t, 1000 + k);
            }
            load(loaded.get(), dump_of_keys(keys));
            for (size_t i = 0; i < keys.size(); i++) insert_int(set.get(), keys[i], i);

            EXPECT_LE(loaded->body->size_exponent, set->body->size_exponent);
            ASSERT_EQ(int_keys_in_order(loaded.get()), int_keys_in_order(set.get()));
            for (uint64_t k : int_keys_in_order(set.get())) {
                EXPECT_EQ(lookup_int(loaded.get(), k), lookup_int(set.get(), k));
            }
        }
    }
}

}  // namespace
