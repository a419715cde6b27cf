// The save as Windows makes it, over the steps of file_store_platform.h:
// one save at a time under a lock the system keeps, ReplaceFileW with each
// of its documented end states, the names a save gives its files, and what
// a later save or restore makes of those a cut-off save left. The Windows
// half takes the steps; the POSIX half plays them with rename and link, so
// that the native tests, the sanitizers and the fuzzer run this same save.

#include "file_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "file_store_platform.h"

namespace pellnor::files {

namespace {

using platform::Kind;
using platform::OwnedHandle;
using platform::Status;

// How many numbers a save steps over before it gives up: each is a
// leftover that would not go, or another program's file.
constexpr unsigned long kTemporaryNames = 100;

std::uint64_t steadyMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::atomic<Pause> g_pause{&platform::sleepMs};
std::atomic<Clock> g_clock{&steadyMs};

bool worthAnotherTry(const Status& status) {
    return status.kind == Kind::Busy || status.kind == Kind::SharingViolation;
}

// A name that a new file of the save's cannot have: another one is tried.
bool isTaken(const Status& status) {
    return status.kind == Kind::Exists || status.kind == Kind::Lingers;
}

// What else a step waits out, besides a hold and a share's passing errors.
enum class AlsoWait {
    Nothing,
    // A name whose delete is pending, where the file at the name is the one
    // that matters (the preset, not a name of the save's, which is skipped).
    PendingDelete,
    // Access denied at a move or rename over a name that is taken: the
    // answer for a file there that another program has open (MS-FSCC
    // 2.4.42, "the target file was open and ReplaceIfExists is nonzero"),
    // as well as for a DACL that grants no delete of it.
    DeniedReplace,
};

// Another program (an indexer, a virus scanner, a backup or sync tool) may
// hold a file for a moment, and a share may drop its connection for one.
// Git for Windows and SQLite wait such holds out with growing pauses; so
// does every step here that opens, replaces or removes a file, each try
// opening its file anew.
template <typename Step>
Status retryWhileBusy(Step step, AlsoWait also = AlsoWait::Nothing) {
    for (int attempt = 1;; ++attempt) {
        const Status status = step();
        const bool again = worthAnotherTry(status) ||
                           (also == AlsoWait::PendingDelete && status.kind == Kind::Lingers) ||
                           (also == AlsoWait::DeniedReplace && status.kind == Kind::Denied);
        if (!again || attempt == kBusyAttempts)
            return status;
        g_pause.load()(kBusyStepMs * static_cast<unsigned>(attempt));
    }
}

[[noreturn]] void fail(const char* what, const std::string& path, const Status& status, EndState left) {
    throw SaveFailed(std::string(what) + " " + path + " (error " + std::to_string(status.code) + ")", left);
}

std::pair<std::string, std::string> splitFolder(const std::string& path) {
    const char separators[] = {'/', platform::kFolderSeparator, '\0'};
    const std::size_t at = path.find_last_of(separators);
    if (at == std::string::npos)
        return {".", path};
    return {path.substr(0, at), path.substr(at + 1)};
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + platform::kFolderSeparator + name;
}

std::string folderOf(const std::string& path) {
    return splitFolder(path).first;
}

// True when nothing of the save's stays under the name: it went, it was
// not there, or it is not the save's own (a link someone put there, left
// as it is). False when it would not go, or went but its name lingers
// while another program holds it; the next save then steps past it.
[[nodiscard]] bool discard(const std::string& path) {
    const Status removed = retryWhileBusy([&] { return platform::remove(path); });
    return removed.ok() || removed.kind == Kind::Missing || removed.kind == Kind::Foreign;
}

constexpr char kBackupName[] = ".bak";
constexpr char kLockName[] = ".lock";

// What a file beside the one a save replaces is to that save.
enum class Role {
    New,     // its new text, written whole and flushed before the replace
    Aside,   // the old file, set aside by the replace
    Backup,  // the old file, set aside to become "<file>.bak"
    Copy,    // a copy of the old file, being written to become "<file>.bak"
};

constexpr Role kRoles[] = {Role::New, Role::Aside, Role::Backup, Role::Copy};

// The one form of a save's names: "<file>.save<n>" and the role's ending.
constexpr std::string_view kNumberMark = ".save";
// More digits than a save ever writes: such a name is nobody's of ours.
constexpr std::size_t kMostDigits = 9;

std::string_view endingOf(Role role) {
    switch (role) {
    case Role::New:
        return ".tmp";
    case Role::Aside:
        return ".aside";
    case Role::Backup:
        return ".old";
    case Role::Copy:
        return ".copy";
    }
    return "";
}

std::string nameOf(const std::string& file, unsigned long number, Role role) {
    return file + std::string(kNumberMark) + std::to_string(number) + std::string(endingOf(role));
}

struct Leftover {
    std::string path;
    Role role = Role::New;
    unsigned long number = 0;
};

// `digits` as the save writes a number: decimal, no sign, no leading zero.
std::optional<unsigned long> numberOf(std::string_view digits) {
    if (digits.empty() || digits.size() > kMostDigits || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    unsigned long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value;
}

// What `entry` is to a save of `base`, when it is a name this version
// gives; any other name (a user's "preset.json.2024-06.old", an earlier
// version's) is nobody's leftover and is never moved, restored or removed.
std::optional<Leftover> leftoverOf(std::string_view entry, std::string_view base) {
    if (entry.size() <= base.size() + kNumberMark.size() || entry.substr(0, base.size()) != base ||
        entry.substr(base.size(), kNumberMark.size()) != kNumberMark)
        return std::nullopt;
    const std::string_view rest = entry.substr(base.size() + kNumberMark.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const std::optional<unsigned long> number = numberOf(rest.substr(0, dot));
    if (!number)
        return std::nullopt;
    for (const Role role : kRoles) {
        if (rest.substr(dot) == endingOf(role))
            return Leftover{std::string(), role, *number};
    }
    return std::nullopt;
}

// What cut-off saves left beside `file`, from one listing of the names
// that begin with its own: a folder may hold 100,000 frames beside it.
// False when the folder could not be listed.
bool leftoversBeside(const std::string& file, std::vector<Leftover>& found) {
    const auto [folder, base] = splitFolder(file);
    found.clear();
    std::vector<std::string> entries;
    const bool listed = platform::entriesStartingWith(folder, base + ".", entries);
    for (const std::string& entry : entries) {
        if (std::optional<Leftover> leftover = leftoverOf(entry, base)) {
            leftover->path = inFolder(folder, entry);
            found.push_back(std::move(*leftover));
        }
    }
    return listed;
}

// The files that the save `number` would have left beside `file`: where
// the lock's file records that save, no listing is needed.
void leftoversOfSave(const std::string& file, unsigned long number, std::vector<Leftover>& found) {
    found.clear();
    for (const Role role : kRoles) {
        std::string path = nameOf(file, number, role);
        if (retryWhileBusy([&] { return platform::exists(path); }).kind != Kind::Missing)
            found.push_back({std::move(path), role, number});
    }
}

// The number a save beside `found` starts from: one more than the highest
// that a listing found, so that no name still taken (a leftover that would
// not go, or one deleted while another program holds it) is asked for
// again. Numbers alone order the saves; no file time does.
unsigned long numberAfter(const std::vector<Leftover>& found) {
    unsigned long next = 0;
    for (const Leftover& leftover : found)
        next = std::max(next, leftover.number + 1);
    return next;
}

// `found`'s leftovers of `role`, the highest number first.
std::vector<const Leftover*> newestFirst(const std::vector<Leftover>& found, Role role) {
    std::vector<const Leftover*> ofRole;
    for (const Leftover& leftover : found) {
        if (leftover.role == role)
            ofRole.push_back(&leftover);
    }
    std::sort(ofRole.begin(), ofRole.end(), [](const Leftover* a, const Leftover* b) { return a->number > b->number; });
    return ofRole;
}

void forget(std::vector<Leftover>& found, const std::string& path) {
    found.erase(std::find_if(found.begin(), found.end(), [&](const Leftover& l) { return l.path == path; }));
}

// An old file that a cut-off save set aside to become the backup becomes
// it; of several, the last save's, by number, ends as the backup. Each is
// opened as itself and renamed through that open: a link put at such a
// name is never moved over the backup.
void finishBackups(const std::string& file, std::vector<Leftover>& found) {
    std::vector<const Leftover*> pending = newestFirst(found, Role::Backup);
    std::vector<std::string> moved;  // or found not to be the save's own
    for (auto at = pending.rbegin(); at != pending.rend(); ++at) {
        const std::string& path = (*at)->path;
        const Status done = retryWhileBusy([&] {
            OwnedHandle own;
            const Status opened = platform::openOwn(path, own);
            if (!opened.ok())
                // Denied here is the folder's DACL, not a holder of the backup.
                return opened.kind == Kind::Denied ? Status{Kind::Failed, opened.code} : opened;
            return platform::renameOpen(path, own, file + kBackupName, true);
        }, AlsoWait::DeniedReplace);
        // One that will not go stays, and the next save tries again; a link
        // in its place is no file of the save's, and stays as it is.
        if (done.ok() || done.kind == Kind::Foreign)
            moved.push_back(path);
    }
    for (const std::string& path : moved)
        forget(found, path);
    if (!moved.empty())
        platform::flushFolder(folderOf(file));
}

// One save or restore of a file at a time: see file_store.h. The system
// keeps it, so it holds against every process and, on a share, every
// computer, and it goes with its holder whichever way that ends.
//
// The sign of a cut-off save, like SQLite's hot journal, is what the lock's
// file tells the next holder:
//   removable file                  its being there is the sign; a save that
//                                   left nothing behind removes it
//   file the folder lets nobody     its contents are the sign: the number of
//   delete                          the save that was cut off, emptied and
//                                   flushed once that save's text is whole
//                                   under the file's name; empty, no sign
// A save that writes the file in place records its number in either kind
// before the first byte changes, so that a torn file beside that save's
// whole new text is told from a hand-edited one with a typo.
class SaveLock {
public:
    explicit SaveLock(const std::string& file) : path_(file + kLockName) {
        const std::uint64_t deadline = g_clock.load()() + kLockWaitMs;
        int busy = 0;
        for (;;) {
            const Status status = platform::takeLock(path_, open_, found_);
            if (status.ok())
                break;
            unsigned pause = 0;
            if (status.kind == Kind::SharingViolation && g_clock.load()() < deadline) {
                busy = 0;
                pause = kLockPollMs;
            } else if ((status.kind == Kind::Busy || status.kind == Kind::Lingers) && ++busy < kBusyAttempts) {
                // A lock file its last holder just let go of, with its delete
                // still pending, or a share that dropped for a moment.
                pause = kBusyStepMs * static_cast<unsigned>(busy);
            } else {
                fail("cannot lock", path_, status, EndState::OldFile);
            }
            g_pause.load()(pause);
        }
        if (found_.leftBehind)
            readRecord();
    }
    ~SaveLock() {
        // A record that stays with the file it is in would tell the next
        // save of a cut-off save that is done with. Where the file goes,
        // so does the record.
        const bool fileStays = !found_.removable || leaveLockFile_;
        if (recordHeld_ && settled_ && fileStays)
            // Should the record stay, the next holder only finds a whole
            // file, which it never mends.
            static_cast<void>(platform::rewriteOpen(open_, std::string()));
        platform::letGoOfLock(path_, open_, !fileStays);
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

    // Whether a save before this one left the sign, and which save it
    // recorded, if any.
    [[nodiscard]] bool staleLockFound() const { return staleLockFound_; }
    [[nodiscard]] std::optional<unsigned long> recorded() const { return recorded_; }
    [[nodiscard]] bool removable() const { return found_.removable; }
    void leaveLockFile() { leaveLockFile_ = true; }

    // Records the save `number` as the one under way.
    [[nodiscard]] Status record(unsigned long number) {
        const Status written = platform::rewriteOpen(open_, std::to_string(number));
        recordHeld_ = recordHeld_ || written.ok();
        return written;
    }
    // The file's name holds a whole text of this save's or of the recorded
    // save's: the record is spent.
    void settle() { settled_ = true; }

    // A handle lost with its share's connection holds no lock any more:
    // another computer may be saving now, so nothing more is changed, and
    // what this save left waits for the next.
    void checkHeld(EndState left) {
        const Status held = platform::checkOpen(open_);
        if (held.ok())
            return;
        leaveLockFile();
        fail("lost the lock", path_, held, left);
    }

    // Removes a file of the save's; one that will not go, or whose name
    // lingers, leaves the lock file. True when it went.
    bool discard(const std::string& path) {
        if (files::discard(path))
            return true;
        leaveLockFile();
        return false;
    }
    // Removes a file of this save's own through the open that made it,
    // which may delete it even where the folder lets nobody delete files.
    bool discard(const std::string& path, OwnedHandle& made) {
        if (made.get() != OwnedHandle::kNone && platform::removeOpen(path, made).ok())
            return true;
        return discard(path);
    }

    // Under the lock no save of this version runs, so every file a save
    // made beside the file is a leftover. Those that will not go stay in
    // `found`, and with them the sign; an old file that was to become the
    // backup is never removed, nor the new file of `keptNew`'s save.
    void removeLeftovers(std::vector<Leftover>& found, std::optional<unsigned long> keptNew = std::nullopt) {
        const auto gone = [&](const Leftover& leftover) {
            if (leftover.role == Role::Backup || (leftover.role == Role::New && leftover.number == keptNew))
                return false;
            return files::discard(leftover.path);
        };
        found.erase(std::remove_if(found.begin(), found.end(), gone), found.end());
        if (!found.empty())
            leaveLockFile();
    }

private:
    void readRecord() {
        std::string bytes;
        if (!platform::readOpen(open_, kMostDigits + 1, bytes).ok()) {
            // Unreadable, it may hold a record: a sign, of no save in particular.
            staleLockFound_ = true;
            return;
        }
        recordHeld_ = !bytes.empty();
        recorded_ = numberOf(bytes);
        staleLockFound_ = found_.removable || recordHeld_;
    }

    std::string path_;
    platform::OwnedHandle open_;
    platform::LockFound found_;
    bool staleLockFound_ = false;
    std::optional<unsigned long> recorded_;
    bool recordHeld_ = false;  // the file holds something: an old record or this save's
    bool settled_ = false;
    bool leaveLockFile_ = false;
};

// What a cut-off save left, for the save or restore under `lock`: none
// without the sign; the files of the recorded save where the lock's file
// names one and cannot be removed; else all of them, listed. Puts in
// `number` the number a new file starts from. False when the folder could
// not be listed: nothing is known to be gone then.
[[nodiscard]] bool leftoversUnder(const SaveLock& lock, const std::string& file, std::vector<Leftover>& found,
                                  unsigned long& number) {
    found.clear();
    number = 0;
    if (!lock.staleLockFound())
        return true;
    if (!lock.removable() && lock.recorded()) {
        leftoversOfSave(file, *lock.recorded(), found);
        return true;
    }
    // Only after a save that left the sign is anything left to look for: a
    // listing reads the whole folder, which beside 100,000 frames costs as
    // much as all the rest of a save.
    const bool listed = leftoversBeside(file, found);
    number = numberAfter(found);
    return listed;
}

// A new file of the save's, written whole and flushed, and the open that
// made it.
struct NewFile {
    std::string path;
    unsigned long number = 0;
    OwnedHandle made;
};

// Writes `bytes` as a new file of `role` beside `file`, under the first
// free number from `number` on; `closed` closes it too, as ReplaceFileW
// needs: a close that fails (a share may lose written data there) writes
// the file anew.
NewFile writeNewFile(const std::string& file, Role role, const std::string& bytes, const platform::Kept& kept,
                     unsigned long number, SaveLock& lock, bool closed = false) {
    NewFile fresh;
    Status written;
    for (unsigned long tried = 0;; ++tried, ++number) {
        fresh.path = nameOf(file, number, role);
        written = retryWhileBusy([&] {
            Status status = platform::writeNew(fresh.path, bytes, kept, fresh.made);
            if (status.ok() && closed)
                status = platform::closeOpen(fresh.made);
            // A taken name (a link, another program's file, or one whose
            // delete waits for its holder) is not this save's to remove;
            // a file the system made and could not drop is.
            if (!status.ok() && !isTaken(status))
                lock.discard(fresh.path);
            return status;
        });
        if (!isTaken(written) || tried + 1 == kTemporaryNames)
            break;
    }
    if (!written.ok())
        fail("cannot write", fresh.path, written, EndState::OldFile);
    fresh.number = number;
    return fresh;
}

// Moves `fresh` in under `name`, which holds nothing, through the open
// that made it: no right to delete is needed, and a cut-off save leaves the
// whole new file under its own name.
Status moveIn(NewFile& fresh, const std::string& name) {
    const Status moved = retryWhileBusy([&] { return platform::renameOpen(fresh.path, fresh.made, name, false); });
    if (moved.ok()) {
        fresh.made = OwnedHandle();
        platform::flushFolder(folderOf(name));
    }
    return moved;
}

// Keeps `bytes`, the old file's, as "<file>.bak", before the file is
// written in place: a copy written whole under a name of its own, then
// renamed over the backup. Where the folder lets nobody delete files, an
// existing backup is written in place instead.
void keepBackupCopy(const std::string& file, const std::string& bytes, const platform::Kept& kept,
                    unsigned long number, SaveLock& lock) {
    const std::string backup = file + kBackupName;
    NewFile copy = writeNewFile(file, Role::Copy, bytes, kept, number, lock);
    Status placed =
        retryWhileBusy([&] { return platform::renameOpen(copy.path, copy.made, backup, true); }, AlsoWait::DeniedReplace);
    if (placed.ok()) {
        copy.made = OwnedHandle();
        platform::flushFolder(folderOf(file));
        return;
    }
    if (placed.kind == Kind::Denied) {
        bool changed = false;
        placed = retryWhileBusy([&] { return platform::writeInPlace(backup, bytes, changed); });
    }
    lock.discard(copy.path, copy.made);
    if (!placed.ok())
        fail("cannot keep the backup of", file, placed, EndState::OldFile);
}

// Writes `bytes` over the file in place, for a holder that does not share
// deletion or a folder that lets nobody delete, where no replace can go
// through. A backup to keep is a copy then, in place before the first byte
// changes. The new text stays whole in `fresh` until the file holds it,
// and after a failure that may have changed the file; the lock records
// its save meanwhile, so that the next load mends a torn file from it.
void writeOver(const std::string& file, const std::string& bytes, NewFile& fresh, const platform::Kept& kept,
               const std::string* backupBytes, SaveLock& lock) {
    if (backupBytes != nullptr) {
        try {
            keepBackupCopy(file, *backupBytes, kept, fresh.number, lock);
        } catch (const std::runtime_error&) {
            lock.discard(fresh.path, fresh.made);
            throw;
        }
    }
    bool changed = false;
    const Status written = retryWhileBusy([&] {
        bool now = false;
        const Status status = platform::writeInPlace(file, bytes, now);
        changed = changed || now;
        return status;
    });
    if (!written.ok()) {
        // Cut short, the file may hold neither text: the new one stays whole.
        if (changed) {
            lock.leaveLockFile();
            fail("cannot write in place", file, written, EndState::TornWithNewBeside);
        }
        const bool cleared = lock.discard(fresh.path, fresh.made);
        fail("cannot write in place", file, written, cleared ? EndState::OldFile : EndState::NewBesideOld);
    }
    lock.settle();
    lock.discard(fresh.path, fresh.made);
}

// Reads a file a cut-off save left at `path` through an open of its own
// (`own`), so that what was read is what is moved; where the folder lets
// nobody open it for DELETE, by name, and `own` stays empty.
Status readLeftover(const std::string& path, std::size_t limit, OwnedHandle& own, std::string& bytes) {
    const Status read = retryWhileBusy([&] {
        bytes.clear();
        const Status opened = platform::openOwn(path, own);
        return opened.ok() ? platform::readOpen(own, limit, bytes) : opened;
    });
    if (read.kind != Kind::Denied)
        return read;
    return retryWhileBusy([&] {
        bytes.clear();
        return platform::readWhole(path, limit, bytes);
    });
}

// Puts `bytes` under `name`, which holds nothing, as a new file renamed in:
// for a leftover that the folder lets nobody rename. False when it fails;
// the leftover stays.
bool copyIn(const std::string& name, const std::string& bytes, unsigned long number, SaveLock& lock) {
    try {
        NewFile copy = writeNewFile(name, Role::New, bytes, platform::Kept{}, number, lock);
        if (moveIn(copy, name).ok())
            return true;
        lock.discard(copy.path, copy.made);
    } catch (const std::runtime_error&) {
    }
    return false;
}

// What putBack did.
enum class PutBack {
    Nothing,   // no whole file was there to put back
    Restored,  // one took the name
    Failed,    // one was there, but its move failed: it stays, with the sign
};

// Puts back a missing `name` from what a cut-off save left: the whole new
// file of the highest number or, without one, the whole old file it set
// aside. A rename keeps the old file's "Date modified", and on FAT, at a
// change of daylight saving time or after the clock was set back a time
// says nothing, so only the numbers and the roles in the names tell. Each
// is opened as itself, and what was read is what is moved; where the
// folder lets nobody delete it, it is copied in under the name instead.
PutBack putBack(const std::string& name, std::vector<Leftover>& found, std::size_t limit,
                const std::function<bool(const std::string&)>& whole, SaveLock& lock, std::string& restored) {
    for (const Role role : {Role::New, Role::Aside}) {
        for (const Leftover* leftover : newestFirst(found, role)) {
            OwnedHandle own;
            std::string bytes;
            if (!readLeftover(leftover->path, limit, own, bytes).ok() || !whole(bytes))
                continue;
            if (own.get() != OwnedHandle::kNone) {
                if (!retryWhileBusy([&] { return platform::renameOpen(leftover->path, own, name, false); }).ok())
                    return PutBack::Failed;
                platform::flushFolder(folderOf(name));
                forget(found, leftover->path);
                restored = std::move(bytes);
                return PutBack::Restored;
            }
            if (!copyIn(name, bytes, leftover->number + 1, lock))
                return PutBack::Failed;
            restored = std::move(bytes);
            return PutBack::Restored;
        }
    }
    return PutBack::Nothing;
}

// Mends `file`, torn by the in-place write of the save `number` that was
// cut short, from that save's whole new file: the torn bytes are kept as
// the backup, and the new text is written over them as that save would
// have. False when there is no whole new file, or the mend fails; then
// nothing of either text is lost.
bool mendTorn(const std::string& file, unsigned long number, std::string& torn, std::size_t limit,
              const std::function<bool(const std::string&)>& whole, SaveLock& lock) {
    NewFile fresh;
    fresh.path = nameOf(file, number, Role::New);
    fresh.number = number;
    std::string text;
    if (!readLeftover(fresh.path, limit, fresh.made, text).ok() || !whole(text))
        return false;
    platform::Kept kept;
    if (!retryWhileBusy([&] { return platform::readAttributesToKeep(file, kept); }).ok())
        return false;
    try {
        writeOver(file, text, fresh, kept, &torn, lock);
    } catch (const std::runtime_error&) {
        return false;
    }
    torn = std::move(text);
    return true;
}

}  // namespace

Timing setTiming(Timing timing) {
    return {g_pause.exchange(timing.pause), g_clock.exchange(timing.now)};
}

ReadResult readFile(const std::string& name, std::size_t limit) {
    ReadResult result;
    const Status status = retryWhileBusy(
        [&] {
            result.bytes.clear();
            return platform::readWhole(name, limit, result.bytes);
        },
        AlsoWait::PendingDelete);
    switch (status.kind) {
    case Kind::Ok:
        result.outcome = ReadOutcome::Read;
        return result;
    case Kind::Missing:
        result.outcome = ReadOutcome::Missing;
        break;
    case Kind::Busy:
    case Kind::SharingViolation:
    case Kind::Exists:
    case Kind::Lingers:
    case Kind::Foreign:
    case Kind::Denied:
    case Kind::Failed:
        result.outcome = ReadOutcome::Unreadable;
        break;
    }
    result.bytes.clear();
    return result;
}

std::string fullPathOf(const std::string& name) {
    std::string full;
    return platform::fullPath(name, full) ? full : std::string();
}

namespace {

// Puts back a missing `target` from what the cut-off save behind the stale
// lock file left; its bytes when one was put back.
std::optional<std::string> restoreMissing(const std::string& target, std::size_t limit,
                                          const std::function<bool(const std::string&)>& whole, SaveLock& lock) {
    std::vector<Leftover> found;
    unsigned long unused = 0;
    if (!leftoversUnder(lock, target, found, unused))
        lock.leaveLockFile();
    std::string restored;
    const PutBack put = putBack(target, found, limit, whole, lock, restored);
    finishBackups(target, found);
    if (put == PutBack::Restored) {
        lock.settle();
        lock.removeLeftovers(found);
        return restored;
    }
    if (!found.empty())
        lock.leaveLockFile();
    // A put-back refused because the name holds a file now: an earlier
    // version, which takes no lock, saved meanwhile. Otherwise the name
    // stays empty, and the next save or start looks again.
    if (put != PutBack::Failed)
        return std::nullopt;
    ReadResult now = readFile(target, limit);
    if (now.outcome != ReadOutcome::Read)
        return std::nullopt;
    return std::move(now.bytes);
}

}  // namespace

std::optional<std::string> restoreInterruptedSave(const std::string& name, std::size_t limit,
                                                  const std::function<bool(const std::string&)>& whole) {
    if (name.empty())
        return std::nullopt;
    // Beside the file a link leads to, where its saves leave their files;
    // a link whose target is missing is a first start, and whatever lies
    // beside it stays.
    std::string target;
    OwnedHandle link;
    if (!retryWhileBusy([&] { return platform::resolve(name, target, link); }).ok())
        return std::nullopt;
    SaveLock lock(target);
    ReadResult there = readFile(target, limit);
    if (there.outcome == ReadOutcome::Missing)
        // Without the stale lock file no save was cut off: a missing preset
        // is a first start, or one the user or a sync client deleted, never
        // a reason to bring an old file back.
        return lock.staleLockFound() ? restoreMissing(target, limit, whole, lock) : std::nullopt;
    if (there.outcome == ReadOutcome::Unreadable)
        return std::nullopt;
    std::string bytes = std::move(there.bytes);
    // Another instance may have saved while this one waited for the lock.
    // A file that does not load is mended only beside the record of a save
    // that wrote it in place: one with a typo is the user's. What else lies
    // beside it is the next save's to clear.
    const bool mended =
        !whole(bytes) && lock.recorded() && mendTorn(target, *lock.recorded(), bytes, limit, whole, lock);
    if (lock.staleLockFound() && !mended)
        lock.leaveLockFile();
    return bytes;
}

namespace {

// Where a save puts its new file.
enum class Placement {
    First,    // no file is there: the new one is renamed in
    Replace,  // ReplaceFileW puts it in the old one's place
    InPlace,  // the old one is written over, as a plain program would
};

// The file a link leads to, held in its place by `link` until the save is done.
std::string targetOf(const std::string& name, OwnedHandle& link) {
    if (name.empty())
        throw SaveFailed("the file has no full path", EndState::OldFile);
    std::string target;
    const Status resolved =
        retryWhileBusy([&] { return platform::resolve(name, target, link); });
    if (!resolved.ok())
        fail("cannot resolve", name, resolved, EndState::OldFile);
    return target;
}

// What the file has that its replacement keeps; a read-only file is refused.
platform::Kept keptOf(const std::string& target) {
    platform::Kept kept;
    const Status writable = retryWhileBusy([&] { return platform::readAttributesToKeep(target, kept); });
    if (!writable.ok())
        fail("will not replace the read-only", target, writable, EndState::OldFile);
    return kept;
}

// A plain program writing in place would be refused by the file system
// exactly where the save is refused. It writes in place only where no
// replace can go through: another program's open of the file that does
// not share deletion (FILE_SHARE_DELETE, after the wait), or DACLs that grant no DELETE.
Placement placementOf(const std::string& target, platform::Kept& kept) {
    const Status probed = retryWhileBusy([&] { return platform::probeWrite(target, kept); }, AlsoWait::PendingDelete);
    if (!probed.ok())
        fail("may not change", target, probed, EndState::OldFile);
    if (!kept.exists)
        return Placement::First;
    const Status deletable = retryWhileBusy([&] { return platform::probeDelete(target); }, AlsoWait::PendingDelete);
    switch (deletable.kind) {
    case Kind::Ok:
        return Placement::Replace;
    case Kind::SharingViolation:
    case Kind::Denied:
        return Placement::InPlace;
    case Kind::Missing:
        // Gone meanwhile: the new file is moved in, and a file made
        // meanwhile by a version that takes no lock keeps its place.
        kept.exists = false;
        return Placement::First;
    default:
        fail("cannot replace", target, deletable, EndState::OldFile);
    }
}

// Whether the file is to become the backup: only while it holds `expected`.
bool backupToKeep(const std::string& target, const std::string* expected, const platform::Kept& kept,
                  std::size_t limit) {
    if (expected == nullptr || !kept.exists)
        return false;
    const std::string backup = target + kBackupName;
    // A link in the backup's place is replaced, never followed: whoever made
    // it would otherwise choose the file that the preset's bytes go to. A
    // read-only backup is refused before anything changes.
    platform::Kept ignored;
    const Status backupWritable = retryWhileBusy([&] { return platform::readAttributesToKeep(backup, ignored); });
    if (!backupWritable.ok())
        fail("will not replace the read-only", backup, backupWritable, EndState::OldFile);
    const ReadResult now = readFile(target, limit);
    // Unreadable now, it may or may not still hold what failed: keep it.
    if (now.outcome == ReadOutcome::Unreadable)
        throw SaveFailed(target + " could not be read in full", EndState::OldFile);
    // An earlier version or another program may have written it since:
    // then there is nothing of the user's to keep.
    return now.outcome == ReadOutcome::Read && now.bytes == *expected;
}

// Renames the first file in through the open that made it.
void placeFirst(const std::string& target, NewFile& fresh, SaveLock& lock) {
    // Exists: an earlier version, which takes no lock, made the first file
    // meanwhile; it keeps it, and this save reports its loss.
    const Status placed = moveIn(fresh, target);
    if (!placed.ok()) {
        const bool cleared = lock.discard(fresh.path, fresh.made);
        fail("cannot move in", target, placed, cleared ? EndState::OldFile : EndState::NewBesideOld);
    }
    lock.settle();
}

// ReplaceFileW's end states, as its page gives them, and how each is read.
// The file module names the backup, so the old file's place is `aside`:
//   succeeded      new file at target, old at aside     -> finish the old file
//   1175, 32       both names as they were              -> waited out, then fails:
//                                                          the new file removed
//   1176           new under its own name, old at aside  \  target empty: the new
//   1177           new under its own name, old at target  > one moved in, else the
//   any other      judged by the names alone             /  old one back, or the
//                                                          sign for the restore
// The names, not the codes' promises, decide: Wine's replace moves the old
// file aside and then the new one in, and may stop between.
// True when the old file lies at `aside`.
bool placeByReplace(const std::string& target, NewFile& fresh, const std::string& aside, SaveLock& lock) {
    Status placed = retryWhileBusy([&] { return platform::replace(target, fresh.path, aside); });
    if (placed.ok()) {
        lock.settle();
        return true;
    }
    if (retryWhileBusy([&] { return platform::exists(target); }).kind != Kind::Missing) {
        const bool cleared = lock.discard(fresh.path);
        lock.discard(aside);
        fail("cannot replace", target, placed, cleared ? EndState::OldFile : EndState::NewBesideOld);
    }
    placed = retryWhileBusy([&] { return platform::moveNew(fresh.path, target); });
    if (placed.ok()) {
        lock.settle();
        return retryWhileBusy([&] { return platform::exists(aside); }).ok();
    }
    // The name never stays empty: the old file goes back by a move. Should
    // even that fail, the next restore puts the whole new file there.
    if (!retryWhileBusy([&] { return platform::moveNew(aside, target); }).ok()) {
        lock.leaveLockFile();
        fail("cannot replace", target, placed, EndState::NewForTheNextLoad);
    }
    platform::flushFolder(folderOf(target));
    const bool cleared = lock.discard(fresh.path);
    fail("cannot replace", target, placed, cleared ? EndState::OldFile : EndState::NewBesideOld);
}

// The old file that the replace set aside: the backup, or gone.
void finishAside(const std::string& target, const std::string& aside, bool keepBackup, SaveLock& lock) {
    if (!keepBackup) {
        // Another program may still hold it open: then its name lingers
        // until that program lets go, and a later save clears it.
        lock.discard(aside);
        return;
    }
    // Moved, never replaced through the system's replace: that would give
    // the backup the DACL of the old backup, which may let more people in.
    const std::string backup = target + kBackupName;
    const Status moved = retryWhileBusy([&] { return platform::move(aside, backup); }, AlsoWait::DeniedReplace);
    if (moved.ok()) {
        platform::flushFolder(folderOf(backup));
        return;
    }
    // Without its backup the save must not stand: the old file goes back
    // over the new one by a move, so that the name never empties. Should
    // even that fail, the next save or restore makes it the backup.
    if (!retryWhileBusy([&] { return platform::move(aside, target); }, AlsoWait::DeniedReplace).ok()) {
        lock.leaveLockFile();
        fail("cannot keep the backup", backup, moved, EndState::NewFile);
    }
    platform::flushFolder(folderOf(target));
    fail("cannot keep the backup", backup, moved, EndState::OldFile);
}

// What a cut-off save left, gathered and finished before this save
// writes: backups to be become the backup, and where the name holds a file
// the rest goes (but for the recorded save's new file beside a file that
// did not load, `keptNew`). Returns the number the new file starts from.
unsigned long prepare(const std::string& target, SaveLock& lock, Placement placement,
                      std::optional<unsigned long> keptNew, std::vector<Leftover>& found) {
    unsigned long number = 0;
    if (!leftoversUnder(lock, target, found, number))
        lock.leaveLockFile();
    finishBackups(target, found);
    lock.checkHeld(EndState::OldFile);
    if (placement != Placement::First)
        lock.removeLeftovers(found, keptNew);
    return number;
}

// Records the save in the lock file where it must be (see SaveLock), and
// checks that the lock still holds, before anything under the name changes.
void announce(SaveLock& lock, NewFile& fresh, Placement placement) {
    if (placement == Placement::InPlace || !lock.removable()) {
        const Status recorded = lock.record(fresh.number);
        if (!recorded.ok()) {
            const bool cleared = lock.discard(fresh.path, fresh.made);
            fail("cannot record the save in", fresh.path, recorded,
                 cleared ? EndState::OldFile : EndState::NewBesideOld);
        }
    }
    lock.checkHeld(EndState::NewBesideOld);
}

// Puts the new file where the old one was, and finishes the old one.
void putInPlace(const std::string& target, const std::string& bytes, NewFile& fresh, const platform::Kept& kept,
                Placement placement, const std::string* backupBytes, SaveLock& lock, std::vector<Leftover>& found) {
    switch (placement) {
    case Placement::First:
        placeFirst(target, fresh, lock);
        lock.removeLeftovers(found);
        return;
    case Placement::InPlace:
        writeOver(target, bytes, fresh, kept, backupBytes, lock);
        return;
    case Placement::Replace: {
        const std::string aside = nameOf(target, fresh.number, backupBytes != nullptr ? Role::Backup : Role::Aside);
        if (placeByReplace(target, fresh, aside, lock)) {
            platform::flushFolder(folderOf(target));
            finishAside(target, aside, backupBytes != nullptr, lock);
        }
        return;
    }
    }
}

// One save of `bytes` to `name`; with `expected`, the file it replaces
// becomes the backup when it holds those bytes. Each step throws
// SaveFailed with what it left (file_store.h).
void save(const std::string& name, const std::string& bytes, const std::string* expected, std::size_t limit) {
    OwnedHandle link;
    const std::string target = targetOf(name, link);
    SaveLock lock(target);
    platform::Kept kept = keptOf(target);
    const Placement placement = placementOf(target, kept);
    std::vector<Leftover> found;
    const unsigned long number =
        prepare(target, lock, placement, expected != nullptr ? lock.recorded() : std::nullopt, found);
    const bool keepBackup = backupToKeep(target, expected, kept, limit);
    // ReplaceFileW opens the new file sharing nothing: it is closed first.
    NewFile fresh = writeNewFile(target, Role::New, bytes, kept, number, lock, placement == Placement::Replace);
    announce(lock, fresh, placement);
    putInPlace(target, bytes, fresh, kept, placement, keepBackup ? expected : nullptr, lock, found);
}

}  // namespace

void replaceFile(const std::string& name, const std::string& bytes) {
    save(name, bytes, nullptr, 0);
}

void replaceKeepingBackup(const std::string& name, const std::string& bytes, const std::string& expected,
                          std::size_t limit) {
    save(name, bytes, &expected, limit);
}

}  // namespace pellnor::files
