// The dump format, read and written. The reader as a table of cases: bytes
// in, the status, offset and pairs out, through the in-memory reader. Each
// input is loaded into the table its case starts from; a failed load must
// leave that table exactly as it was, so the failing cases start from a
// table that holds keys the input would otherwise replace. The writer into
// memory against the writer to a file descriptor.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;
using namespace std::string_literals;

const Field INT_ONE = Field::integer(1);
const Field INT_TWO = Field::integer(2);

Field bytes(const std::string& data) { return Field::bytes(data); }
Field tagged(uint8_t type, const std::string& data) { return Field{type, data}; }

// The table the failing cases and the merges start from: these four pairs,
// then "gone" removed, so that it goes to the end when it comes back.
const FieldPairs HELD = {{INT_ONE, bytes("old one")}, {bytes("k"), INT_TWO}, {bytes("gone"), bytes("x")},
                                    {bytes("last"), bytes("")}};

TableHandle table_holding(const FieldPairs& pairs, bool remove_gone) {
    TableHandle table(table_new());
    for (const auto& [key, value] : pairs) {
        EXPECT_EQ(insert_records(table.get(), key.new_record(), value.new_record()), INSERT_NEW);
    }
    if (remove_gone) {
        RecordHandle gone = probe_of(bytes("gone"));
        EXPECT_TRUE(table_remove(table.get(), gone.get()));
    }
    return table;
}

struct ReaderCase {
    const char* name;
    bool starts_with_keys;  // HELD with "gone" removed, else an empty table
    std::string input;
    StoreStatus status;
    int64_t offset;
    FieldPairs after;  // the table's pairs afterwards; on failure, as before
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

const std::string ONE = dump_record(INT_ONE, bytes("ab"));                  // 17 bytes
const std::string TEXT = dump_record(bytes("key"), Field::integer(7));        // 18 bytes
const std::string REPLACING = dump_record(bytes("k"), bytes("replaced"));  // would change HELD
const FieldPairs HELD_LIVE = {HELD[0], HELD[1], HELD[3]};

std::vector<ReaderCase> reader_cases() {
    const int64_t second = static_cast<int64_t>(ONE.size());
    std::vector<ReaderCase> cases = {
        {"EmptyInput", false, "", STORE_OK, 0, {}},
        {"EmptyInputIntoHeldKeys", true, "", STORE_OK, 0, HELD_LIVE},
        {"OneRecord", false, ONE, STORE_OK, 0, {{INT_ONE, bytes("ab")}}},
        {"SeveralRecordsInInputOrder", false,
         ONE + TEXT + dump_record(bytes(""), bytes("empty key")) + dump_record(bytes(INT_ONE.data), INT_ONE),
         STORE_OK, 0,
         // The bytes key holding an integer's 8 bytes is another key.
         {{INT_ONE, bytes("ab")}, {bytes("key"), Field::integer(7)}, {bytes(""), bytes("empty key")},
          {bytes(INT_ONE.data), INT_ONE}}},
        // Any byte other than the marker ends the records; nothing after it is read.
        {"NewlineEndsTheRecords", false, ONE + "\n" + TEXT, STORE_OK, 0, {{INT_ONE, bytes("ab")}}},
        {"OtherByteEndsTheRecords", false, ONE + "x" + std::string(1, '\0') + "@", STORE_OK, 0,
         {{INT_ONE, bytes("ab")}}},
        {"NoMarkerAtTheStart", false, "\n" + ONE, STORE_OK, 0, {}},
        {"UnknownTagsAreStoredAsRead", false,
         dump_record(tagged(7, "\x01\x02"), bytes("v")) + dump_record(bytes("odd"), tagged(255, "\0\0\0"s)) +
             dump_record(tagged(2, Field::integer(3).data), tagged(0x40, "")),
         STORE_OK, 0,
         {{tagged(7, "\x01\x02"), bytes("v")}, {bytes("odd"), tagged(255, "\0\0\0"s)},
          {tagged(2, Field::integer(3).data), tagged(0x40, "")}}},
        {"LaterDuplicateWinsAtTheFirstPlace", false,
         dump_of({{bytes("k"), bytes("a")}, {bytes("j"), bytes("b")}, {bytes("k"), bytes("c")}, {bytes("k"), INT_TWO}}),
         STORE_OK, 0, {{bytes("k"), INT_TWO}, {bytes("j"), bytes("b")}}},
        {"LengthsZeroAndMaximum", false,
         dump_of({{bytes(""), bytes(std::string(65535, 'v'))}, {bytes(std::string(65535, 'k')), bytes("")}}),
         STORE_OK, 0,
         {{bytes(""), bytes(std::string(65535, 'v'))}, {bytes(std::string(65535, 'k')), bytes("")}}},
        // Present keys keep their places, the removed one and new ones go to
        // the end in input order, a duplicate in the input wins.
        {"MergeIntoHeldKeys", true,
         dump_of({{bytes("k"), bytes("new k")}, {bytes("gone"), bytes("back")}, {bytes("fresh"), INT_ONE},
                  {INT_ONE, bytes("new one")}, {bytes("fresh"), bytes("fresher")}}),
         STORE_OK, 0,
         {{INT_ONE, bytes("new one")}, {bytes("k"), bytes("new k")}, {bytes("last"), bytes("")},
          {bytes("gone"), bytes("back")}, {bytes("fresh"), bytes("fresher")}}},

        // Failures: the table is left as it was, though records before the
        // fault would replace its keys.
        {"MarkerAlone", true, "@", STORE_TRUNCATED, 0, HELD_LIVE},
        {"MarkerAfterTheRecords", true, REPLACING + "@", STORE_TRUNCATED, static_cast<int64_t>(REPLACING.size()),
         HELD_LIVE},
        {"HeaderCutShort", true, ONE + TEXT.substr(0, 4), STORE_TRUNCATED, second, HELD_LIVE},
        {"HeaderWholeDataMissing", true, ONE + TEXT.substr(0, 7), STORE_TRUNCATED, second, HELD_LIVE},
        {"DataCutShortInsideTheKey", true, ONE + TEXT.substr(0, 9), STORE_TRUNCATED, second, HELD_LIVE},
        {"DataCutShortByOneByte", true, REPLACING + ONE.substr(0, ONE.size() - 1), STORE_TRUNCATED,
         static_cast<int64_t>(REPLACING.size()), HELD_LIVE},
        {"LengthsPastTheEnd", true, dump_record(bytes("k"), bytes("v")).substr(0, 5) + "\xff\xff" "kv",
         STORE_TRUNCATED, 0, HELD_LIVE},
        {"IntegerKeyOfSevenBytes", true, ONE + dump_record(tagged(TYPE_INT, "1234567"), bytes("v")),
         STORE_BAD_INT_LENGTH, second, HELD_LIVE},
        {"IntegerKeyOfNineBytes", true, ONE + dump_record(tagged(TYPE_INT, "123456789"), bytes("v")),
         STORE_BAD_INT_LENGTH, second, HELD_LIVE},
        {"IntegerValueOfSevenBytes", true, ONE + dump_record(bytes("k"), tagged(TYPE_INT, "1234567")),
         STORE_BAD_INT_LENGTH, second, HELD_LIVE},
        {"IntegerValueOfNineBytes", true, ONE + dump_record(bytes("k"), tagged(TYPE_INT, "123456789")),
         STORE_BAD_INT_LENGTH, second, HELD_LIVE},
        // The length check needs only the header, so it wins over a cut.
        {"BadIntegerLengthWithItsDataCutShort", true,
         ONE + dump_record(tagged(TYPE_INT, "1234567"), bytes("value")).substr(0, 9), STORE_BAD_INT_LENGTH, second,
         HELD_LIVE},
        {"BadIntegerLengthAfterAReplacement", true, REPLACING + dump_record(INT_TWO, tagged(TYPE_INT, "")),
         STORE_BAD_INT_LENGTH, static_cast<int64_t>(REPLACING.size()), HELD_LIVE},
    };
    return cases;
}

class Reader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, GivesTheStatusOffsetAndPairs) {
    const ReaderCase& c = GetParam();
    TableHandle table = c.starts_with_keys ? table_holding(HELD, true) : TableHandle(table_new());
    const FieldPairs before = pairs_in_order(table.get());
    const uint32_t count_before = table_count(table.get());
    const TableBody* body_before = table->body;

    StoreResult result = load_from_memory(table.get(), c.input);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.offset, c.offset);
    EXPECT_EQ(pairs_in_order(table.get()), c.after);
    EXPECT_EQ(table_count(table.get()), c.after.size());
    if (c.status != STORE_OK) {
        EXPECT_EQ(pairs_in_order(table.get()), before);
        EXPECT_EQ(table_count(table.get()), count_before);
        EXPECT_EQ(table->body, body_before);
    }
    EXPECT_TABLE_SOUND(table.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, Reader, ::testing::ValuesIn(reader_cases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// What dump_records writes to a file descriptor.
std::string dump_through_fd(const Table* table) {
    int fd = memfd_create("dump", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(dump_records(table, fd).status, STORE_OK);
    std::string bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, &bytes[0], bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

TEST(DumpToMemory, WritesWhatTheFileWriterWrites) {
    TableHandle table(table_new());
    insert_int(table.get(), 1, 2);
    insert_records(table.get(), new_bytes_record(""), new_bytes_record(std::string(300, 'v')));
    insert_records(table.get(), new_bytes_record("key"), record_new_int(7));
    insert_records(table.get(), new_bytes_record(std::string(65535, 'k')), new_bytes_record(std::string(65535, 'w')));
    insert_records(table.get(), record_new(9, 3, "odd"), new_bytes_record("unknown tag"));
    remove_int(table.get(), 1);
    for (uint64_t k = 10; k < 200; k++) insert_int(table.get(), k, k);
    std::string expected = dump_through_fd(table.get());
    ASSERT_EQ(dump_size(table.get()), expected.size());
    std::string written(expected.size(), '\0');
    dump_records_to_memory(table.get(), reinterpret_cast<unsigned char*>(&written[0]));
    EXPECT_EQ(written, expected);

    TableHandle empty(table_new());
    EXPECT_EQ(dump_size(empty.get()), 0u);
}

}  // namespace
