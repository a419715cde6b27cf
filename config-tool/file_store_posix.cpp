// Windows' file steps played on POSIX systems, where the tool's core is
// built for its unit tests, fuzzing and benchmarks: the replace with a
// second name and a rename, the lock with flock.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "file_store_platform.h"

namespace pellnor::files::platform {

const char kFolderSeparator = '/';
const unsigned long kOtherLinks = EMLINK;

namespace {

Status fromErrno() {
    const int error = errno;
    const unsigned long code = static_cast<unsigned long>(error);
    switch (error) {
    case ENOENT:
        return {Kind::Missing, code};
    case EEXIST:
        return {Kind::Exists, code};
    case EBUSY:
    case EINTR:
        return {Kind::Busy, code};
    // Another's open that this one may not share, as Windows' sharing
    // violation; flock's answer for a lock that is taken.
    case ETXTBSY:
    case EWOULDBLOCK:
        return {Kind::SharingViolation, code};
    // O_NOFOLLOW's answer for a link at a name of the save's own.
    case ELOOP:
        return {Kind::Foreign, code};
    case EACCES:
    case EPERM:
        return {Kind::Denied, code};
    default:
        return {Kind::Failed, code};
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            // Either the file was only read, or a failure is reported already.
            static_cast<void>(::close(fd_));
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over for a close whose result matters.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

// Linux's protected_symlinks rule, the owner of the link against the one
// who follows it: this user's links and root's. Another user's link may
// lead anywhere this user may write.
bool isTrustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// A name of the save's own must hold a regular file: a FIFO, a device or a
// folder there is no file of the save's. `links` gets its count of names.
Status ownRegularFile(int fd, nlink_t* links = nullptr) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fromErrno();
    if (!S_ISREG(info.st_mode))
        return {Kind::Foreign, static_cast<unsigned long>(EINVAL)};
    if (links != nullptr)
        *links = info.st_nlink;
    return {};
}

// One that is written through must be the only name of its data: a hard
// link there would have the write change another file.
Status ownFileToWrite(int fd) {
    nlink_t links = 0;
    const Status regular = ownRegularFile(fd, &links);
    if (!regular.ok())
        return regular;
    if (links > 1)
        return {Kind::Foreign, kOtherLinks};
    return {};
}

// Whether the name still holds the file `file` is open on: POSIX renames
// and removes by name alone, and a link or another file may be put there.
Status stillNamed(const std::string& path, const OwnedHandle& file) {
    struct stat held {};
    struct stat named {};
    if (::fstat(static_cast<int>(file.get()), &held) != 0 || ::lstat(path.c_str(), &named) != 0)
        return fromErrno();
    if (held.st_ino != named.st_ino || held.st_dev != named.st_dev)
        return {Kind::Foreign, static_cast<unsigned long>(ESTALE)};
    return {};
}

std::string folderOf(const std::string& path) {
    const std::size_t at = path.rfind('/');
    return at == std::string::npos ? "." : at == 0 ? "/" : path.substr(0, at);
}

// Whether a file in `folder` may be deleted: its folder's write and search
// rights, which a sticky folder narrows further to the file's owner.
Status folderLetsDelete(const std::string& path) {
    if (::faccessat(AT_FDCWD, folderOf(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return fromErrno();
    return {};
}

struct DirectoryCloser {
    // A listing has nothing to lose.
    void operator()(DIR* dir) const { static_cast<void>(::closedir(dir)); }
};

}  // namespace

OwnedHandle::~OwnedHandle() {
    if (value_ != kNone)
        // A lock, which has nothing to lose.
        static_cast<void>(::close(static_cast<int>(value_)));
}

Status takeLock(const std::string& path, OwnedHandle& lock, LockFound& found) {
    struct stat before {};
    found = LockFound{};
    found.leftBehind = ::lstat(path.c_str(), &before) == 0;
    found.folderDeletes = folderLetsDelete(path).ok();
    found.removable = !found.leftBehind || found.folderDeletes;
    Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (file.get() < 0) {
        const Status opened = fromErrno();
        // Not there, and the folder lets none be made.
        found.noFileMade = opened.kind == Kind::Denied && !found.leftBehind;
        return opened;
    }
    const Status own = ownFileToWrite(file.get());
    if (!own.ok())
        return own;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return fromErrno();
    // The holder before removed the file as it let go: the lock that
    // counts is on the file the name holds now.
    struct stat held {};
    struct stat named {};
    if (::fstat(file.get(), &held) != 0)
        return fromErrno();
    if (::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev)
        return {Kind::SharingViolation, static_cast<unsigned long>(EWOULDBLOCK)};
    lock = OwnedHandle(file.release());
    return {};
}

void letGoOfLock(const std::string& path, OwnedHandle& lock, bool remove) {
    if (remove)
        static_cast<void>(::unlink(path.c_str()));  // should it stay, the next save only looks in vain
    lock = OwnedHandle();
}

Status checkOpen(const OwnedHandle& file) {
    struct stat info {};
    if (::fstat(static_cast<int>(file.get()), &info) != 0)
        return fromErrno();
    return {};
}

namespace {

// Reads the regular file `fd` is open on, whole, up to `limit` bytes.
Status readFrom(int fd, std::size_t limit, std::string& bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fromErrno();
    // A device, a FIFO or a folder in the file's place has no end to read up to.
    if (!S_ISREG(info.st_mode))
        return {Kind::Failed, static_cast<unsigned long>(EINVAL)};
    if (static_cast<std::size_t>(info.st_size) > limit)
        return {Kind::Failed, static_cast<unsigned long>(EFBIG)};
    // One byte more than the limit shows a file that grew past it meanwhile.
    bytes.resize(std::min(static_cast<std::size_t>(info.st_size), limit) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit)
                return {Kind::Failed, static_cast<unsigned long>(EFBIG)};
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fromErrno();
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return {};
}

}  // namespace

Status readWhole(const std::string& path, std::size_t limit, std::string& bytes, bool own) {
    // Non-blocking, so that a FIFO in the file's place cannot hang the open.
    const int follow = own ? O_NOFOLLOW : 0;
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | follow, 0));
    if (file.get() < 0)
        return fromErrno();
    return readFrom(file.get(), limit, bytes);
}

Status openOwn(const std::string& path, OwnedHandle& file) {
    Descriptor own(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
    if (own.get() < 0)
        return fromErrno();
    const Status regular = ownRegularFile(own.get());
    if (!regular.ok())
        return regular;
    file = OwnedHandle(own.release());
    return {};
}

Status readOpen(const OwnedHandle& file, std::size_t limit, std::string& bytes) {
    if (::lseek(static_cast<int>(file.get()), 0, SEEK_SET) != 0)
        return fromErrno();
    return readFrom(static_cast<int>(file.get()), limit, bytes);
}

Status renameOpen(const std::string& path, OwnedHandle& file, const std::string& to, bool replacing, RenameWay*) {
    // rename(2) has POSIX semantics already: there is no other way to try.
    const Status named = stillNamed(path, file);
    if (!named.ok())
        return named;
    const int renamed = replacing ? ::rename(path.c_str(), to.c_str())
                                  : ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (renamed != 0)
        return fromErrno();
    return {};
}

Status resolve(const std::string& name, std::string& target, OwnedHandle&) {
    target = name;
    // Only a symbolic link needs its final path; any other name is replaced
    // as it is given, as on Windows.
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
        return okWhenMissing(fromErrno());
    }
    if (!S_ISLNK(info.st_mode))
        return {};
    if (!isTrustedOwner(info.st_uid))
        return {Kind::Failed, static_cast<unsigned long>(EPERM)};
    std::unique_ptr<char, FreeDeleter> resolved(::realpath(name.c_str(), nullptr));
    if (resolved == nullptr)
        return fromErrno();
    target = resolved.get();
    return {};
}

Status readAttributesToKeep(const std::string& path, Kept& kept) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return okWhenMissing(fromErrno());
    }
    kept.exists = true;
    // A link in the place of a file that is replaced as it is has nothing
    // of its own to keep.
    if (S_ISLNK(info.st_mode))
        return {};
    kept.attributes = static_cast<unsigned long>(info.st_mode & 07777);
    // The rule by which Wine shows a file as read-only to Windows programs;
    // root's permission to write anyway is beside the point.
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return {Kind::Failed, static_cast<unsigned long>(EROFS)};
    return {};
}

Status probeWrite(const std::string& path, Kept&) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return okWhenMissing(fromErrno());
    }
    return {};
}

Status probeDelete(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return fromErrno();
    // No open here keeps a file from being renamed away.
    return folderLetsDelete(path);
}

namespace {

// Writes all of `bytes` from where the descriptor stands, or, given
// `offset`, from there in the file.
Status writeAll(int file, const std::string& bytes, const off_t* offset = nullptr) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put =
            offset == nullptr
                ? ::write(file, bytes.data() + written, bytes.size() - written)
                : ::pwrite(file, bytes.data() + written, bytes.size() - written,
                           *offset + static_cast<off_t>(written));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return fromErrno();
        }
        // A short write goes on from where it stopped; one that took nothing
        // would go on for ever.
        if (put == 0)
            return {Kind::Busy, EIO};
        written += static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace

Status writeNew(const std::string& path, const std::string& bytes, const Kept& kept, OwnedHandle& made,
                bool& notMade) {
    notMade = false;
    // Born private when it replaces a file, and given that file's mode
    // before it holds a byte.
    const mode_t mode = kept.attributes != 0 ? 0600 : 0666;
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.get() < 0) {
        const Status status = fromErrno();
        notMade = true;
        return status;
    }
    Status status;
    if (kept.attributes != 0 && ::fchmod(file.get(), static_cast<mode_t>(kept.attributes)) != 0)
        status = fromErrno();
    if (status.ok())
        status = writeAll(file.get(), bytes);
    if (status.ok() && ::fsync(file.get()) != 0)
        status = fromErrno();
    if (!status.ok()) {
        // The name was made by this open a moment ago.
        static_cast<void>(::unlink(path.c_str()));
        return status;
    }
    made = OwnedHandle(file.release());
    return {};
}

Status removeOpen(const std::string& path, OwnedHandle& file) {
    Status status = stillNamed(path, file);
    if (status.ok() && ::unlink(path.c_str()) != 0)
        status = fromErrno();
    file = OwnedHandle();
    return status;
}

Status closeOpen(OwnedHandle& file) {
    if (::close(static_cast<int>(file.release())) != 0)
        return fromErrno();
    return {};
}

Status rewriteOpen(const OwnedHandle& file, const std::string& bytes) {
    const int fd = static_cast<int>(file.get());
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return fromErrno();
    const Status written = writeAll(fd, bytes);
    if (!written.ok())
        return written;
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0)
        return fromErrno();
    return {};
}

namespace {

Status writeAtAndSync(int fd, std::size_t offset, const std::string& bytes) {
    const auto at = static_cast<off_t>(offset);
    const Status written = writeAll(fd, bytes, &at);
    if (!written.ok())
        return written;
    if (::fsync(fd) != 0)
        return fromErrno();
    return {};
}

// The steps of file_store_platform.h's writeInPlace, through `fd`.
Status writeOver(int fd, const std::string& bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fromErrno();
    const auto had = static_cast<std::size_t>(info.st_size);
    if (had < bytes.size() && ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size())) != 0)
        return {Kind::Failed, static_cast<unsigned long>(ENOSPC)};
    if (bytes.empty())
        return ::ftruncate(fd, 0) == 0 ? Status{} : fromErrno();
    Status step = writeAtAndSync(fd, 0, std::string(1, kTornMark));
    if (!step.ok()) {
        // Nothing of the text changed yet: the old length back, and with it
        // the old file as it was. Should that fail too, the names tell.
        if (bytes.size() > had)
            static_cast<void>(::ftruncate(fd, static_cast<off_t>(had)));
        return step;
    }
    step = writeAtAndSync(fd, 1, bytes.substr(1));
    if (!step.ok())
        return step;
    if (bytes.size() < had && (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0))
        return fromErrno();
    return writeAtAndSync(fd, 0, bytes.substr(0, 1));
}

}  // namespace

Status writeInPlace(const std::string& path, const std::string& bytes, bool own) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (own ? O_NOFOLLOW : 0), 0));
    if (file.get() < 0)
        return fromErrno();
    if (own) {
        const Status itself = ownFileToWrite(file.get());
        if (!itself.ok())
            return itself;
    }
    const Status written = writeOver(file.get(), bytes);
    if (!written.ok())
        return written;
    if (::close(file.release()) != 0)
        return fromErrno();
    return {};
}

Status openToWrite(const std::string& path, OwnedHandle& file) {
    Descriptor open(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY, 0));
    if (open.get() < 0)
        return fromErrno();
    // As Windows' open that shares only reading: one writer at a time.
    if (::flock(open.get(), LOCK_EX | LOCK_NB) != 0)
        return fromErrno();
    file = OwnedHandle(open.release());
    return {};
}

Status writeOpenInPlace(const OwnedHandle& file, const std::string& bytes) {
    return writeOver(static_cast<int>(file.get()), bytes);
}

Status replace(const std::string& replaced, const std::string& replacement, const std::string& aside) {
    // A second name for the old file first, as ReplaceFileW sets it aside,
    // so that the rename below stays the one step that replaces it.
    if (::link(replaced.c_str(), aside.c_str()) != 0)
        return fromErrno();
    if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
        const Status status = fromErrno();
        // Both names as they were, as ReplaceFileW leaves them then; the
        // second name goes with the next save if not now.
        static_cast<void>(::unlink(aside.c_str()));
        return status;
    }
    return {};
}

Status exists(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return fromErrno();
    return {};
}

Status moveNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fromErrno();
    return {};
}

Status remove(const std::string& path) {
    // unlink removes a link itself, never what it leads to; a link is no
    // file of the save's, and stays.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return fromErrno();
    if (!S_ISREG(info.st_mode))
        return {Kind::Foreign, static_cast<unsigned long>(EINVAL)};
    if (::unlink(path.c_str()) != 0)
        return fromErrno();
    return {};
}

void flushFolder(const std::string& folder) {
    // The rename is durable only once its folder is. If this fails the new
    // file is still in place; a save that then said it failed would be wrong.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    static_cast<void>(::fsync(fd));
    static_cast<void>(::close(fd));
}

bool entriesStartingWith(const std::string& folder, const std::string& prefix, std::vector<std::string>& names) {
    // POSIX has no listing by pattern: every name passes by, and only the
    // matching ones are kept.
    names.clear();
    std::unique_ptr<DIR, DirectoryCloser> dir(::opendir(folder.c_str()));
    if (dir == nullptr)
        return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
            names.emplace_back(name);
    }
    return true;
}

bool fullPath(const std::string& name, std::string& full) {
    if (!name.empty() && name.front() == '/') {
        full = name;
        return true;
    }
    std::unique_ptr<char, FreeDeleter> folder(::getcwd(nullptr, 0));
    if (folder == nullptr)
        return false;
    full = std::string(folder.get()) + "/" + name;
    return true;
}

void sleepMs(unsigned milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace pellnor::files::platform
