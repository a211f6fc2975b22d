// The ordered table: body geometry, growth points, the probe sequence,
// replacement, removal, re-insertion, keys that hash to 0, and iteration.
//
// Tests that need to know where keys land install their own hash through
// table_new_with (see chosen_hash in store_test_support.hpp) and read the
// index with body_index_get.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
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
        // The entries follow the header and the index in the one block.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(body_entries(body)),
                  reinterpret_cast<const unsigned char*>(body) + sizeof(TableBody) +
                      c.slots * c.width);
        int64_t non_empty_slots = 0;
        for (int64_t slot = 0; slot < c.slots; slot++) {
            if (body_index_get(body, slot) != SLOT_EMPTY) non_empty_slots++;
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
// free slots of that hash's probe sequence.
TEST(TableProbe, CollidingKeysFillTheProbeSequenceInOrder) {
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
TEST(TableProbe, NewKeysReuseRemovedSlotsInWalkOrder) {
    TableHandle table = new_chosen_hash_table();
    for (uint32_t id = 0; id < 3; id++) insert_int(table.get(), chosen_hash_key(id, 100), id);
    remove_int(table.get(), chosen_hash_key(1, 100));  // slot 0
    remove_int(table.get(), chosen_hash_key(0, 100));  // slot 4
    insert_int(table.get(), chosen_hash_key(7, 100), 7);
    insert_int(table.get(), chosen_hash_key(8, 100), 8);
    EXPECT_EQ(slot_of_position(table.get(), 3), 4);
    EXPECT_EQ(slot_of_position(table.get(), 4), 0);
    EXPECT_EQ(body_index_get(table->body, 6), SLOT_EMPTY);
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
TEST(TableProbe, LookupWalksTheSequenceUntilAnEmptySlot) {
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
    const Key five = Key::integer(5);
    const Key five_bytes = Key::bytes(five.data);  // the same bytes and hash, another tag
    const Key long_key = Key::bytes(std::string(RECORD_MAX_LENGTH, 'q'));
    insert_records(table.get(), five.new_record(), record_new_int(50));
    insert_records(table.get(), long_key.new_record(), record_new_int(70));
    struct Case {
        const char* name;
        uint8_t type;
        std::string data;
        const char* value;  // the value's 8 bytes, or null when absent
    };
    const Case cases[] = {
        {"int key", TYPE_INT, five.data, "\x32"},
        {"its bytes under the bytes tag", TYPE_BYTES, five.data, nullptr},
        {"a longer key with the same start", TYPE_INT, five.data + "x", nullptr},
        {"a shorter one", TYPE_INT, five.data.substr(0, 7), nullptr},
        {"the longest key a record holds", TYPE_BYTES, long_key.data, "\x46"},
        {"one byte longer", TYPE_BYTES, long_key.data + "q", nullptr},
        {"empty", TYPE_BYTES, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Past the end of the bytes lies a byte that would make them another
        // key: the lookup reads exactly `length` of them.
        std::string buffer = c.data + "!";
        const Record* value = table_lookup_data(table.get(), c.type, buffer.data(), c.data.size());
        EXPECT_EQ(table_contains_data(table.get(), c.type, buffer.data(), c.data.size()), c.value != nullptr);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(record_int_value(value), static_cast<uint64_t>(c.value[0]));
        }
    }
}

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

// A full body is rebuilt before the key is looked at, even when the key
// turns out to be present.
TEST(TableReplace, InAFullBodyRebuildsButKeepsOrderAndCount) {
    for (uint64_t replaced = 1; replaced <= 5; replaced++) {
        SCOPED_TRACE("replacing key " + std::to_string(replaced));
        TableHandle table(table_new());
        for (uint64_t k = 1; k <= 5; k++) insert_int(table.get(), k, k);
        ASSERT_EQ(table->body->usable, 0);

        EXPECT_EQ(insert_int(table.get(), replaced, 500), INSERT_REPLACED);
        EXPECT_EQ(table->body->size_exponent, 4);
        EXPECT_EQ(table->body->entry_count, 5);
        EXPECT_EQ(table->body->usable, 5);
        EXPECT_EQ(table_count(table.get()), 5u);
        EXPECT_EQ(int_keys_in_order(table.get()), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
        for (uint64_t k = 1; k <= 5; k++) {
            EXPECT_EQ(lookup_int(table.get(), k), k == replaced ? 500 : k);
        }
        EXPECT_TABLE_SOUND(table.get());
    }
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
    EXPECT_EQ(set_two(TYPE_INT, Key::integer(200).data), INSERT_REPLACED);
    EXPECT_EQ(value_of_two(), block) << "same tag and length: the old block is reused";
    EXPECT_EQ(key_of(value_of_two()), Key::integer(200));

    EXPECT_EQ(set_two(TYPE_BYTES, Key::integer(300).data), INSERT_REPLACED);
    EXPECT_EQ(key_of(value_of_two()), Key::bytes(Key::integer(300).data)) << "the tag changed";
    block = value_of_two();
    EXPECT_EQ(set_two(TYPE_BYTES, "short"), INSERT_REPLACED);
    EXPECT_EQ(key_of(value_of_two()), Key::bytes("short"));
    EXPECT_EQ(set_two(TYPE_BYTES, "other"), INSERT_REPLACED);
    EXPECT_EQ(key_of(value_of_two()), Key::bytes("other"));
    EXPECT_EQ(set_two(TYPE_BYTES, ""), INSERT_REPLACED);
    EXPECT_EQ(key_of(value_of_two()), Key::bytes(""));

    EXPECT_EQ(table->body, body) << "a body with room is not rebuilt";
    EXPECT_EQ(table->body->entry_count, 3);
    EXPECT_EQ(int_keys_in_order(table.get()), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(lookup_int(table.get(), 1), 1u);
    EXPECT_EQ(lookup_int(table.get(), 3), 3u);
    EXPECT_TABLE_SOUND(table.get());
}

// The probe stays the caller's: a new key gets a copy, and a full body is
// rebuilt first whether the key is new or present.
TEST(TableSet, CopiesANewKeyAndRebuildsAFullBodyFirst) {
    for (uint64_t key : {uint64_t{3}, uint64_t{6}}) {
        SCOPED_TRACE("setting key " + std::to_string(key));
        TableHandle table(table_new());
        for (uint64_t k = 1; k <= 5; k++) insert_int(table.get(), k, k);
        ASSERT_EQ(table->body->usable, 0);
        RecordHandle probe = int_probe(key);
        std::string value = Key::integer(500).data;

        InsertResult result = table_set(table.get(), probe.get(), TYPE_INT, 8, value.data());
        probe.reset();  // the table must not hold on to it
        EXPECT_EQ(result, key == 6 ? INSERT_NEW : INSERT_REPLACED);
        EXPECT_EQ(table->body->size_exponent, 4);
        std::vector<uint64_t> order{1, 2, 3, 4, 5};
        if (key == 6) order.push_back(6);
        EXPECT_EQ(int_keys_in_order(table.get()), order);
        EXPECT_EQ(table_count(table.get()), order.size());
        EXPECT_EQ(lookup_int(table.get(), key), 500u);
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

TEST(TableRemove, LaterKeysOfTheProbeChainStayFindable) {
    for (uint32_t removed = 0; removed < 5; removed++) {
        SCOPED_TRACE("removing the key at position " + std::to_string(removed));
        TableHandle table = new_chosen_hash_table();
        for (uint32_t id = 0; id < 5; id++) insert_int(table.get(), chosen_hash_key(id, 100), id);
        int64_t slot = slot_of_position(table.get(), removed);

        remove_int(table.get(), chosen_hash_key(removed, 100));
        EXPECT_EQ(body_index_get(table->body, slot), SLOT_REMOVED);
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

// Scripts of sets ("+A") and removals ("-A") of keys that all hash to 100,
// so every removal and re-insertion happens along one probe sequence. After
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
