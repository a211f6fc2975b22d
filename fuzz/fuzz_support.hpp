// What the fuzz targets share: keys and values as plain bytes (Field), the
// records built from them and read back, the table's pairs in order, and the
// checks that stop a run with a message.
//
// A failed check prints "<target>: <what>" on stderr and aborts, so that
// libFuzzer saves the input that caused it; the target's name is the
// program's own (load_fuzzer, table_fuzzer).
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store.hpp"

namespace fuzz_support {

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
        std::abort();
    }
}

// Stops the run with table_check()'s description when the table is unsound.
inline void check_table(const Table* table) {
    const char* fault = table_check(table);
    if (fault != nullptr) {
        std::fprintf(stderr, "%s: table_check: %s\n", program_invocation_short_name, fault);
        std::abort();
    }
}

// A key or value as plain bytes: the tag, then the data.
struct Field {
    uint8_t type;
    std::string data;
    bool operator==(const Field& other) const { return type == other.type && data == other.data; }
    bool operator<(const Field& other) const {
        return type != other.type ? type < other.type : data < other.data;
    }
};

struct FieldHash {
    size_t operator()(const Field& f) const { return std::hash<std::string>()(f.data) * 31 + f.type; }
};

using Pairs = std::vector<std::pair<Field, Field>>;

inline Field field_of(const Record* r) {
    return Field{record_type(r), std::string(reinterpret_cast<const char*>(record_data(r)), record_length(r))};
}

// A record holding `f`, which the caller releases; only called with no
// allocation failure armed.
inline Record* record_of(const Field& f) {
    Record* r = record_new(f.type, static_cast<uint16_t>(f.data.size()), f.data.data());
    require(r != nullptr, "record_new failed with no failure armed");
    return r;
}

// The 8 little-endian bytes of an integer key or value.
inline std::string le_bytes(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// The table's pairs in iteration order; their number must be its count.
inline Pairs snapshot(const Table* table) {
    Pairs pairs;
    int64_t position = 0;
    const Record* key;
    const Record* value;
    while (table_next(table, &position, &key, &value)) pairs.emplace_back(field_of(key), field_of(value));
    require(pairs.size() == table_count(table), "live count differs from the pairs walked");
    return pairs;
}

}  // namespace fuzz_support
