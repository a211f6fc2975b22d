// Loading into a table that is nearly full: the records of a dump are staged,
// room is made, and only then is the table changed. Every allocation of such
// a load is made to fail in turn; each failure must leave the table exactly
// as it was and leak nothing, and the load that finally succeeds must give
// the merge of the dump into the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_injection.hpp"
#include "../store_test_support.hpp"

namespace {

using namespace store_test;

struct Pairs {
    std::vector<uint64_t> keys, values;
    bool operator==(const Pairs& o) const { return keys == o.keys && values == o.values; }
};

Pairs pairs_of(const Table* table) {
    Pairs p;
    for (uint64_t key : int_keys_in_order(table)) {
        p.keys.push_back(key);
        p.values.push_back(lookup_int(table, key));
    }
    return p;
}

// Loads `dump` into the table with its `failing`-th allocation made to fail;
// `failed` tells whether that allocation was reached.
StoreResult load_failing(Table* table, const std::string& dump, int64_t failing, bool* failed) {
    qorm_fault_injection_arm(failing, 0);
    StoreResult result = load_from_memory(table, dump);
    *failed = qorm_fault_injection_failures() > 0;
    qorm_fault_injection_arm(0, 0);
    return result;
}

TEST(LoadAllocationFailure, NearlyFullTableTakesNewAndReplacedKeysOrLosesNothing) {
    // The merge counts the dump's new keys with memory of its own, then
    // makes room, then changes the table; each allocation on the way is
    // made to fail in turn.
    struct Case {
        const char* what;
        uint64_t keys_before;  // keys 1..k with values 10 + key
        std::string dump;
        Pairs merged;
        int exponent_after;
        int64_t usable_after;
    };
    const Case cases[] = {
        // Four keys leave one free entry slot in the first body. The dump
        // adds a new key, which uses that slot, then replaces an existing
        // one: the body holds all five keys and is kept as it is.
        {"a new key fills the body, then a replacement",
         4, int_dump_record(10, 100) + int_dump_record(2, 200),
         {{1, 2, 3, 4, 10}, {11, 200, 13, 14, 100}}, 3, 0},
        // A full body and two new keys, one of them twice: the body is
        // rebuilt once, to the size that holds seven keys.
        {"new keys, one repeated, in a full body",
         5, int_dump_record(20, 1) + int_dump_record(21, 2) + int_dump_record(20, 3),
         {{1, 2, 3, 4, 5, 20, 21}, {11, 12, 13, 14, 15, 3, 2}}, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int64_t failing = 1;; failing++) {
            TableHandle table(table_new());
            for (uint64_t key = 1; key <= c.keys_before; key++) insert_int(table.get(), key, 10 + key);
            const Pairs before = pairs_of(table.get());
            const TableBody* body = table->body;
            const int64_t blocks_before = qorm_fault_injection_outstanding();

            bool failed;
            StoreResult result = load_failing(table.get(), c.dump, failing, &failed);

            ASSERT_EQ(table_check(table.get()), nullptr);
            if (failed) {
                SCOPED_TRACE("allocation " + std::to_string(failing) + " failed");
                EXPECT_EQ(result.status, STORE_NO_MEMORY);
                EXPECT_TRUE(pairs_of(table.get()) == before);
                EXPECT_EQ(table->body, body);
                EXPECT_EQ(qorm_fault_injection_outstanding(), blocks_before);
                continue;
            }
            EXPECT_EQ(result.status, STORE_OK);
            EXPECT_TRUE(pairs_of(table.get()) == c.merged);
            EXPECT_EQ(table->body->size_exponent, c.exponent_after);
            EXPECT_EQ(table->body->usable, c.usable_after);
            break;
        }
    }
}

TEST(LoadAllocationFailure, ARefusedGuessOfTheRecordCountFallsBackToGrowing) {
    // A first record far smaller than the rest makes the load guess from the
    // input's length that it holds many more records than it does, and ask
    // for room for all of them at once. When that is refused, the load must
    // still succeed by growing its room step by step; any other refused
    // allocation fails the load and changes nothing.
    const uint64_t count = 20000;
    std::string dump = {'@', 1, 1, 0, 0, 0, 0};  // empty key, empty value
    for (uint64_t key = 0; key < count; key++) dump += int_dump_record(key, key * 3);

    int absorbed = 0;
    for (int64_t failing = 1; failing <= 8; failing++) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        TableHandle table(table_new());
        const int64_t blocks_before = qorm_fault_injection_outstanding();
        bool failed;
        StoreResult result = load_failing(table.get(), dump, failing, &failed);
        ASSERT_TRUE(failed);
        ASSERT_EQ(table_check(table.get()), nullptr);
        if (result.status == STORE_NO_MEMORY) {
            EXPECT_EQ(table_count(table.get()), 0u);
            EXPECT_EQ(qorm_fault_injection_outstanding(), blocks_before);
            continue;
        }
        ASSERT_EQ(result.status, STORE_OK);
        absorbed++;
        ASSERT_EQ(table_count(table.get()), count + 1);
        for (uint64_t key = 0; key < count; key += 997) EXPECT_EQ(lookup_int(table.get(), key), key * 3);
    }
    EXPECT_EQ(absorbed, 1) << "exactly the guess may be refused without failing the load";
}

TEST(LoadAllocationFailure, InputWithoutRecordsNeedsNoMemoryEvenOnAFullTable) {
    // Nothing to insert means nothing to make room for: a full table is left
    // as it is, even when every allocation would fail.
    for (const std::string& input : {std::string(), std::string("\n"), std::string("PK\x03\x04")}) {
        TableHandle table(table_new());
        for (uint64_t key = 1; key <= 5; key++) insert_int(table.get(), key, 10 + key);
        ASSERT_EQ(table->body->usable, 0);
        const TableBody* body = table->body;

        qorm_fault_injection_arm(1, 1);
        StoreResult result = load_from_memory(table.get(), input);
        qorm_fault_injection_arm(0, 0);

        EXPECT_EQ(result.status, STORE_OK);
        EXPECT_EQ(table->body, body);
        EXPECT_EQ(int_keys_in_order(table.get()), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    }
}

}  // namespace
