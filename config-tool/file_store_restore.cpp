// Reading a file, and putting back or mending what a cut-off save left.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_store_parts.h"

namespace pellnor::files {

ReadResult readFile(const std::string& name, std::size_t limit) {
    ReadResult result;
    const Status status = retryWhileBusy(
        [&] {
            result.bytes.clear();
            return platform::readWhole(name, limit, result.bytes);
        },
        AlsoWait::PendingDelete);
    result.code = status.code;
    switch (status.kind) {
    case Kind::Ok:
        result.outcome = ReadOutcome::Read;
        return result;
    case Kind::Missing:
        result.outcome = ReadOutcome::Missing;
        break;
    case Kind::Busy:
    case Kind::Dropped:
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

// Moves the file at `from` in under `name`, which holds nothing, through
// `own`, an open of it as itself (the one that made it needs no right to
// delete).
Status moveIn(const std::string& from, OwnedHandle& own, const std::string& name, SaveLock& lock) {
    if (lock.lost())
        return {Kind::Failed, 0};
    RenameTry rename(from, own, name, false);
    const Status moved = retryWhileBusy(rename, AlsoWait::Nothing, lock.guard());
    if (moved.ok()) {
        own = OwnedHandle();
        lock.cleared(from);
        platform::flushFolder(folderOf(name));
    }
    return moved;
}

// Puts `bytes` under `name`, which holds nothing, as a new file renamed in:
// for a leftover that the folder lets nobody rename. False when it fails;
// the leftover stays.
bool copyIn(const std::string& name, const std::string& bytes, unsigned long number, SaveLock& lock) {
    try {
        NewFile copy = writeNewFile(name, Role::New, bytes, platform::Kept{}, number, lock);
        if (moveIn(copy.path, copy.made, name, lock).ok())
            return true;
        // One that will not go stays, with the sign.
        static_cast<void>(discardNew(copy, lock));
    } catch (const SaveFailed&) {
    }
    return false;
}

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
            if (own.get() == OwnedHandle::kNone) {
                if (!copyIn(name, bytes, leftover->number + 1, lock))
                    return PutBack::Failed;
                restored = std::move(bytes);
                return PutBack::Restored;
            }
            if (!moveIn(leftover->path, own, name, lock).ok())
                return PutBack::Failed;
            const std::string path = leftover->path;
            found.erase(std::find_if(found.begin(), found.end(), [&](const Leftover& l) { return l.path == path; }));
            restored = std::move(bytes);
            return PutBack::Restored;
        }
    }
    return PutBack::Nothing;
}

std::optional<std::string> restoreMissing(const std::string& target, std::size_t limit,
                                          const std::function<bool(const std::string&)>& whole, SaveLock& lock) {
    std::vector<Leftover> found;
    unsigned long unused = 0;
    leftoversUnder(lock, target, found, unused);
    std::string restored;
    const PutBack put = putBack(target, found, limit, whole, lock, restored);
    finishBackups(target, found, lock);
    if (put == PutBack::Restored) {
        lock.settle();
        removeLeftovers(found, lock);
        return restored;
    }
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

// Mends `file`, torn by the in-place write of the save `number` that was
// cut short, from that save's whole new file. The torn bytes are kept
// first under a name of their own, "<file>.save<m>.torn", which no save
// removes: they may hold a hand edit, and a good backup stays as it is.
// Then the new text is written over them as that save would have. False
// when there is no whole new file, or the mend fails; then nothing of
// either text is lost.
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
    NewFile tornCopy;
    try {
        tornCopy = writeNewFile(file, Role::Torn, torn, kept, number, lock);
    } catch (const SaveFailed&) {
        return false;
    }
    // The user's to read and delete: not a leftover, and no sign.
    lock.cleared(tornCopy.path);
    // After a dropped connection the lock is checked before the next try:
    // another computer may be saving now, and the mend would write an old
    // text over its save.
    const auto write = [&] { return platform::writeInPlace(file, text); };
    // Judged by what the name holds, whatever the write answered.
    static_cast<void>(retryWhileBusy(write, AlsoWait::Nothing, lock.guard()));
    ReadResult now = readFile(file, limit);
    if (now.outcome != ReadOutcome::Read || !isText(now.bytes, text)) {
        // Untouched, the torn bytes are still where they were.
        if (now.outcome == ReadOutcome::Read && now.bytes == torn && discardNew(tornCopy, lock))
            return false;
        if (now.outcome == ReadOutcome::Read)
            torn = std::move(now.bytes);
        lock.unsure();
        return false;
    }
    // The mend stands. The rest of the recorded save goes with its new
    // file (a copy a kill left half made), but a backup that waits; what
    // is held keeps the sign. One whose delete the DACL refuses, beside a
    // lock file that cannot go, can be removed by nobody: it is forgotten
    // with the record, which would otherwise never empty.
    std::vector<Leftover> rest;
    leftoversOfSave(file, number, rest);
    if (fresh.made.get() != OwnedHandle::kNone && !lock.lost() && platform::removeOpen(fresh.path, fresh.made).ok())
        rest.erase(std::remove_if(rest.begin(), rest.end(), [&](const Leftover& l) { return l.path == fresh.path; }),
                   rest.end());
    for (const Leftover& leftover : rest) {
        if (leftover.role == Role::Backup) {
            lock.holds(leftover.path);
            continue;
        }
        Status removed;
        if (!discard(leftover.path, lock, &removed) && !lock.removable() && removed.kind == Kind::Denied)
            lock.cleared(leftover.path);
    }
    // Other saves' files may lie beside a removable lock file too, which
    // no listing looked for: it stays as the sign, and the next save lists.
    if (lock.removable())
        lock.unsure();
    lock.settle();
    torn = std::move(now.bytes);
    return true;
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
    if (!lock.held())
        return std::nullopt;
    ReadResult there = readFile(target, limit);
    if (there.outcome == ReadOutcome::Missing) {
        // Without the stale lock file no save was cut off: a missing preset
        // is a first start, or one the user or a sync client deleted, never
        // a reason to bring an old file back.
        if (!lock.staleLockFound())
            return std::nullopt;
        std::optional<std::string> restored = restoreMissing(target, limit, whole, lock);
        return restored;
    }
    if (there.outcome == ReadOutcome::Unreadable)
        return std::nullopt;
    std::string bytes = std::move(there.bytes);
    // Another instance may have saved while this one waited for the lock.
    // A file that does not load is mended only beside the record of a save
    // that wrote it in place and that save's whole new text: one with a
    // typo is the user's. A torn write of this version starts with a NUL,
    // so it never loads; one of 1.7.0 may not start so, and is mended by
    // the same rule. What else lies beside it is the next save's to clear.
    const bool mended = !whole(bytes) && lock.recorded() && mendTorn(target, *lock.recorded(), bytes, limit, whole, lock);
    if (lock.staleLockFound() && !mended)
        lock.unsure();
    return bytes;
}

}  // namespace pellnor::files
