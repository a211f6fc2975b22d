// The dump record format: writer, reader, and safe replacement of files.
//
// Writing goes through one large buffer, flushed with checked write(2) calls.
// A dump to a regular file never overwrites the file in place: the records go
// to a temporary file created exclusively in the same folder, which is synced,
// closed, renamed over the target, and followed by a sync of the folder. So
// after a crash or a failed write the target holds either its old or its new
// contents, whole.
//
// Reading goes through one buffer too. A regular file is read in large
// blocks; a pipe or terminal is asked only for the bytes the next record
// needs, so a load from it returns as soon as the byte that ends the records
// has arrived and leaves whatever follows unread. The reader stages every
// record it reads and changes the table only after the whole input has been
// read and checked: a load that fails leaves the table exactly as it was.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "store.hpp"

namespace {

constexpr size_t IO_BUFFER_SIZE = size_t{1} << 20;

StoreResult ok() { return StoreResult{STORE_OK, 0, nullptr, 0}; }
StoreResult os_error(const char* step, int error) {
    return StoreResult{STORE_OS_ERROR, error, step, 0};
}
StoreResult os_error(const char* step) { return os_error(step, errno); }
StoreResult no_memory() { return StoreResult{STORE_NO_MEMORY, 0, nullptr, 0}; }
StoreResult format_error(StoreStatus status, int64_t offset) {
    return StoreResult{status, 0, nullptr, offset};
}

// Writes all `size` bytes, retrying short writes and interrupted calls.
bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A write buffer over a file descriptor; the first failed write is kept and
// every later call does nothing.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {
        buffer_ = static_cast<unsigned char*>(store_allocate(IO_BUFFER_SIZE));
        if (buffer_ == nullptr) {
            failed_ = true;
            no_memory_ = true;
        }
    }
    ~Writer() { store_release(buffer_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Room for `size` more bytes (at most the buffer's size) at the end of
    // the buffer, flushing it first when needed; the caller fills them all.
    // Null once a write has failed.
    unsigned char* claim(size_t size) {
        if (size > IO_BUFFER_SIZE - used_ && !flush()) return nullptr;
        if (failed_) return nullptr;
        unsigned char* at = buffer_ + used_;
        used_ += size;
        return at;
    }

    bool flush() {
        if (failed_) return false;
        if (used_ > 0 && !write_all(fd_, buffer_, used_)) return fail();
        used_ = 0;
        return true;
    }

    StoreResult result() const {
        if (no_memory_) return no_memory();
        if (failed_) return os_error("write", error_);
        return ok();
    }

private:
    bool fail() {
        failed_ = true;
        error_ = errno;
        return false;
    }

    int fd_;
    unsigned char* buffer_ = nullptr;
    size_t used_ = 0;
    bool failed_ = false;
    bool no_memory_ = false;
    int error_ = 0;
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
    explicit Reader(int fd) : fd_(fd) {}
    Reader(const unsigned char* data, size_t size)
        : fd_(-1), data_(data), available_(size), remaining_(size) {}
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
    // False at the end of the input or on a read error (error() tells).
    bool need(size_t n) {
        while (available_ - position_ < n) {
            if (fd_ < 0 || at_end_) return false;
            if (position_ > 0) {
                std::memmove(buffer_, buffer_ + position_, available_ - position_);
                available_ -= position_;
                consumed_ += static_cast<int64_t>(position_);
                position_ = 0;
            }
            size_t wanted = read_ahead_ ? IO_BUFFER_SIZE - available_ : n - (available_ - position_);
            ssize_t got = ::read(fd_, buffer_ + available_, wanted);
            if (got < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            if (got == 0) {
                // Never read again after the end: a terminal would wait for
                // more input.
                at_end_ = true;
                return false;
            }
            available_ += static_cast<size_t>(got);
        }
        return true;
    }

    const unsigned char* peek() const { return data_ + position_; }
    void skip(size_t n) { position_ += n; }
    int64_t offset() const { return consumed_ + static_cast<int64_t>(position_); }
    int error() const { return error_; }
    // How many bytes the input held when reading began, when that is known
    // (a regular file or memory), else 0.
    uint64_t size_hint() const { return remaining_; }

private:
    int fd_;
    unsigned char* buffer_ = nullptr;
    const unsigned char* data_ = nullptr;
    size_t available_ = 0;
    size_t position_ = 0;
    int64_t consumed_ = 0;  // bytes dropped from the front of the buffer
    int error_ = 0;
    uint64_t remaining_ = 0;
    bool at_end_ = false;
    bool read_ahead_ = false;  // fill the whole buffer on each read
};

// The records a load has read and not yet handed to the table. Owns them
// until commit() moves them into the table.
class Staging {
public:
    Staging() = default;
    ~Staging() {
        for (size_t i = 0; i < count_; i++) {
            record_free(pairs_[i].key);
            record_free(pairs_[i].value);
        }
        store_release(pairs_);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Takes both records, or releases them when there is no room.
    bool add(Record* key, Record* value) {
        if (count_ == capacity_ && !grow()) {
            record_free(key);
            record_free(value);
            return false;
        }
        pairs_[count_++] = Pair{key, value};
        return true;
    }

    // Inserts every staged pair in order. Room for all of them is made first,
    // so no insertion can fail half-way. Keys already in the table need no
    // room, so when a store that holds keys is short of room the new keys
    // are counted first: reloading a store's own dump does not grow it. One
    // spare slot keeps a replacement from meeting a full body, which would
    // rebuild it.
    bool commit(Table* table) {
        if (count_ == 0) return true;
        int64_t new_keys = static_cast<int64_t>(count_);
        if (table->body->usable <= new_keys && table_count(table) > 0) {
            new_keys = 0;
            for (size_t i = 0; i < count_; i++) new_keys += table_contains(table, pairs_[i].key) ? 0 : 1;
        }
        if (!table_reserve(table, new_keys + 1)) return false;
        table_insert_reserved(table, pairs_, count_);
        count_ = 0;
        return true;
    }

    // Sizes the first allocation for about `expected` pairs, so that a large
    // load does not copy its pairs through every doubling on the way. Only
    // a hint: add() still grows the room when more pairs come, and a guess
    // the system refuses falls back to growing from the smallest room.
    void expect(uint64_t expected) {
        if (capacity_ == 0 && expected >= GUESS_THRESHOLD) guess_ = static_cast<size_t>(expected);
    }

private:
    using Pair = RecordPair;

    // Below this many pairs the doublings cost little: no guess is made.
    static constexpr size_t GUESS_THRESHOLD = size_t{1} << 16;
    static constexpr size_t FIRST_CAPACITY = 64;

    bool grow() {
        if (capacity_ == 0 && guess_ != 0) {
            size_t guess = guess_;
            guess_ = 0;
            // A file whose first record is far smaller than the rest makes
            // the guess too large; what it reserves but never fills is never
            // touched, so costs no memory.
            if (guess <= SIZE_MAX / sizeof(Pair)) {
                pairs_ = static_cast<Pair*>(store_allocate(guess * sizeof(Pair)));
                if (pairs_ != nullptr) {
                    capacity_ = guess;
                    return true;
                }
            }
        }
        size_t capacity = capacity_ == 0 ? FIRST_CAPACITY : capacity_ * 2;
        Pair* pairs = static_cast<Pair*>(store_allocate(capacity * sizeof(Pair)));
        if (pairs == nullptr) return false;
        if (count_ > 0) std::memcpy(pairs, pairs_, count_ * sizeof(Pair));
        store_release(pairs_);
        pairs_ = pairs;
        capacity_ = capacity;
        return true;
    }

    Pair* pairs_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    size_t guess_ = 0;  // the first capacity to try, 0 for none
};

uint16_t get_u16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

StoreResult read_all_records(Table* table, Reader& reader) {
    if (!reader.start()) return no_memory();
    Staging staging;
    while (reader.need(1) && reader.peek()[0] == DUMP_MARKER) {
        int64_t record_offset = reader.offset();
        if (!reader.need(DUMP_RECORD_HEADER_SIZE)) break;
        const unsigned char* header = reader.peek();
        uint8_t key_type = header[1];
        uint8_t value_type = header[2];
        uint16_t key_length = get_u16(header + 3);
        uint16_t value_length = get_u16(header + 5);
        if ((key_type == TYPE_INT && key_length != 8) || (value_type == TYPE_INT && value_length != 8))
            return format_error(STORE_BAD_INT_LENGTH, record_offset);
        size_t record_size = DUMP_RECORD_HEADER_SIZE + key_length + value_length;
        if (record_offset == 0) {
            // Dumps mostly hold records of one size: the first one's size
            // and the input's length foretell the count.
            uint64_t size = reader.size_hint();
            staging.expect(size / record_size + size / record_size / 8);
        }
        if (!reader.need(record_size)) {
            if (reader.error() != 0) return os_error("read", reader.error());
            return format_error(STORE_TRUNCATED, record_offset);
        }
        const unsigned char* data = reader.peek() + DUMP_RECORD_HEADER_SIZE;
        Record* key = record_new(key_type, key_length, data);
        Record* value = key == nullptr ? nullptr : record_new(value_type, value_length, data + key_length);
        if (value == nullptr) {
            record_free(key);
            return no_memory();
        }
        if (!staging.add(key, value)) return no_memory();
        reader.skip(record_size);
    }
    if (reader.error() != 0) return os_error("read", reader.error());
    // A marker whose header is cut short is a truncated record too.
    if (reader.need(1) && reader.peek()[0] == DUMP_MARKER) return format_error(STORE_TRUNCATED, reader.offset());
    if (reader.error() != 0) return os_error("read", reader.error());
    if (!staging.commit(table)) return no_memory();
    return ok();
}

// The folder part of a path, as rename() and fsync() of the folder need it.
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The umask, read without changing it where the kernel tells it.
mode_t current_umask() {
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask;
        while (std::fgets(line, sizeof line, status)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(status);
                return static_cast<mode_t>(mask);
            }
        }
        std::fclose(status);
    }
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

StoreResult write_records_and_close(const Table* table, int fd, bool sync, const InterruptCheck* interrupt) {
    StoreResult result = dump_records(table, fd, interrupt);
    if (result.status == STORE_OK && sync && ::fsync(fd) != 0) result = os_error("fsync");
    if (::close(fd) != 0 && result.status == STORE_OK && errno != EINTR) result = os_error("close");
    return result;
}

// Writes the dump to a new temporary file beside `target` and renames it
// over the target. `existing` is the target's status when it exists.
StoreResult replace_file(const Table* table, const std::string& target, const struct stat* existing,
                         const InterruptCheck* interrupt) {
    std::string folder = folder_of(target);
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary name adds 13 bytes to the target's; a name near the
    // file system's limit is cut so that the temporary one still fits.
    constexpr size_t TEMPORARY_NAME_EXTRA = 13;  // "." and ".qorm-XXXXXX"
    if (base.size() > NAME_MAX - TEMPORARY_NAME_EXTRA) base.resize(NAME_MAX - TEMPORARY_NAME_EXTRA);
    std::string temporary = folder + "/." + base + ".qorm-XXXXXX";

    // The folder is opened first, for the sync that makes the rename
    // durable, so that a folder that cannot be opened fails the dump before
    // the target changes. A folder one may write but not read cannot be
    // opened or synced; the dump is still atomic there, only the rename's
    // durability rests with the file system.
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0 && errno != EACCES) return os_error("open folder");

    // mkostemp creates the file exclusively (O_EXCL) under a random name with
    // mode 0600, so nobody can have planted a link at that name.
    int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        StoreResult result = os_error("create temporary file");
        if (folder_fd >= 0) ::close(folder_fd);
        return result;
    }

    StoreResult result = ok();
    if (existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
        // Keep the owner where we may; an ordinary user cannot give files
        // away and keeps ownership of the new file. The owner is set before
        // the mode, since changing the owner clears the set-id bits.
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0 && errno != EPERM) result = os_error("chown");
    }
    mode_t mode = existing ? (existing->st_mode & 07777) : (0666 & ~current_umask());
    if (result.status == STORE_OK && ::fchmod(fd, mode) != 0) result = os_error("chmod");
    if (result.status == STORE_OK) {
        result = write_records_and_close(table, fd, true, interrupt);
    } else {
        ::close(fd);
    }
    if (result.status == STORE_OK && ::rename(temporary.c_str(), target.c_str()) != 0) result = os_error("rename");
    if (result.status != STORE_OK) {
        ::unlink(temporary.c_str());
        if (folder_fd >= 0) ::close(folder_fd);
        return result;
    }

    if (folder_fd >= 0) {
        if (::fsync(folder_fd) != 0 && errno != EINVAL) result = os_error("fsync folder");
        ::close(folder_fd);
    }
    return result;
}

}  // namespace

StoreResult dump_records(const Table* table, int fd, const InterruptCheck* interrupt) {
    (void)interrupt;
    Writer writer(fd);
    TableCursor cursor;
    table_cursor_start(table, &cursor);
    const Record* key;
    const Record* value;
    CursorStep step;
    while ((step = table_cursor_next(table, &cursor, &key, &value)) == CURSOR_PAIR) {
        uint16_t key_length = record_length(key);
        uint16_t value_length = record_length(value);
        // A whole dump record (at most 7 + 2 x 65,535 bytes) always fits the
        // buffer, so each one is one copy into it.
        unsigned char* at = writer.claim(DUMP_RECORD_HEADER_SIZE + key_length + value_length);
        if (at == nullptr) break;
        put_dump_record(at, key, value);
    }
    writer.flush();
    if (step == CURSOR_CHANGED) return StoreResult{STORE_CHANGED, 0, nullptr, 0};
    return writer.result();
}

StoreResult load_records(Table* table, int fd, const InterruptCheck* interrupt) {
    (void)interrupt;
    Reader reader(fd);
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

StoreResult store_dump(const Table* table, const char* filename, const InterruptCheck* interrupt) {
    if (filename[0] == '\0') {
        std::fflush(stdout);
        StoreResult result = dump_records(table, STDOUT_FILENO, interrupt);
        if (result.status == STORE_OK) {
            const unsigned char newline = '\n';
            if (!write_all(STDOUT_FILENO, &newline, 1)) result = os_error("write");
        }
        return result;
    }

    // Follow a symbolic link to the file it names, so that the link stays
    // and its target is replaced.
    std::string target = filename;
    struct stat status;
    bool exists = ::stat(filename, &status) == 0;
    if (!exists && errno != ENOENT) return os_error("stat");
    // Each link is read in turn (the kernel allows at most 40 in a path), so
    // a dangling link, or a chain of links, creates the file at its end as
    // open() would.
    for (int hops = 0; hops < 40; hops++) {
        struct stat link_status;
        if (::lstat(target.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) break;
        char buffer[PATH_MAX];
        ssize_t n = ::readlink(target.c_str(), buffer, sizeof buffer - 1);
        if (n < 0) return os_error("read link");
        buffer[n] = '\0';
        target = buffer[0] == '/' ? std::string(buffer) : folder_of(target) + "/" + buffer;
    }

    if (exists && !S_ISREG(status.st_mode)) {
        // Devices, FIFOs and the like are written in place; a folder fails
        // here as open() fails on it.
        int fd = ::open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return os_error("open");
        return write_records_and_close(table, fd, false, interrupt);
    }
    // Replacing a file needs only the folder's permission; refuse it where
    // writing the file itself would be refused, as open() would.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return os_error("open");
    if (!exists) {
        // Report a missing folder or a name in a read-only place the way
        // open() would, before any temporary file is made.
        std::string folder = folder_of(target);
        struct stat folder_status;
        if (::stat(folder.c_str(), &folder_status) != 0) return os_error("open");
        if (!S_ISDIR(folder_status.st_mode)) return os_error("open", ENOTDIR);
    }
    return replace_file(table, target, exists ? &status : nullptr, interrupt);
}

StoreResult store_load(Table* table, const char* filename, const InterruptCheck* interrupt) {
    int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error("open");
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        return os_error("open", EISDIR);
    }
    StoreResult result = load_records(table, fd, interrupt);
    ::close(fd);
    return result;
}
