// Replacing a file safely: the target is opened for writing first, as
// open(name, "wb") opens it less the truncation, so the kernel's rules on
// links and permissions apply exactly as they do to open(); everything after
// works from that descriptor. A regular file is replaced atomically, through
// a temporary file beside it that is synced and renamed over it, where that
// is allowed; otherwise, and for devices and FIFOs, the contents are written
// in place, and a file this process already holds open for writing is
// written through that descriptor. Every call that can wait asks the host's
// interrupt check when a signal interrupts it.
// docs/file-replacement.md describes each case and what a crash or a failure
// leaves on disk.
#include "replace.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The failure of a call made through retry(): interrupted when the host
// asked to stop, else the system's error.
StoreResult failure(const char* step) {
    if (errno == EINTR) return StoreResult::of(STORE_INTERRUPTED);
    return StoreResult::os_error(step, errno);
}

// Runs a system call again each time a signal interrupts it, as long as the
// host's check says to go on. When the check says stop, returns -1 with
// errno EINTR, which no other outcome leaves.
template <typename Call>
auto retry(const InterruptCheck* interrupt, Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        if (!host_lets_go_on(interrupt)) {
            errno = EINTR;
            return -1;
        }
    }
}

// A descriptor closed on every path. A close interrupted by a signal has
// closed the descriptor all the same on Linux, so EINTR counts as closed.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the result.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_ = -1;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Refusals that make the dump write in place rather than fail: no right
// to create the temporary file or to rename it, a file system that makes no
// new files in the folder (procfs answers ENOENT), and a name that is a
// mount point, a file bound into place as containers bind them, which no
// rename may replace (EBUSY, or EXDEV from another file system).
bool refused(int error) { return error == EACCES || error == EPERM; }
bool creation_refused(int error) { return refused(error) || error == ENOENT; }
bool rename_refused(int error) { return refused(error) || error == EBUSY || error == EXDEV; }

// Another descriptor of this process open on the same file as `fd`: one that
// writes to it when there is one (the lowest), else one that only reads,
// else -1. `writes` tells which.
int other_descriptor(int fd, const struct stat& file, bool* writes) {
    int found = -1;
    *writes = false;
    auto consider = [&](int other) {
        if (other == fd) return;
        struct stat status;
        if (::fstat(other, &status) != 0 || !same_file(status, file)) return;
        int flags = ::fcntl(other, F_GETFL);
        bool other_writes = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
        if (found < 0 || (other_writes && !*writes) || (other_writes == *writes && other < found)) {
            found = other;
            *writes = other_writes;
        }
    };
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(folder);
        while (struct dirent* entry = ::readdir(folder)) {
            char* end;
            long number = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || number == own || number > INT_MAX) continue;
            consider(static_cast<int>(number));
        }
        ::closedir(folder);
    } else {
        // Without /proc the low descriptors, where the standard streams
        // and most open files are, are looked at one by one.
        for (int other = 0; other < 1024; other++) consider(other);
    }
    return found;
}

// The path of the file open on `fd`, from /proc/self/fd; empty when it
// cannot be read (no /proc, or a path longer than the page the kernel
// writes it into).
std::string path_of(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

// Writes the contents through `target`, syncs it when asked, closes `fd`.
// A file that cannot be synced (EINVAL: procfs and other files that no disk
// holds) has nothing to make durable.
StoreResult write_sync_close(ContentWriter writer, int target, Descriptor& fd, bool sync,
                             const InterruptCheck* interrupt) {
    StoreResult result = writer.write(target, writer.context);
    if (result.status == STORE_OK && sync && retry(interrupt, [&] { return ::fsync(target); }) != 0 &&
        errno != EINVAL) {
        result = failure("fsync");
    }
    if (!fd.close() && result.status == STORE_OK) result = StoreResult::os_error("close", errno);
    return result;
}

StoreResult write_sync_close(ContentWriter writer, Descriptor& fd, bool sync, const InterruptCheck* interrupt) {
    return write_sync_close(writer, fd.get(), fd, sync, interrupt);
}

// Writes the contents over the file open on `fd`, in place. A signal
// already waiting is answered before the file loses its contents.
StoreResult write_in_place(ContentWriter writer, Descriptor& fd, const InterruptCheck* interrupt) {
    if (!host_lets_go_on(interrupt)) return StoreResult::of(STORE_INTERRUPTED);
    if (retry(interrupt, [&] { return ::ftruncate(fd.get(), 0); }) != 0) return failure("truncate");
    return write_sync_close(writer, fd, true, interrupt);
}

// Six random characters from [A-Za-z0-9], for a temporary file's name.
void random_suffix(char* out) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        static uint64_t counter = 0;
        bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
               (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9e3779b97f4a7c15u);
    }
    for (int i = 0; i < 6; i++) {
        out[i] = letters[bits % 62];
        bits /= 62;
    }
}

// Where a regular file lies: its folder, open, and its name there. Every
// later call names files through the folder's descriptor, so they all stay
// in that one folder, whatever a signal handler does to the working folder
// meanwhile.
struct FilePlace {
    Descriptor folder;
    bool can_sync = true;
    int error = 0;  // why the folder could not be opened
    std::string folder_name;
    std::string base;
};

// Finds the place of the file open on `fd`, named `path`: from the path
// /proc/self/fd gives (past any link), or where /proc cannot say, from the
// name as given, which open() took, so it fits; then the name must name the
// file itself, not a link to it, which the callers check by the file's
// identity. The folder is opened for the sync that makes a rename durable;
// one that may be searched but not read is opened as a path only, which
// serves every other call but cannot be synced.
void find_place(int fd, const char* path, const InterruptCheck* interrupt, FilePlace* place) {
    std::string location = path_of(fd);
    if (location.empty()) location = path;
    const size_t slash = location.rfind('/');
    place->folder_name = slash == std::string::npos ? "." : slash == 0 ? "/" : location.substr(0, slash);
    place->base = location.substr(slash == std::string::npos ? 0 : slash + 1);
    place->folder.reset(retry(interrupt, [&] {
        return ::open(place->folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!place->folder.valid() && errno == EACCES) {
        place->can_sync = false;
        place->folder.reset(::open(place->folder_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!place->folder.valid()) place->error = errno;
}

// Whether the name of `place` still leads to the file `target`.
bool still_there(const FilePlace& place, const struct stat& target) {
    struct stat now;
    return place.folder.valid() &&
           ::fstatat(place.folder.get(), place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(now, target);
}

// The atomic path, for a regular file no other descriptor of ours holds.
// `target` is the status of the file, which lies at `place`. Returns STORE_OK
// when the file was replaced, or the failure; sets `*in_place` instead when
// the replacement was refused and the file must be written in place.
StoreResult replace_atomically(ContentWriter writer, const FilePlace& place, const struct stat& target,
                               const InterruptCheck* interrupt, bool* in_place, std::string* temporary_name) {
    *in_place = false;
    if (!place.folder.valid()) {
        errno = place.error;
        return failure("open folder");
    }
    const int folder_fd = place.folder.get();
    const std::string& folder = place.folder_name;
    const std::string& base = place.base;
    // The name must still lead to the file opened: when it does not (the
    // file was renamed or replaced since, or the name is a link), the file
    // opened is written.
    if (!still_there(place, target)) {
        *in_place = true;
        return StoreResult::ok();
    }

    // The temporary name adds 13 bytes to the target's; a name near the file
    // system's limit is cut so that the temporary one still fits. The file
    // is created exclusively (O_EXCL) under a random name with mode 0600, so
    // nobody can have planted a link at that name.
    constexpr size_t TEMPORARY_NAME_EXTRA = 13;  // "." and ".qorm-XXXXXX"
    std::string temporary = "." + base.substr(0, NAME_MAX - TEMPORARY_NAME_EXTRA) + ".qorm-XXXXXX";
    Descriptor temporary_fd;
    for (int attempt = 0; attempt < 100 && !temporary_fd.valid(); attempt++) {
        random_suffix(&temporary[temporary.size() - 6]);
        temporary_fd.reset(retry(interrupt, [&] {
            return ::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }));
        if (!temporary_fd.valid() && errno != EEXIST) break;
    }
    if (!temporary_fd.valid()) {
        if (creation_refused(errno)) {
            *in_place = true;
            return StoreResult::ok();
        }
        return failure("create temporary file");
    }
    auto remove_temporary = [&] { ::unlinkat(folder_fd, temporary.c_str(), 0); };

    // The owner is set before the mode, since changing the owner clears the
    // set-id bits. A file whose owner we may not give it back is written in
    // place, so that it stays its owner's.
    StoreResult result = StoreResult::ok();
    struct stat fresh;
    if (::fstat(temporary_fd.get(), &fresh) != 0) {
        result = StoreResult::os_error("stat", errno);
    } else if ((fresh.st_uid != target.st_uid || fresh.st_gid != target.st_gid) &&
               ::fchown(temporary_fd.get(), target.st_uid, target.st_gid) != 0) {
        if (errno == EPERM) *in_place = true;
        result = StoreResult::os_error("chown", errno);
    }
    if (result.status == STORE_OK && ::fchmod(temporary_fd.get(), target.st_mode & 07777) != 0) {
        result = StoreResult::os_error("chmod", errno);
    }
    if (result.status == STORE_OK) result = write_sync_close(writer, temporary_fd, true, interrupt);
    if (result.status == STORE_OK && !still_there(place, target)) *in_place = true;
    bool rename_failed = false;
    if (result.status == STORE_OK && !*in_place &&
        ::renameat(folder_fd, temporary.c_str(), folder_fd, base.c_str()) != 0) {
        int error = errno;
        if (rename_refused(error)) {
            *in_place = true;
        } else {
            result = StoreResult::os_error("rename", error);
            rename_failed = true;
        }
    }
    if (result.status != STORE_OK || *in_place) {
        remove_temporary();
        if (*in_place) return StoreResult::ok();
        // Named only once the file is gone: building the name allocates,
        // and a failure there must not leave the file behind.
        if (rename_failed && temporary_name != nullptr) {
            *temporary_name = folder + (folder == "/" ? "" : "/") + temporary;
        }
        return result;
    }
    if (place.can_sync && retry(interrupt, [&] { return ::fsync(folder_fd); }) != 0 && errno != EINVAL) {
        // The file is replaced; only the rename's durability is in doubt.
        return failure("fsync folder");
    }
    return StoreResult::ok();
}

// The files in use, innermost first.
FileInUse* files_in_use = nullptr;

}  // namespace

namespace {

// The number of the device a descriptor of a device leads to. /dev/tty is a
// node of its own that stands for the process's terminal; the terminal's
// driver names the device it stands for (TIOCGDEV, in the kernel's encoding
// of a device number).
dev_t device_of(int fd, const struct stat& file) {
#ifdef TIOCGDEV
    unsigned int real = 0;
    if (S_ISCHR(file.st_mode) && ::ioctl(fd, TIOCGDEV, &real) == 0) {
        return makedev((real & 0xfff00) >> 8, (real & 0xff) | ((real >> 12) & 0xfff00));
    }
#else
    (void)fd;
#endif
    return file.st_rdev;
}

}  // namespace

FileInUse::FileInUse(int fd, const struct stat& file, Use use)
    : is_device_(S_ISCHR(file.st_mode) || S_ISBLK(file.st_mode)),
      device_(is_device_ ? device_of(fd, file) : file.st_dev),
      inode_(is_device_ ? 0 : file.st_ino),
      regular_(S_ISREG(file.st_mode)),
      use_(use),
      thread_(pthread_self()),
      outer_(files_in_use) {
    // Registered before the first use, so before any fork that one can be
    // under way at.
    static const int registered = pthread_atfork(nullptr, nullptr, keep_forking_threads_uses);
    (void)registered;
    files_in_use = this;
}

// The uses of other threads lie on their stacks, which the child does not
// run and later hands to threads of its own; they are unlinked while still
// as the fork left them. Those of the forking thread stay: it forked from
// host code that a dump or load ran (a signal handler), and the child
// returns into that call.
void FileInUse::keep_forking_threads_uses() {
    FileInUse** link = &files_in_use;
    while (*link != nullptr) {
        if (pthread_equal((*link)->thread_, pthread_self())) {
            link = &(*link)->outer_;
        } else {
            *link = (*link)->outer_;
        }
    }
}

FileInUse::~FileInUse() { files_in_use = outer_; }

bool FileInUse::clashes() const {
    for (const FileInUse* in_use = outer_; in_use != nullptr; in_use = in_use->outer_) {
        if (in_use->is_device_ != is_device_ || in_use->device_ != device_ || in_use->inode_ != inode_) continue;
        // Loads of one regular file do not disturb each other, as each
        // reads at an offset of its own, nor does a load disturb a
        // replacement, which leaves the file it reads alone. Loads of a
        // pipe, terminal or device share one stream: a second one would
        // take bytes the first then goes on without.
        if (use_ == READ && in_use->use_ == REPLACED) continue;
        if (use_ == READ && in_use->use_ == READ && regular_) continue;
        return true;
    }
    return false;
}

StoreResult replace_file(const char* path, ContentWriter writer, const InterruptCheck* interrupt,
                         std::string* temporary_name) {
    // Whether the name leads to a file yet, to remove what this call created
    // when it fails. A dangling link counts as missing: open() creates the
    // file at its end.
    struct stat before;
    bool existed = ::stat(path, &before) == 0;

    Descriptor fd(retry(interrupt, [&] { return ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }));
    if (!fd.valid()) return failure("open");
    struct stat target;
    if (::fstat(fd.get(), &target) != 0) return StoreResult::os_error("stat", errno);
    FileInUse in_use(fd.get(), target, S_ISREG(target.st_mode) ? FileInUse::REPLACED : FileInUse::WRITTEN);
    if (in_use.clashes()) return StoreResult::os_error("open", EBUSY);
    if (!S_ISREG(target.st_mode)) return write_sync_close(writer, fd, false, interrupt);

    FilePlace place;
    find_place(fd.get(), path, interrupt, &place);
    // A signal handler that raised while the folder was opened ends the
    // dump here, whichever way the file would have been written.
    if (!place.folder.valid() && place.error == EINTR) return StoreResult::of(STORE_INTERRUPTED);
    // A file this call created is removed again when the dump fails, as
    // long as its place still names it.
    auto remove_created = [&] {
        if (!existed && still_there(place, target)) ::unlinkat(place.folder.get(), place.base.c_str(), 0);
    };

    bool shared_writes;
    int shared = other_descriptor(fd.get(), target, &shared_writes);
    StoreResult result;
    if (shared >= 0 && shared_writes) {
        // Through the descriptor the process writes the file with, at its
        // offset; it stays open.
        in_use.set_use(FileInUse::WRITTEN);
        return write_sync_close(writer, shared, fd, true, interrupt);
    }

    bool in_place = shared >= 0;
    if (!in_place) {
        result = replace_atomically(writer, place, target, interrupt, &in_place, temporary_name);
        if (!in_place) {
            if (result.status != STORE_OK) remove_created();
            return result;
        }
    }
    in_use.set_use(FileInUse::WRITTEN);
    result = write_in_place(writer, fd, interrupt);
    if (result.status != STORE_OK) remove_created();
    return result;
}
