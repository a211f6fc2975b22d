// Replacing a file safely.
//
// A regular file is never overwritten in place: the new contents go to a
// temporary file created exclusively in the same folder, which is synced,
// closed, renamed over the target, and followed by a sync of the folder. So
// after a crash or a failed write the target holds either its old or its new
// contents, whole.
#include "replace.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

StoreResult ok() { return StoreResult{STORE_OK, 0, nullptr, 0}; }
StoreResult os_error(const char* step, int error) {
    return StoreResult{STORE_OS_ERROR, error, step, 0};
}
StoreResult os_error(const char* step) { return os_error(step, errno); }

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

StoreResult write_and_close(ContentWriter writer, int fd, bool sync) {
    StoreResult result = writer.write(fd, writer.context);
    if (result.status == STORE_OK && sync && ::fsync(fd) != 0) result = os_error("fsync");
    if (::close(fd) != 0 && result.status == STORE_OK && errno != EINTR) result = os_error("close");
    return result;
}

// Writes the dump to a new temporary file beside `target` and renames it
// over the target. `existing` is the target's status when it exists.
StoreResult replace_regular_file(ContentWriter writer, const std::string& target, const struct stat* existing) {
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
        result = write_and_close(writer, fd, true);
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

StoreResult replace_file(const char* path, ContentWriter writer, const InterruptCheck* interrupt,
                         std::string* temporary_name) {
    (void)interrupt;
    (void)temporary_name;
    // Follow a symbolic link to the file it names, so that the link stays
    // and its target is replaced.
    std::string target = path;
    struct stat status;
    bool exists = ::stat(path, &status) == 0;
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
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return os_error("open");
        return write_and_close(writer, fd, false);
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
    return replace_regular_file(writer, target, exists ? &status : nullptr);
}

