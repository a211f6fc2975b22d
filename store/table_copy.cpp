// Copying a table: the live entries of the source, with their hashes, into
// a new body of the least size that holds them, each record copied, and the
// index built in one pass at the end, as a rebuild builds it. No key is
// hashed or compared: the source holds each key once, with its hash.
#include <cassert>

#include "table_layout.hpp"

bool table_copy(Table* target, const Table* source) {
    assert(target->equal == source->equal && target->hash == source->hash);
    const int64_t live = source->live_count;
    record_allocation_begin();
    TableBody* body = body_new_unindexed(target, fitting_exponent(live));
    if (body == nullptr) return false;
    const TableBody* from = source->body;
    const Entry* entries = body_entries(from);
    Entry* copies = body_entries(body);
    int64_t copied = 0;
    for (int64_t i = 0; i < from->entry_count; i++) {
        const Entry& e = entries[i];
        if (e.hash == 0) continue;
        Record* key = record_new(record_type(e.key), record_length(e.key), record_data(e.key));
        Record* value = key == nullptr ? nullptr
                                       : record_new(record_type(e.value), record_length(e.value), record_data(e.value));
        if (value == nullptr) {
            record_free(key);
            free_records(copies, copied);
            store_release(body);
            return false;
        }
        copies[copied++] = Entry{e.hash, key, value};
    }
    assert(copied == live);
    // Nothing fails from here on.
    clear_index(body);
    index_entries(body, live);
    body->usable -= live;
    body->entry_count = live;
    free_records(body_entries(target->body), target->body->entry_count);
    store_release(target->body);
    if (target->live_count != 0 || live != 0) target->key_changes++;
    target->body = body;
    target->live_count = static_cast<uint32_t>(live);
    target->rebuilds++;
    return true;
}
