#pragma once

// What the pieces of the portable save share, over the platform steps of
// file_store_platform.h: the waits, the names a save gives its files, and
// the lock with the sign it leaves. file_store.h says what they buy.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "file_store.h"
#include "file_store_platform.h"

namespace pellnor::files {

using platform::Kind;
using platform::OwnedHandle;
using platform::Status;

// The pause and the clock that setTiming sets.
void pauseFor(unsigned milliseconds);
std::uint64_t nowMs();

// What else a step waits out, besides a hold, a lock violation and a
// share's dropped connection.
enum class AlsoWait {
    Nothing,
    // A name whose delete is pending, where the file at the name is the one
    // that matters (the preset, not a name of the save's, which is skipped).
    PendingDelete,
};

[[nodiscard]] bool worthAnotherTry(const Status& status, AlsoWait also = AlsoWait::Nothing);

// A step to call, borrowed for as long as the call that takes it runs (as
// LLVM's function_ref): one retry loop serves every step, rather than one
// made for each.
class StepRef {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, StepRef>>>
    StepRef(F&& step)  // NOLINT(google-explicit-constructor): passed as a lambda
        : object_(const_cast<void*>(static_cast<const void*>(&step))),
          call_([](void* object) -> Status { return (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}
    Status operator()() const { return call_(object_); }

private:
    void* object_;
    Status (*call_)(void*);
};

// Another program (an indexer, a virus scanner, a backup or sync tool) may
// hold a file for a moment, and a share may drop its connection for one.
// Git for Windows and SQLite wait such holds out with growing pauses; so
// does every step here, each try opening its file anew. After a dropped
// connection `beforeNext` (when given) runs before the next try, and a
// failure of it ends the tries with its answer: the lock is checked there.
Status retryWhileBusy(StepRef step, AlsoWait also = AlsoWait::Nothing, const StepRef* beforeNext = nullptr);

std::pair<std::string, std::string> splitFolder(const std::string& path);
std::string folderOf(const std::string& path);

// Names ----------------------------------------------------------------

inline constexpr char kBackupName[] = ".bak";
inline constexpr char kLockName[] = ".lock";

// What a file beside the one a save replaces is to that save.
enum class Role {
    New,     // its new text, written whole and flushed before the replace
    Aside,   // the old file, set aside by the replace, to go
    Backup,  // the old file, or its whole copy, waiting to become "<file>.bak"
    Copy,    // a copy of the old file, being written to become "<file>.bak"
    Torn,    // the bytes a mend replaced: the user's, which no save removes
};

// "<file>.save<n>" and the role's ending.
std::string nameOf(const std::string& file, unsigned long number, Role role);

// A file a cut-off save left: one of the first four roles.
struct Leftover {
    std::string path;
    Role role = Role::New;
    unsigned long number = 0;
};

// `digits` as the save writes a number: decimal, no sign, no leading zero.
std::optional<unsigned long> numberOf(std::string_view digits);
// More digits than a save ever writes: such a name is nobody's of ours.
inline constexpr std::size_t kMostDigits = 9;

// What cut-off saves left beside `file`, from one listing of the names
// that begin with its own: a folder may hold 100,000 frames beside it.
// False when the folder could not be listed.
[[nodiscard]] bool leftoversBeside(const std::string& file, std::vector<Leftover>& found);
// The files that the save `number` would have left beside `file`, looked
// up by name: no listing.
void leftoversOfSave(const std::string& file, unsigned long number, std::vector<Leftover>& found);
// One more than the highest number in `found`.
unsigned long numberAfter(const std::vector<Leftover>& found);
// `found`'s leftovers of `role`, the highest number first.
std::vector<const Leftover*> newestFirst(const std::vector<Leftover>& found, Role role);

// The lock --------------------------------------------------------------

// One save or restore of a file at a time: see file_store.h. The system
// keeps it, so it holds against every process and, on a share, every
// computer, and it goes with its holder whichever way that ends.
//
// The sign of a cut-off save, like SQLite's hot journal, is what the lock
// file tells the next holder:
//   removable file        its being there is the sign
//   file the folder lets  its content is the sign: the number of the save
//   nobody delete         under way; empty, no sign
// A save that writes the file in place records its number in either kind
// before the first byte changes (where the file cannot go, before it makes
// its new file: Save::announce), and empties it once the name holds a
// whole text, so that a torn file beside that save's whole new text is
// told from a hand-edited one with a typo.
//
// What becomes of the lock file is decided in one place, as the lock is
// let go (~SaveLock), from what its holder reported of the names beside
// the file: it goes only where it may, and nothing of a save's is left.
class SaveLock {
public:
    // Waits for the lock (kLockWaitMs); SaveFailed with OldFile when it
    // cannot be had. In a folder that lets no file be made, no lock is
    // held (`held()` false), and nothing is thrown.
    explicit SaveLock(const std::string& file);
    ~SaveLock();
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

    [[nodiscard]] bool held() const { return !found_.noFileMade; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Whether a save before this one left the sign, and which save it
    // recorded, if any.
    [[nodiscard]] bool staleLockFound() const { return staleLockFound_; }
    [[nodiscard]] std::optional<unsigned long> recorded() const { return recorded_; }
    [[nodiscard]] bool removable() const { return found_.removable; }
    [[nodiscard]] bool folderDeletes() const { return found_.folderDeletes; }

    // What the holder knows of the names beside the file: `path` holds a
    // file of a save's (made, found, or one that would not go, or whose
    // name lingers), or holds none any more; or something could not be
    // told (a listing or a read that failed), which keeps the sign too.
    void holds(const std::string& path) { beside_.insert(path); }
    [[nodiscard]] bool holding(const std::string& path) const { return beside_.count(path) != 0; }
    void cleared(const std::string& path) { beside_.erase(path); }
    void unsure() { unsure_ = true; }
    // The lock is gone with its share's connection: from now on nothing is
    // removed or changed, and everything stays for the next save.
    void lose() {
        lost_ = true;
        unsure_ = true;
    }
    [[nodiscard]] bool lost() const { return lost_; }
    // For retryWhileBusy's `beforeNext`: after a dropped connection,
    // whether the lock still holds; a failed look loses it.
    [[nodiscard]] const StepRef* guard() const { return &guard_; }

    // Records the save `number` as the one under way, flushed.
    [[nodiscard]] Status record(unsigned long number);
    // Puts back the record this holder found (or none), flushed: a save
    // that named itself and made no file.
    [[nodiscard]] Status withdraw();
    // The file's name holds a whole text of this save's or of the recorded
    // save's: the record is spent, and emptied and flushed now; but for a
    // lock file that cannot go while something stays beside the file,
    // which the record still names.
    void settle();

    // Whether the lock still holds: on a share, a handle whose connection
    // dropped answers an error, and its lock is gone; a durable handle that
    // reconnected with its open kept answers as before.
    [[nodiscard]] Status checkHeld() const;

private:
    void readRecord();

    std::string path_;
    OwnedHandle open_;
    platform::LockFound found_;
    bool staleLockFound_ = false;
    std::optional<unsigned long> recorded_;
    bool recordHeld_ = false;  // the file holds something: an old record or this save's
    std::set<std::string> beside_;
    bool unsure_ = false;
    bool lost_ = false;
    struct Guard {
        SaveLock* lock;
        Status operator()() const;
    };
    Guard guardCall_{this};
    StepRef guard_{guardCall_};
};

// Removes the file of a save's at `path` by name, waiting out a holder:
// true when nothing of the save's stays under the name (it went, was not
// there, or is not the save's own). The lock learns either way; once it is
// lost, nothing is removed.
// `removed`, where given, gets the removal's answer (Failed once the lock
// is lost, and nothing is tried).
[[nodiscard]] bool discard(const std::string& path, SaveLock& lock, Status* removed = nullptr);

// A new file of a save's, written whole and flushed, and the open that
// made it, which may rename or delete it even where the folder lets
// nobody delete files.
struct NewFile {
    std::string path;
    unsigned long number = 0;
    OwnedHandle made;
};

// How many numbers a save steps over before it gives up: each is a
// leftover that would not go, or another program's file.
constexpr unsigned long kTemporaryNames = 100;

// Whether no name of the save `number` beside `file` is taken (`waits`:
// but its backup's, which waits under it): Ok, Exists (with the look's
// code where something is there that cannot be looked at), or a busy or
// dropped look's failure. Looked up by name, as for a record beside a
// lock file that cannot go, where nothing is listed.
[[nodiscard]] Status numberFree(const std::string& file, unsigned long number, bool waits, SaveLock& lock);

enum class Naming {
    Free,  // the first free number from `number` on
    Only,  // `number` alone: a taken name throws
};

// Writes `bytes` as a new file of `role` beside `file`, under the first
// free number from `number` on (a name still taken, or whose delete is
// pending, is stepped past), or with Naming::Only under `number` alone;
// `closed` closes it too, as ReplaceFileW needs. Throws SaveFailed
// (OldFile) when none can be written.
// With `quietWhereNoFileMade`, a folder that lets no file be made
// (ERROR_ACCESS_DENIED at the create) throws nothing: the path is empty.
NewFile writeNewFile(const std::string& file, Role role, const std::string& bytes, const platform::Kept& kept,
                     unsigned long number, SaveLock& lock, bool closed = false, bool quietWhereNoFileMade = false,
                     Naming naming = Naming::Free);

// Removes `fresh` through the open that made it, or else by name.
[[nodiscard]] bool discardNew(NewFile& fresh, SaveLock& lock);

// Whether `bytes` are `text`: written in place over a longer file that
// could not be shortened, the rest is spaces (platform::writeInPlace).
[[nodiscard]] bool isText(const std::string& bytes, const std::string& text);

// What cut-off saves left, but an old file that is to become the backup
// and the new file of the save `spareNew`, goes; what would not go stays
// in `found`, and with it the sign.
void removeLeftovers(std::vector<Leftover>& found, SaveLock& lock,
                     std::optional<unsigned long> spareNew = std::nullopt);

// An old file that a cut-off save left to become the backup becomes it; of
// several, the last save's by number. Each is opened as itself and
// renamed through that open. Those that will not go stay in `found`, and
// `way` says how the last rename over the backup went.
void finishBackups(const std::string& file, std::vector<Leftover>& found, SaveLock& lock,
                   platform::RenameWay* way = nullptr);

// What a cut-off save left, for the save or restore under `lock`: none
// without the sign; the files of the recorded save where the lock file
// names one and cannot be removed; else all of them, listed. Puts in
// `number` the number a new file starts from.
void leftoversUnder(SaveLock& lock, const std::string& file, std::vector<Leftover>& found, unsigned long& number);

// Reads a file a cut-off save left at `path` through an open of its own
// (`own`), so that what was read is what is moved; where the folder lets
// nobody open it for DELETE, by name, and `own` stays empty.
Status readLeftover(const std::string& path, std::size_t limit, OwnedHandle& own, std::string& bytes);

// One try of renaming the file `file` is open on, which `path` named, to
// `to` (over a file there only `replacing`), the classic way first (see
// platform::renameOpen), for retryWhileBusy. A connection that dropped
// took the open with it: the next try opens the file anew by name, and
// where that open is refused its DELETE (a folder that grants none), the
// file stays for the next save, and nothing loops. Refused with access
// denied while the file there is held, not by a DACL, it is waited out
// like a sharing violation. `way` tells which rename ran.
class RenameTry {
public:
    RenameTry(std::string path, OwnedHandle& file, std::string to, bool replacing)
        : path_(std::move(path)), file_(file), to_(std::move(to)), replacing_(replacing) {}
    Status operator()();
    platform::RenameWay way;

private:
    std::string path_;
    OwnedHandle& file_;
    std::string to_;
    bool replacing_;
    bool reopen_ = false;
};

// How a rename over a taken name went, for the trace.
std::string describeWay(const platform::RenameWay& way);

[[noreturn]] void fail(const char* what, const std::string& path, const Status& status, EndState left);

}  // namespace pellnor::files
