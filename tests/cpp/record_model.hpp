// The model of stored keys and values that the C++ tests and the fuzzers
// share: a Field is a key or a value as plain data, its tag and its data
// bytes. Fields, and the dump records made of them, are built here from the
// format's rules alone, independently of the store's own code, so that a
// test compares what the store did with what it should have done. No test
// framework is used here: the fuzzers include it too.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "store.hpp"

namespace record_model {

struct Field {
    uint8_t type;
    std::string data;

    // TYPE_INT: the value's 8 bytes, lowest first.
    static Field integer(uint64_t value) {
        std::string data(8, '\0');
        for (int i = 0; i < 8; i++) data[i] = static_cast<char>(value >> (8 * i));
        return Field{TYPE_INT, data};
    }
    static Field bytes(std::string data) { return Field{TYPE_BYTES, std::move(data)}; }

    // A new heap record holding the field, or nullptr when memory ran out;
    // the caller releases it.
    Record* new_record() const {
        return record_new(type, static_cast<uint16_t>(data.size()), data.data());
    }

    bool operator==(const Field& other) const { return type == other.type && data == other.data; }
    bool operator!=(const Field& other) const { return !(*this == other); }
    bool operator<(const Field& other) const {
        return type != other.type ? type < other.type : data < other.data;
    }
};

struct FieldHash {
    size_t operator()(const Field& f) const { return std::hash<std::string>()(f.data) * 31 + f.type; }
};

using FieldPair = std::pair<Field, Field>;
using FieldPairs = std::vector<FieldPair>;

// The field a record holds.
inline Field field_of(const Record* r) {
    return Field{record_type(r), std::string(reinterpret_cast<const char*>(record_data(r)), record_length(r))};
}

// "int:" or "bytes:" (or the tag's number), then the data in hex.
inline std::ostream& operator<<(std::ostream& out, const Field& field) {
    if (field.type == TYPE_INT) out << "int:";
    else if (field.type == TYPE_BYTES) out << "bytes:";
    else out << "tag " << static_cast<int>(field.type) << ":";
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : field.data) out << digits[c >> 4] << digits[c & 15];
    return out;
}

// One dump record for a key and a value: the marker, both tags, both
// lengths as u16 little-endian, then both data, the lengths being those of
// the data.
inline std::string dump_record(const Field& key, const Field& value) {
    std::string out(1, static_cast<char>(DUMP_MARKER));
    out += static_cast<char>(key.type);
    out += static_cast<char>(value.type);
    for (size_t length : {key.data.size(), value.data.size()}) {
        out += static_cast<char>(length & 0xff);
        out += static_cast<char>(length >> 8);
    }
    return out + key.data + value.data;
}

// The dump of these pairs, in their order.
inline std::string dump_of(const FieldPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) out += dump_record(key, value);
    return out;
}

// The table's pairs in iteration order.
inline FieldPairs pairs_in_order(const Table* table) {
    FieldPairs pairs;
    int64_t position = 0;
    const Record* key;
    const Record* value;
    while (table_next(table, &position, &key, &value)) pairs.emplace_back(field_of(key), field_of(value));
    return pairs;
}

}  // namespace record_model
