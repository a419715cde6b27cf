// The save as Windows makes it, over the steps of file_store_platform.h:
// one save at a time under a lock the system keeps, ReplaceFileW with each
// of its documented end states, the names a save gives its files, and what
// a later save or restore makes of those a cut-off save left. The Windows
// half takes the steps; the POSIX half plays them with rename and link, so
// that the native tests, the sanitizers and the fuzzer run this same save.

#include "file_store.h"

#include <algorithm>
#include <atomic>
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
using platform::Open;
using platform::Status;

// How many numbers a save steps over before it gives up: each is a
// leftover that would not go, or another program's file.
constexpr unsigned long kTemporaryNames = 100;

std::atomic<Pause> g_pause{&platform::sleepMs};

bool worthAnotherTry(const Status& status) {
    return status.kind == Kind::Busy || status.kind == Kind::Held;
}

// A name that a new file of the save's cannot have: another one is tried.
bool isTaken(const Status& status) {
    return status.kind == Kind::Exists || status.kind == Kind::Lingers;
}

// Another program (an indexer, a virus scanner, a backup or sync tool) may
// hold a file for a moment. Git for Windows and SQLite wait such holds out
// with growing pauses; so does every step here that opens, replaces or
// removes a file.
template <typename Step>
Status untilFree(Step step) {
    for (int attempt = 1;; ++attempt) {
        const Status status = step();
        if (!worthAnotherTry(status) || attempt == kBusyAttempts)
            return status;
        g_pause.load()(kBusyStepMs * static_cast<unsigned>(attempt));
    }
}

[[noreturn]] void fail(const char* what, const std::string& path, const Status& status) {
    throw std::runtime_error(std::string(what) + " " + path + " (error " + std::to_string(status.code) + ")");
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
    const Status removed = untilFree([&] { return platform::remove(path); });
    return removed.ok() || removed.kind == Kind::Missing || removed.kind == Kind::Foreign;
}

constexpr char kBackupName[] = ".bak";
constexpr char kLockName[] = ".lock";

// What a file beside the one a save replaces is to that save.
enum class Role {
    New,     // its new text, written whole and flushed before the replace
    Aside,   // the old file, set aside by the replace
    Backup,  // the old file, set aside to become "<file>.bak"
};

constexpr Role kRoles[] = {Role::New, Role::Aside, Role::Backup};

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
        const Status done = untilFree([&] {
            Open own;
            const Status opened = platform::openOwn(path, own);
            return opened.ok() ? platform::renameOpen(path, own, file + kBackupName, true) : opened;
        });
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
// computer, and it goes with its holder whichever way that ends. Its file
// is removed when the save is done and left nothing behind; a save that
// was cut off, or left a file it could not remove, leaves it, as the sign
// that tells the next save to look for what is left.
class SaveLock {
public:
    explicit SaveLock(const std::string& file) : path_(file + kLockName) {
        unsigned waited = 0;
        int busy = 0;
        for (;;) {
            const Status status = platform::takeLock(path_, open_, signFound_);
            if (status.ok())
                return;
            unsigned pause = 0;
            if (status.kind == Kind::Held && waited < kLockWaitMs) {
                busy = 0;
                pause = kLockPollMs;
            } else if ((status.kind == Kind::Busy || status.kind == Kind::Lingers) && ++busy < kBusyAttempts) {
                // A lock file its last holder just let go of, with its delete still pending.
                pause = kBusyStepMs * static_cast<unsigned>(busy);
            } else {
                fail("cannot lock", path_, status);
            }
            g_pause.load()(pause);
            waited += pause;
        }
    }
    ~SaveLock() { platform::letGoOfLock(path_, open_, !keepSign_); }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

    // Whether a save before this one left the sign.
    [[nodiscard]] bool signFound() const { return signFound_; }
    void leaveSign() { keepSign_ = true; }

    // Removes a file of the save's; one that will not go, or whose name
    // lingers, leaves the sign.
    void discard(const std::string& path) {
        if (!files::discard(path))
            leaveSign();
    }

    // Under the lock no save of this version runs, so every file a save
    // made beside the file is a leftover. Those that will not go stay in
    // `found`, and with them the sign; an old file that was to become the
    // backup is never removed.
    void removeLeftovers(std::vector<Leftover>& found) {
        const auto gone = [](const Leftover& leftover) {
            return leftover.role != Role::Backup && files::discard(leftover.path);
        };
        found.erase(std::remove_if(found.begin(), found.end(), gone), found.end());
        if (!found.empty())
            leaveSign();
    }

private:
    std::string path_;
    platform::Open open_;
    bool signFound_ = false;
    bool keepSign_ = false;
};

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
// is opened as itself, and what was read is what is moved.
PutBack putBack(const std::string& name, std::vector<Leftover>& found, std::size_t limit,
                const std::function<bool(const std::string&)>& whole) {
    for (const Role role : {Role::New, Role::Aside}) {
        for (const Leftover* leftover : newestFirst(found, role)) {
            Open own;
            std::string bytes;
            const Status read = untilFree([&] {
                bytes.clear();
                const Status opened = platform::openOwn(leftover->path, own);
                return opened.ok() ? platform::readOpen(own, limit, bytes) : opened;
            });
            if (!read.ok() || !whole(bytes))
                continue;
            if (!untilFree([&] { return platform::renameOpen(leftover->path, own, name, false); }).ok())
                return PutBack::Failed;
            platform::flushFolder(folderOf(name));
            forget(found, leftover->path);
            return PutBack::Restored;
        }
    }
    return PutBack::Nothing;
}

}  // namespace

Pause setPause(Pause pause) {
    return g_pause.exchange(pause);
}

ReadResult readFile(const std::string& name, std::size_t limit) {
    ReadResult result;
    const Status status = untilFree([&] {
        result.bytes.clear();
        return platform::readWhole(name, limit, result.bytes);
    });
    switch (status.kind) {
    case Kind::Ok:
        result.outcome = ReadOutcome::Read;
        return result;
    case Kind::Missing:
        result.outcome = ReadOutcome::Missing;
        break;
    case Kind::Busy:
    case Kind::Held:
    case Kind::Exists:
    case Kind::Lingers:
    case Kind::Foreign:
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

bool restoreInterruptedSave(const std::string& name, std::size_t limit,
                            const std::function<bool(const std::string&)>& whole) {
    if (name.empty())
        return false;
    // Beside the file a link leads to, where its saves leave their files;
    // a link whose target is missing is a first start, and whatever lies
    // beside it stays.
    std::string target;
    Open link;
    if (!untilFree([&] { return platform::resolve(name, platform::Links::FollowTrusted, target, link); }).ok())
        return false;
    SaveLock lock(target);
    // Another instance may have saved while this one waited for the lock.
    if (untilFree([&] { return platform::presence(target); }).kind != Kind::Missing)
        return true;
    // Without the sign no save was cut off: a missing preset is a first
    // start, or one the user or a sync client deleted, never a reason to
    // bring an old file back.
    if (!lock.signFound())
        return false;
    std::vector<Leftover> found;
    if (!leftoversBeside(target, found))
        lock.leaveSign();
    const PutBack put = putBack(target, found, limit, whole);
    finishBackups(target, found);
    if (put == PutBack::Restored)
        lock.removeLeftovers(found);
    else if (!found.empty())
        // The name stays empty: the next save or start looks again.
        lock.leaveSign();
    return put == PutBack::Restored ||
           (put == PutBack::Failed && untilFree([&] { return platform::presence(target); }).ok());
}

namespace {

// Writes `bytes` over the file in place, for a holder that shares writing
// but not deletion, which stops every replace. A backup to keep is a copy
// then, in place before the first byte changes. The new text stays whole
// in `temporary` until the file holds it, and after a failure that may
// have changed the file.
void writeOver(const std::string& target, const std::string& bytes, const std::string& temporary,
               const platform::Kept& kept, const std::string* backupBytes, const std::string& backupCopy,
               SaveLock& lock) {
    if (backupBytes != nullptr) {
        Status copied = untilFree([&] { return platform::writeNew(backupCopy, *backupBytes, kept); });
        if (copied.ok())
            copied = untilFree([&] { return platform::move(backupCopy, target + kBackupName); });
        if (!copied.ok()) {
            lock.discard(backupCopy);
            lock.discard(temporary);
            fail("cannot keep the backup of", target, copied);
        }
        platform::flushFolder(folderOf(target));
    }
    bool changed = false;
    const Status written = untilFree([&] {
        bool now = false;
        const Status status = platform::writeInPlace(target, bytes, now);
        changed = changed || now;
        return status;
    });
    // Cut short, the file may hold neither text: the new one stays whole.
    if (!written.ok()) {
        if (changed)
            lock.leaveSign();
        else
            lock.discard(temporary);
        fail("cannot write in place", target, written);
    }
    lock.discard(temporary);
}

// One save of `bytes` to `name`; with `expected`, the file it replaces
// becomes the backup when it holds those bytes.
void save(const std::string& name, const std::string& bytes, const std::string* expected, std::size_t limit) {
    if (name.empty())
        throw std::runtime_error("the file has no full path");
    // The target is the file a link leads to; the link stays held, in its
    // place, until the save is done.
    std::string target;
    Open link;
    const Status resolved =
        untilFree([&] { return platform::resolve(name, platform::Links::FollowTrusted, target, link); });
    if (!resolved.ok())
        fail("cannot resolve", name, resolved);

    SaveLock lock(target);
    platform::Kept kept;
    const Status writable = untilFree([&] { return platform::readAttributesToKeep(target, kept); });
    if (!writable.ok())
        fail("will not replace the read-only", target, writable);
    // Only after a save that left the sign is anything left to look for: a
    // listing reads the whole folder, which beside 100,000 frames costs as
    // much as all the rest of a save. Without one, the first free number.
    std::vector<Leftover> found;
    unsigned long number = 0;
    if (lock.signFound()) {
        if (!leftoversBeside(target, found))
            lock.leaveSign();
        number = numberAfter(found);
    }
    finishBackups(target, found);
    // Once the name holds a file, nothing else is needed; before, a cut-off
    // save's new file may be all there is of the preset.
    if (kept.exists)
        lock.removeLeftovers(found);
    // A plain program writing in place would be refused by the file system
    // exactly then; the replacement must do no less.
    const Status probed = untilFree([&] { return platform::probeWrite(target, kept); });
    if (!probed.ok())
        fail("may not change", target, probed);

    const std::string backup = target + kBackupName;
    bool keepBackup = false;
    if (expected != nullptr && kept.exists) {
        // A link in the backup's place is replaced, never followed: whoever
        // made it would otherwise choose the file that the preset's bytes
        // go to. A read-only backup is refused before anything changes.
        platform::Kept ignored;
        const Status backupWritable = untilFree([&] { return platform::readAttributesToKeep(backup, ignored); });
        if (!backupWritable.ok())
            fail("will not replace the read-only", backup, backupWritable);
        const ReadResult now = readFile(target, limit);
        // Unreadable now, it may or may not still hold what failed: keep it.
        if (now.outcome == ReadOutcome::Unreadable)
            throw std::runtime_error(target + " could not be read in full");
        // An earlier version or another program may have written it since:
        // then there is nothing of the user's to keep.
        keepBackup = now.outcome == ReadOutcome::Read && now.bytes == *expected;
    }

    std::string temporary;
    Status written;
    for (unsigned long tried = 0;; ++tried) {
        temporary = nameOf(target, number, Role::New);
        written = untilFree([&] {
            const Status status = platform::writeNew(temporary, bytes, kept);
            // A taken name (a link, another program's file, or one whose
            // delete waits for its holder) is not this save's to remove.
            if (!status.ok() && !isTaken(status))
                lock.discard(temporary);
            return status;
        });
        if (!isTaken(written) || tried + 1 == kTemporaryNames)
            break;
        ++number;
    }
    if (!written.ok())
        fail("cannot write", temporary, written);

    const std::string aside = nameOf(target, number, keepBackup ? Role::Backup : Role::Aside);
    bool replaced = false;  // the old file lies at `aside`
    Status placed;
    if (kept.exists) {
        placed = untilFree([&] { return platform::replace(target, temporary, aside); });
        replaced = placed.ok();
        // Each failure is judged by the names that are left, not by what
        // its code promises they are.
        if (!placed.ok() && untilFree([&] { return platform::presence(target); }).kind == Kind::Missing) {
            // The old file set aside and the new one under its own name
            // (1177, or Wine's replace cut between its two moves), or a file
            // that went meanwhile: the new one is moved in.
            placed = untilFree([&] { return platform::moveNew(temporary, target); });
            replaced = placed.ok() && untilFree([&] { return platform::presence(aside); }).ok();
            if (!placed.ok()) {
                // The name never stays empty: the old file goes back by a
                // move. Should even that fail, the next restore puts the
                // whole new file there.
                if (untilFree([&] { return platform::moveNew(aside, target); }).ok()) {
                    platform::flushFolder(folderOf(target));
                    lock.discard(temporary);
                } else {
                    lock.leaveSign();
                }
                fail("cannot replace", target, placed);
            }
        } else if (placed.kind == Kind::Held) {
            // Both names as they were: a holder that does not share
            // deletion. Where it shares writing, a plain program would
            // write in place, and so does this save.
            lock.discard(aside);
            writeOver(target, bytes, temporary, kept, keepBackup ? expected : nullptr, aside, lock);
            return;
        } else if (!placed.ok()) {
            lock.discard(temporary);
            lock.discard(aside);
            fail("cannot replace", target, placed);
        }
    } else {
        // An earlier version, which takes no lock, may make the first file
        // meanwhile (Exists): it keeps it, and this save reports its loss.
        placed = untilFree([&] { return platform::moveNew(temporary, target); });
        if (!placed.ok()) {
            lock.discard(temporary);
            fail("cannot move in", target, placed);
        }
    }
    platform::flushFolder(folderOf(target));
    if (!kept.exists)
        lock.removeLeftovers(found);
    if (!replaced)
        return;
    if (!keepBackup) {
        // The old file, which another program may still hold open: then its
        // name lingers until that program lets go, and a later save clears it.
        lock.discard(aside);
        return;
    }
    // Moved, never replaced through the system's replace: that would give
    // the backup the rules of the old backup, which may let more people in.
    const Status moved = untilFree([&] { return platform::move(aside, backup); });
    if (moved.ok()) {
        platform::flushFolder(folderOf(backup));
        return;
    }
    // Without its backup the save must not stand: the old file goes back
    // over the new one by a move, so that the name never empties. Should
    // even that fail, the next save or restore makes it the backup.
    if (untilFree([&] { return platform::move(aside, target); }).ok())
        platform::flushFolder(folderOf(target));
    else
        lock.leaveSign();
    fail("cannot keep the backup", backup, moved);
}

}  // namespace

void replaceFile(const std::string& name, const std::string& bytes) {
    save(name, bytes, nullptr, 0);
}

void replaceKeepingBackup(const std::string& name, const std::string& bytes, const std::string& expected,
                          std::size_t limit) {
    save(name, bytes, &expected, limit);
}

std::string toCrLfText(std::string_view text) {
    std::string stored;
    stored.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            stored += '\r';
        stored += c;
    }
    return stored;
}

std::string fromCrLfText(std::string_view stored) {
    stored = stored.substr(0, stored.find('\x1A'));
    std::string text;
    text.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n')
            continue;
        text += stored[i];
    }
    return text;
}

std::string toTextMode(std::string_view text) {
    return platform::kTextModeTranslates ? toCrLfText(text) : std::string(text);
}

std::string fromTextMode(std::string_view stored) {
    return platform::kTextModeTranslates ? fromCrLfText(stored) : std::string(stored);
}

}  // namespace pellnor::files
