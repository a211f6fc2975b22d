// The dump record format: the writer and the reader.
//
// Writing goes through one large buffer, flushed with checked write(2) calls.
// A dump to a named file hands the writer to replace.cpp, which decides where
// the records go and how the file is replaced.
//
// Both honour the host's InterruptCheck as Python's own I/O does: a system
// call interrupted by a signal runs the check and is retried when it says to
// go on, and the check also runs before each write of the buffer and each
// read into it, so a long dump or load of a regular file answers a signal
// within one buffer's worth of work. The check may run host code that changes
// the table, so neither the writer nor the reader holds a pointer into the
// table across it.
//
// Reading goes through one buffer too. A regular file is read in large
// blocks, except that a large record the buffer lacks most of is read
// straight into its key and value records; a pipe or terminal is asked only
// for the bytes the next record needs, so a load from it returns as soon as
// the byte that ends the records has arrived and leaves whatever follows
// unread. The reader stages every record it reads (LoadStaging, in
// table_merge.cpp) and the table changes only after the whole input has been
// read and checked: a load that fails leaves the table exactly as it was.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "replace.hpp"
#include "store.hpp"

namespace {

constexpr size_t IO_BUFFER_SIZE = size_t{1} << 20;
// A record of a regular file of at least this many bytes that the buffer
// does not hold whole is read straight into its new key and value records,
// with only the part the buffer holds copied out of it; the read that ends
// it brings at most DIRECT_READ_AHEAD bytes past it into the buffer, so that
// the large records that follow are read straight too.
constexpr size_t DIRECT_READ_MIN = size_t{16} << 10;
constexpr size_t DIRECT_READ_AHEAD = size_t{4} << 10;

// Writes all `size` bytes, retrying short writes and interrupted calls.
// The host's check runs before every write: a signal that cuts a write short
// returns the bytes written so far, not EINTR, and the next write may block
// for good.
StoreResult write_all(int fd, const unsigned char* data, size_t size, const InterruptCheck* interrupt) {
    while (size > 0) {
        if (!host_lets_go_on(interrupt)) return StoreResult::of(STORE_INTERRUPTED);
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return StoreResult::os_error("write", errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return StoreResult::ok();
}

// The largest dump record: its header and two data blocks of the longest.
constexpr size_t MAX_DUMP_RECORD_SIZE = DUMP_RECORD_HEADER_SIZE + 2 * RECORD_MAX_LENGTH;
static_assert(MAX_DUMP_RECORD_SIZE <= IO_BUFFER_SIZE, "a dump record must fit the buffer");

// The IO_BUFFER_SIZE bytes a dump writes through; null when memory ran
// out. A dump to a file has it before the file is opened, so that a lack of
// memory never fails a dump that has already emptied its target.
class WriteBuffer {
public:
    WriteBuffer() : bytes_(static_cast<unsigned char*>(store_allocate(IO_BUFFER_SIZE))) {}
    ~WriteBuffer() { store_release(bytes_); }
    WriteBuffer(const WriteBuffer&) = delete;
    WriteBuffer& operator=(const WriteBuffer&) = delete;
    unsigned char* bytes() const { return bytes_; }

private:
    unsigned char* bytes_;
};

// A write buffer over a file descriptor, through `buffer`, a WriteBuffer's
// bytes; the first failure (a failed write, the host's refusal to go on, no
// memory for the buffer) is kept and every later call does nothing.
class Writer {
public:
    Writer(int fd, const InterruptCheck* interrupt, unsigned char* buffer)
        : fd_(fd), interrupt_(interrupt), buffer_(buffer) {
        if (buffer_ == nullptr) result_ = StoreResult::of(STORE_NO_MEMORY);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Makes room for `size` more bytes (at most the buffer's size), flushing
    // the buffer when it lacks them. The flush runs the interrupt check, so
    // the caller holds no pointer into the table across this call. False
    // once a write has failed.
    bool make_room(size_t size) {
        if (size > IO_BUFFER_SIZE - used_ && !flush()) return false;
        return result_.status == STORE_OK;
    }

    // `size` bytes at the end of the buffer, which make_room has made room
    // for; the caller fills them all. Never writes, so never runs the check.
    unsigned char* claim(size_t size) {
        unsigned char* at = buffer_ + used_;
        used_ += size;
        return at;
    }

    bool flush() {
        if (result_.status != STORE_OK) return false;
        if (used_ == 0) return true;
        result_ = write_all(fd_, buffer_, used_, interrupt_);
        used_ = 0;
        return result_.status == STORE_OK;
    }

    const StoreResult& result() const { return result_; }

private:
    int fd_;
    const InterruptCheck* interrupt_;
    unsigned char* buffer_ = nullptr;
    size_t used_ = 0;
    StoreResult result_ = StoreResult::ok();
};

void put_u16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xff);
    at[1] = static_cast<unsigned char>(v >> 8);
}

// Writes the dump record of one pair at `at`, which has room for it;
// returns the end of the record.
unsigned char* put_dump_record(unsigned char* at, const Record* key, const Record* value) {
    uint16_t key_length = record_length(key);
    uint16_t value_length = record_length(value);
    at[0] = DUMP_MARKER;
    at[1] = record_type(key);
    at[2] = record_type(value);
    put_u16(at + 3, key_length);
    put_u16(at + 5, value_length);
    std::memcpy(at + DUMP_RECORD_HEADER_SIZE, record_data(key), key_length);
    std::memcpy(at + DUMP_RECORD_HEADER_SIZE + key_length, record_data(value), value_length);
    return at + DUMP_RECORD_HEADER_SIZE + key_length + value_length;
}

// A read buffer over a file descriptor, or over bytes in memory (fd < 0).
class Reader {
public:
    Reader(int fd, const InterruptCheck* interrupt) : fd_(fd), interrupt_(interrupt) {}
    Reader(const unsigned char* data, size_t size)
        : fd_(-1), interrupt_(nullptr), data_(data), available_(size), remaining_(size) {}
    ~Reader() { store_release(buffer_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool start() {
        if (fd_ < 0) return true;
        // Only a regular file may be read ahead: from a pipe or terminal,
        // bytes past the end of the records belong to whoever reads next.
        struct stat status;
        read_ahead_ = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
        if (read_ahead_) {
            off_t at = ::lseek(fd_, 0, SEEK_CUR);
            if (at >= 0 && at < status.st_size) remaining_ = static_cast<uint64_t>(status.st_size - at);
        }
        buffer_ = static_cast<unsigned char*>(store_allocate(IO_BUFFER_SIZE));
        data_ = buffer_;
        return buffer_ != nullptr;
    }

    // Makes at least `n` unread bytes available (n <= IO_BUFFER_SIZE).
    // False at the end of the input, on a read error, or when the interrupt
    // check said to stop (failure() tells the last two).
    bool need(size_t n) {
        while (available_ - position_ < n) {
            if (fd_ < 0 || at_end_ || failure_.status != STORE_OK) return false;
            if (position_ > 0) {
                std::memmove(buffer_, buffer_ + position_, available_ - position_);
                available_ -= position_;
                consumed_ += static_cast<int64_t>(position_);
                position_ = 0;
            }
            size_t wanted = read_ahead_ ? IO_BUFFER_SIZE - available_ : n - (available_ - position_);
            struct iovec part = {buffer_ + available_, wanted};
            ssize_t got = read_parts(&part, 1);
            if (got <= 0) return false;
            available_ += static_cast<size_t>(got);
        }
        return true;
    }

    // Reads the next `n` bytes into `out`: those the buffer holds are
    // copied, the rest are read straight into `out`, with at most
    // DIRECT_READ_AHEAD bytes past them into the buffer from a regular file
    // and none from a pipe or terminal. False as need() is; the bytes of
    // `out` are then undefined.
    bool read_into(unsigned char* out, size_t n) {
        size_t copied = n < buffered() ? n : buffered();
        if (copied != 0) std::memcpy(out, peek(), copied);
        position_ += copied;
        out += copied;
        n -= copied;
        if (n == 0) return true;
        // The buffer is empty: its bytes are all behind the reader now.
        consumed_ += static_cast<int64_t>(available_);
        available_ = 0;
        position_ = 0;
        while (n > 0) {
            if (fd_ < 0 || at_end_ || failure_.status != STORE_OK) return false;
            struct iovec parts[2] = {{out, n}, {buffer_, DIRECT_READ_AHEAD}};
            ssize_t got = read_parts(parts, read_ahead_ ? 2 : 1);
            if (got <= 0) return false;
            size_t taken = static_cast<size_t>(got) < n ? static_cast<size_t>(got) : n;
            out += taken;
            n -= taken;
            consumed_ += static_cast<int64_t>(taken);
            available_ = static_cast<size_t>(got) - taken;
        }
        return true;
    }

    const unsigned char* peek() const { return data_ + position_; }
    void skip(size_t n) { position_ += n; }
    // Unread bytes in the buffer.
    size_t buffered() const { return available_ - position_; }
    // True when the input is a regular file whose length, when reading
    // began, showed `n` more bytes from here on.
    bool holds(uint64_t n) const {
        uint64_t at = static_cast<uint64_t>(offset());
        return read_ahead_ && at <= remaining_ && remaining_ - at >= n;
    }
    int64_t offset() const { return consumed_ + static_cast<int64_t>(position_); }
    // STORE_OK, or why reading stopped early: a read error or the check.
    const StoreResult& failure() const { return failure_; }
    // Runs the interrupt check; false (and failure() says so) when the host
    // asked to stop.
    bool check() {
        if (host_lets_go_on(interrupt_)) return true;
        failure_ = StoreResult::of(STORE_INTERRUPTED);
        return false;
    }
    // One readv of `parts`, after the interrupt check, and again after each
    // interruption the check lets go on. The bytes read; 0 at the end of the
    // input, after which nothing is read again (a terminal would wait for
    // more); -1 when the read failed or the check said to stop (failure()
    // tells which).
    ssize_t read_parts(struct iovec* parts, int count) {
        for (;;) {
            if (!check()) return -1;
            ssize_t got = ::readv(fd_, parts, count);
            if (got > 0) return got;
            if (got == 0) {
                at_end_ = true;
                return 0;
            }
            if (errno != EINTR) {
                failure_ = StoreResult::os_error("read", errno);
                return -1;
            }
        }
    }
    // How many bytes the input held when reading began, when that is known
    // (a regular file or memory), else 0.
    uint64_t size_hint() const { return remaining_; }

private:
    int fd_;
    const InterruptCheck* interrupt_;
    unsigned char* buffer_ = nullptr;
    const unsigned char* data_ = nullptr;
    size_t available_ = 0;
    size_t position_ = 0;
    int64_t consumed_ = 0;  // bytes dropped from the front of the buffer
    StoreResult failure_ = StoreResult::ok();
    uint64_t remaining_ = 0;
    bool at_end_ = false;
    bool read_ahead_ = false;  // fill the whole buffer on each read
};

uint16_t get_u16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// A new record of `length` data bytes, which the caller then reads into
// *data; nullptr when memory ran out.
Record* record_to_fill(uint8_t type, uint16_t length, unsigned char** data) {
    void* block = record_allocate(record_block_size(length));
    if (block == nullptr) return nullptr;
    Record* record = record_init_header(block, type, length);
    *data = const_cast<unsigned char*>(record_data(record));
    return record;
}

// Reads the key and value of the record whose header the reader is at
// straight into new records, for a record of a regular file that the
// buffer lacks most of and the file's length shows whole. False when
// memory ran out (*no_memory is set) or the reading failed.
bool read_record_direct(Reader& reader, uint8_t key_type, uint16_t key_length, uint8_t value_type,
                        uint16_t value_length, Record** key, Record** value, bool* no_memory) {
    unsigned char* key_data;
    unsigned char* value_data;
    *key = record_to_fill(key_type, key_length, &key_data);
    *value = *key == nullptr ? nullptr : record_to_fill(value_type, value_length, &value_data);
    if (*value == nullptr) {
        record_free(*key);
        *no_memory = true;
        return false;
    }
    reader.skip(DUMP_RECORD_HEADER_SIZE);
    if (reader.read_into(key_data, key_length) && reader.read_into(value_data, value_length)) return true;
    record_free(*key);
    record_free(*value);
    return false;
}

// Reads every record into a staging, then, when the input was whole and
// sound, commits them to the table.
StoreResult read_all_records(Table* table, Reader& reader) {
    record_allocation_begin();
    if (!reader.start()) return StoreResult::of(STORE_NO_MEMORY);
    LoadStaging staging(table);
    while (reader.need(1) && reader.peek()[0] == DUMP_MARKER) {
        int64_t record_offset = reader.offset();
        if (!reader.need(DUMP_RECORD_HEADER_SIZE)) break;
        const unsigned char* header = reader.peek();
        uint8_t key_type = header[1];
        uint8_t value_type = header[2];
        uint16_t key_length = get_u16(header + 3);
        uint16_t value_length = get_u16(header + 5);
        if ((key_type == TYPE_INT && key_length != 8) || (value_type == TYPE_INT && value_length != 8))
            return StoreResult::format_error(STORE_BAD_INT_LENGTH, record_offset);
        size_t record_size = DUMP_RECORD_HEADER_SIZE + key_length + value_length;
        if (record_offset == 0) {
            // Dumps mostly hold records of one size: the first one's size
            // and the input's length foretell the count.
            staging.expect(reader.size_hint() / record_size);
        }
        if (record_size >= DIRECT_READ_MIN && record_size > reader.buffered() && reader.holds(record_size)) {
            // Only records the file shows whole are read this way: a record
            // cut short is found before any memory is taken for it.
            Record* key;
            Record* value;
            bool no_memory_left = false;
            if (!read_record_direct(reader, key_type, key_length, value_type, value_length, &key, &value,
                                    &no_memory_left)) {
                if (no_memory_left) return StoreResult::of(STORE_NO_MEMORY);
                if (reader.failure().status != STORE_OK) return reader.failure();
                return StoreResult::format_error(STORE_TRUNCATED, record_offset);
            }
            if (!staging.add(key, value)) return StoreResult::of(STORE_NO_MEMORY);
        } else {
            if (!reader.need(record_size)) {
                if (reader.failure().status != STORE_OK) return reader.failure();
                return StoreResult::format_error(STORE_TRUNCATED, record_offset);
            }
            // The key and value are copied from the buffer into their
            // records by the staging, in one step per pair.
            const unsigned char* data = reader.peek() + DUMP_RECORD_HEADER_SIZE;
            if (!staging.add_copies(key_type, key_length, data, value_type, value_length, data + key_length))
                return StoreResult::of(STORE_NO_MEMORY);
            reader.skip(record_size);
        }
    }
    if (reader.failure().status != STORE_OK) return reader.failure();
    // A marker whose header is cut short is a truncated record too.
    if (reader.need(1) && reader.peek()[0] == DUMP_MARKER) return StoreResult::format_error(STORE_TRUNCATED, reader.offset());
    if (reader.failure().status != STORE_OK) return reader.failure();
    // The last word before the table changes; the merge then runs to its end.
    if (!reader.check()) return reader.failure();
    if (!staging.commit()) return StoreResult::of(STORE_NO_MEMORY);
    return StoreResult::ok();
}

StoreResult dump_records_through(const Table* table, int fd, const InterruptCheck* interrupt,
                                 unsigned char* buffer) {
    Writer writer(fd, interrupt, buffer);
    TableCursor cursor;
    table_cursor_start(table, &cursor);
    const Record* key;
    const Record* value;
    CursorStep step = CURSOR_END;
    // Room for the longest record is made before each pair is fetched: a
    // flush runs the interrupt check, which may change the table, so it must
    // come while no key or value pointer is held. The cursor then follows
    // or refuses whatever the check did.
    while (writer.make_room(MAX_DUMP_RECORD_SIZE) &&
           (step = table_cursor_next(table, &cursor, &key, &value)) == CURSOR_PAIR) {
        uint16_t key_length = record_length(key);
        uint16_t value_length = record_length(value);
        // Each record is one copy into the buffer.
        unsigned char* at = writer.claim(DUMP_RECORD_HEADER_SIZE + key_length + value_length);
        put_dump_record(at, key, value);
    }
    if (step == CURSOR_CHANGED) return StoreResult::of(STORE_CHANGED);
    writer.flush();
    return writer.result();
}

}  // namespace

StoreResult dump_records(const Table* table, int fd, const InterruptCheck* interrupt) {
    WriteBuffer buffer;
    return dump_records_through(table, fd, interrupt, buffer.bytes());
}

StoreResult load_records(Table* table, int fd, const InterruptCheck* interrupt) {
    Reader reader(fd, interrupt);
    return read_all_records(table, reader);
}

StoreResult load_records_from_memory(Table* table, const unsigned char* data, size_t size) {
    Reader reader(data, size);
    return read_all_records(table, reader);
}

size_t dump_size(const Table* table) {
    size_t size = 0;
    int64_t position = 0;
    const Record* key;
    const Record* value;
    while (table_next(table, &position, &key, &value)) {
        size += DUMP_RECORD_HEADER_SIZE + record_length(key) + record_length(value);
    }
    return size;
}

void dump_records_to_memory(const Table* table, unsigned char* out) {
    int64_t position = 0;
    const Record* key;
    const Record* value;
    while (table_next(table, &position, &key, &value)) out = put_dump_record(out, key, value);
}

namespace {

struct DumpContext {
    const Table* table;
    const InterruptCheck* interrupt;
    unsigned char* buffer;
};

StoreResult write_dump(int fd, void* context) {
    const DumpContext* dump = static_cast<const DumpContext*>(context);
    return dump_records_through(dump->table, fd, dump->interrupt, dump->buffer);
}

}  // namespace

StoreResult store_dump(const Table* table, const char* filename, const InterruptCheck* interrupt,
                       std::string* temporary_name) {
    if (filename[0] == '\0') {
        // Standard output is in use like any file a dump writes: a dump
        // made meanwhile to the same file or pipe is refused.
        struct stat output;
        std::optional<FileInUse> in_use;
        if (::fstat(STDOUT_FILENO, &output) == 0) in_use.emplace(STDOUT_FILENO, output, FileInUse::WRITTEN);
        if (in_use && in_use->clashes()) return StoreResult::os_error("open", EBUSY);
        std::fflush(stdout);
        StoreResult result = dump_records(table, STDOUT_FILENO, interrupt);
        if (result.status == STORE_OK) {
            const unsigned char newline = '\n';
            result = write_all(STDOUT_FILENO, &newline, 1, nullptr);
        }
        return result;
    }
    WriteBuffer buffer;
    if (buffer.bytes() == nullptr) return StoreResult::of(STORE_NO_MEMORY);
    DumpContext context{table, interrupt, buffer.bytes()};
    return replace_file(filename, ContentWriter{write_dump, &context}, interrupt, temporary_name);
}

StoreResult store_load(Table* table, const char* filename, const InterruptCheck* interrupt) {
    // Opening a FIFO waits for a writer; a signal meanwhile runs the check.
    int fd;
    while ((fd = ::open(filename, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        if (!host_lets_go_on(interrupt)) return StoreResult::of(STORE_INTERRUPTED);
    }
    if (fd < 0) return StoreResult::os_error("open", errno);
    struct stat status;
    std::optional<FileInUse> in_use;
    if (::fstat(fd, &status) == 0) in_use.emplace(fd, status, FileInUse::READ);
    int refusal = 0;
    if (in_use && S_ISDIR(status.st_mode)) {
        refusal = EISDIR;
    } else if (in_use && in_use->clashes()) {
        refusal = EBUSY;
    }
    StoreResult result = refusal != 0 ? StoreResult::os_error("open", refusal) : load_records(table, fd, interrupt);
    ::close(fd);
    return result;
}
