// Reads write nothing: lookups, membership, walks in either direction, the
// record prefetch hint, the dump writer into memory and the checker leave
// every byte of the table header, its body and every record as they were.
// A worker started by fork that only reads a store therefore copies none of
// the pages that hold it, where a dict's reads write a reference count into
// each object they touch. A counter, a cache or a move-to-front on the read
// path would break that; this test is where it shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

// Every byte a read could write: the header, the whole body block and the
// blocks of every record the entries hold, removed entries' included.
std::string memory_of(const Table* table) {
    const TableBody* body = table->body;
    const size_t body_size = body_bytes(body->size_exponent);
    std::string bytes(reinterpret_cast<const char*>(table), sizeof(Table));
    bytes.append(reinterpret_cast<const char*>(body), body_size);
    const Entry* entries = body_entries(body);
    for (int64_t i = 0; i < body->entry_count; i++) {
        for (const Record* r : {entries[i].key, entries[i].value}) {
            bytes.append(reinterpret_cast<const char*>(record_bytes(r)), record_block_size(record_length(r)));
        }
    }
    return bytes;
}

TEST(TableReads, WriteNothingIntoTheTableOrItsRecords) {
    // Integer and byte-string keys of several lengths, in a body with 2-byte
    // slots, with removed entries still holding their records.
    TableHandle table(table_new());
    std::vector<Field> keys;
    for (uint64_t k = 0; k < 300; k++) {
        keys.push_back(k % 3 == 0 ? Field::integer(k * 7919) : Field::bytes(std::string(k % 40, 'a') +
                                                                             std::to_string(k)));
        RecordHandle key = probe_of(keys.back());
        const std::string value = "value " + std::to_string(k);
        ASSERT_EQ(table_set(table.get(), key.get(), TYPE_BYTES, static_cast<uint16_t>(value.size()), value.data()),
                  INSERT_NEW);
    }
    for (size_t i = 0; i < keys.size(); i += 7) ASSERT_TRUE(table_remove(table.get(), probe_of(keys[i]).get()));
    keys.push_back(Field::bytes("absent"));
    keys.push_back(Field::integer(1));
    ASSERT_EQ(table->body->index_width, 2);
    ASSERT_EQ(table_check(table.get()), nullptr);
    const std::string before = memory_of(table.get());

    for (const Field& field : keys) {
        RecordHandle probe = probe_of(field);
        table_contains(table.get(), probe.get());
        table_lookup(table.get(), probe.get());
    }
    int64_t position = 0;
    const Record* key;
    const Record* value;
    while (table_next(table.get(), &position, &key, &value)) table_prefetch_records(table.get(), position + 8);
    TableCursor forward, back;
    table_cursor_start(table.get(), &forward);
    while (table_cursor_next(table.get(), &forward, &key, &value) == CURSOR_PAIR) {
    }
    table_cursor_start_at_end(table.get(), &back);
    while (table_cursor_previous(table.get(), &back, &key, &value) == CURSOR_PAIR) {
    }
    std::string dump(dump_size(table.get()), '\0');
    dump_records_to_memory(table.get(), reinterpret_cast<unsigned char*>(&dump[0]));
    EXPECT_EQ(table_check(table.get()), nullptr);

    EXPECT_TRUE(memory_of(table.get()) == before) << "a read wrote into the table's memory";
}

}  // namespace
