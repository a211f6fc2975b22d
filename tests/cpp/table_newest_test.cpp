// Taking the newest pair: table_newest reads it, table_remove_newest removes
// it and drops it, with the removed entries after it, from the end of the
// entries, so that the next newest pair is at hand and its place is taken
// by the next new key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

// The newest pair's key as an int; the test fails when the table is empty.
uint64_t newest_int(const Table* table) {
    const Record* key = nullptr;
    const Record* value = nullptr;
    EXPECT_TRUE(table_newest(table, &key, &value));
    return key == nullptr ? ~uint64_t{0} : record_int_value(key);
}

TEST(TableNewest, AnEmptyTableHasNoneAndRemovingIsANoOp) {
    TableHandle table(table_new());
    const Record* key = nullptr;
    const Record* value = nullptr;
    EXPECT_FALSE(table_newest(table.get(), &key, &value));
    uint64_t key_changes = table->key_changes;
    table_remove_newest(table.get());
    EXPECT_EQ(table->key_changes, key_changes);
    EXPECT_EQ(table_count(table.get()), 0u);
    EXPECT_TABLE_SOUND(table.get());

    // Emptied by removals: the removed entries are all that is left.
    for (uint64_t k = 0; k < 3; k++) insert_int(table.get(), k, k);
    for (uint64_t k = 0; k < 3; k++) remove_int(table.get(), k);
    EXPECT_FALSE(table_newest(table.get(), &key, &value));
    table_remove_newest(table.get());
    EXPECT_EQ(table->body->entry_count, 3);
    EXPECT_TABLE_SOUND(table.get());
}

// Scripts of sets ("+N"), removals ("-N") and removals of the newest pair
// ("<"), each checked against a list of keys in insertion order: the newest
// pair is the list's last, and taking it leaves the entries ending where it
// was.
TEST(TableNewest, RemovingTheNewestFollowsInsertionOrderBackwards) {
    const char* scripts[] = {
        "+1 +2 +3 < < <",        // back to front
        "+1 +2 +3 -3 <",         // a removed entry after the newest is dropped with it
        "+1 +2 +3 -2 < <",       // a removed entry before it stays until its turn
        "+1 +2 < +3 +4 < +5",    // new keys take the dropped places
        "+1 +2 +3 +2 <",         // a replaced value keeps the key's place
        "+1 +2 +3 +4 +5 < < +6 +7",  // a full body whose usable count is not given back rebuilds
        "+1 +2 -1 +1 < <",       // a re-added key is the newest
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        TableHandle table(table_new());
        std::vector<uint64_t> order;
        std::string steps(script);
        for (size_t at = 0; at < steps.size();) {
            size_t end = steps.find(' ', at);
            if (end == std::string::npos) end = steps.size();
            std::string step = steps.substr(at, end - at);
            at = end + 1;
            if (step == "<") {
                ASSERT_FALSE(order.empty());
                EXPECT_EQ(newest_int(table.get()), order.back());
                const Entry* entries = body_entries(table->body);
                int64_t newest = table->body->entry_count - 1;
                while (entries[newest].hash == 0) newest--;
                uint64_t key_changes = table->key_changes;
                table_remove_newest(table.get());
                EXPECT_EQ(table->key_changes, key_changes + 1);
                EXPECT_EQ(table->body->entry_count, newest) << "the entries end where the newest pair was";
                EXPECT_FALSE(contains_int(table.get(), order.back()));
                order.pop_back();
            } else {
                uint64_t key = std::stoull(step.substr(1));
                if (step[0] == '+') {
                    if (insert_int(table.get(), key, key * 10) == INSERT_NEW) order.push_back(key);
                } else {
                    remove_int(table.get(), key);
                    order.erase(std::remove(order.begin(), order.end(), key), order.end());
                }
            }
            EXPECT_EQ(int_keys_in_order(table.get()), order);
            EXPECT_TABLE_SOUND(table.get());
        }
        for (uint64_t key : order) EXPECT_EQ(lookup_int(table.get(), key), key * 10);
    }
}

// Emptying a large table from the back drops one entry per step: the entries
// never hold more than the live pairs, and the index keeps finding the rest.
TEST(TableNewest, EmptyingFromTheBackKeepsTheEntriesAtTheLiveCount) {
    TableHandle table(table_new());
    const uint64_t count = 3000;
    for (uint64_t k = 0; k < count; k++) insert_int(table.get(), k, k);
    const int exponent = table->body->size_exponent;
    for (uint64_t k = count; k-- > 0;) {
        ASSERT_EQ(newest_int(table.get()), k);
        table_remove_newest(table.get());
        ASSERT_EQ(table->body->entry_count, static_cast<int64_t>(k));
        if (k % 500 == 0) {
            EXPECT_TABLE_SOUND(table.get());
            if (k > 0) {
                EXPECT_EQ(lookup_int(table.get(), k / 2), k / 2);
            }
        }
    }
    EXPECT_EQ(table->body->size_exponent, exponent) << "taking pairs never rebuilds";
    EXPECT_EQ(table_count(table.get()), 0u);
}

// The popped key's slot is marked removed, not emptied: keys whose walk
// passes over it stay findable.
TEST(TableNewest, KeysLaterOnTheSameWalkStayFindable) {
    TableHandle table = new_chosen_hash_table();
    for (uint32_t id = 0; id < 4; id++) insert_int(table.get(), chosen_hash_key(id, 100), id);
    // Key 1 sits on the walk after key 0; make it the newest by re-adding.
    remove_int(table.get(), chosen_hash_key(0, 100));
    insert_int(table.get(), chosen_hash_key(0, 100), 0);
    int64_t slot = slot_of_position(table.get(), table->body->entry_count - 1);
    table_remove_newest(table.get());
    EXPECT_EQ(index_get(table->body, slot), SLOT_REMOVED);
    for (uint32_t id = 1; id < 4; id++) EXPECT_EQ(lookup_int(table.get(), chosen_hash_key(id, 100)), id);
    EXPECT_FALSE(contains_int(table.get(), chosen_hash_key(0, 100)));
    EXPECT_TABLE_SOUND(table.get());
}

TEST(TableNewest, AnOpenWalkAnswersChangedAfterwards) {
    TableHandle table(table_new());
    for (uint64_t k = 0; k < 4; k++) insert_int(table.get(), k, k);
    TableCursor cursor;
    table_cursor_start(table.get(), &cursor);
    const Record* key;
    const Record* value;
    ASSERT_EQ(table_cursor_next(table.get(), &cursor, &key, &value), CURSOR_PAIR);
    table_remove_newest(table.get());
    EXPECT_EQ(table_cursor_next(table.get(), &cursor, &key, &value), CURSOR_CHANGED);
}

}  // namespace
