// Helpers shared by the store's GoogleTest files: owning handles for records
// and tables, record builders, the model of keys and values
// (record_model.hpp), hash functions that tests install to force
// collisions, and readers of a table's order and index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "record_model.hpp"
#include "table_layout.hpp"

namespace store_test {

using namespace record_model;

struct RecordRelease {
    void operator()(Record* r) const { record_free(r); }
};
using RecordHandle = std::unique_ptr<Record, RecordRelease>;

struct TableRelease {
    void operator()(Table* t) const { table_destroy(t); }
};
using TableHandle = std::unique_ptr<Table, TableRelease>;

inline Record* new_bytes_record(const std::string& bytes) {
    return record_new(TYPE_BYTES, static_cast<uint16_t>(bytes.size()), bytes.data());
}

inline RecordHandle int_probe(uint64_t value) { return RecordHandle(record_new_int(value)); }
inline RecordHandle bytes_probe(const std::string& bytes) {
    return RecordHandle(new_bytes_record(bytes));
}

// A record in a block of exactly header + data bytes, without the spare byte
// record_new adds, so that reading one byte past the data is caught.
struct ExactRecord {
    ExactRecord(uint8_t type, const std::string& data)
        : block(static_cast<unsigned char*>(std::malloc(RECORD_HEADER_SIZE + data.size()))) {
        block[0] = static_cast<unsigned char>(data.size() & 0xff);
        block[1] = static_cast<unsigned char>(data.size() >> 8);
        block[2] = type;
        std::memcpy(block + RECORD_HEADER_SIZE, data.data(), data.size());
    }
    ~ExactRecord() { std::free(block); }
    ExactRecord(const ExactRecord&) = delete;
    ExactRecord& operator=(const ExactRecord&) = delete;

    const Record* get() const { return reinterpret_cast<const Record*>(block); }

    unsigned char* block;
};

// A field's record as a probe the test owns.
inline RecordHandle probe_of(const Field& field) { return RecordHandle(field.new_record()); }

inline std::string int_dump_record(uint64_t key, uint64_t value) {
    return dump_record(Field::integer(key), Field::integer(value));
}

// Runs the in-memory reader over `dump`.
inline StoreResult load_from_memory(Table* table, const std::string& dump) {
    return load_records_from_memory(table, reinterpret_cast<const unsigned char*>(dump.data()), dump.size());
}

// Sets `key` to `value` through table_set and releases both records unless
// the set failed, when the caller keeps them: a test's way of inserting
// records it built.
inline InsertResult insert_records(Table* table, Record* key, Record* value) {
    InsertResult result = table_set(table, key, record_type(value), record_length(value), record_data(value));
    if (result != INSERT_NO_MEMORY) {
        record_free(key);
        record_free(value);
    }
    return result;
}

// Inserts an int key with an int value; the test fails if the table refuses.
inline InsertResult insert_int(Table* table, uint64_t key, uint64_t value) {
    InsertResult result = insert_records(table, record_new_int(key), record_new_int(value));
    EXPECT_NE(result, INSERT_NO_MEMORY);
    return result;
}

// The value stored for an int key, as an int; the test fails when it is absent.
inline uint64_t lookup_int(const Table* table, uint64_t key) {
    RecordHandle probe = int_probe(key);
    const Record* value = table_lookup(table, probe.get());
    EXPECT_NE(value, nullptr) << "key " << key << " is missing";
    return value == nullptr ? ~uint64_t{0} : record_int_value(value);
}

inline bool contains_int(const Table* table, uint64_t key) {
    RecordHandle probe = int_probe(key);
    return table_contains(table, probe.get());
}

inline void remove_int(Table* table, uint64_t key) {
    RecordHandle probe = int_probe(key);
    table_remove(table, probe.get());
}

// The keys in iteration order.
inline std::vector<Field> keys_in_order(const Table* table) {
    std::vector<Field> keys;
    for (const auto& pair : pairs_in_order(table)) keys.push_back(pair.first);
    return keys;
}

// The int keys in iteration order (for tables that hold only int keys).
inline std::vector<uint64_t> int_keys_in_order(const Table* table) {
    std::vector<uint64_t> keys;
    int64_t position = 0;
    const Record* key;
    const Record* value;
    while (table_next(table, &position, &key, &value)) keys.push_back(record_int_value(key));
    return keys;
}

// The slot of the current body whose index value is `position`, or -1.
inline int64_t slot_of_position(const Table* table, int64_t position) {
    const TableBody* body = table->body;
    for (int64_t slot = 0; slot < body_slot_count(body->size_exponent); slot++) {
        if (index_get(body, slot) == position) return slot;
    }
    return -1;
}

// Every index value of the current body, slot by slot.
inline std::vector<int64_t> index_values(const Table* table) {
    std::vector<int64_t> values;
    const TableBody* body = table->body;
    for (int64_t slot = 0; slot < body_slot_count(body->size_exponent); slot++) {
        values.push_back(index_get(body, slot));
    }
    return values;
}

// Keys that choose their own hash: an int key whose low 32 bits are the hash
// and whose high 32 bits tell keys with the same hash apart. Installed with
// table_new_with(record_equal, chosen_hash).
inline uint64_t chosen_hash_key(uint32_t id, uint32_t hash) {
    return (uint64_t{id} << 32) | hash;
}
inline uint64_t chosen_hash(const Record* key) { return record_int_value(key) & 0xffffffffu; }

inline TableHandle new_chosen_hash_table() {
    return TableHandle(table_new_with(record_equal, chosen_hash));
}

// Fails the test with the checker's description when the table is unsound.
#define EXPECT_TABLE_SOUND(table)                                  \
    do {                                                           \
        const char* fault_ = table_check(table);                   \
        EXPECT_EQ(fault_, nullptr) << "table_check: " << (fault_ ? fault_ : ""); \
    } while (0)

}  // namespace store_test
