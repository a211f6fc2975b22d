// Walks that pause while the table changes (TableCursor), forward and back:
// what they yield after a rebuild or a replacement, and that an added or
// removed key, a clear or a swap of tables ends them for good.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

using Pair = std::pair<uint64_t, uint64_t>;

// The two ways a cursor walks: forward from the oldest pair, or back from
// the newest.
enum class Direction { FORWARD, BACK };

const Direction DIRECTIONS[] = {Direction::FORWARD, Direction::BACK};

const char* name_of(Direction direction) { return direction == Direction::FORWARD ? "forward" : "back"; }

void start(const Table* table, TableCursor* cursor, Direction direction) {
    if (direction == Direction::FORWARD) {
        table_cursor_start(table, cursor);
    } else {
        table_cursor_start_at_end(table, cursor);
    }
}

// One step of a cursor over an int-only table: its answer and the pair.
struct Step {
    CursorStep kind;
    Pair pair;
};

Step step(const Table* table, TableCursor* cursor, Direction direction = Direction::FORWARD) {
    const Record* key;
    const Record* value;
    CursorStep kind = direction == Direction::FORWARD ? table_cursor_next(table, cursor, &key, &value)
                                                      : table_cursor_previous(table, cursor, &key, &value);
    if (kind != CURSOR_PAIR) return Step{kind, {0, 0}};
    return Step{kind, {record_int_value(key), record_int_value(value)}};
}

// The rest of a walk, up to its end or its CURSOR_CHANGED.
std::vector<Pair> rest(const Table* table, TableCursor* cursor, CursorStep* last,
                       Direction direction = Direction::FORWARD) {
    std::vector<Pair> pairs;
    for (;;) {
        Step s = step(table, cursor, direction);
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

TEST(TableCursor, WalksBackNewestFirstPastRemovedEntries) {
    TableHandle table = table_of(0, 9);
    for (uint64_t k : {0, 4, 5, 9}) remove_int(table.get(), k);
    TableCursor cursor;
    table_cursor_start_at_end(table.get(), &cursor);
    CursorStep last;
    EXPECT_EQ(rest(table.get(), &cursor, &last, Direction::BACK),
              (std::vector<Pair>{{8, 80}, {7, 70}, {6, 60}, {3, 30}, {2, 20}, {1, 10}}));
    EXPECT_EQ(last, CURSOR_END);
    EXPECT_EQ(cursor.yielded, 6u);
    EXPECT_EQ(step(table.get(), &cursor, Direction::BACK).kind, CURSOR_END);

    TableHandle empty(table_new());
    table_cursor_start_at_end(empty.get(), &cursor);
    EXPECT_EQ(step(empty.get(), &cursor, Direction::BACK).kind, CURSOR_END);
}

TEST(TableCursor, FollowsRebuildsAndShowsReplacedValues) {
    struct Case {
        const char* name;
        void (*pause)(Table*);  // runs after the first two pairs
        std::vector<Pair> expected_rest;
        std::vector<Pair> expected_rest_back;
    };
    const Case cases[] = {
        // Removals before the walk leave holes that a rebuild compacts
        // while the walk is paused.
        {"rebuild that compacts removed entries",
         [](Table* t) { ASSERT_TRUE(table_reserve(t, 40)); },
         {{4, 40}, {5, 50}}, {{3, 30}, {1, 10}}},
        // A replacement in a full body rebuilds the body first.
        {"replacement in a full body", [](Table* t) { set_int(t, 5, 7); }, {{4, 40}, {5, 7}},
         {{3, 30}, {1, 10}}},
        {"replacement of the next pair in a full body",
         [](Table* t) { insert_int(t, 4, 9); }, {{4, 9}, {5, 50}}, {{3, 30}, {1, 10}}},
        {"replacement of a pair already yielded", [](Table* t) { set_int(t, 1, 2); },
         {{4, 40}, {5, 50}}, {{3, 30}, {1, 2}}},
    };
    for (const Case& c : cases) {
        for (Direction direction : DIRECTIONS) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(direction));
            // Keys 0..7 with 0, 2 and 6 removed: a full first body (5
            // entries) would not hold them, so the table has grown once.
            TableHandle table = table_of(0, 7);
            for (uint64_t k : {0, 2, 6, 7}) remove_int(table.get(), k);
            // Refill to a full body: the live keys are 1, 3, 4, 5.
            while (table->body->usable > 0) {
                insert_int(table.get(), 100, 0);
                remove_int(table.get(), 100);
            }
            TableCursor cursor;
            start(table.get(), &cursor, direction);
            const bool forward = direction == Direction::FORWARD;
            EXPECT_EQ(step(table.get(), &cursor, direction).pair, forward ? Pair(1, 10) : Pair(5, 50));
            EXPECT_EQ(step(table.get(), &cursor, direction).pair, forward ? Pair(3, 30) : Pair(4, 40));
            uint64_t rebuilds = table->rebuilds;
            c.pause(table.get());
            EXPECT_TABLE_SOUND(table.get());
            CursorStep last;
            EXPECT_EQ(rest(table.get(), &cursor, &last, direction),
                      forward ? c.expected_rest : c.expected_rest_back);
            EXPECT_EQ(last, CURSOR_END);
            if (std::string(c.name) != "replacement of a pair already yielded") {
                EXPECT_GT(table->rebuilds, rebuilds) << "the case did not rebuild";
            }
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
        {"removal of a pair in the middle", [](Table* t) { remove_int(t, 2); }},
        // The count is the same afterwards, yet the pairs are not.
        {"a removal and an addition", [](Table* t) {
             remove_int(t, 4);
             insert_int(t, 50, 0);
         }},
        {"clear", [](Table* t) { ASSERT_TRUE(table_clear(t)); }},
    };
    for (const Case& c : cases) {
        for (Direction direction : DIRECTIONS) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(direction));
            TableHandle table = table_of(0, 4);
            TableCursor cursor;
            start(table.get(), &cursor, direction);
            EXPECT_EQ(step(table.get(), &cursor, direction).kind, CURSOR_PAIR);
            c.pause(table.get());
            EXPECT_EQ(step(table.get(), &cursor, direction).kind, CURSOR_CHANGED);
            EXPECT_EQ(step(table.get(), &cursor, direction).kind, CURSOR_CHANGED);
        }
    }
}

TEST(TableCursor, ChangesThatLeaveTheKeysAloneKeepTheWalkGoing) {
    for (Direction direction : DIRECTIONS) {
        SCOPED_TRACE(name_of(direction));
        TableHandle table = table_of(0, 2);
        TableCursor cursor;
        start(table.get(), &cursor, direction);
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
        std::vector<Pair> expected{{0, 1}, {1, 10}, {2, 3}};
        if (direction == Direction::BACK) expected = {{2, 3}, {1, 10}, {0, 1}};
        EXPECT_EQ(rest(table.get(), &cursor, &last, direction), expected);
        EXPECT_EQ(last, CURSOR_END);
        EXPECT_EQ(step(table.get(), &cursor, direction).kind, CURSOR_END);
    }
}

TEST(TableSwap, ExchangesThePairsAndEndsOpenWalks) {
    TableHandle grown = table_of(0, 99);
    for (uint64_t k = 0; k < 99; k += 2) remove_int(grown.get(), k);
    TableHandle small = table_of(500, 502);
    std::vector<uint64_t> grown_keys = int_keys_in_order(grown.get());
    std::vector<uint64_t> small_keys = int_keys_in_order(small.get());
    TableCursor cursors[4];
    start(grown.get(), &cursors[0], Direction::FORWARD);
    start(grown.get(), &cursors[1], Direction::BACK);
    start(small.get(), &cursors[2], Direction::FORWARD);
    start(small.get(), &cursors[3], Direction::BACK);
    ASSERT_EQ(step(grown.get(), &cursors[0]).kind, CURSOR_PAIR);

    table_swap(grown.get(), small.get());
    EXPECT_TABLE_SOUND(grown.get());
    EXPECT_TABLE_SOUND(small.get());
    EXPECT_EQ(int_keys_in_order(grown.get()), small_keys);
    EXPECT_EQ(int_keys_in_order(small.get()), grown_keys);
    EXPECT_EQ(table_count(small.get()), 50u);
    EXPECT_EQ(lookup_int(grown.get(), 501), 5010u);
    EXPECT_FALSE(contains_int(grown.get(), 1));
    EXPECT_EQ(step(grown.get(), &cursors[0], Direction::FORWARD).kind, CURSOR_CHANGED);
    EXPECT_EQ(step(grown.get(), &cursors[1], Direction::BACK).kind, CURSOR_CHANGED);
    EXPECT_EQ(step(small.get(), &cursors[2], Direction::FORWARD).kind, CURSOR_CHANGED);
    EXPECT_EQ(step(small.get(), &cursors[3], Direction::BACK).kind, CURSOR_CHANGED);
    // Each table goes on as any other does.
    insert_int(grown.get(), 1, 1);
    remove_int(small.get(), 1);
    EXPECT_TABLE_SOUND(grown.get());
    EXPECT_TABLE_SOUND(small.get());
    EXPECT_EQ(int_keys_in_order(grown.get()), (std::vector<uint64_t>{500, 501, 502, 1}));

    // Two empty tables hold the same pairs before and after: a walk goes on.
    TableHandle first(table_new());
    TableHandle second = table_of(0, 40);
    ASSERT_TRUE(table_clear(second.get()));
    TableCursor cursor;
    start(first.get(), &cursor, Direction::BACK);
    table_swap(first.get(), second.get());
    EXPECT_EQ(step(first.get(), &cursor, Direction::BACK).kind, CURSOR_END);
    EXPECT_TABLE_SOUND(first.get());
}

}  // namespace
