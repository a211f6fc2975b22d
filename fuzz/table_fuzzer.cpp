// libFuzzer target for the ordered hash table.
//
// The input is a program for one table. Its first byte chooses the hash
// function and the size of the key space; every later group of bytes is one
// operation: set (a new key or a replacement; one failing variant refuses
// every allocation, another only the rebuild's), remove, lookup, count,
// iterate, reserve (room for more keys, or for a number of pairs in all),
// a merge of a batch of pairs as a load stages and
// commits it (LoadStaging), a reserve or merge that runs out of memory, a step
// of one of two paused walks (TableCursor, forward or back), a clear
// (whose new body may be refused), taking the newest pair, or a copy of the
// table into a new one or onto itself (whose allocations may be refused).
// Each operation is checked against a reference model, a std::unordered_map
// from key to position plus the list of pairs in insertion order, and the
// table must pass table_check() after every operation that may change it.
//
// Keys come from a small space built so that they collide: integers, byte
// strings holding the same 8 bytes as an integer (same hash, another key),
// short strings down to the empty one, and strings over 128 bytes. Weak
// hashes installed with table_new_with make keys share long stretches of
// their slot sequences: a hash with a handful of values, a hash of 0 for
// every key (so every key takes the stand-in for 0), and a hash whose only
// set bit is high, so that keys differ only in the bits that the sequence's
// perturbation brings in. Runs of inserts
// and removes make the table grow, compact and shrink through its rebuilds.
//
// AddressSanitizer reports leaks and bad accesses; the allocation-failure
// switch (compiled in by fuzz/build.sh) makes rebuilds fail on demand, and
// its block count shows that a failed insert leaks nothing and that a
// destroyed table leaves no block behind.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fault_injection.hpp"
#include "fuzz_support.hpp"
#include "table_layout.hpp"

namespace {

using namespace fuzz_support;

// Key number k of the space, in four kinds by k % 4.
Field key_field(unsigned k) {
    unsigned n = k / 4;
    switch (k % 4) {
        case 0: return Field::integer(n * 0x9e3779b97f4a7c15ULL);
        case 1: return Field::bytes(Field::integer(n * 0x9e3779b97f4a7c15ULL).data);  // an integer's bytes
        case 2: return Field{TYPE_BYTES, std::string(n % 40, static_cast<char>('a' + n % 26))};
        default: return Field{TYPE_BYTES, std::string(129 + n, static_cast<char>(n))};
    }
}

// A value from one input byte; tags other than 0 and 1 are stored as given.
Field value_field(uint8_t v) {
    if (v % 16 == 15) return Field{7, std::string(v % 5, 'x')};
    if (v & 1) return Field::integer(v);
    return Field{TYPE_BYTES, std::string(v % 50, static_cast<char>(v))};
}

uint64_t first_byte(const Record* r) { return record_length(r) ? record_data(r)[0] : 0; }

// Few distinct values: long chains of different keys with equal hashes.
uint64_t few_values_hash(const Record* r) { return (record_length(r) + first_byte(r)) & 3; }
// Every key hashes to 0 and so is stored under the table's stand-in value.
uint64_t zero_hash(const Record*) { return 0; }
// One high bit: every key starts its walk at slot 0 of any small table.
uint64_t high_bit_hash(const Record* r) { return uint64_t{1} << (32 + (record_length(r) + first_byte(r)) % 32); }

const RecordHashFunction HASHES[] = {record_hash, few_values_hash, zero_hash, high_bit_hash};

// The input, one byte at a time; zeros once it runs out.
class Input {
public:
    Input(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }

private:
    const unsigned char* data_;
    size_t size_;
    size_t position_ = 0;
};

// The reference: pairs in insertion order (removed ones marked) and where
// each present key sits in that list.
class Model {
public:
    bool contains(const Field& key) const { return positions_.count(key) != 0; }
    const Field* lookup(const Field& key) const {
        auto it = positions_.find(key);
        return it == positions_.end() ? nullptr : &pairs_[it->second].second;
    }
    void insert(const Field& key, const Field& value) {
        auto it = positions_.find(key);
        if (it != positions_.end()) {
            pairs_[it->second].second = value;
            return;
        }
        positions_.emplace(key, pairs_.size());
        pairs_.emplace_back(key, value);
        present_.push_back(true);
        key_changes_++;
    }
    void remove(const Field& key) {
        auto it = positions_.find(key);
        if (it == positions_.end()) return;
        present_[it->second] = false;
        positions_.erase(it);
        key_changes_++;
    }
    void clear() {
        if (positions_.empty()) return;
        pairs_.clear();
        present_.clear();
        positions_.clear();
        key_changes_++;
    }
    // What a copy onto the table itself does: the same pairs, but every
    // open walk stops.
    void copied_onto_itself() {
        if (!positions_.empty()) key_changes_++;
    }
    size_t count() const { return positions_.size(); }
    // Bumped by every added or removed key, as the table's counter is.
    uint64_t key_changes() const { return key_changes_; }
    // The n-th present pair in insertion order, or null past the last.
    const FieldPair* nth(uint64_t n) const {
        for (size_t i = 0; i < pairs_.size(); i++) {
            if (present_[i] && n-- == 0) return &pairs_[i];
        }
        return nullptr;
    }
    // The same, counted from the newest pair.
    const FieldPair* nth_from_end(uint64_t n) const {
        for (size_t i = pairs_.size(); i-- > 0;) {
            if (present_[i] && n-- == 0) return &pairs_[i];
        }
        return nullptr;
    }

    // The table's pairs must be the model's, in the model's order.
    void compare(const Table* table) const {
        int64_t position = 0;
        const Record* key;
        const Record* value;
        size_t i = 0;
        while (table_next(table, &position, &key, &value)) {
            while (i < pairs_.size() && !present_[i]) i++;
            require(i < pairs_.size(), "the table walks more pairs than it holds");
            require(field_of(key) == pairs_[i].first, "a key is out of insertion order");
            require(field_of(value) == pairs_[i].second, "a value differs from the last one set");
            i++;
        }
        while (i < pairs_.size() && !present_[i]) i++;
        require(i == pairs_.size(), "the walk ended before the last pair");
    }

private:
    FieldPairs pairs_;
    std::vector<bool> present_;
    std::unordered_map<Field, size_t, FieldHash> positions_;
    uint64_t key_changes_ = 0;
};

// A walk paused between operations, forward or back from the newest pair.
// While no key was added or removed since it began, each step must yield
// the model's next present pair in its direction with its current value
// (replacements and rebuilds in between change nothing else); once one was,
// every step answers CURSOR_CHANGED.
struct Walk {
    bool open = false;
    bool backward = false;
    TableCursor cursor;
    uint64_t model_key_changes;
    uint64_t yielded;

    void start(const Table* table, const Model& model, bool back) {
        backward = back;
        if (backward) {
            table_cursor_start_at_end(table, &cursor);
        } else {
            table_cursor_start(table, &cursor);
        }
        open = true;
        model_key_changes = model.key_changes();
        yielded = 0;
    }

    // Takes a step, or begins the walk (back when `back`) if none is open.
    void step(const Table* table, const Model& model, bool back) {
        if (!open) return start(table, model, back);
        const Record* key;
        const Record* value;
        CursorStep answer = backward ? table_cursor_previous(table, &cursor, &key, &value)
                                     : table_cursor_next(table, &cursor, &key, &value);
        if (model.key_changes() != model_key_changes) {
            require(answer == CURSOR_CHANGED, "a walk went on after a key was added or removed");
            open = false;
            return;
        }
        const FieldPair* expected = backward ? model.nth_from_end(yielded) : model.nth(yielded);
        if (expected == nullptr) {
            require(answer == CURSOR_END, "a walk did not end after the last pair");
            open = false;
            return;
        }
        require(answer == CURSOR_PAIR, "a walk ended or failed before the last pair");
        require(field_of(key) == expected->first, "a walk yielded a key out of order");
        require(field_of(value) == expected->second, "a walk yielded a value other than the last one set");
        yielded++;
    }
};

// Clears the table, its new body's allocation failing when `failing`: a
// refused clear leaves the table and its blocks as they were.
void clear(Table* table, Model& model, bool failing) {
    int64_t outstanding = qorm_fault_injection_outstanding();
    if (failing) qorm_fault_injection_arm(1, 1);
    bool cleared = table_clear(table);
    qorm_fault_injection_arm(0, 0);
    if (!cleared) {
        require(failing, "clear failed with no failure armed");
        require(qorm_fault_injection_outstanding() == outstanding, "a failed clear leaked or freed blocks");
        model.compare(table);
        return;
    }
    require(table->body->size_exponent == 3 && table->body->usable == 5, "clear left a table of another size");
    model.clear();
}

// Room for a probe of the longest key in the space.
constexpr size_t PROBE_BLOCK_SIZE = record_block_size(256);

// Calls table_set with a probe in local storage. When `failing` is
// EVERY_ALLOCATION every allocation fails; when it is REBUILD only the
// rebuild's, which comes after the records the set makes: a refused set must
// leave the table and its blocks as they were, and a set that needs no
// rebuild must succeed.
enum Failing { NOTHING, EVERY_ALLOCATION, REBUILD };

void set(Table* table, Model& model, const Field& key, const Field& value, Failing failing) {
    alignas(8) unsigned char block[PROBE_BLOCK_SIZE];
    const Record* probe = record_init(block, key.type, static_cast<uint16_t>(key.data.size()), key.data.data());
    int64_t outstanding = qorm_fault_injection_outstanding();
    uint32_t count = table_count(table);
    bool rebuilds = table->body->usable == 0;
    if (failing == EVERY_ALLOCATION) qorm_fault_injection_arm(1, 1);
    if (failing == REBUILD) {
        const Field* old = model.lookup(key);
        int64_t records = old == nullptr ? 2
                          : (old->type == value.type && old->data.size() == value.data.size()) ? 0
                                                                                                : 1;
        qorm_fault_injection_arm(records + 1, 0);
    }
    InsertResult result = table_set(table, probe, value.type, static_cast<uint16_t>(value.data.size()),
                                    value.data.data());
    qorm_fault_injection_arm(0, 0);
    if (failing == REBUILD) {
        require((result == INSERT_NO_MEMORY) == rebuilds, "a set failed though it needed no rebuild, or not though its rebuild failed");
    }
    if (result == INSERT_NO_MEMORY) {
        require(failing != NOTHING, "table_set failed with no failure armed");
        require(qorm_fault_injection_outstanding() == outstanding, "a failed set leaked or freed blocks");
        require(table_count(table) == count, "a failed set changed the count");
        model.compare(table);
        return;
    }
    require(result == (model.contains(key) ? INSERT_REPLACED : INSERT_NEW),
            "set reported new for a present key or replaced for an absent one");
    model.insert(key, value);
}

void reserve(Table* table, int64_t extra, bool failing) {
    int64_t usable = table->body->usable;
    if (failing) qorm_fault_injection_arm(1, 1);
    bool reserved = table_reserve(table, extra);
    qorm_fault_injection_arm(0, 0);
    if (reserved) {
        require(table->body->usable >= extra, "reserve left less room than asked for");
    } else {
        require(failing, "reserve failed with no failure armed");
        require(table->body->usable == usable, "a failed reserve changed the table");
    }
}

// Room for `pairs` pairs in all: a table that lacked it grows once, to the
// least size that holds them and no smaller than it was, and then holds
// them without a rebuild; a refused one leaves the body as it was.
void reserve_pairs(Table* table, uint64_t pairs, bool failing) {
    const TableBody* body = table->body;
    const int exponent = body->size_exponent;
    const int64_t usable = body->usable;
    const uint64_t rebuilds = table->rebuilds;
    const int64_t extra = static_cast<int64_t>(pairs) - static_cast<int64_t>(table_count(table));
    if (failing) qorm_fault_injection_arm(1, 1);
    bool reserved = table_reserve_pairs(table, pairs);
    qorm_fault_injection_arm(0, 0);
    if (!reserved) {
        require(failing, "reserving room for pairs failed with no failure armed");
        require(table->body == body && table->body->usable == usable, "a failed reserve changed the table");
        return;
    }
    require(table->body->usable >= extra, "reserve left less room than the pairs need");
    if (extra <= usable) {
        require(table->body == body && table->rebuilds == rebuilds, "reserve rebuilt a table that had the room");
    } else {
        const int least = std::max(exponent, fitting_exponent(static_cast<int64_t>(pairs)));
        require(table->body->size_exponent == least, "reserve grew to another size than the least that holds the pairs");
    }
}

// A batch staged and committed as a load stages and commits it, with a
// guess of its size that may be right, too small or too large, and with
// every allocation of the commit failing when `failing`: a refused commit
// leaves the table as it was and, once the staging is gone, every block as
// before the batch; one that succeeds gives the model's merge, in a body no
// larger than the least one that holds the keys or the one it had.
void merge_batch(Table* table, Model& model, const FieldPairs& batch, uint64_t guess,
                 bool failing) {
    std::unordered_map<Field, bool, FieldHash> seen;
    int64_t new_keys = 0;
    for (const auto& [key, value] : batch) {
        if (!model.contains(key) && seen.emplace(key, true).second) new_keys++;
    }
    const TableBody* body = table->body;
    int64_t usable = body->usable;
    int exponent = body->size_exponent;
    int64_t outstanding = qorm_fault_injection_outstanding();
    bool merged;
    {
        LoadStaging staging(table);
        staging.expect(guess);
        for (const auto& [key, value] : batch) {
            require(staging.add(record_of(key), record_of(value)), "staging a pair failed with no failure armed");
        }
        if (failing) qorm_fault_injection_arm(1, 1);
        merged = staging.commit();
        qorm_fault_injection_arm(0, 0);
    }
    if (!merged) {
        require(failing, "a merge failed with no failure armed");
        require(table->body == body && table->body->usable == usable, "a failed merge changed the table");
        require(qorm_fault_injection_outstanding() == outstanding, "a failed merge leaked or freed blocks");
        model.compare(table);
        return;
    }
    for (const auto& [key, value] : batch) model.insert(key, value);
    int least = 3;
    while (body_capacity(least) < static_cast<int64_t>(model.count())) least++;
    require(table->body->size_exponent <= std::max(least, exponent), "a merge grew the body more than its keys need");
    if (usable < new_keys) require(table->body->size_exponent == least, "a merge that grew chose another size than the least");
}

// The newest pair is the model's last present one; taking it removes it.
void take_newest(Table* table, Model& model) {
    const Record* key;
    const Record* value;
    const FieldPair* newest = model.nth_from_end(0);
    require(table_newest(table, &key, &value) == (newest != nullptr), "table_newest disagrees on emptiness");
    if (newest != nullptr) {
        require(field_of(key) == newest->first && field_of(value) == newest->second,
                "table_newest gave another pair than the last one in insertion order");
    }
    int64_t outstanding = qorm_fault_injection_outstanding();
    table_remove_newest(table);
    if (newest == nullptr) {
        require(qorm_fault_injection_outstanding() == outstanding, "taking from an empty table freed blocks");
        return;
    }
    model.remove(Field(newest->first));
}

// A copy into a new table (or, with `onto_itself`, of the table onto
// itself), every allocation failing when `failing`: a refused copy leaves
// the target and its blocks as they were; one that succeeds holds the
// model's pairs in a body of the least size that holds them.
void copy(Table* table, Model& model, bool onto_itself, bool failing) {
    Table* target = onto_itself ? table : table_new_with(table->equal, table->hash);
    require(target != nullptr, "table_new_with failed with no failure armed");
    const TableBody* body = target->body;
    int64_t outstanding = qorm_fault_injection_outstanding();
    if (failing) qorm_fault_injection_arm(1, 1);
    bool copied = table_copy(target, table);
    qorm_fault_injection_arm(0, 0);
    if (!copied) {
        require(failing, "a copy failed with no failure armed");
        require(target->body == body, "a failed copy changed the target");
        require(qorm_fault_injection_outstanding() == outstanding, "a failed copy leaked or freed blocks");
    } else {
        if (onto_itself) model.copied_onto_itself();
        check_table(target);
        require(target->body->size_exponent == fitting_exponent(static_cast<int64_t>(model.count())),
                "a copy's body is not the least that holds its pairs");
        require(target->body->entry_count == static_cast<int64_t>(model.count()), "a copy kept removed entries");
    }
    model.compare(table);
    if (onto_itself) return;
    if (copied) model.compare(target);
    table_destroy(target);
}

void lookup(const Table* table, const Model& model, const Field& key) {
    // A probe in local storage, as the module builds short ones.
    alignas(8) unsigned char block[PROBE_BLOCK_SIZE];
    const Record* probe = record_init(block, key.type, static_cast<uint16_t>(key.data.size()), key.data.data());
    const Record* value = table_lookup(table, probe);
    const Field* expected = model.lookup(key);
    require((value != nullptr) == (expected != nullptr), "lookup disagrees on whether the key is present");
    require(table_contains(table, probe) == (expected != nullptr), "contains disagrees with lookup");
    if (value != nullptr) require(field_of(value) == *expected, "lookup found another value");
}

void remove(Table* table, Model& model, const Field& key) {
    alignas(8) unsigned char block[PROBE_BLOCK_SIZE];
    const Record* probe = record_init(block, key.type, static_cast<uint16_t>(key.data.size()), key.data.data());
    require(table_remove(table, probe) == model.contains(key), "remove disagrees on whether the key was present");
    model.remove(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    Input input(data, size);
    uint8_t config = input.next();
    RecordHashFunction hash = HASHES[config & 3];
    // 24 keys keep chains short and tables small; 256 let the table grow
    // past 128 slots, where index slots become two bytes wide.
    unsigned key_space = (config & 4) ? 256 : 24;

    int64_t outstanding = qorm_fault_injection_outstanding();
    Table* table = table_new_with(record_equal, hash);
    require(table != nullptr, "table_new_with failed with no failure armed");
    Model model;
    Walk walks[2];

    while (!input.empty()) {
        // The low seven bits choose the operation; the high bit makes a
        // reserve or a batch run out of memory.
        uint8_t op = input.next();
        unsigned operation = (op & 0x7f) % 15;
        bool failing = (op & 0x80) != 0;
        unsigned key_number = input.next() % key_space;
        Field key = key_field(key_number);
        switch (operation) {
            case 0:
            case 1:
                set(table, model, key, value_field(input.next()), NOTHING);
                break;
            case 2:
                set(table, model, key, value_field(input.next()), failing ? EVERY_ALLOCATION : NOTHING);
                break;
            case 3:
                // A run of consecutive keys from this one on: makes the
                // table grow in one step of the input.
                for (unsigned k = 0, n = input.next() % 64; k < n; k++) {
                    Field next = key_field((key_number + k) % key_space);
                    set(table, model, next, value_field(static_cast<uint8_t>(k)), NOTHING);
                }
                break;
            case 4:
                remove(table, model, key);
                break;
            case 5:
                lookup(table, model, key);
                break;
            case 6:
                require(table_count(table) == model.count(), "the live count differs from the model's");
                break;
            case 7:
                model.compare(table);
                break;
            case 8:
                set(table, model, key, value_field(input.next()), REBUILD);
                break;
            case 9:
                // Room for more keys, or for a number of pairs in all.
                if (key_number & 1) {
                    reserve(table, input.next() % 96, failing);
                } else {
                    reserve_pairs(table, table_count(table) / 2 + input.next() % 128, failing);
                }
                break;
            case 11:
                // One of two walks takes a step (or begins), the key's
                // number choosing which, and the way a new one goes.
                walks[key_number & 1].step(table, model, (key_number & 2) != 0);
                break;
            case 12:
                clear(table, model, failing);
                break;
            case 13:
                take_newest(table, model);
                break;
            case 14:
                copy(table, model, (key_number & 1) != 0, failing);
                break;
            default: {
                // Keys from this one on, some of them repeated, as a file
                // holds them: new keys, present keys and duplicates mixed.
                FieldPairs batch;
                for (unsigned k = 0, n = input.next() % 48; k < n; k++) {
                    uint8_t step = input.next();
                    batch.emplace_back(key_field((key_number + step % 16) % key_space), value_field(step));
                }
                // The guess a load makes from its first record: the batch's
                // size, a quarter of it, or four times it.
                const uint64_t guesses[] = {batch.size(), batch.size() / 4, batch.size() * 4};
                merge_batch(table, model, batch, guesses[key_number % 3], failing);
                break;
            }
        }
        if (operation != 5 && operation != 6 && operation != 7 && operation != 11) check_table(table);
    }

    model.compare(table);
    require(table_count(table) == model.count(), "the live count differs from the model's");
    table_destroy(table);
    require(qorm_fault_injection_outstanding() == outstanding, "a destroyed table left blocks behind");
    return 0;
}
