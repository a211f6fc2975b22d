// Copying a table: the same pairs in the same order, each record its own, in
// a body of the least size that holds them, for sources of every shape; the
// target's own pairs give way, and the source is left as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

// Runs one set of checks over tables built in different ways, then tests copying over a filled
// table and onto itself. The first test builds a source from a shape, snapshots its pairs, body
// address and entry count, copies it, and compares both tables with the snapshot. It changes the
// two tables only after those comparisons, since the insertion and the clearing would spoil them.
struct Shape {
    const char* what;
    std::function<TableHandle()> make;
};

std::vector<Shape> shapes() {
    return {
        {"empty", [] { return TableHandle(table_new()); }},
        {"one pair", [] {
             TableHandle t(table_new());
             insert_int(t.get(), 7, 70);
             return t;
         }},
        {"a full first body", [] {
             // Five keys use up the 5 entries that 8 slots allow, so the copy starts with no room
             // to spare.
             TableHandle t(table_new());
             for (uint64_t k = 0; k < 5; k++) insert_int(t.get(), k, k);
             return t;
         }},
        {"grown, then most keys removed", [] {
             TableHandle t(table_new());
             for (uint64_t k = 0; k < 2000; k++) insert_int(t.get(), k, k * 3);
             // Removal does not shrink the body: 200 pairs stay in one grown for 2000 keys, while
             // the copy needs only 512 slots, because 256 slots hold 170.
             for (uint64_t k = 0; k < 2000; k++) {
                 if (k % 10 != 0) remove_int(t.get(), k);
             }
             return t;
         }},
        {"emptied by removals", [] {
             TableHandle t(table_new());
             // Leaves 50 removed entries and no live pair, so a copy sized by entries instead of
             // pairs would come out too large.
             for (uint64_t k = 0; k < 50; k++) insert_int(t.get(), k, k);
             for (uint64_t k = 0; k < 50; k++) remove_int(t.get(), k);
             return t;
         }},
        {"newest pairs taken", [] {
             TableHandle t(table_new());
             for (uint64_t k = 0; k < 30; k++) insert_int(t.get(), k, k);
             // Taking the newest also shortens the entries, so 18 pairs remain with no removed
             // entries among them, in a 64-slot body where 32 slots would do.
             for (int n = 0; n < 12; n++) table_remove_newest(t.get());
             return t;
         }},
        {"long keys and values, and other tags", [] {
             TableHandle t(table_new());
             for (int n = 0; n < 20; n++) {
                 Field key = Field::bytes(std::string(100 + n * 300, static_cast<char>('a' + n)));
                 // Value lengths run from 0 to 19, so the first value is empty, and every third
                 // one carries tag 7.
                 Field value{static_cast<uint8_t>(n % 3 == 0 ? 7 : TYPE_BYTES), std::string(n, 'v')};
                 insert_records(t.get(), key.new_record(), value.new_record());
             }
             return t;
         }},
        {"colliding hashes", [] {
             TableHandle t = new_chosen_hash_table();
             for (uint32_t id = 0; id < 40; id++) insert_int(t.get(), chosen_hash_key(id, id % 3), id);
             // Id 4 was stored under hash 4 % 3 = 1; naming another hash here would remove
             // nothing.
             remove_int(t.get(), chosen_hash_key(4, 1));
             return t;
         }},
    };
}

TEST(TableCopy, HoldsTheSamePairsInTheLeastBody) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.what);
        TableHandle source = shape.make();
        const FieldPairs pairs = pairs_in_order(source.get());
        const TableBody* source_body = source->body;
        const int64_t source_entries = source->body->entry_count;
        // The colliding shape brings its own hash, so the target is created with the source's
        // functions.
        TableHandle copy(table_new_with(source->equal, source->hash));
        ASSERT_TRUE(table_copy(copy.get(), source.get()));

        EXPECT_EQ(pairs_in_order(copy.get()), pairs);
        EXPECT_EQ(table_count(copy.get()), pairs.size());
        EXPECT_EQ(copy->body->size_exponent, fitting_exponent(static_cast<int64_t>(pairs.size())));
        EXPECT_LE(copy->body->size_exponent, source->body->size_exponent);
        EXPECT_EQ(copy->body->entry_count, static_cast<int64_t>(pairs.size())) << "no removed entries";
        EXPECT_TABLE_SOUND(copy.get());
        for (const FieldPair& pair : pairs) {
            RecordHandle probe = probe_of(pair.first);
            const Record* value = table_lookup(copy.get(), probe.get());
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(field_of(value), pair.second);
            // Compares addresses, not contents: equal values must still be separate records.
            EXPECT_NE(value, table_lookup(source.get(), probe.get())) << "a record is shared";
        }
        EXPECT_EQ(source->body, source_body);
        EXPECT_EQ(source->body->entry_count, source_entries);
        EXPECT_EQ(pairs_in_order(source.get()), pairs);

        // Each goes its own way.
        insert_int(copy.get(), 123456789, 1);
        table_clear(source.get());
        // The one extra pair is key 123456789, which none of the shapes contains.
        EXPECT_EQ(table_count(copy.get()), pairs.size() + 1);
        EXPECT_TABLE_SOUND(copy.get());
    }
}

TEST(TableCopy, TheTargetsOwnPairsGiveWay) {
    TableHandle source(table_new());
    for (uint64_t k = 0; k < 3; k++) insert_int(source.get(), k, k);
    TableHandle target(table_new());
    for (uint64_t k = 100; k < 200; k++) insert_int(target.get(), k, k);
    remove_int(target.get(), 150);
    TableCursor cursor;
    // Started before the copy so that the last cursor step below can show that copying invalidates
    // an open walk.
    table_cursor_start(target.get(), &cursor);
    ASSERT_TRUE(table_copy(target.get(), source.get()));
    EXPECT_EQ(int_keys_in_order(target.get()), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(target->body->size_exponent, 3);
    EXPECT_FALSE(contains_int(target.get(), 100));
    EXPECT_TABLE_SOUND(target.get());
    const Record* key;
    const Record* value;
    EXPECT_EQ(table_cursor_next(target.get(), &cursor, &key, &value), CURSOR_CHANGED);

    // A table copied onto itself is compacted.
    for (uint64_t k = 3; k < 40; k++) insert_int(target.get(), k, k);
    // Five of 40 keys stay live, exactly what 8 slots hold, so the self-copy must return to
    // exponent 3.
    for (uint64_t k = 5; k < 40; k++) remove_int(target.get(), k);
    ASSERT_TRUE(table_copy(target.get(), target.get()));
    EXPECT_EQ(int_keys_in_order(target.get()), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(target->body->size_exponent, 3);
    EXPECT_TABLE_SOUND(target.get());
}

}  // namespace
