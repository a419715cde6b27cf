#pragma once

// The steps behind the save, one half per platform. They are Windows'
// steps: the save is built on ReplaceFileW and its documented end states,
// and the POSIX half plays them with rename and link so that the native
// tests run the same save. Paths are UTF-8; each step either succeeds or
// says why it did not, and the save decides what to do about it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellnor::files::platform {

enum class Kind {
    Ok,
    // ERROR_LOCK_VIOLATION, or a write that made no progress: worth trying
    // again.
    Busy,
    // A share's connection dropped (ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT,
    // ERROR_NETWORK_UNREACHABLE, ERROR_DEV_NOT_EXIST, ERROR_UNEXP_NET_ERR):
    // worth trying again on a new open, once the lock is known to hold; the
    // call may have taken effect before its reply was lost.
    Dropped,
    // ERROR_SHARING_VIOLATION, or ERROR_UNABLE_TO_REMOVE_REPLACED (1175,
    // an open that does not share deletion); on POSIX, a flock held by
    // another: another process's open keeps the file, as a lock is kept.
    SharingViolation,
    Missing,  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND: no such file
    Exists,   // ERROR_FILE_EXISTS: the name is taken, and a new file needs another one
    // STATUS_DELETE_PENDING: deleted while another program holds it open,
    // the name stays taken until the last handle closes (classic delete
    // semantics, as on FAT, exFAT, ReFS, shares, Windows before 10 1903
    // and Wine).
    Lingers,
    // A link, a folder, a file with other hard links, or another file in
    // the place of a name of the save's own: never written, taken as the
    // lock, read, moved or removed.
    Foreign,
    // A right the file's or the folder's DACL refuses (STATUS_ACCESS_DENIED,
    // told from a pending delete by its NT status): no wait changes it.
    Denied,
    Failed,   // anything else, including "not a regular file" and "too large"
};

struct Status {
    Kind kind = Kind::Ok;
    unsigned long code = 0;  // the system's own error code, for the exception's text

    bool ok() const { return kind == Kind::Ok; }
};

// `status`, but success where it says the file is missing: for the steps
// to which a missing file is no refusal (as Chromium's
// ReturnLastErrorOrSuccessOnNotFound).
inline Status okWhenMissing(const Status& status) {
    return status.kind == Kind::Missing ? Status{} : status;
}

// An owned HANDLE or file descriptor, closed when its owner goes: a lock,
// a new file, or a symbolic link kept in its place while a save goes
// through it.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(std::intptr_t value) : value_(value) {}
    ~OwnedHandle();
    OwnedHandle(OwnedHandle&& other) noexcept : value_(other.value_) { other.value_ = kNone; }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            const OwnedHandle old(value_);
            value_ = other.value_;
            other.value_ = kNone;
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    static constexpr std::intptr_t kNone = -1;
    [[nodiscard]] std::intptr_t get() const { return value_; }
    // Hands the handle over, for a close whose result matters.
    [[nodiscard]] std::intptr_t release() {
        const std::intptr_t value = value_;
        value_ = kNone;
        return value;
    }

private:
    std::intptr_t value_ = kNone;
};

// `own`: a name of the save's own, opened as itself (a link there is
// Foreign, never followed).
[[nodiscard]] Status readWhole(const std::string& path, std::size_t limit, std::string& bytes, bool own = false);

// What takeLock found at the lock's name.
struct LockFound {
    // The file was there already: a holder cut off, killed or by a power
    // cut, leaves it; so does a folder whose DACL lets nobody delete it.
    bool leftBehind = false;
    // The open may delete the file. Where the folder grants files to be
    // made and written but not deleted ("Write" without "Modify"), one
    // that this process did not make cannot be, and stays for good.
    bool removable = true;
    // No lock file is there, and the folder refuses to make one: its DACL
    // grants writing the files in it but not creating any (no "Create
    // files"). No lock is held then.
    bool noFileMade = false;
    // The folder's DACL lets this user delete the files in it, as a
    // replace needs: an open of the lock by name for DELETE is refused as
    // held (the access check comes before the sharing check), not denied.
    bool folderDeletes = true;
};

// Takes the lock `path` names: a file that one open at a time may hold,
// across processes and, on a share, across computers, and that the system
// lets go of when the process ends for any reason. SharingViolation while another
// holds it. The open reads and writes the file (readOpen, rewriteOpen):
// where it cannot be removed, what it holds is the sign. A link in its
// place, or a file with other hard links, is Foreign: the file it leads
// to, or shares its data with, is never taken as the lock. Denied with
// `found.noFileMade` where the folder lets no file be made.
[[nodiscard]] Status takeLock(const std::string& path, OwnedHandle& lock, LockFound& found);

// Lets go of the lock; with `remove`, its file goes first, while it is
// still held, so that nobody takes a lock on a name about to go.
void letGoOfLock(const std::string& path, OwnedHandle& lock, bool remove);

// Whether the handle still reaches its file: on a share, one whose
// connection dropped answers an error, and its lock is gone.
[[nodiscard]] Status checkOpen(const OwnedHandle& file);

// Writes `bytes` as all that the file `file` is open on holds, and flushes them.
[[nodiscard]] Status rewriteOpen(const OwnedHandle& file, const std::string& bytes);

// The path under which `name` is replaced. A symbolic link of a trusted
// owner stands for the file it points to, so that the link stays a link,
// and `link` keeps the link itself open so that it cannot be renamed or
// put in another's place until `link` goes; any other name, and one that
// does not exist yet, stands for itself. A link that may not be followed
// is Failed.
[[nodiscard]] Status resolve(const std::string& name, std::string& target, OwnedHandle& link);

// What a replaced file had that its replacement is given before it takes
// the file's place; the rest (its DACL, creation time, streams)
// the system's replace carries over itself. Empty for a file that does not
// exist yet.
struct Kept {
    bool exists = false;           // there is a file to replace
    unsigned long attributes = 0;  // Windows: those kKeptAttributes names; POSIX: the mode
    std::string encryptedFrom;     // Windows: the encrypted file whose users the replacement gets
    // Windows: the volume keeps DACLs, so the replacement grants only
    // this user until the replace gives it the old file's.
    bool privateWhileWritten = false;
};

// Puts in `kept` the attributes of `path` that its replacement keeps (and,
// of an encrypted file, where its users come from); Failed when they say
// it is read-only, which no replacement may overrule. Looks at a link at
// `path` itself, where the system tells one.
[[nodiscard]] Status readAttributesToKeep(const std::string& path, Kept& kept);

// Whether this user may change `path`'s contents, asked of the file system
// the way a plain program writing in place asks it, on a local disk and on
// a share alike; a missing file is no refusal, and neither is another
// program's open without FILE_SHARE_WRITE. Notes in `kept` what the
// volume keeps.
[[nodiscard]] Status probeWrite(const std::string& path, Kept& kept);

// Asked once after a replace or a rename over `path` answered
// ERROR_ACCESS_DENIED: Ok when an open for DELETE that shares everything
// is granted, so that what refused was passing (a scanner's open, or one
// that shares deletion, which a POSIX-semantics rename may pass); Denied
// when the DACLs grant no DELETE (the folder's "Write" without "Modify"),
// which no wait changes.
[[nodiscard]] Status probeDelete(const std::string& path);

// Opens `path`, a name of the save's own that a cut-off save left, as
// itself (a link there is Foreign), for reading and for renaming through
// the same open, so that what was read is what is moved. Denied where the
// folder lets nobody delete it.
[[nodiscard]] Status openOwn(const std::string& path, OwnedHandle& file);
[[nodiscard]] Status readOpen(const OwnedHandle& file, std::size_t limit, std::string& bytes);
// How a rename over a taken name went: the classic rename first, then,
// where that was refused with ERROR_ACCESS_DENIED and the file there may
// be opened for DELETE (its other opens share deletion), POSIX semantics
// (FILE_RENAME_FLAG_POSIX_SEMANTICS), which takes the name from a file
// that is still open.
struct RenameWay {
    // After the classic rename's ERROR_ACCESS_DENIED, the look at the file
    // there (probeDelete): Denied says the DACL, anything else a holder.
    bool looked = false;
    Status look;
    bool posixTried = false;
    Status posix;  // its answer, when tried
};

// Renames the file `file` is open on, which `path` named, to `to`; over a
// file there only `replacing`, and otherwise Exists. `way`, when given,
// says which rename ran. A failure of both answers the classic one's.
[[nodiscard]] Status renameOpen(const std::string& path, OwnedHandle& file, const std::string& to, bool replacing,
                                RenameWay* way = nullptr);

// Creates `path`, which must not exist yet (Exists when it does, a link
// included, which is never followed), with what `kept` holds, writes
// `bytes` to it and flushes them to the disk. `file` stays open on it with
// DELETE: a creating handle has every right it asked for, even in a folder
// that grants no delete, so the file is renamed (renameOpen) or removed
// (removeOpen) through it. A failure removes what it made. `notMade`
// says whether the create itself failed, so that nothing was
// made: the name may hold another file (with Kind::Denied, a folder whose
// DACL lets no file be made).
[[nodiscard]] Status writeNew(const std::string& path, const std::string& bytes, const Kept& kept, OwnedHandle& file,
                              bool& notMade);

// Deletes the file `file` is open on, which `path` named, through that
// open, and closes it.
[[nodiscard]] Status removeOpen(const std::string& path, OwnedHandle& file);
// Closes `file`; on a share the close may report that written data was lost.
[[nodiscard]] Status closeOpen(OwnedHandle& file);

// Writes `bytes` over the contents of the existing file `path`, as a plain
// program writing in place does: for a file that no replace can move. In
// this order, each step flushed, so that a write cut off anywhere leaves
// the old text whole, the new one whole, or a file that never parses:
//   0. the room for the longer text (a full disk refuses here, with the
//      old bytes as they were);
//   1. a NUL where the text starts, which no JSON text may start with;
//   2. the rest of the text, and its length;
//   3. its first byte.
// A file that cannot be shortened (a program has it mapped,
// ERROR_USER_MAPPED_FILE) keeps its length, the rest spaces, which JSON
// allows after the value. With `own`, `path` is a name of the save's own:
// a link there, or a file with other hard links, is Foreign and never
// written.
[[nodiscard]] Status writeInPlace(const std::string& path, const std::string& bytes, bool own = false);

// The same steps through `file`, an open of the preset that writes and
// shares only reading (openToWrite), for a folder that lets no lock file
// be made: that open keeps every other writer out while it is held.
[[nodiscard]] Status openToWrite(const std::string& path, OwnedHandle& file);
[[nodiscard]] Status writeOpenInPlace(const OwnedHandle& file, const std::string& bytes);

// The NUL that step 1 above writes first.
inline constexpr char kTornMark = '\0';

// Puts `replacement` in the place of `replaced` in one step, even while
// other programs hold `replaced` open with FILE_SHARE_DELETE; the system gives it
// what the replaced file had, and the archive mark that tells backup
// programs it changed. The replaced file itself goes to `aside`, a name
// that does not exist. Missing when there is no `replaced` to replace.
// What a failure leaves under which name is for the caller to look up.
[[nodiscard]] Status replace(const std::string& replaced, const std::string& replacement, const std::string& aside);

// Ok when something exists at `path` (a link counts as itself), Missing when nothing does.
[[nodiscard]] Status exists(const std::string& path);

// Moves `from` to `to`, which must not exist (Exists when it does).
[[nodiscard]] Status moveNew(const std::string& from, const std::string& to);

// Removes the save's own file `path`: Lingers when another program still
// holds it open, so that its name stays taken until that program lets go;
// Foreign, and left as it is, when it is not the save's own.
[[nodiscard]] Status remove(const std::string& path);

// Makes a completed move in the folder survive a power cut, where the
// system needs to be told.
void flushFolder(const std::string& folder);

// Puts in `names` those in `folder`, without the folder, that start with
// `prefix`; where the system can, only those are listed. False when the
// folder could not be listed.
[[nodiscard]] bool entriesStartingWith(const std::string& folder, const std::string& prefix,
                                       std::vector<std::string>& names);

// The full path of `name` in the current working directory; false when the
// system gives none.
[[nodiscard]] bool fullPath(const std::string& name, std::string& full);

void sleepMs(unsigned milliseconds);

extern const char kFolderSeparator;
// The code of a Foreign answer for a file with other hard links.
extern const unsigned long kOtherLinks;

}  // namespace pellnor::files::platform
