// The host's interrupt check during a load from a file. On a file of large
// records, which the reader reads straight into their own memory, the check
// still runs as the file is read, and a check that says stop leaves the
// table as it was; a check that changes the table meanwhile sees the file's
// pairs merged after its changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace {

using namespace store_test;

std::string bytes_record(const std::string& key, const std::string& value) {
    return dump_record(Field::bytes(key), Field::bytes(value));
}

// Large values, with a small record now and then, over about 8 MiB.
std::string large_dump(int count) {
    std::string out;
    for (int i = 0; i < count; i++) {
        std::string key = "key " + std::to_string(i);
        if (i % 10 == 9) out += bytes_record(key, "small");
        else out += bytes_record(key, std::string(65535 - i, static_cast<char>(i)));
    }
    return out;
}

class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& contents) {
        char name[] = "/tmp/qorm-reader-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        ::close(fd);
    }
    ~TemporaryFile() { ::unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

struct Checks {
    int calls = 0;
    int stop_at = 0;  // the call that says stop; 0 for none
};

bool count_check(void* context) {
    Checks* checks = static_cast<Checks*>(context);
    checks->calls++;
    return checks->calls != checks->stop_at;
}

TEST(LoadReader, LargeRecordsOfAFileAreCheckedAsTheyAreRead) {
    const int count = 130;
    const std::string dump = large_dump(count);
    TemporaryFile file(dump);

    Checks checks;
    InterruptCheck interrupt{count_check, &checks};
    TableHandle table(table_new());
    ASSERT_EQ(store_load(table.get(), file.path(), &interrupt).status, STORE_OK);
    EXPECT_TABLE_SOUND(table.get());
    ASSERT_EQ(table_count(table.get()), static_cast<uint32_t>(count));
    for (int i : {0, 9, 64, count - 1}) {
        SCOPED_TRACE(i);
        RecordHandle key(new_bytes_record("key " + std::to_string(i)));
        const Record* value = table_lookup(table.get(), key.get());
        ASSERT_NE(value, nullptr);
        std::string expected = i % 10 == 9 ? "small" : std::string(65535 - i, static_cast<char>(i));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record_data(value)), record_length(value)), expected);
    }
    // At least once for each MiB read, as with records read through the buffer.
    EXPECT_GE(checks.calls, static_cast<int>(dump.size() >> 20));

    // A stop at any of those checks ends the load with the table untouched.
    for (int stop_at : {2, checks.calls / 2, checks.calls}) {
        SCOPED_TRACE("stop at check " + std::to_string(stop_at));
        TableHandle untouched(table_new());
        insert_int(untouched.get(), 1, 10);
        Checks stopping;
        stopping.stop_at = stop_at;
        InterruptCheck stop{count_check, &stopping};
        EXPECT_EQ(store_load(untouched.get(), file.path(), &stop).status, STORE_INTERRUPTED);
        EXPECT_EQ(int_keys_in_order(untouched.get()), (std::vector<uint64_t>{1}));
        EXPECT_EQ(lookup_int(untouched.get(), 1), 10u);
    }
}

// A check that runs host code may change the table while the load reads: a
// table that held no key when the load began and gained some takes the
// file's pairs after them, as setting the pairs one by one would; one that
// stops the load stays empty.
struct Changing {
    Table* table;
    int calls = 0;
    int stop_at = 0;  // the call that says stop; 0 for none
};

bool change_on_second_check(void* context) {
    Changing* changing = static_cast<Changing*>(context);
    if (++changing->calls == 2 && changing->stop_at == 0) {
        insert_int(changing->table, 5000000, 1);
        insert_int(changing->table, 7, 99);  // a key the file also holds
    }
    return changing->calls != changing->stop_at;
}

TEST(LoadReader, AnEmptyTableChangedByTheCheckTakesThePairsAfterItsChanges) {
    // About 2.8 MB of records over fewer keys, so the checks come mid-file.
    std::vector<uint64_t> keys;
    std::string dump;
    for (uint64_t i = 0; i < 120000; i++) {
        keys.push_back((i * 7919) % 90000);
        dump += int_dump_record(keys.back(), i);
    }
    TemporaryFile file(dump);

    TableHandle table(table_new());
    Changing changing{table.get()};
    InterruptCheck interrupt{change_on_second_check, &changing};
    ASSERT_EQ(store_load(table.get(), file.path(), &interrupt).status, STORE_OK);
    ASSERT_GE(changing.calls, 3);
    EXPECT_TABLE_SOUND(table.get());

    TableHandle set(table_new());
    insert_int(set.get(), 5000000, 1);
    insert_int(set.get(), 7, 99);
    for (size_t i = 0; i < keys.size(); i++) insert_int(set.get(), keys[i], i);
    ASSERT_EQ(int_keys_in_order(table.get()), int_keys_in_order(set.get()));
    for (uint64_t k : int_keys_in_order(set.get())) EXPECT_EQ(lookup_int(table.get(), k), lookup_int(set.get(), k));
    EXPECT_LE(table->body->size_exponent, set->body->size_exponent);

    for (int stop_at : {2, changing.calls}) {
        SCOPED_TRACE("stop at check " + std::to_string(stop_at));
        TableHandle untouched(table_new());
        Changing stopping{untouched.get(), 0, stop_at};
        InterruptCheck stop{change_on_second_check, &stopping};
        EXPECT_EQ(store_load(untouched.get(), file.path(), &stop).status, STORE_INTERRUPTED);
        EXPECT_EQ(table_count(untouched.get()), 0u);
        EXPECT_TABLE_SOUND(untouched.get());
    }
}

}  // namespace
