// Allocation failure in the table. These tests run in store_fault_tests,
// whose copy of the store is compiled with QORM_FAULT_INJECTION, so that a
// test can make the N-th store allocation from now fail and count the
// blocks still outstanding.
//
// A set makes its records, then a rebuild allocates its new body, before
// either touches the table: when any of those allocations fails, table_set
// returns INSERT_NO_MEMORY and the table is exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "../store_test_support.hpp"
#include "fault_injection.hpp"

namespace {

using namespace store_test;

// Makes the `countdown`-th allocation from now fail, for one scope.
struct FailingAllocation {
    explicit FailingAllocation(int64_t countdown) { qorm_fault_injection_arm(countdown, 0); }
    ~FailingAllocation() { stop(); }
    void stop() { qorm_fault_injection_arm(0, 0); }
};

// An int probe in the caller's own storage, so that building it allocates
// nothing that could be made to fail.
struct StackIntProbe {
    explicit StackIntProbe(uint64_t value) {
        record = record_init(block, TYPE_INT, 8, Field::integer(value).data.data());
    }
    alignas(8) unsigned char block[record_block_size(8)];
    Record* record;
};

// Everything a failed insertion must leave unchanged.
struct TableState {
    const TableBody* body;
    uint32_t count;
    int8_t exponent;
    int64_t usable;
    int64_t entry_count;
    std::vector<int64_t> index;
    std::vector<Entry> entries;  // all used entries, removed ones included

    static TableState of(const Table* table) {
        const TableBody* body = table->body;
        const Entry* entries = body_entries(body);
        return TableState{body,
                          table_count(table),
                          static_cast<int8_t>(body->size_exponent),
                          body->usable,
                          body->entry_count,
                          index_values(table),
                          std::vector<Entry>(entries, entries + body->entry_count)};
    }
    bool operator==(const TableState& o) const {
        if (entries.size() != o.entries.size()) return false;
        for (size_t i = 0; i < entries.size(); i++) {
            if (entries[i].hash != o.entries[i].hash || entries[i].key != o.entries[i].key ||
                entries[i].value != o.entries[i].value) {
                return false;
            }
        }
        return body == o.body && count == o.count && exponent == o.exponent &&
               usable == o.usable && entry_count == o.entry_count && index == o.index;
    }
};

TEST(TableAllocationFailure, NewTableReleasesWhatItHadWhenAnAllocationFails) {
    int64_t outstanding = qorm_fault_injection_outstanding();
    for (int64_t countdown : {1, 2}) {  // the header, then the first body
        FailingAllocation failing(countdown);
        EXPECT_EQ(table_new(), nullptr) << "allocation " << countdown;
        EXPECT_EQ(qorm_fault_injection_failures(), 1);
        EXPECT_EQ(qorm_fault_injection_outstanding(), outstanding);
    }
}

// Each case fills a table until the next insertion must rebuild, then that
// insertion's rebuild fails.
TEST(TableAllocationFailure, FailedRebuildLeavesTheTableAsItWas) {
    struct Case {
        const char* what;
        std::function<void(Table*)> fill;
        uint64_t inserted_key;
        int exponent_after_retry;
    };
    auto add_five = [](Table* t) {
        for (uint64_t k = 1; k <= 5; k++) insert_int(t, k, k);
    };
    const Case cases[] = {
        {"growth by the sixth key", add_five, 6, 4},
        {"replacing a key in a full body", add_five, 3, 4},
        {"shrinking over removed entries",
         [&](Table* t) {
             add_five(t);
             for (uint64_t k = 1; k <= 4; k++) remove_int(t, k);
         },
         9, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t outstanding = qorm_fault_injection_outstanding();
        {
            TableHandle table(table_new());
            c.fill(table.get());
            ASSERT_EQ(table->body->usable, 0);
            std::vector<Field> order = keys_in_order(table.get());
            bool present = contains_int(table.get(), c.inserted_key);
            StackIntProbe key(c.inserted_key);
            const std::string value = Field::integer(1000).data;
            TableState before = TableState::of(table.get());

            // The set's allocations fail in turn, the rebuild's last, until
            // one attempt meets no failure.
            InsertResult result;
            for (int64_t countdown = 1;; countdown++) {
                SCOPED_TRACE("failing allocation " + std::to_string(countdown));
                int64_t failures;
                {
                    FailingAllocation failing(countdown);
                    result = table_set(table.get(), key.record, TYPE_INT, 8, value.data());
                    failures = qorm_fault_injection_failures();
                }
                if (failures == 0) break;
                EXPECT_EQ(result, INSERT_NO_MEMORY);
                EXPECT_TRUE(TableState::of(table.get()) == before);
                EXPECT_EQ(keys_in_order(table.get()), order);
                EXPECT_EQ(contains_int(table.get(), c.inserted_key), present);
                EXPECT_TABLE_SOUND(table.get());
                ASSERT_LT(countdown, 4) << "a set makes at most two records and one body";
            }
            EXPECT_EQ(result, present ? INSERT_REPLACED : INSERT_NEW);
            EXPECT_EQ(table->body->size_exponent, c.exponent_after_retry);
            EXPECT_EQ(lookup_int(table.get(), c.inserted_key), 1000u);
            EXPECT_TABLE_SOUND(table.get());
        }
        EXPECT_EQ(qorm_fault_injection_outstanding(), outstanding) << "blocks leaked";
    }
}

// Reserving allocates the new body before the old one is touched: when
// that fails, the table is exactly as it was and nothing leaks, and the
// next attempt grows it.
TEST(TableAllocationFailure, FailedReserveLeavesTheTableAsItWas) {
    const int64_t outstanding = qorm_fault_injection_outstanding();
    {
        TableHandle table(table_new());
        for (uint64_t k = 0; k < 30; k++) insert_int(table.get(), k, k);
        remove_int(table.get(), 7);
        const TableState before = TableState::of(table.get());
        const std::vector<Field> order = keys_in_order(table.get());
        const uint64_t rebuilds = table->rebuilds;
        {
            FailingAllocation failing(1);
            EXPECT_FALSE(table_reserve_pairs(table.get(), 1000));
            EXPECT_EQ(qorm_fault_injection_failures(), 1);
        }
        EXPECT_TRUE(TableState::of(table.get()) == before);
        EXPECT_EQ(keys_in_order(table.get()), order);
        EXPECT_EQ(table->rebuilds, rebuilds);
        EXPECT_TABLE_SOUND(table.get());

        EXPECT_TRUE(table_reserve_pairs(table.get(), 1000));
        EXPECT_EQ(table->body->size_exponent, 11);
        EXPECT_EQ(keys_in_order(table.get()), order);
        EXPECT_TABLE_SOUND(table.get());
    }
    EXPECT_EQ(qorm_fault_injection_outstanding(), outstanding) << "blocks leaked";
}

// A grown table gives way to a new first-size body, allocated before the
// old one is touched; a first-size body is emptied where it stands.
TEST(TableAllocationFailure, FailedClearLeavesTheTableAsItWas) {
    int64_t outstanding = qorm_fault_injection_outstanding();
    {
        TableHandle table(table_new());
        for (uint64_t k = 0; k < 40; k++) insert_int(table.get(), k, k);
        remove_int(table.get(), 7);
        TableState before = TableState::of(table.get());
        uint64_t key_changes = table->key_changes;
        {
            FailingAllocation failing(1);
            EXPECT_FALSE(table_clear(table.get()));
            EXPECT_EQ(qorm_fault_injection_failures(), 1);
        }
        EXPECT_TRUE(TableState::of(table.get()) == before);
        EXPECT_EQ(table->key_changes, key_changes);
        EXPECT_TABLE_SOUND(table.get());
        EXPECT_TRUE(table_clear(table.get()));
        EXPECT_EQ(table_count(table.get()), 0u);

        for (uint64_t k = 0; k < 4; k++) insert_int(table.get(), k, k);
        FailingAllocation failing(1);
        EXPECT_TRUE(table_clear(table.get()));
        EXPECT_EQ(qorm_fault_injection_failures(), 0);
        EXPECT_EQ(table_count(table.get()), 0u);
    }
    EXPECT_EQ(qorm_fault_injection_outstanding(), outstanding) << "blocks leaked";
}

// A copy makes its body, then each pair's two records, before it touches the
// target: when any of those fails, the target is exactly as it was and
// every block made is released.
TEST(TableAllocationFailure, FailedCopyLeavesTheTargetAsItWas) {
    int64_t outstanding = qorm_fault_injection_outstanding();
    {
        TableHandle source(table_new());
        for (uint64_t k = 0; k < 30; k++) insert_int(source.get(), k, k);
        for (uint64_t k = 0; k < 30; k += 4) remove_int(source.get(), k);
        TableHandle target(table_new());
        for (uint64_t k = 100; k < 110; k++) insert_int(target.get(), k, k);
        remove_int(target.get(), 105);
        const std::vector<uint64_t> order = int_keys_in_order(target.get());
        TableState before = TableState::of(target.get());
        const uint64_t key_changes = target->key_changes;
        int64_t countdown = 1;
        bool copied = false;
        for (;; countdown++) {
            SCOPED_TRACE("failing allocation " + std::to_string(countdown));
            int64_t blocks = qorm_fault_injection_outstanding();
            int64_t failures;
            {
                FailingAllocation failing(countdown);
                copied = table_copy(target.get(), source.get());
                failures = qorm_fault_injection_failures();
            }
            if (failures == 0) break;
            EXPECT_FALSE(copied);
            EXPECT_TRUE(TableState::of(target.get()) == before);
            EXPECT_EQ(int_keys_in_order(target.get()), order);
            EXPECT_EQ(target->key_changes, key_changes);
            EXPECT_EQ(qorm_fault_injection_outstanding(), blocks) << "blocks leaked";
            EXPECT_TABLE_SOUND(target.get());
        }
        EXPECT_TRUE(copied);
        // The body and two records for each of the 22 live pairs.
        EXPECT_EQ(countdown - 1, 1 + 2 * 22);
        EXPECT_EQ(int_keys_in_order(target.get()), int_keys_in_order(source.get()));
        EXPECT_TABLE_SOUND(target.get());
    }
    EXPECT_EQ(qorm_fault_injection_outstanding(), outstanding) << "blocks leaked";
}

// Runs one mixed workload again and again, failing its 1st, 2nd, 3rd ...
// allocation, until a run meets no failure. Each run must keep the table
// sound and equal to a model that skips exactly the refused operations, and
// release every block when the table goes.
TEST(TableAllocationFailure, EveryFailurePointOfAWorkloadLosesNothing) {
    const int operations = 120;
    for (int64_t countdown = 1;; countdown++) {
        SCOPED_TRACE("failing allocation " + std::to_string(countdown));
        int64_t outstanding = qorm_fault_injection_outstanding();
        int64_t failures;
        {
            FailingAllocation failing(countdown);
            TableHandle table(table_new());
            std::map<uint64_t, Field> model;
            std::vector<uint64_t> order;
            if (table != nullptr) {
                for (int i = 0; i < operations; i++) {
                    uint64_t k = static_cast<uint64_t>(i * 7) % 41;
                    if (i % 5 == 4) {
                        table_remove(table.get(), StackIntProbe(k).record);
                        if (model.erase(k) != 0) order.erase(std::find(order.begin(), order.end(), k));
                        continue;
                    }
                    if (i % 5 == 2) {
                        // table_set with a value whose length follows i, so
                        // that some replacements rewrite in place and some
                        // need a new record.
                        std::string data = Field::integer(static_cast<uint64_t>(i)).data.substr(0, 4 + i % 2);
                        InsertResult result = table_set(table.get(), StackIntProbe(k).record, TYPE_BYTES,
                                                        static_cast<uint16_t>(data.size()), data.data());
                        if (result == INSERT_NO_MEMORY) continue;
                        EXPECT_EQ(result, model.count(k) ? INSERT_REPLACED : INSERT_NEW);
                        if (model.count(k) == 0) order.push_back(k);
                        model[k] = Field::bytes(data);
                        const char* fault = table_check(table.get());
                        ASSERT_EQ(fault, nullptr) << "operation " << i << ": " << (fault ? fault : "");
                        continue;
                    }
                    Record* key = record_new_int(k);
                    Record* value = record_new_int(static_cast<uint64_t>(i));
                    if (key == nullptr || value == nullptr) {
                        record_free(key);
                        record_free(value);
                        continue;
                    }
                    InsertResult result = insert_records(table.get(), key, value);
                    if (result == INSERT_NO_MEMORY) {
                        record_free(key);
                        record_free(value);
                        continue;
                    }
                    EXPECT_EQ(result, model.count(k) ? INSERT_REPLACED : INSERT_NEW);
                    if (model.count(k) == 0) order.push_back(k);
                    model[k] = Field::integer(static_cast<uint64_t>(i));
                    const char* fault = table_check(table.get());
                    ASSERT_EQ(fault, nullptr) << "operation " << i << ": " << (fault ? fault : "");
                }
            }
            failures = qorm_fault_injection_failures();
            failing.stop();
            if (table != nullptr) {
                EXPECT_EQ(int_keys_in_order(table.get()), order);
                for (const auto& [k, v] : model) {
                    const Record* value = table_lookup(table.get(), StackIntProbe(k).record);
                    ASSERT_NE(value, nullptr);
                    EXPECT_EQ(field_of(value), v);
                }
            }
        }
        EXPECT_EQ(qorm_fault_injection_outstanding(), outstanding) << "blocks leaked";
        if (failures == 0 || HasFailure()) break;
    }
}

}  // namespace
