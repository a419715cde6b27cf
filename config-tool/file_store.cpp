// The save: one object that knows its stage, over the steps of
// file_store_platform.h, judging each outcome by what the names hold. The
// Windows half takes the steps; the POSIX half plays them with rename and
// link, so that the native tests, the sanitizers and the fuzzer run this
// same save. file_store.h has its chart.

#include "file_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "file_store_parts.h"

namespace pellnor::files {

namespace {

std::uint64_t steadyMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::atomic<Pause> g_pause{&platform::sleepMs};
std::atomic<Clock> g_clock{&steadyMs};

}  // namespace

void pauseFor(unsigned milliseconds) {
    g_pause.load()(milliseconds);
}

std::uint64_t nowMs() {
    return g_clock.load()();
}

Timing setTiming(Timing timing) {
    return {g_pause.exchange(timing.pause), g_clock.exchange(timing.now)};
}

bool worthAnotherTry(const Status& status, AlsoWait also) {
    return status.kind == Kind::Busy || status.kind == Kind::Dropped || status.kind == Kind::SharingViolation ||
           (also == AlsoWait::PendingDelete && status.kind == Kind::Lingers);
}

Status retryWhileBusy(StepRef step, AlsoWait also, const StepRef* beforeNext) {
    for (int attempt = 1;; ++attempt) {
        const Status status = step();
        if (!worthAnotherTry(status, also) || attempt == kBusyAttempts)
            return status;
        pauseFor(kBusyStepMs * static_cast<unsigned>(attempt));
        if (status.kind == Kind::Dropped && beforeNext != nullptr) {
            if (const Status held = (*beforeNext)(); !held.ok())
                return held;
        }
    }
}

bool isText(const std::string& bytes, const std::string& text) {
    return bytes.size() >= text.size() && bytes.compare(0, text.size(), text) == 0 &&
           bytes.find_first_not_of(' ', text.size()) == std::string::npos;
}

void fail(const char* what, const std::string& path, const Status& status, EndState left) {
    throw SaveFailed(std::string(what) + " " + path + " (error " + std::to_string(status.code) + ")", left);
}

namespace {

// The most of a file that the save reads to tell whose bytes a name holds:
// more than any preset, and a file larger is taken for the old one.
constexpr std::size_t kReadToTell = 64u * 1024 * 1024;

// One save of `bytes` over `name`: see the chart in file_store.h. Each
// stage says what is on the disk; a failure's end state is read in one
// place (endState) from the stage and what the names hold.
class Save {
public:
    Save(const std::string& name, const std::string& bytes, const std::string* expected, std::size_t limit,
         std::string* note)
        : name_(name), bytes_(bytes), expected_(expected), limit_(limit), note_(note) {}

    void run() {
        followLink();
        lock_.emplace(target_);
        if (!lock_->held()) {
            writeThroughOwnOpen();
            return;
        }
        stage_ = Stage::Locked;
        finishLeftovers();
        for (bool again = false;; again = true) {
            check();
            if (!writeNew()) {
                writeThroughOwnOpen();
                return;
            }
            if (place())
                break;
            // The name holds neither text: another program wrote it since
            // it was read. Once more from the checks, within the lock.
            if (again)
                failHere("changed twice while saving", target_, {Kind::Failed, 0});
            dropNew();
            stage_ = Stage::Locked;
        }
        stage_ = Stage::Placed;
        clearLeftoversPlaced();
        finishOld();
        lock_->settle();
        stage_ = Stage::Done;
    }

private:
    enum class Stage { Begun, Locked, Written, Recorded, Placed, Done };
    // What a name holds, to this save.
    enum class Holds { Nothing, New, Old, Other, Unread };

    // --- the stages ---

    // The file a link leads to, held in its place by `link_` until the
    // save is done.
    void followLink() {
        if (name_.empty())
            throw SaveFailed("the file has no full path", EndState::OldFile);
        const Status resolved = retryWhileBusy([&] { return platform::resolve(name_, target_, link_); });
        if (!resolved.ok())
            fail("cannot resolve", name_, resolved, EndState::OldFile);
    }

    // What cut-off saves left: backups to be become the backup first.
    void finishLeftovers() {
        leftoversUnder(*lock_, target_, found_, number_);
        platform::RenameWay way;
        finishBackups(target_, found_, *lock_, &way);
        noteWay(target_ + kBackupName, way);
    }

    // What refuses the save before anything changes, what the old file
    // holds, and whether it is to be kept.
    void check() {
        kept_ = platform::Kept{};
        const Status writable = step([&] { return platform::readAttributesToKeep(target_, kept_); });
        if (!writable.ok())
            failHere("will not replace the read-only", target_, writable);
        // A plain program writing in place would be refused by the file
        // system exactly where this is: ReplaceFileW asks no right to write
        // the file (it opens it to read and DELETE), which would bypass the
        // file's own rights.
        const Status probed =
            step([&] { return platform::probeWrite(target_, kept_); }, AlsoWait::PendingDelete);
        if (!probed.ok())
            failHere("may not change", target_, probed);
        readOld();
        if (kept_.exists && !leftoversCleared_)
            clearLeftovers();
        keepBackup_ = backupToKeep();
    }

    void readOld() {
        old_.clear();
        oldKnown_ = false;
        if (!kept_.exists)
            return;
        std::string bytes;
        const Status read = step([&] {
            bytes.clear();
            return platform::readWhole(target_, kReadToTell, bytes);
        }, AlsoWait::PendingDelete);
        if (read.kind == Kind::Missing) {
            // Gone meanwhile: the new one is moved in, and a file made
            // meanwhile by a version that takes no lock keeps its place.
            kept_.exists = false;
            return;
        }
        // Whose bytes a name holds is told by reading them: a file that
        // cannot be read (a folder, a device, one larger than any preset)
        // is never replaced.
        if (!read.ok())
            failHere("cannot read", target_, read);
        oldKnown_ = true;
        old_ = std::move(bytes);
    }

    // Under the lock no save of this version runs, so what a cut-off save
    // left beside a file that is there goes, once: but the recorded save's
    // new file beside a file that did not load, which may be the torn one.
    void clearLeftovers() {
        sparedNew_ = expected_ != nullptr ? lock_->recorded() : std::nullopt;
        removeLeftovers(found_, *lock_, sparedNew_);
        leftoversCleared_ = true;
    }

    // The name holds this save's whole text: the first preset's leftovers
    // go now, and a new file spared while the name held the torn one is
    // spent. One that would not go, or lingers, is not tried again.
    void clearLeftoversPlaced() {
        if (!leftoversCleared_) {
            removeLeftovers(found_, *lock_);
            return;
        }
        const std::optional<unsigned long> spent = std::exchange(sparedNew_, std::nullopt);
        const auto recorded = std::find_if(found_.begin(), found_.end(), [&](const Leftover& leftover) {
            return leftover.role == Role::New && leftover.number == spent;
        });
        if (recorded != found_.end() && discard(recorded->path, *lock_))
            found_.erase(recorded);
    }

    bool backupToKeep() {
        if (expected_ == nullptr || !kept_.exists)
            return false;
        const std::string backup = target_ + kBackupName;
        // A link in the backup's place is replaced, never followed: whoever
        // made it would otherwise choose the file that the preset's bytes
        // go to. A read-only backup is refused before anything changes.
        platform::Kept ignored;
        const Status backupWritable = step([&] { return platform::readAttributesToKeep(backup, ignored); });
        if (!backupWritable.ok())
            failHere("will not replace the read-only", backup, backupWritable);
        // Unreadable now, it may or may not still hold what failed: keep it.
        if (!oldKnown_ || old_.size() > limit_)
            throw SaveFailed(target_ + " could not be read in full", EndState::OldFile);
        // An earlier version or another program may have written it since:
        // then there is nothing of the user's to keep.
        if (old_ != *expected_)
            return false;
        // At most one backup waits: a second would have the first's bytes
        // lost, or the order of the two.
        for (const Leftover& leftover : found_) {
            if (leftover.role == Role::Backup)
                failHere("an earlier backup waits to become", backup, {Kind::Failed, 0});
        }
        return true;
    }

    // False where the folder refuses any new file (its DACL grants no
    // "Create files"), though the lock's file was there to be taken.
    bool writeNew() {
        // ReplaceFileW opens the new file sharing nothing: it is closed
        // first where a replace is to come. Where the folder lets nobody
        // delete, it stays open: only the open that made it may remove it.
        const bool replaceable = kept_.exists && lock_->folderDeletes();
        // An encrypted file's new one is made by the encryption helper, whose
        // refusal says nothing of the folder.
        const bool quiet = kept_.encryptedFrom.empty();
        if (lock_->removable()) {
            fresh_ = files::writeNewFile(target_, Role::New, bytes_, kept_, number_, *lock_, replaceable, quiet);
            if (fresh_.path.empty())
                return false;
            stage_ = Stage::Written;
        } else {
            announce();
            try {
                fresh_ = files::writeNewFile(target_, Role::New, bytes_, kept_, number_, *lock_, replaceable, quiet,
                                             Naming::Only);
            } catch (const SaveFailed&) {
                withdrawUnlessLeft();
                throw;
            }
            if (fresh_.path.empty()) {
                withdrawUnlessLeft();
                return false;
            }
            stage_ = Stage::Recorded;
        }
        number_ = fresh_.number + 1;
        return true;
    }

    // A lock file that cannot go is the sign by its record alone, which
    // names this save before its new file is made: a kill between the two
    // would otherwise leave a file that nothing names. It names a number
    // none of whose names is taken, so that a kill never has the next
    // start take another save's file for this one's; but for a backup that
    // waits under it, which the record goes on naming, and which keeps its
    // number or refuses the save before anything changes.
    void announce() {
        // A backup that still waits lends its number: the record goes on
        // naming it.
        const auto waiting = std::find_if(found_.begin(), found_.end(),
                                          [](const Leftover& leftover) { return leftover.role == Role::Backup; });
        const bool waits = waiting != found_.end();
        if (waits)
            number_ = waiting->number;
        for (unsigned long tried = 0;; ++tried, ++number_) {
            // Each look waits out a busy answer itself.
            const Status free = step([&] { return files::numberFree(target_, number_, waits, *lock_); },
                                     AlsoWait::Nothing, 1);
            if (free.ok())
                break;
            if (free.kind != Kind::Exists)
                failHere("cannot look for the names of", nameOf(target_, number_, Role::New), free);
            if (waits)
                failHere("an earlier backup waits to become", target_ + kBackupName, free);
            if (tried + 1 == kTemporaryNames)
                failHere("cannot write", nameOf(target_, number_, Role::New), free);
        }
        const Status recorded = step([&] { return lock_->record(number_); });
        if (!recorded.ok()) {
            static_cast<void>(lock_->withdraw());  // a part may have been written
            failHere("cannot record the save in", lock_->path(), recorded);
        }
    }

    // The record goes back to what was found where this save made no file
    // that stays; one that would not go keeps it, and the next save's look
    // at the recorded number clears it.
    void withdrawUnlessLeft() {
        if (!lock_->holding(nameOf(target_, number_, Role::New)))
            static_cast<void>(lock_->withdraw());  // fails only once the lock is lost, which changes nothing
    }

    // True when the name holds the new text; false when it holds neither
    // text, another program's since the check.
    bool place() {
        if (!kept_.exists)
            return placeFirst();
        // A folder that lets nobody delete files refuses every replace:
        // the text is written in place at once.
        if (!lock_->folderDeletes())
            return fallBackInPlace();
        return replaceOld();
    }

    // The first file is renamed in through the open that made it.
    bool placeFirst() {
        RenameTry rename(fresh_.path, fresh_.made, target_, false);
        const Status moved = step(rename);
        const Holds there = holdsAt(target_);
        if (there == Holds::New) {
            if (moved.ok())
                fresh_.made = OwnedHandle();
            placed(moved);
            return true;
        }
        // Exists: an earlier version, which takes no lock, made the first
        // file meanwhile; it keeps it, and this save reports its loss.
        failHere("cannot move in", target_, moved, there);
    }

    // ReplaceFileW, tried first, and judged by what the names hold after
    // each try, never by its answer alone:
    //   the name holds the new text     placed, whatever it answered (a
    //                                   reply lost on a share)
    //   the name is empty               the old file set aside (1177, an
    //                                   answer that contradicts its page, a
    //                                   reply lost midway): the new one
    //                                   moved in
    //   the old text, refused with
    //     32, 1175 (a holder)           waited out, then written in place
    //     5                             a look: a DACL that grants no DELETE
    //                                   is written in place at once; else
    //                                   waited out, then written in place
    //     anything else                 fails, the old file as it was
    //   neither text                    started over (Save::run)
    //   unreadable                      fails; everything stays
    bool replaceOld() {
        aside_ = nameOf(target_, fresh_.number, keepBackup_ ? Role::Backup : Role::Aside);
        bool looked = false;
        bool passing = false;
        for (int attempt = 1;; ++attempt) {
            const Status answer = step([&] { return platform::replace(target_, fresh_.path, aside_); },
                                       AlsoWait::Nothing, 1);
            const Holds there = holdsAt(target_);
            switch (there) {
            case Holds::New:
                placed(answer);
                replaced_ = true;
                return true;
            case Holds::Nothing:
                return moveInAfterReplace(answer);
            case Holds::Other:
                if (holdsAt(aside_, true) != Holds::Nothing)
                    lock_->holds(aside_);
                return false;
            case Holds::Unread:
                failHere("cannot replace", target_, answer, there);
            case Holds::Old:
                break;
            }
            if (answer.kind == Kind::Denied && !looked) {
                looked = true;
                const Status look = step([&] { return platform::probeDelete(target_); }, AlsoWait::PendingDelete);
                if (look.kind == Kind::Denied)
                    return fallBackInPlace();
                // Granted, or held by another program: something passing.
                passing = true;
            }
            const bool held = answer.kind == Kind::SharingViolation || (answer.kind == Kind::Denied && passing);
            if (!held && !worthAnotherTry(answer))
                failHere("cannot replace", target_, answer, there);
            if (attempt == kBusyAttempts) {
                if (held)
                    return fallBackInPlace();
                failHere("cannot replace", target_, answer, there);
            }
            pauseFor(kBusyStepMs * static_cast<unsigned>(attempt));
        }
    }

    // The name is empty after a replace: the new file moved in by name, and
    // should that fail, the old file back, so that the name never stays
    // empty; should even that fail, the next load puts the new one there.
    bool moveInAfterReplace(const Status& answer) {
        lock_->holds(aside_);
        const Status moved = step([&] { return platform::moveNew(fresh_.path, target_); });
        Holds there = holdsAt(target_);
        if (there == Holds::New) {
            placed(moved);
            replaced_ = true;
            return true;
        }
        if (holdsAt(aside_, true) == Holds::Old) {
            static_cast<void>(step([&] { return platform::moveNew(aside_, target_); }));  // judged below
            there = holdsAt(target_);
            if (there == Holds::Old) {
                lock_->cleared(aside_);
                platform::flushFolder(folderOf(target_));
            }
        }
        failHere("cannot replace", target_, moved.ok() ? answer : moved, there);
    }

    // Writes the text over the old one, as a plain program would: where a
    // holder that does not share deletion outlasts the wait, or a DACL
    // grants no DELETE. The save is recorded in the lock file first, so
    // that the next load mends a write cut off from the whole new file
    // beside it; the backup, when one is kept, is whole before the first
    // byte changes.
    bool fallBackInPlace() {
        if (stage_ != Stage::Recorded)
            record();
        if (keepBackup_)
            keepBackupCopy();
        const Status written = step([&] { return platform::writeInPlace(target_, bytes_); });
        const Holds there = holdsAt(target_);
        if (there != Holds::New)
            failHere("cannot write in place", target_, written, there);
        lock_->settle();
        // One that will not go stays, and the lock learns it: the sign stays.
        static_cast<void>(discardNew(fresh_, *lock_));
        return true;
    }

    void record() {
        const Status recorded = step([&] { return lock_->record(fresh_.number); });
        if (!recorded.ok())
            failHere("cannot record the save in", lock_->path(), recorded);
        stage_ = Stage::Recorded;
    }

    // The old bytes kept as "<file>.bak" before the file is written in
    // place: a copy written whole under a name of its own, then renamed
    // over the backup. Where the folder lets nobody delete files, an
    // existing backup is written in place instead, and the copy kept until
    // that is whole. Where the backup cannot take it yet (held, or refused),
    // the copy waits under the backup-to-be's name, and the next save makes
    // it the backup.
    void keepBackupCopy() {
        const std::string backup = target_ + kBackupName;
        NewFile copy;
        // Under the save's own number, which its record names: a kill
        // before the backup is whole leaves nothing the record does not.
        // Beside a lock file that cannot go, that number alone: a copy
        // under another would be named by nothing.
        try {
            copy = files::writeNewFile(target_, Role::Copy, old_, kept_, fresh_.number, *lock_, false, false,
                                       lock_->removable() ? Naming::Free : Naming::Only);
        } catch (const SaveFailed& failed) {
            failHere(failed);
        }
        RenameTry toBackup(copy.path, copy.made, backup, true);
        const Status placed = step(toBackup);
        noteWay(backup, toBackup.way);
        if (holdsAt(copy.path) == Holds::Nothing && holdsAt(backup, true) == Holds::Old) {
            copy.made = OwnedHandle();
            lock_->cleared(copy.path);
            platform::flushFolder(folderOf(target_));
            return;
        }
        // Refused by the folder's DACL: an existing backup is written over.
        if (placed.kind == Kind::Denied) {
            const Status written = step([&] { return platform::writeInPlace(backup, old_, true); });
            if (written.ok() && holdsAt(backup, true) == Holds::Old) {
                // The backup holds the old text now; a copy that will not go waits with the sign.
                static_cast<void>(discardNew(copy, *lock_));
                return;
            }
        }
        // Where the folder lets nobody delete, a copy left under a name of
        // its own could never be renamed again: nothing waits, and the
        // save is refused before the first byte changes.
        if (!lock_->folderDeletes()) {
            // Refused before the first byte changes; a copy that will not go stays with the sign.
            static_cast<void>(discardNew(copy, *lock_));
            failHere("cannot keep the backup of", target_, placed);
        }
        // Under the save's own number, which its record names.
        const std::string waiting = nameOf(target_, fresh_.number, Role::Backup);
        RenameTry toWait(copy.path, copy.made, waiting, false);
        const Status renamed = step(toWait);
        if (holdsAt(waiting, true) == Holds::Old) {
            lock_->cleared(copy.path);
            lock_->holds(waiting);
            addNote("the old text waits in " + waiting + " to become " + backup + " (error " +
                    std::to_string(placed.code) + ")");
            return;
        }
        static_cast<void>(renamed);  // judged by the names above
        // As above: what will not go stays with the sign.
        static_cast<void>(discardNew(copy, *lock_));
        failHere("cannot keep the backup of", target_, placed);
    }

    // The old file that the replace set aside: the backup, or gone. Never a
    // failure: the save stands once the name holds the new text, and a
    // backup that cannot take its name yet waits under its own.
    void finishOld() {
        if (!replaced_)
            return;
        const Holds aside = holdsAt(aside_, true);
        if (aside == Holds::Nothing) {
            lock_->cleared(aside_);
            // Nothing set aside: the replace did not run, and the name held
            // the text already (OK pressed with nothing changed).
            if (old_ == bytes_ && holdsAt(fresh_.path) != Holds::Nothing)
                dropNew();
            return;
        }
        if (aside != Holds::Old) {
            lock_->holds(aside_);
            return;
        }
        if (!keepBackup_) {
            // The name holds the new text; an aside that will not go waits with the sign.
            static_cast<void>(discard(aside_, *lock_));
            return;
        }
        // Renamed, never replaced through the system's replace: that would
        // give the backup the DACL of the old backup, which may let more
        // people in.
        const std::string backup = target_ + kBackupName;
        OwnedHandle own;
        RenameTry toBackup(aside_, own, backup, true);
        Status moved = step([&] { return platform::openOwn(aside_, own); });
        if (moved.ok())
            moved = step(toBackup);
        noteWay(backup, toBackup.way);
        if (holdsAt(aside_) == Holds::Nothing && holdsAt(backup, true) == Holds::Old) {
            lock_->cleared(aside_);
            platform::flushFolder(folderOf(backup));
            return;
        }
        lock_->holds(aside_);
        addNote("the old text waits in " + aside_ + " to become " + backup + " (error " +
                std::to_string(moved.code) + ")");
    }

    // A folder whose DACL lets the preset be written but no file be made:
    // no lock file, new file, copy or record is possible there. The text
    // is written in place through the preset's own open, which shares only
    // reading, and so keeps every other writer out while it is held, on a
    // share another computer's too; where the lock is held as well (its
    // file was there before the rights changed), under both. Torn, it
    // starts with the NUL, and so never loads as a mix of the two texts.
    // A dropped connection ends the open's hold on the file with it:
    // nothing more is written, and the name is judged as it is.
    void writeThroughOwnOpen() {
        OwnedHandle open;
        const std::uint64_t deadline = nowMs() + kLockWaitMs;
        for (;;) {
            const Status opened = retryWhileBusy([&] { return platform::openToWrite(target_, open); });
            if (opened.ok())
                break;
            if (opened.kind == Kind::Missing)
                fail("cannot make any file in the folder of", target_, opened, EndState::OldFile);
            if (opened.kind != Kind::SharingViolation || nowMs() >= deadline)
                fail("cannot open to write in place", target_, opened, EndState::OldFile);
            pauseFor(kLockPollMs);
        }
        // Each call once more only for a passing hold, never after a drop.
        const auto once = [](StepRef call) {
            return retryWhileBusy([&] {
                Status status = call();
                if (status.kind == Kind::Dropped)
                    status.kind = Kind::Failed;
                return status;
            });
        };
        kept_ = platform::Kept{};
        const Status writable = once([&] { return platform::readAttributesToKeep(target_, kept_); });
        if (!writable.ok())
            fail("will not replace the read-only", target_, writable, EndState::OldFile);
        std::string bytes;
        const Status read = once([&] {
            bytes.clear();
            return platform::readOpen(open, kReadToTell, bytes);
        });
        if (!read.ok())
            fail("cannot read", target_, read, EndState::OldFile);
        oldKnown_ = true;
        old_ = std::move(bytes);
        if (expected_ != nullptr && old_ == *expected_) {
            const std::string backup = target_ + kBackupName;
            platform::Kept there;
            const Status backupWritable = once([&] { return platform::readAttributesToKeep(backup, there); });
            if (!backupWritable.ok())
                fail("will not replace the read-only", backup, backupWritable, EndState::OldFile);
            if (!there.exists)
                fail("cannot keep the old text: no file can be made beside", target_, {Kind::Denied, 0},
                     EndState::OldFile);
            const Status written = once([&] { return platform::writeInPlace(backup, old_, true); });
            if (!written.ok() || holdsAt(backup, true) != Holds::Old)
                fail("cannot keep the backup of", target_, written, EndState::OldFile);
        }
        const Status written = once([&] { return platform::writeOpenInPlace(open, bytes_); });
        // Judged by the name, read anew: the open may have died with a share.
        open = OwnedHandle();
        const Holds there = holdsAt(target_);
        if (there != Holds::New)
            fail("cannot write in place", target_, written,
                 there == Holds::Old ? EndState::OldFile
                 : there == Holds::Unread ? EndState::Unread
                                           : EndState::TornAlone);
        addNote("no file can be made beside " + target_ + ": written in place through its own open");
    }

    // --- judging ---

    // What `path` holds to this save: its new text, the old one (or, where
    // the old could not be read, anything else), another text, nothing, or
    // what could not be read. Where the two texts are equal (OK pressed with
    // nothing changed), they count as the new one under the name, and as
    // the old one under a name that is to hold it (`oldFirst`). Reading
    // changes nothing, so it goes on after the lock is lost.
    Holds holdsAt(const std::string& path, bool oldFirst = false) {
        std::string bytes;
        const Status read = retryWhileBusy(
            [&] {
                bytes.clear();
                const Status status = platform::readWhole(path, kReadToTell, bytes, path != target_);
                dropped_ = dropped_ || status.kind == Kind::Dropped;
                return status;
            },
            AlsoWait::PendingDelete);
        if (read.kind == Kind::Missing)
            return Holds::Nothing;
        if (!read.ok())
            return Holds::Unread;
        const bool old = !oldKnown_ || bytes == old_;
        if (oldFirst && old)
            return Holds::Old;
        if (isText(bytes, bytes_))
            return Holds::New;
        return old ? Holds::Old : Holds::Other;
    }

    // The name holds the new text. Its new file went there, unless the
    // call failed (the name may have held that text already): then it is
    // looked for, and goes. A name that does not exist costs a read of the
    // whole folder under Wine, so a call that went through is not followed
    // by a look; where the two texts are equal, finishOld tells by the old
    // file set aside.
    void placed(const Status& answer) {
        if (!answer.ok() && holdsAt(fresh_.path) != Holds::Nothing)
            dropNew();
        else
            lock_->cleared(fresh_.path);
        platform::flushFolder(folderOf(target_));
    }

    // Removes this save's new file, once it is read to hold the new text.
    bool dropNew() {
        return holdsAt(fresh_.path) == Holds::New && discardNew(fresh_, *lock_);
    }

    // A failed step's end, read in one place: from the stage reached and
    // what the name holds (`read`, where the failed step has just read it;
    // one reading decides). Only a file whose part this save has read is
    // removed, and nothing once the lock is lost.
    EndState endState(std::optional<Holds> read = std::nullopt) {
        if (stage_ < Stage::Written)
            return EndState::OldFile;
        const Holds there = read ? *read : holdsAt(target_);
        if (there == Holds::Unread) {
            lock_->unsure();
            return EndState::Unread;
        }
        if (there == Holds::Nothing && kept_.exists)
            return EndState::NewForTheNextLoad;
        if (there == Holds::Other && stage_ == Stage::Recorded)
            return EndState::TornWithNewBeside;
        // The name holds a whole text, the old one or what another program
        // wrote there: the record, if any, is spent.
        if (stage_ == Stage::Recorded)
            lock_->settle();
        if (lockLost_ || !dropNew())
            return EndState::NewBesideOld;
        return EndState::OldFile;
    }

    [[noreturn]] void failHere(const char* what, const std::string& path, const Status& status,
                               std::optional<Holds> there = std::nullopt) {
        fail(what, path, status, endState(there));
    }

    // A step of the file module's own that threw before anything of it
    // stayed: its text, with the end state this save is in.
    [[noreturn]] void failHere(const SaveFailed& failed) {
        throw SaveFailed(failed.what(), endState());
    }

    // Every call of the save goes through here. After a dropped connection
    // the lock is checked before the next call: a handle that died with it
    // holds no lock any more, another computer may be saving now, so
    // nothing more is changed, and what this save left waits for the next.
    // `tries` of 1 leaves the waiting to the caller.
    Status step(StepRef call, AlsoWait also = AlsoWait::Nothing, int tries = kBusyAttempts) {
        if (lockLost_ || (dropped_ && !stillHeld()))
            return lost_;
        const auto once = [&] {
            const Status status = call();
            dropped_ = dropped_ || status.kind == Kind::Dropped;
            return status;
        };
        if (tries == 1)
            return once();
        const auto held = [&] { return stillHeld() ? Status{} : lost_; };
        const StepRef check(held);
        return retryWhileBusy(once, also, &check);
    }

    // Asked only after a dropped connection, where any failed look at the
    // lock's open says it is gone. Lost before the name holds the new text,
    // the save fails; after, it stands, and what is left of it waits for
    // the next save with the sign.
    bool stillHeld() {
        const Status held = lock_->checkHeld();
        if (held.ok()) {
            dropped_ = false;
            return true;
        }
        lockLost_ = true;
        lost_ = held;
        lock_->lose();
        if (stage_ < Stage::Placed)
            fail("lost the lock", lock_->path(), held, endState());
        return false;
    }

    // Only a rename that met a refusal is worth a line.
    void noteWay(const std::string& backup, const platform::RenameWay& way) {
        if (way.looked)
            addNote(backup + ": " + describeWay(way));
    }

    void addNote(const std::string& text) {
        if (note_ == nullptr)
            return;
        if (!note_->empty())
            *note_ += "; ";
        *note_ += text;
    }

    const std::string& name_;
    const std::string& bytes_;
    const std::string* expected_;
    std::size_t limit_;
    std::string* note_;

    Stage stage_ = Stage::Begun;
    bool replaced_ = false;  // placed by the replace, which set the old file aside
    OwnedHandle link_;
    std::string target_;
    std::optional<SaveLock> lock_;
    platform::Kept kept_;
    std::string old_;
    bool oldKnown_ = false;
    bool keepBackup_ = false;
    std::vector<Leftover> found_;
    unsigned long number_ = 0;
    NewFile fresh_;
    std::string aside_;
    bool leftoversCleared_ = false;
    std::optional<unsigned long> sparedNew_;
    bool dropped_ = false;
    bool lockLost_ = false;
    Status lost_;
};

}  // namespace

void replaceFile(const std::string& name, const std::string& bytes, std::string* note) {
    Save(name, bytes, nullptr, 0, note).run();
}

void replaceKeepingBackup(const std::string& name, const std::string& bytes, const std::string& expected,
                          std::size_t limit, std::string* note) {
    Save(name, bytes, &expected, limit, note).run();
}

}  // namespace pellnor::files
