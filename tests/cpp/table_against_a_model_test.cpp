// A randomized differential test of the table against a model: a
// std::unordered_map for the pairs plus a list for the insertion order.
//
// The seed is fixed, so a failure repeats. The key space is small (int and
// byte-string keys, among them the integer 5 and its 8 bytes), so keys are
// set, replaced, removed and set again many times, and the run alternates
// phases that favour insertion and removal, so the table grows past 128
// slots (2-byte index) and shrinks back. It runs once with the record hash
// and once with a hash of only 8 values, 0 among them, which makes long
// shared slot sequences and keys that need the zero-hash stand-in. With the
// record hash, every lookup is also made with the key given as its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

uint64_t eight_value_hash(const Record* r) { return record_hash(r) % 8; }

struct HashCase {
    const char* name;
    RecordHashFunction hash;
};

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const HashCase& c, std::ostream* out) { *out << c.name; }

class TableDifferential : public ::testing::TestWithParam<HashCase> {};

std::vector<Field> key_space() {
    std::vector<Field> keys;
    for (uint64_t i = 0; i < 64; i++) keys.push_back(Field::integer(i * 0x0001000100010001ULL));
    // Lengths 1 to 11, so blocks of 8 with every tail size.
    for (int i = 0; i < 77; i++) {
        keys.push_back(Field::bytes(std::string(static_cast<size_t>(i % 11 + 1), static_cast<char>('a' + i / 11))));
    }
    keys.push_back(Field::bytes(""));
    keys.push_back(Field::bytes(std::string("\x05\0\0\0\0\0\0\0", 8)));  // the bytes of int 5
    keys.push_back(Field::integer(5));
    keys.push_back(Field::bytes(std::string(1000, 'z')));
    return keys;
}

TEST_P(TableDifferential, MatchesAMapAndAnOrderList) {
    const std::vector<Field> keys = key_space();
    std::mt19937_64 random(20240229);
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };

    TableHandle table(table_new_with(record_equal, GetParam().hash));
    std::unordered_map<Field, Field, FieldHash> model;  // key -> its value
    std::vector<Field> order;
    int max_exponent = 3;
    int shrinks = 0;

    auto expect_same_pairs = [&](int step) {
        const FieldPairs pairs = pairs_in_order(table.get());
        ASSERT_EQ(pairs.size(), order.size()) << "step " << step;
        for (size_t i = 0; i < order.size(); i++) {
            ASSERT_EQ(pairs[i].first, order[i]) << "step " << step << ", position " << i;
            ASSERT_EQ(pairs[i].second, model.at(order[i])) << "step " << step;
        }
    };

    const int steps = 20000;
    for (int step = 0; step < steps; step++) {
        bool growing = (step / 2500) % 2 == 0;
        int insert_share = growing ? 60 : 20;
        int remove_share = growing ? 15 : 55;
        int roll = static_cast<int>(pick(100));
        const Field& key = keys[pick(keys.size())];
        bool present = model.count(key) != 0;

        if (roll < insert_share) {
            Field value = pick(2) == 0 ? Field::integer(random())
                                     : Field::bytes(std::string(pick(20), static_cast<char>(pick(256))));
            int before = table->body->size_exponent;
            RecordHandle probe = probe_of(key);
            InsertResult result = table_set(table.get(), probe.get(), value.type,
                                            static_cast<uint16_t>(value.data.size()), value.data.data());
            ASSERT_EQ(result, present ? INSERT_REPLACED : INSERT_NEW) << "step " << step << ": " << key;
            if (!present) order.push_back(key);
            model.insert_or_assign(key, value);
            if (table->body->size_exponent < before) shrinks++;
        } else if (roll < insert_share + remove_share) {
            RecordHandle probe = probe_of(key);
            table_remove(table.get(), probe.get());
            if (present) {
                model.erase(key);
                order.erase(std::find(order.begin(), order.end(), key));
            }
        } else {
            RecordHandle probe = probe_of(key);
            ASSERT_EQ(table_contains(table.get(), probe.get()), present) << "step " << step << ": " << key;
            const Record* value = table_lookup(table.get(), probe.get());
            if (present) {
                ASSERT_NE(value, nullptr) << "step " << step << ": " << key;
                ASSERT_EQ(field_of(value), model.at(key)) << "step " << step << ": " << key;
            } else {
                ASSERT_EQ(value, nullptr) << "step " << step << ": " << key;
            }
            if (GetParam().hash == record_hash) {
                // The lookups of a key given as its bytes, from a copy of
                // them that no record holds, find the same entry.
                const std::string bytes = key.data;
                ASSERT_EQ(table_contains_data(table.get(), key.type, bytes.data(), bytes.size()), present)
                    << "step " << step << ": " << key;
                ASSERT_EQ(table_lookup_data(table.get(), key.type, bytes.data(), bytes.size()), value)
                    << "step " << step << ": " << key;
            }
            if (roll >= 95) expect_same_pairs(step);
            continue;
        }

        const char* fault = table_check(table.get());
        ASSERT_EQ(fault, nullptr) << "step " << step << ": " << (fault ? fault : "");
        ASSERT_EQ(table_count(table.get()), model.size()) << "step " << step;
        max_exponent = std::max(max_exponent, static_cast<int>(table->body->size_exponent));
        if (step % 100 == 0) expect_same_pairs(step);
        if (HasFatalFailure()) return;
    }
    expect_same_pairs(steps);
    // The run is only a strong one if it crossed the sizes it is meant to.
    EXPECT_GE(max_exponent, 8) << "never reached a 2-byte index";
    EXPECT_GT(shrinks, 0) << "never shrank";
}

INSTANTIATE_TEST_SUITE_P(Hashes, TableDifferential,
                         ::testing::Values(HashCase{"RecordHash", record_hash},
                                           HashCase{"EightValues", eight_value_hash}),
                         [](const ::testing::TestParamInfo<HashCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
