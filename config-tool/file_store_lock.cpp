// The lock of a save, and the sign it leaves for the next one.

#include <string>

#include "file_store_parts.h"

namespace pellnor::files {

SaveLock::SaveLock(const std::string& file) : path_(file + kLockName) {
    const std::uint64_t deadline = nowMs() + kLockWaitMs;
    int busy = 0;
    for (;;) {
        const Status status = platform::takeLock(path_, open_, found_);
        if (status.ok())
            break;
        if (found_.noFileMade)
            return;
        unsigned pause = 0;
        if (status.kind == Kind::SharingViolation && nowMs() < deadline) {
            busy = 0;
            pause = kLockPollMs;
        } else if ((status.kind == Kind::Busy || status.kind == Kind::Dropped || status.kind == Kind::Lingers) &&
                   ++busy < kBusyAttempts) {
            // A lock file its last holder just let go of, with its delete
            // still pending, or a share that dropped for a moment.
            pause = kBusyStepMs * static_cast<unsigned>(busy);
        } else if (status.kind == Kind::Foreign && status.code == platform::kOtherLinks) {
            // Written through, its record would change another file: the
            // user deletes it, which deletes no other name of its data.
            fail("the lock file has other hard links, and is to be deleted:", path_, status, EndState::OldFile);
        } else {
            fail("cannot lock", path_, status, EndState::OldFile);
        }
        pauseFor(pause);
    }
    if (found_.leftBehind)
        readRecord();
}

SaveLock::~SaveLock() {
    if (!held())
        return;
    // The one place that decides: the lock file goes only where its holder
    // may delete it and nothing of a save's is left beside the file, nor
    // anything untold. Otherwise it stays as the sign.
    const bool goes = found_.removable && beside_.empty() && !unsure_;
    platform::letGoOfLock(path_, open_, goes);
}

Status SaveLock::record(unsigned long number) {
    const Status written = platform::rewriteOpen(open_, std::to_string(number));
    // Even a failed write may have left some of it.
    recordHeld_ = true;
    return written;
}

Status SaveLock::withdraw() {
    if (lost_)
        return {Kind::Failed, 0};  // nothing is changed once the lock is gone
    const Status written = platform::rewriteOpen(open_, recorded_ ? std::to_string(*recorded_) : std::string());
    if (written.ok())
        recordHeld_ = recorded_.has_value();
    return written;
}

void SaveLock::settle() {
    // Once the lock is lost another computer may hold it: nothing changes.
    if (!recordHeld_ || !held() || lost_)
        return;
    // A lock file that cannot go is the sign by its record alone: while
    // something of a save's stays for the next one (a backup that waits),
    // the record stays and names it.
    if (!found_.removable && !beside_.empty())
        return;
    // Should the record stay (the write fails), the next holder only finds
    // a whole file, which it never mends.
    if (platform::rewriteOpen(open_, std::string()).ok())
        recordHeld_ = false;
    recorded_.reset();
}

Status SaveLock::checkHeld() const {
    if (!held())
        return {};
    return platform::checkOpen(open_);
}

Status SaveLock::Guard::operator()() const {
    const Status held = lock->checkHeld();
    if (!held.ok())
        lock->lose();
    return held;
}

void SaveLock::readRecord() {
    std::string bytes;
    // A record is a few digits. Anything else, or a file that cannot be
    // read, is a sign of no save in particular.
    if (!platform::readOpen(open_, kMostDigits + 1, bytes).ok()) {
        staleLockFound_ = true;
        return;
    }
    recordHeld_ = !bytes.empty();
    recorded_ = numberOf(bytes);
    staleLockFound_ = found_.removable || recordHeld_;
}

}  // namespace pellnor::files
