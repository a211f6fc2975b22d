// Replacing a file safely: the interface dump.cpp writes files through.
//
// The caller hands over the name and a function that writes the new
// contents to a descriptor; replace.cpp decides where that descriptor leads
// (a temporary file renamed over the target, or the target itself) and owns
// every system call on the way.
#pragma once

#include <string>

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
