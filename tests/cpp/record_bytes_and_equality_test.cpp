// Records: the bytes of the block, equality, and keys that differ only by tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

TEST(Record, BlockHoldsLengthTagDataAndASpareByte) {
    struct Case {
        uint8_t type;
        std::string data;
    };
    std::vector<Case> cases = {
        {TYPE_BYTES, ""},
        {TYPE_BYTES, std::string(258, 'x')},  // both length bytes non-zero
        {TYPE_BYTES, std::string(65535, 'y')},
        {TYPE_INT, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.data.size()));
        RecordHandle r(record_new(c.type, static_cast<uint16_t>(c.data.size()), c.data.data()));
        ASSERT_NE(r, nullptr);
        const unsigned char* block = record_bytes(r.get());
        EXPECT_EQ(block[0], c.data.size() & 0xff);
        EXPECT_EQ(block[1], c.data.size() >> 8);
        EXPECT_EQ(block[2], c.type);
        EXPECT_EQ(record_data(r.get()), block + 3);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 3), c.data.size()), c.data);
        EXPECT_EQ(block[3 + c.data.size()], 0) << "spare byte";
        EXPECT_EQ(record_length(r.get()), c.data.size());
        EXPECT_EQ(record_type(r.get()), c.type);
        EXPECT_EQ(record_block_size(c.data.size()), c.data.size() + 4);
    }
}

// Short data is copied in moves of 8 or 16 bytes that may overlap: each
// length around those sizes, from a source block of exactly that length (so
// that AddressSanitizer sees any read past it), keeps every byte in place.
TEST(Record, DataOfEveryShortLengthIsCopiedExactly) {
    for (size_t length = 0; length <= 70; length++) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::vector<unsigned char> data(length);
        for (size_t i = 0; i < length; i++) data[i] = static_cast<unsigned char>(i * 37 + length + 1);
        RecordHandle r(record_new(TYPE_BYTES, static_cast<uint16_t>(length), data.data()));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(record_data(r.get()), record_data(r.get()) + length), data);
        EXPECT_EQ(record_data(r.get())[length], 0) << "spare byte";
        EXPECT_EQ(record_length(r.get()), length);
    }
}

TEST(Record, IntegerIsTagZeroWithEightLittleEndianBytes) {
    for (uint64_t value : {uint64_t{0}, uint64_t{5}, uint64_t{0x0807060504030201}, ~uint64_t{0}}) {
        RecordHandle r(record_new_int(value));
        EXPECT_EQ(record_type(r.get()), TYPE_INT);
        EXPECT_EQ(record_length(r.get()), 8);
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(record_data(r.get())[i], static_cast<unsigned char>(value >> (8 * i)));
        }
        EXPECT_EQ(record_int_value(r.get()), value);
    }
}

// Each record sits in a block of exactly its size, so comparing bytes past
// the shorter record, or past both, is caught by the sanitizer build.
TEST(RecordEqual, ComparesTagThenLengthThenBytes) {
    const std::string five("\x05\0\0\0\0\0\0\0", 8);
    std::string long_data(65535, 'q');
    std::string long_changed = long_data;
    long_changed.back() = 'r';
    struct Case {
        const char* what;
        uint8_t type_a;
        std::string a;
        uint8_t type_b;
        std::string b;
        int equal;
    };
    std::vector<Case> cases = {
        {"equal ints", TYPE_INT, five, TYPE_INT, five, 1},
        {"empty byte strings", TYPE_BYTES, "", TYPE_BYTES, "", 1},
        {"equal byte strings", TYPE_BYTES, "abc", TYPE_BYTES, "abc", 1},
        {"longest equal", TYPE_BYTES, long_data, TYPE_BYTES, long_data, 1},
        {"int 5 against its 8 bytes", TYPE_INT, five, TYPE_BYTES, five, 0},
        {"same bytes, other tag", TYPE_BYTES, "abc", 2, "abc", 0},
        {"last byte differs", TYPE_BYTES, "abc", TYPE_BYTES, "abd", 0},
        {"longest, last byte differs", TYPE_BYTES, long_data, TYPE_BYTES, long_changed, 0},
        {"first byte differs", TYPE_BYTES, "xbc", TYPE_BYTES, "abc", 0},
        {"prefix", TYPE_BYTES, "ab", TYPE_BYTES, "abcdefghij", 0},
        {"trailing zero byte", TYPE_BYTES, std::string("ab\0", 3), TYPE_BYTES, "ab", 0},
        {"empty against one zero byte", TYPE_BYTES, "", TYPE_BYTES, std::string(1, '\0'), 0},
        {"other tag and length", TYPE_INT, five, TYPE_BYTES, "", 0},
    };
    for (const Case& c : cases) {
        ExactRecord a(c.type_a, c.a);
        ExactRecord b(c.type_b, c.b);
        EXPECT_EQ(record_equal(a.get(), b.get()), c.equal) << c.what;
        EXPECT_EQ(record_equal(b.get(), a.get()), c.equal) << c.what << " (swapped)";
    }
}

TEST(RecordEqual, IgnoresWhereTheRecordLives) {
    RecordHandle heap(new_bytes_record("same"));
    ExactRecord exact(TYPE_BYTES, "same");
    EXPECT_EQ(record_equal(heap.get(), exact.get()), 1);
}

// The integer 5 and the byte string 05 00 .. 00 share their data bytes, so
// they hash alike, but the tag keeps them apart as two keys of one table.
TEST(RecordKeys, IntegerFiveAndItsEightBytesAreDifferentKeys) {
    const std::string five_bytes("\x05\0\0\0\0\0\0\0", 8);
    RecordHandle as_int = int_probe(5);
    RecordHandle as_bytes = bytes_probe(five_bytes);
    EXPECT_EQ(record_hash(as_int.get()), record_hash(as_bytes.get()));
    EXPECT_EQ(record_equal(as_int.get(), as_bytes.get()), 0);

    TableHandle table(table_new());
    EXPECT_EQ(insert_records(table.get(), record_new_int(5), new_bytes_record("int")), INSERT_NEW);
    EXPECT_EQ(insert_records(table.get(), new_bytes_record(five_bytes), new_bytes_record("bytes")),
              INSERT_NEW);
    EXPECT_EQ(table_count(table.get()), 2u);
    EXPECT_EQ(field_of(table_lookup(table.get(), as_int.get())), Field::bytes("int"));
    EXPECT_EQ(field_of(table_lookup(table.get(), as_bytes.get())), Field::bytes("bytes"));

    table_remove(table.get(), as_int.get());
    EXPECT_FALSE(table_contains(table.get(), as_int.get()));
    EXPECT_TRUE(table_contains(table.get(), as_bytes.get()));
    EXPECT_TABLE_SOUND(table.get());
}

}  // namespace
