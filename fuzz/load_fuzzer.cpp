// libFuzzer target for the dump reader.
//
// Each input is taken as a dump and loaded into a table that already holds a
// few pairs (one of them removed), so merging and replacement run too. The
// result is checked against a small reference reader written here from the
// format's rules:
//   - the load succeeds, or fails as a cut-short record or an integer of the
//     wrong length, with the same status and offset as the reference;
//   - a failed load leaves the table exactly as it was;
//   - a successful load gives the reference merge: existing keys replaced in
//     place, new keys appended in input order, the later of two records for
//     one key winning at the first one's place;
//   - the table passes table_check() after every load.
// A loaded table is dumped to a memory file, compared byte for byte with the
// reference writer's output (dump_of, in record_model.hpp) and with the
// writer into memory, and read back from memory into an empty table, through
// a file descriptor (read ahead in large blocks) and through a pipe (read
// exactly, leaving what follows the byte that ends the records unread) into
// new tables that must hold the same pairs.
// Finally the load is repeated with the N-th allocation failing, for a spread
// of N: each such load must report STORE_NO_MEMORY, change nothing and leak
// nothing. AddressSanitizer catches leaks and bad accesses on the way.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fault_injection.hpp"
#include "fuzz_support.hpp"
#include "store.hpp"

namespace {

using namespace fuzz_support;

// A table holding two pairs and one removed entry.
Table* seeded_table() {
    Table* table = table_new();
    require(table != nullptr, "table_new failed");
    const Field int_one = Field::integer(1);
    const Field int_two = Field::integer(2);
    const Field seed{TYPE_BYTES, "seed"};
    const Field k{TYPE_BYTES, "k"};
    const Field gone{TYPE_BYTES, "gone"};
    for (const auto& [key, value] : {std::pair{int_one, seed}, std::pair{gone, seed}, std::pair{k, int_two}}) {
        Record* key_probe = record_of(key);
        InsertResult result = table_set(table, key_probe, value.type, static_cast<uint16_t>(value.data.size()),
                                        value.data.data());
        record_free(key_probe);
        require(result == INSERT_NEW, "seeding failed");
    }
    Record* probe = record_of(gone);
    table_remove(table, probe);
    record_free(probe);
    return table;
}

uint16_t u16_at(const unsigned char* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// The reference reader: the records of `data` and how the input ends.
struct Parsed {
    StoreStatus status = STORE_OK;
    int64_t offset = 0;
    FieldPairs records;
};

Parsed parse(const unsigned char* data, size_t size) {
    Parsed parsed;
    size_t at = 0;
    while (at < size && data[at] == DUMP_MARKER) {
        parsed.offset = static_cast<int64_t>(at);
        if (size - at < DUMP_RECORD_HEADER_SIZE) {
            parsed.status = STORE_TRUNCATED;
            return parsed;
        }
        uint8_t key_type = data[at + 1];
        uint8_t value_type = data[at + 2];
        size_t key_length = u16_at(data + at + 3);
        size_t value_length = u16_at(data + at + 5);
        if ((key_type == TYPE_INT && key_length != 8) || (value_type == TYPE_INT && value_length != 8)) {
            parsed.status = STORE_BAD_INT_LENGTH;
            return parsed;
        }
        if (size - at - DUMP_RECORD_HEADER_SIZE < key_length + value_length) {
            parsed.status = STORE_TRUNCATED;
            return parsed;
        }
        const char* key = reinterpret_cast<const char*>(data + at + DUMP_RECORD_HEADER_SIZE);
        parsed.records.emplace_back(Field{key_type, std::string(key, key_length)},
                                    Field{value_type, std::string(key + key_length, value_length)});
        at += DUMP_RECORD_HEADER_SIZE + key_length + value_length;
    }
    parsed.offset = 0;
    return parsed;
}

FieldPairs merged(FieldPairs pairs, const FieldPairs& records) {
    std::map<Field, size_t> position;
    for (size_t i = 0; i < pairs.size(); i++) position[pairs[i].first] = i;
    for (const auto& record : records) {
        auto found = position.find(record.first);
        if (found != position.end()) {
            pairs[found->second].second = record.second;
        } else {
            position[record.first] = pairs.size();
            pairs.push_back(record);
        }
    }
    return pairs;
}

std::string dumped(const Table* table) {
    int fd = memfd_create("load_fuzzer", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    require(dump_records(table, fd).status == STORE_OK, "dump_records failed");
    off_t size = lseek(fd, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(size), '\0');
    require(pread(fd, &bytes[0], bytes.size(), 0) == size, "reading the dump back failed");
    close(fd);
    return bytes;
}

// Loads `bytes` into a new table from a memory file, which is read ahead.
FieldPairs load_through_file(const std::string& bytes) {
    int fd = memfd_create("load_fuzzer", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write failed");
    require(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    Table* table = table_new();
    require(load_records(table, fd).status == STORE_OK, "reloading a dump from a file failed");
    check_table(table);
    FieldPairs pairs = snapshot(table);
    table_destroy(table);
    close(fd);
    return pairs;
}

// Loads `bytes` from a pipe, followed by a newline, which ends the records,
// and one more byte, which is read exactly and must still be in the pipe
// afterwards. Only dumps that fit in the pipe's buffer are sent, so the write
// cannot block.
bool load_through_pipe(const std::string& bytes, FieldPairs* pairs) {
    if (bytes.size() + 2 > 65536) return false;
    int ends[2];
    require(pipe(ends) == 0, "pipe failed");
    std::string sent = bytes + "\n~";
    require(write(ends[1], sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()), "pipe write failed");
    close(ends[1]);
    Table* table = table_new();
    require(load_records(table, ends[0]).status == STORE_OK, "reloading a dump from a pipe failed");
    check_table(table);
    char rest[2];
    require(read(ends[0], rest, sizeof rest) == 1 && rest[0] == '~', "the load read past the end of the records");
    *pairs = snapshot(table);
    table_destroy(table);
    close(ends[0]);
    return true;
}

// Loads the input with the `countdown`-th allocation failing. Returns false
// when no allocation failed, that is when the load needs fewer.
bool load_with_failing_allocation(const unsigned char* data, size_t size, int64_t countdown,
                                  const FieldPairs& expected) {
    Table* table = seeded_table();
    FieldPairs before = snapshot(table);
    int64_t outstanding = qorm_fault_injection_outstanding();
    qorm_fault_injection_arm(countdown, 0);
    StoreResult result = load_records_from_memory(table, data, size);
    int64_t failures = qorm_fault_injection_failures();
    qorm_fault_injection_arm(0, 0);
    check_table(table);
    if (failures == 0) {
        require(result.status == STORE_OK, "a load without failed allocations did not succeed");
        require(snapshot(table) == expected, "the load gave other pairs on a second run");
    } else {
        require(result.status == STORE_NO_MEMORY, "a failed allocation was not reported as STORE_NO_MEMORY");
        require(snapshot(table) == before, "a load that ran out of memory changed the table");
        require(qorm_fault_injection_outstanding() == outstanding, "a load that ran out of memory leaked");
    }
    table_destroy(table);
    return failures > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    Table* table = seeded_table();
    const FieldPairs before = snapshot(table);
    const Parsed reference = parse(data, size);

    StoreResult result = load_records_from_memory(table, data, size);
    require(result.status == STORE_OK || result.status == STORE_TRUNCATED || result.status == STORE_BAD_INT_LENGTH,
            "the load returned a status other than OK, truncated or bad integer length");
    require(result.status == reference.status, "the load's status differs from the reference reader's");
    require(result.offset == reference.offset, "the load's offset differs from the reference reader's");
    check_table(table);

    if (result.status != STORE_OK) {
        require(snapshot(table) == before, "a failed load changed the table");
        table_destroy(table);
        return 0;
    }

    const FieldPairs after = snapshot(table);
    require(after == merged(before, reference.records), "the load's merge differs from the reference merge");

    const std::string bytes = dumped(table);
    require(bytes == dump_of(after), "the dump differs from the reference writer's bytes");
    // The writer into memory, as dumps() uses it, gives the same bytes, and
    // the memory reader takes them back whole into an empty table.
    std::string in_memory(dump_size(table), '\0');
    dump_records_to_memory(table, reinterpret_cast<unsigned char*>(&in_memory[0]));
    require(in_memory == bytes, "the dump into memory differs from the dump to a file");
    {
        Table* reloaded = table_new();
        require(load_records_from_memory(reloaded, reinterpret_cast<const unsigned char*>(in_memory.data()),
                                         in_memory.size()).status == STORE_OK,
                "reloading a dump from memory failed");
        check_table(reloaded);
        require(snapshot(reloaded) == after, "a dump loaded from memory gives other pairs");
        table_destroy(reloaded);
    }
    require(load_through_file(bytes) == after, "a dump loaded from a file gives other pairs");
    FieldPairs from_pipe;
    if (load_through_pipe(bytes, &from_pipe)) require(from_pipe == after, "a dump loaded from a pipe gives other pairs");

    // Fail the 1st, 2nd, 3rd, 4th, then every power of two onwards, until an
    // allocation count is reached that the load does not need.
    for (int64_t countdown = 1; load_with_failing_allocation(data, size, countdown, after);)
        countdown = countdown < 4 ? countdown + 1 : countdown * 2;

    // The writer's one allocation, its buffer.
    int fd = memfd_create("load_fuzzer", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    qorm_fault_injection_arm(1, 0);
    StoreResult write_result = dump_records(table, fd);
    qorm_fault_injection_arm(0, 0);
    require(write_result.status == STORE_NO_MEMORY, "a dump without its buffer did not report STORE_NO_MEMORY");
    close(fd);

    table_destroy(table);
    return 0;
}
