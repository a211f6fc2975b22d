// Records, their equality and their hash.
//
// A record is a key or a value as the store holds it: a 3-byte header
// (16-bit little-endian length, 8-bit type tag) followed by the data and one
// spare byte, all in one heap block. The hash is SipHash-1-2 of the data
// bytes alone; the tag takes part in equality only, so the integer 5 and the
// 8-byte string 05 00 .. 00 share a hash but are different keys.
#include "store.hpp"

Record* record_new_int(uint64_t value) {
    unsigned char bytes[8];
    int_to_bytes(value, bytes);
    return record_new(TYPE_INT, 8, bytes);
}

void record_free(Record* r) {
    if (r != nullptr) record_release(r, record_block_size(record_length(r)));
}

uint64_t record_hash(const Record* r) { return record_data_hash(record_data(r), record_length(r)); }
