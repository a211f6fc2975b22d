// Replacing a file safely: the interface dump.cpp writes files through.
//
// The caller hands over the name and a function that writes the new
// contents to a descriptor; replace.cpp decides where that descriptor leads
// (a temporary file renamed over the target, or the target itself) and owns
// every system call on the way.
#pragma once

#include <pthread.h>
#include <string>
#include <sys/stat.h>

#include "store.hpp"

// Writes a file's whole new contents to `fd`, which is open for writing at
// offset 0 of an empty file (or at the current offset of a device or
// stream). Returns STORE_OK or the first failure.
struct ContentWriter {
    StoreResult (*write)(int fd, void* context);
    void* context;
};

// Puts what `writer` writes under `path`; docs/file-replacement.md tells
// what the file system sees. On a failed rename, `temporary_name` (when not
// null) receives the temporary file's path, which is gone again by then.
StoreResult replace_file(const char* path, ContentWriter writer, const InterruptCheck* interrupt,
                         std::string* temporary_name = nullptr);

// A file that a dump or a load of this process is using while it runs, from
// construction to destruction. Host code that the dump or load runs (a
// signal handler, through the interrupt check) may start another dump or
// load; one that would clash with a file in use is refused with EBUSY:
// - a dump of a file that another dump is writing or replacing, or that a
//   load is reading: it would write over what the other dump writes, or
//   under what the load reads, or replace the file the other dump then goes
//   on writing; each would report success;
// - a load of a file that a dump is writing in place, which would read the
//   dump's records half written. A file being replaced is read whole, as it
//   was, since the dump writes a temporary file until it renames it;
// - a load of a pipe, terminal or device that another load is reading: the
//   two would share one stream, and each would report success with the
//   records the other took missing, or with pairs made of the middle of
//   records.
// A child made by fork() keeps only the uses of the thread that forked: the
// calls other threads had under way do not go on in it.
class FileInUse {
public:
    enum Use {
        READ,      // by a load
        REPLACED,  // by a dump, through a temporary file not yet renamed over it
        WRITTEN,   // by a dump, in place or through a descriptor it shares
    };
    // `fd` is open on the file that `file` describes. A device counts as
    // one file under any name (two device nodes, /dev/tty for the terminal
    // it stands for).
    FileInUse(int fd, const struct stat& file, Use use);
    ~FileInUse();
    FileInUse(const FileInUse&) = delete;
    FileInUse& operator=(const FileInUse&) = delete;

    void set_use(Use use) { use_ = use; }
    // Whether this use clashes with one of the same file that was under way
    // when it began; the caller then refuses it.
    bool clashes() const;

private:
    // Unlinks, in a child made by fork(), the uses of every thread but the
    // one that forked.
    static void keep_forking_threads_uses();

    bool is_device_;  // then device_ is the device's own number, inode_ 0
    dev_t device_;
    ino_t inode_;
    bool regular_;  // a regular file: each open description has its own offset
    Use use_;
    pthread_t thread_;  // the thread whose call this use is
    FileInUse* outer_;
};
