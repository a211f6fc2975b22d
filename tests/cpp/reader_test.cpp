// The dump reader as a table of cases: bytes in, the status, offset and
// pairs out, through the in-memory reader. Each input is loaded into the
// table its case starts from; a failed load must leave that table exactly as
// it was, so the failing cases start from a table that holds keys the input
// would otherwise replace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;
using namespace std::string_literals;

const Key INT_ONE = Key::integer(1);
const Key INT_TWO = Key::integer(2);

Key bytes(const std::string& data) { return Key::bytes(data); }
Key tagged(uint8_t type, const std::string& data) { return Key{type, data}; }

std::string records(const std::vector<KeyValue>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) out += dump_record(key, value);
    return out;
}

// The table the failing cases and the merges start from: these four pairs,
// then "gone" removed, so that it goes to the end when it comes back.
const std::vector<KeyValue> HELD = {{INT_ONE, bytes("old one")}, {bytes("k"), INT_TWO}, {bytes("gone"), bytes("x")},
                                    {bytes("last"), bytes("")}};

TableHandle table_holding(const std::vector<KeyValue>& pairs, bool remove_gone) {
    TableHandle table(table_new());
    for (const auto& [key, value] : pairs) {
        EXPECT_EQ(insert_records(table.get(), key.new_record(), value.new_record()), INSERT_NEW);
    }
    if (remove_gone) {
        RecordHandle gone = bytes("gone").probe();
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
    std::vector<KeyValue> after;  // the table's pairs afterwards; on failure, as before
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

const std::string ONE = dump_record(INT_ONE, bytes("ab"));                  // 17 bytes
const std::string TEXT = dump_record(bytes("key"), Key::integer(7));        // 18 bytes
const std::string REPLACING = dump_record(bytes("k"), bytes("replaced"));  // would change HELD
const std::vector<KeyValue> HELD_LIVE = {HELD[0], HELD[1], HELD[3]};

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
         {{INT_ONE, bytes("ab")}, {bytes("key"), Key::integer(7)}, {bytes(""), bytes("empty key")},
          {bytes(INT_ONE.data), INT_ONE}}},
        // Any byte other than the marker ends the records; nothing after it is read.
        {"NewlineEndsTheRecords", false, ONE + "\n" + TEXT, STORE_OK, 0, {{INT_ONE, bytes("ab")}}},
        {"OtherByteEndsTheRecords", false, ONE + "x" + std::string(1, '\0') + "@", STORE_OK, 0,
         {{INT_ONE, bytes("ab")}}},
        {"NoMarkerAtTheStart", false, "\n" + ONE, STORE_OK, 0, {}},
        {"UnknownTagsAreStoredAsRead", false,
         dump_record(tagged(7, "\x01\x02"), bytes("v")) + dump_record(bytes("odd"), tagged(255, "\0\0\0"s)) +
             dump_record(tagged(2, Key::integer(3).data), tagged(0x40, "")),
         STORE_OK, 0,
         {{tagged(7, "\x01\x02"), bytes("v")}, {bytes("odd"), tagged(255, "\0\0\0"s)},
          {tagged(2, Key::integer(3).data), tagged(0x40, "")}}},
        {"LaterDuplicateWinsAtTheFirstPlace", false,
         records({{bytes("k"), bytes("a")}, {bytes("j"), bytes("b")}, {bytes("k"), bytes("c")}, {bytes("k"), INT_TWO}}),
         STORE_OK, 0, {{bytes("k"), INT_TWO}, {bytes("j"), bytes("b")}}},
        {"LengthsZeroAndMaximum", false,
         records({{bytes(""), bytes(std::string(65535, 'v'))}, {bytes(std::string(65535, 'k')), bytes("")}}),
         STORE_OK, 0,
         {{bytes(""), bytes(std::string(65535, 'v'))}, {bytes(std::string(65535, 'k')), bytes("")}}},
        // Present keys keep their places, the removed one and new ones go to
        // the end in input order, a duplicate in the input wins.
        {"MergeIntoHeldKeys", true,
         records({{bytes("k"), bytes("new k")}, {bytes("gone"), bytes("back")}, {bytes("fresh"), INT_ONE},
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
    const std::vector<KeyValue> before = pairs_in_order(table.get());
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

}  // namespace
