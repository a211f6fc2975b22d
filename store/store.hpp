// The record store: records, the ordered hash table, and the dump format.
//
// Plain procedural C++ with no Python in it. Records are raw heap blocks
// obtained from record_allocate() and returned with record_release(), table
// bodies and the rest from store_allocate() and store_release(); nothing
// here throws. Operations report through their return values: a flag
// (new or replaced, present or absent), a null pointer when memory ran out, or
// a StoreResult for the file operations.
//
// Ownership: a Table owns its TableBody; every entry owns its key and value
// Records; records handed to a LoadStaging belong to it, and to the table
// once its commit succeeds. A record passed to a lookup or to table_set is a
// probe: the table only reads it and the caller releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fault_injection.hpp"
#include "record_pool.hpp"
#include "siphash.hpp"

// ---------------------------------------------------------------------------
// Memory. The host links one definition of these functions (the default in
// allocation.cpp uses malloc; the Python module uses its record pool and the
// interpreter's object allocator). Each returns nullptr when memory runs out.
// ---------------------------------------------------------------------------

void* store_allocate(size_t size);
// The same with every byte zero; for large blocks the system's fresh pages
// are zero already, so nothing is written.
void* store_allocate_zeroed(size_t size);
// Resizes a block, which may move, keeping its bytes up to the smaller of
// the two sizes; the bytes past the old size are unspecified. On failure
// the block stays as it was. Large blocks grow by remapping their pages,
// so nothing is copied and only the pages written later are touched.
void* store_reallocate(void* block, size_t size);
void store_release(void* block);
// The blocks of records, apart from the rest, come from the record pool
// (record_pool.hpp) while the host sets records_pooled, when they are small
// enough for it, and otherwise from the host's record_allocate_unpooled().
// record_allocate() and record_release(), inline below, choose; the release
// is given the size the block was allocated with, and returns it to where
// it came from.
void* record_allocate_unpooled(size_t size);
void record_release_unpooled(void* block);
// Asks the host where the records made from now on are to come from, and
// sets records_pooled: the module takes them from the pool, or from the
// interpreter's allocator while a program has hooks on that (tracemalloc,
// a test's failing allocator), so that the hooks see each record; the C
// heap host never pools. Asked by every operation that makes records, at
// its start and after each interrupt check, since host code may install or
// remove hooks; the answer only chooses memory.
void record_allocation_begin();

// ---------------------------------------------------------------------------
// Records.
//
//   offset 0   length   16-bit unsigned, little-endian: number of data bytes
//   offset 2   type     8-bit type tag
//   offset 3   data     `length` bytes, then one spare byte
//
// A record is one heap block of length + 4 bytes. Its header never changes
// once it is built: the table replaces whole records, except that table_set
// writes a new value of the same tag and length into the old value's block.
// Only the accessors below read the header bytes.
// ---------------------------------------------------------------------------

enum : uint8_t {
    TYPE_INT = 0,    // unsigned 64-bit integer, 8 little-endian bytes
    TYPE_BYTES = 1,  // byte string of 0 to 65,535 bytes (str as UTF-8)
};

constexpr size_t RECORD_HEADER_SIZE = 3;
constexpr size_t RECORD_MAX_LENGTH = 0xffff;

struct Record;  // opaque: a block of RECORD_HEADER_SIZE + length + 1 bytes

inline const unsigned char* record_bytes(const Record* r) {
    return reinterpret_cast<const unsigned char*>(r);
}
inline uint16_t record_length(const Record* r) {
    const unsigned char* b = record_bytes(r);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint8_t record_type(const Record* r) { return record_bytes(r)[2]; }
inline const unsigned char* record_data(const Record* r) {
    return record_bytes(r) + RECORD_HEADER_SIZE;
}

// Size of the block that holds a record of `length` data bytes.
constexpr size_t record_block_size(size_t length) {
    return RECORD_HEADER_SIZE + length + 1;
}

// Writes a record's header and its spare byte into `block`, which must hold
// record_block_size(length) bytes, and leaves its `length` data bytes, at
// record_data(), for the caller to fill: the reader reads data straight into
// them.
inline Record* record_init_header(void* block, uint8_t type, uint16_t length) {
    unsigned char* b = static_cast<unsigned char*>(block);
    b[0] = static_cast<unsigned char>(length & 0xff);
    b[1] = static_cast<unsigned char>(length >> 8);
    b[2] = type;
    b[RECORD_HEADER_SIZE + length] = 0;
    return reinterpret_cast<Record*>(block);
}

// Writes a whole record, header and data, into `block`, which must hold
// record_block_size(length) bytes. Used by record_new and by callers that keep
// a short-lived probe in their own storage. Inlined by force, as record_new
// is: data of 8 to 32 bytes, the common key and value lengths, is copied in
// two moves that may overlap, which costs less than a call to memcpy.
__attribute__((always_inline)) inline Record* record_init(void* block, uint8_t type, uint16_t length,
                                                          const void* data) {
    Record* r = record_init_header(block, type, length);
    unsigned char* to = static_cast<unsigned char*>(block) + RECORD_HEADER_SIZE;
    const unsigned char* from = static_cast<const unsigned char*>(data);
    if (length >= 8 && length <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + length - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + length - 8, &tail, 8);
    } else if (length > 16 && length <= 32) {
        unsigned char head[16], tail[16];
        std::memcpy(head, from, 16);
        std::memcpy(tail, from + length - 16, 16);
        std::memcpy(to, head, 16);
        std::memcpy(to + length - 16, tail, 16);
    } else if (length != 0) {
        std::memcpy(to, from, length);
    }
    return r;
}

// A record's block of `size` bytes; nullptr when memory ran out. Inlined
// by force, as record_new is.
__attribute__((always_inline)) inline void* record_allocate(size_t size) {
    if (fault_injection_should_fail()) return nullptr;
    if (records_pooled && size <= RECORD_POOL_MAX_BLOCK) {
        if (void* block = record_pool_allocate(size)) return block;
    }
    return record_allocate_unpooled(size);
}

// A block goes back where it came from, whatever records_pooled is now.
inline void record_release(void* block, size_t size) {
    if (block == nullptr) return;
    fault_injection_count_release();
    if (size <= RECORD_POOL_MAX_BLOCK && record_pool_owns(block)) {
        record_pool_release(block);
    } else {
        record_release_unpooled(block);
    }
}

// A new heap record, or nullptr when memory ran out. The caller owns it.
// Inlined by force: a load makes two for every pair it reads.
__attribute__((always_inline)) inline Record* record_new(uint8_t type, uint16_t length, const void* data) {
    void* block = record_allocate(record_block_size(length));
    if (block == nullptr) return nullptr;
    return record_init(block, type, length, data);
}
// A TYPE_INT record holding `value` as 8 little-endian bytes.
Record* record_new_int(uint64_t value);
void record_free(Record* r);

// The fixed SipHash key of record_hash. The hash never leaves the process (it
// is not stored in dumps, returned to Python or used for ordering), so any
// fixed key serves.
constexpr uint64_t RECORD_HASH_KEY_0 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t RECORD_HASH_KEY_1 = 0xc3a5c85c97cb3127ULL;

// Whether the record holds this tag and these `length` bytes.
inline bool record_holds(const Record* r, uint8_t type, const void* data, size_t length) {
    return record_type(r) == type && record_length(r) == length &&
           std::memcmp(record_data(r), data, length) == 0;
}
// 1 when both records have the same tag, the same length and the same bytes.
// Defined here so that the table can compare inline on its lookup path.
inline int record_equal(const Record* a, const Record* b) {
    return record_holds(a, record_type(b), record_data(b), record_length(b)) ? 1 : 0;
}
// SipHash-1-2 of `length` bytes under the store's fixed key: the hash of a
// record that holds them, for bytes held elsewhere. Defined here so that the
// table hashes inline, by force.
__attribute__((always_inline)) inline uint64_t record_data_hash(const void* data, size_t length) {
    return siphash::hash<1, 2>(RECORD_HASH_KEY_0, RECORD_HASH_KEY_1, data, length);
}
// SipHash-1-2 of the record's data bytes under the store's fixed key.
uint64_t record_hash(const Record* r);

// The 8 data bytes of a TYPE_INT record holding `value`: little-endian.
inline void int_to_bytes(uint64_t value, unsigned char out[8]) {
    for (int i = 0; i < 8; i++) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The 8 data bytes of a TYPE_INT record as an integer. The caller checks that
// the record is TYPE_INT with length 8.
inline uint64_t record_int_value(const Record* r) {
    const unsigned char* d = record_data(r);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | d[i];
    return v;
}

// ---------------------------------------------------------------------------
// The ordered hash table (layout and slot sequence in table.cpp).
// ---------------------------------------------------------------------------

using RecordEqualFunction = int (*)(const Record*, const Record*);
using RecordHashFunction = uint64_t (*)(const Record*);

// The body: one heap block holding the entries and the index. Its layout is
// table.cpp's own (table_layout.hpp, for the table's tests).
struct TableBody;

// The largest live count: the counter is 32 bits wide.
constexpr uint32_t MAX_LIVE_COUNT = UINT32_MAX;

struct Table {
    uint32_t live_count;  // keys present
    RecordEqualFunction equal;
    RecordHashFunction hash;
    TableBody* body;  // owned
    // Counters that let a walk in insertion order notice what happened to
    // the table while it was paused (see TableCursor).
    uint64_t key_changes;  // bumped each time a key is added or removed
    uint64_t rebuilds;     // bumped each time the entries move to a new body
};

enum InsertResult {
    INSERT_NEW,        // the key was appended
    INSERT_REPLACED,   // the key was present; it took the new value
    INSERT_NO_MEMORY,  // an allocation failed; nothing changed
};

// A new empty table with 8 index slots and room for 5 entries, built with
// record_equal and record_hash; nullptr when memory ran out.
Table* table_new();
// The same with other functions, for tests that need colliding hashes.
Table* table_new_with(RecordEqualFunction equal, RecordHashFunction hash);
void table_destroy(Table* table);

// Sets `key` (a probe, which the table only reads) to the value given as
// tag, length and data, with one walk: a present key keeps its record and
// place, and its value record is rewritten in place when the tag and length
// are unchanged, else replaced; an absent key is appended with new records
// copied from the probe and the data. A full body is rebuilt first, even
// when the key is present. INSERT_NO_MEMORY when an allocation failed; the table is
// then as it was.
InsertResult table_set(Table* table, const Record* key, uint8_t value_type,
                       uint16_t value_length, const void* value_data);
// Makes room for `pairs` pairs in all: when the table lacks it, its body is
// rebuilt once, to the least size that holds them, so that setting new keys
// until it holds `pairs` rebuilds nothing on the way. A table with the room
// already, or holding `pairs` or more, is left as it is; no table is made
// smaller. False when memory ran out or `pairs` passes the live count's
// 32-bit limit; the table is then as it was.
bool table_reserve_pairs(Table* table, uint64_t pairs);
bool table_contains(const Table* table, const Record* key);
// The stored value record for `key`, or nullptr when it is absent.
const Record* table_lookup(const Table* table, const Record* key);
// The same two lookups for a key given as its tag and bytes, which the
// caller holds elsewhere (a Python bytes object's buffer): they hash and
// compare those bytes where they are, with no probe record built. Only for
// tables made by table_new(), whose hash and equality are the store's own.
const Record* table_lookup_data(const Table* table, uint8_t type, const void* data, size_t length);
bool table_contains_data(const Table* table, uint8_t type, const void* data, size_t length);
// True when the key was present and is now removed.
bool table_remove(Table* table, const Record* key);
// The newest live pair, the last in insertion order: false when the table
// is empty. The records stay the table's.
bool table_newest(const Table* table, const Record** key, const Record** value);
// Removes the newest live pair, as table_remove would, and drops its entry
// and the removed ones after it from the end of the entries, with their
// records: taking the newest pair again and again costs a constant time
// each, not a walk back over the pairs taken before. Needs no memory; does
// nothing to an empty table.
void table_remove_newest(Table* table);
inline uint32_t table_count(const Table* table) { return table->live_count; }

// Walks the live entries in insertion order. Start with *position = 0; each
// call that returns true yields one pair and advances *position. The table
// must not change during a walk.
bool table_next(const Table* table, int64_t* position, const Record** key,
                const Record** value);

// Asks the processor to fetch the key and value records of the entry at
// `position` (when there is one), for walks that will reach it soon. Only
// a hint: the records' addresses are read, never their bytes, so a removed
// entry's records, freed or not, do no harm.
void table_prefetch_records(const Table* table, int64_t position);

// A walk in insertion order, or in reverse order, that may pause while the
// table changes: the host can run code between two steps (an iterator's
// caller, a signal handler during a dump). The cursor holds no pointer into
// the table. A replaced value shows in later steps; a rebuild that moved the
// entries is followed, since it keeps their order; a key added or removed
// since the walk began makes every later step answer CURSOR_CHANGED.
//
// A cursor made by table_cursor_start goes forward with table_cursor_next;
// one made by table_cursor_start_at_end goes back, newest pair first, with
// table_cursor_previous.
struct TableCursor {
    int64_t position;      // forward: the next entry position to look at;
                           // back: the entry after the next one to look at
    uint64_t yielded;      // live pairs yielded so far
    uint64_t key_changes;  // the table's counters when the walk began or
    uint64_t rebuilds;     // last followed a rebuild
};

enum CursorStep { CURSOR_PAIR, CURSOR_END, CURSOR_CHANGED };

void table_cursor_start(const Table* table, TableCursor* cursor);
// The next live pair, valid until the table next changes.
CursorStep table_cursor_next(const Table* table, TableCursor* cursor, const Record** key,
                             const Record** value);
void table_cursor_start_at_end(const Table* table, TableCursor* cursor);
// The live pair before the last one yielded (at first, the newest pair),
// valid until the table next changes.
CursorStep table_cursor_previous(const Table* table, TableCursor* cursor, const Record** key,
                                 const Record** value);

// The pairs of a load, staged until the whole input has been read and
// checked (table_merge.cpp). add() takes each pair's records as they are
// read; commit() hands them all to the table in their order, as table_set
// one by one would set them: a present key takes the pair's value and keeps
// its place, a new key is appended, and of two pairs with the same key the
// later value wins at the first one's place. The table's body grows at most
// once, to the least size that holds the distinct new keys, and never beyond
// the size the same pairs set one by one would reach. The staging owns every
// record it has taken until a commit succeeds; destroying it otherwise
// releases them and leaves the table untouched.
class LoadStaging {
public:
    explicit LoadStaging(Table* table) : table_(table) {}
    ~LoadStaging();
    LoadStaging(const LoadStaging&) = delete;
    LoadStaging& operator=(const LoadStaging&) = delete;

    // Sizes the first room for about `expected` pairs. Only a hint: the
    // room grows when more pairs come.
    void expect(uint64_t expected) { expected_ = expected; }
    // Takes both records; false when memory ran out (they are released
    // with the rest).
    bool add(Record* key, Record* value);
    // Takes the pair of new records holding copies of the given bytes,
    // made here rather than by the caller: a load's most common step, done
    // with no call between the allocations, the copies and the hashing.
    // False when memory ran out.
    bool add_copies(uint8_t key_type, uint16_t key_length, const unsigned char* key_data, uint8_t value_type,
                    uint16_t value_length, const unsigned char* value_data);
    // All or nothing: false when memory ran out or the live count would
    // pass its 32-bit limit, and then the table is as it was; true, and the
    // table owns every record taken. The table may have changed since the
    // first add().
    bool commit();

private:
    struct Duplicate {
        int64_t position;  // the entry of the repeated key's later pair
        int64_t first;     // the entry of its first pair
    };
    bool start();
    bool resize(int n);
    bool has_room() const;
    bool make_room();
    void place(Record* key, Record* value);
    bool note_duplicate(int64_t position, int64_t first);
    bool install_body();
    bool insert_into_table();

    Table* table_;
    uint64_t expected_ = 0;
    TableBody* body_ = nullptr;  // the pairs, as entries with their hashes
    Duplicate* duplicates_ = nullptr;
    size_t duplicate_count_ = 0;
    size_t duplicate_capacity_ = 0;
    bool handed_over_ = false;  // the records now belong to the table
};

// Removes every pair and returns the table to its first size (8 index
// slots, room for 5 entries). A larger body is replaced by a new one, which
// is allocated first: false when that fails, and the table is unchanged.
bool table_clear(Table* table);

// Exchanges the pairs of two tables made with the same hash and equality
// functions: each ends holding what the other held, in its order. Needs no
// memory and cannot fail. Open walks over either table answer CURSOR_CHANGED
// from then on, unless both tables were empty.
void table_swap(Table* table, Table* other);

// Makes `target` hold copies of every pair of `source`, in their order, in
// place of its own pairs (table_copy.cpp): the pairs are copied record for
// record into a new body of the least size that holds them, whatever size
// the source's body has grown to. Both tables must be made with the same
// hash and equality functions. All or nothing: false when memory ran out,
// and then `target` is as it was. Open walks over `target` answer
// CURSOR_CHANGED from then on, unless both tables were empty.
bool table_copy(Table* target, const Table* source);

// Exposed for testing (table_check.cpp): checks every invariant of the table
// (counters, index slots, slot sequences). Returns nullptr when the table is
// sound, else a description of the first fault. Walks the whole table: for
// tests and fuzzers.
const char* table_check(const Table* table);

// ---------------------------------------------------------------------------
// The dump format (the writer and reader are in dump.cpp; docs/format.md
// describes the bytes). A dump is a plain sequence of records, each
//
//   0x40 '@' | key tag | value tag | key length K (u16 LE) |
//   value length V (u16 LE) | K key bytes | V value bytes
//
// with no header, count or trailer. A byte other than 0x40 where a record
// would begin, or the end of the input, ends the records.
// ---------------------------------------------------------------------------

constexpr unsigned char DUMP_MARKER = 0x40;
constexpr size_t DUMP_RECORD_HEADER_SIZE = 7;

enum StoreStatus {
    STORE_OK,
    STORE_OS_ERROR,        // a system call failed: os_errno and step say which
    STORE_NO_MEMORY,       // an allocation failed
    STORE_TRUNCATED,       // the input ends inside the record at `offset`
    STORE_BAD_INT_LENGTH,  // the record at `offset` holds an integer whose
                           // length is not 8
    STORE_INTERRUPTED,     // the host's interrupt check asked to stop
    STORE_CHANGED,         // a key was added or removed while the dump was
                           // paused in the interrupt check
};

// The host's say in a long file operation. `check` runs when a system call
// was interrupted by a signal, and now and then during long reads and
// writes; it returns true to go on (the call is retried) and false to stop
// the operation with STORE_INTERRUPTED, which leaves the table and the
// files as they were. It may change the table, so no pointer into the table
// is held across it. A null InterruptCheck retries interrupted calls.
struct InterruptCheck {
    bool (*check)(void* context);
    void* context;
};

// True when the host lets the operation go on: it gave no check, or its
// check says so.
inline bool host_lets_go_on(const InterruptCheck* interrupt) {
    if (interrupt == nullptr || interrupt->check == nullptr) return true;
    if (!interrupt->check(interrupt->context)) return false;
    record_allocation_begin();
    return true;
}

struct StoreResult {
    StoreStatus status;
    int os_errno;      // for STORE_OS_ERROR
    const char* step;  // for STORE_OS_ERROR: "open", "write", "fsync", ...
    int64_t offset;    // for the two format errors: where the record begins

    // A result that carries nothing but its status.
    static StoreResult of(StoreStatus status) { return StoreResult{status, 0, nullptr, 0}; }
    static StoreResult ok() { return of(STORE_OK); }
    // A failed system call: the step and its errno.
    static StoreResult os_error(const char* step, int error) {
        return StoreResult{STORE_OS_ERROR, error, step, 0};
    }
    // A format error at the record that begins at `offset`.
    static StoreResult format_error(StoreStatus status, int64_t offset) {
        return StoreResult{status, 0, nullptr, offset};
    }
};

// Writes every live pair of the table, in insertion order. An empty file name
// means standard output, where one newline follows the records. Any other
// name is written through replace_file (replace.hpp), which replaces a
// regular file atomically where it may and writes in place where it may
// not; docs/file-replacement.md tells every case and what each leaves on
// disk. On a failed rename, `temporary_name` (when not null) receives the name of
// the temporary file the records were written to.
StoreResult store_dump(const Table* table, const char* filename,
                       const InterruptCheck* interrupt = nullptr,
                       std::string* temporary_name = nullptr);

// Reads a dump and merges its pairs into the table, all or nothing: the
// whole input is read and checked before the table changes, so on any
// failure the table is exactly as it was.
StoreResult store_load(Table* table, const char* filename,
                       const InterruptCheck* interrupt = nullptr);

// The reader and the writer on open file descriptors, for the file
// operations above and for fuzzing. `load_records` reports offsets counted
// from where it starts reading.
StoreResult dump_records(const Table* table, int fd, const InterruptCheck* interrupt = nullptr);
StoreResult load_records(Table* table, int fd, const InterruptCheck* interrupt = nullptr);
// The same reader over bytes in memory.
StoreResult load_records_from_memory(Table* table, const unsigned char* data, size_t size);
// The writer into memory: dump_size() is the number of bytes the table's
// records take, and dump_records_to_memory() writes exactly those bytes,
// the ones dump_records() writes, to `out`. The table must not change
// between the two calls.
size_t dump_size(const Table* table);
void dump_records_to_memory(const Table* table, unsigned char* out);
