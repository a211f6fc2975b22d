// Walks that pause while the table changes (TableCursor): what they yield
// after a rebuild or a replacement, and that an added or removed key ends
// them for good.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

using Pair = std::pair<uint64_t, uint64_t>;

// One step of a cursor over an int-only table: its answer and the pair.
struct Step {
    CursorStep kind;
    Pair pair;
};

Step step(const Table* table, TableCursor* cursor) {
    const Record* key;
    const Record* value;
    CursorStep kind = table_cursor_next(table, cursor, &key, &value);
    if (kind != CURSOR_PAIR) return Step{kind, {0, 0}};
    return Step{kind, {record_int_value(key), record_int_value(value)}};
}

// The rest of a walk, up to its end or its CURSOR_CHANGED.
std::vector<Pair> rest(const Table* table, TableCursor* cursor, CursorStep* last) {
    std::vector<Pair> pairs;
    for (;;) {
        Step s = step(table, cursor);
        if (s.kind != CURSOR_PAIR) {
            *last = s.kind;
            return pairs;
        }
        pairs.push_back(s.pair);
    }
}

TableHandle table_of(uint64_t first, uint64_t last) {
    TableHandle table(table_new());
    for (uint64_t k = first; k <= last; k++) insert_int(table.get(), k, k * 10);
    return table;
}

void set_int(Table* table, uint64_t key, uint64_t value) {
    RecordHandle probe = int_probe(key);
    const std::string data = Field::integer(value).data;
    ASSERT_NE(table_set(table, probe.get(), TYPE_INT, 8, data.data()), INSERT_NO_MEMORY);
}

TEST(TableCursor, FollowsRebuildsAndShowsReplacedValues) {
    struct Case {
        const char* name;
        void (*pause)(Table*);  // runs after the first two pairs
        std::vector<Pair> expected_rest;
    };
    const Case cases[] = {
        // Removals before the walk leave holes that a rebuild compacts
        // while the walk is paused.
        {"rebuild that compacts removed entries",
         [](Table* t) { ASSERT_TRUE(table_reserve(t, 40)); },
         {{4, 40}, {5, 50}}},
        // A replacement in a full body rebuilds the body first.
        {"replacement in a full body", [](Table* t) { set_int(t, 5, 7); }, {{4, 40}, {5, 7}}},
        {"replacement of the next pair in a full body",
         [](Table* t) { insert_int(t, 4, 9); }, {{4, 9}, {5, 50}}},
        {"replacement of a pair already yielded", [](Table* t) { set_int(t, 1, 2); },
         {{4, 40}, {5, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys 0..7 with 0, 2 and 6 removed: a full first body (5 entries)
        // would not hold them, so the table has grown once.
        TableHandle table = table_of(0, 7);
        for (uint64_t k : {0, 2, 6, 7}) remove_int(table.get(), k);
        // Refill to a full body: the live keys are 1, 3, 4, 5.
        while (table->body->usable > 0) {
            insert_int(table.get(), 100, 0);
            remove_int(table.get(), 100);
        }
        TableCursor cursor;
        table_cursor_start(table.get(), &cursor);
        EXPECT_EQ(step(table.get(), &cursor).pair, Pair(1, 10));
        EXPECT_EQ(step(table.get(), &cursor).pair, Pair(3, 30));
        uint64_t rebuilds = table->rebuilds;
        c.pause(table.get());
        EXPECT_TABLE_SOUND(table.get());
        CursorStep last;
        EXPECT_EQ(rest(table.get(), &cursor, &last), c.expected_rest);
        EXPECT_EQ(last, CURSOR_END);
        if (std::string(c.name) != "replacement of a pair already yielded") {
            EXPECT_GT(table->rebuilds, rebuilds) << "the case did not rebuild";
        }
    }
}

TEST(TableCursor, AddedOrRemovedKeyEndsTheWalkForGood) {
    struct Case {
        const char* name;
        void (*pause)(Table*);
    };
    const Case cases[] = {
        {"a new key", [](Table* t) { insert_int(t, 50, 0); }},
        {"a new key through table_set", [](Table* t) { set_int(t, 50, 0); }},
        {"a new key that rebuilds", [](Table* t) {
             for (uint64_t k = 50; k < 60; k++) insert_int(t, k, 0);
         }},
        {"removal of a pair yet to come", [](Table* t) { remove_int(t, 4); }},
        {"removal of a pair already yielded", [](Table* t) { remove_int(t, 0); }},
        // The count is the same afterwards, yet the pairs are not.
        {"a removal and an addition", [](Table* t) {
             remove_int(t, 4);
             insert_int(t, 50, 0);
         }},
        {"clear", [](Table* t) { ASSERT_TRUE(table_clear(t)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableHandle table = table_of(0, 4);
        TableCursor cursor;
        table_cursor_start(table.get(), &cursor);
        EXPECT_EQ(step(table.get(), &cursor).kind, CURSOR_PAIR);
        c.pause(table.get());
        EXPECT_EQ(step(table.get(), &cursor).kind, CURSOR_CHANGED);
        EXPECT_EQ(step(table.get(), &cursor).kind, CURSOR_CHANGED);
    }
}

TEST(TableCursor, ChangesThatLeaveTheKeysAloneKeepTheWalkGoing) {
    TableHandle table = table_of(0, 2);
    TableCursor cursor;
    table_cursor_start(table.get(), &cursor);
    remove_int(table.get(), 99);  // absent: no change
    {
        // Loading only present keys replaces their values.
        std::string dump;
        for (uint64_t k : {2, 0}) {
            dump += int_dump_record(k, k + 1);
        }
        ASSERT_EQ(load_from_memory(table.get(), dump).status, STORE_OK);
    }
    CursorStep last;
    EXPECT_EQ(rest(table.get(), &cursor, &last), (std::vector<Pair>{{0, 1}, {1, 10}, {2, 3}}));
    EXPECT_EQ(last, CURSOR_END);
    EXPECT_EQ(step(table.get(), &cursor).kind, CURSOR_END);
}

}  // namespace
