// The files of a save's beside the one it replaces: their names, finding
// what cut-off saves left, and making, renaming and removing them.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "file_store_parts.h"

namespace pellnor::files {

std::pair<std::string, std::string> splitFolder(const std::string& path) {
    const char separators[] = {'/', platform::kFolderSeparator, '\0'};
    const std::size_t at = path.find_last_of(separators);
    if (at == std::string::npos)
        return {".", path};
    return {path.substr(0, at), path.substr(at + 1)};
}

std::string folderOf(const std::string& path) {
    return splitFolder(path).first;
}

namespace {

constexpr Role kLeftoverRoles[] = {Role::New, Role::Aside, Role::Backup, Role::Copy};

// The one form of a save's names: "<file>.save<n>" and the role's ending.
// No user gives a name with ".save<n>." in it, unlike "preset.json.old".
constexpr std::string_view kNumberMark = ".save";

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
    case Role::Torn:
        return ".torn";
    }
    return "";
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + platform::kFolderSeparator + name;
}

// What `entry` is to a save of `base`, when it is a name a save leaves; any
// other name (a user's "preset.json.2024-06.old", an earlier version's, a
// mend's ".torn") is nobody's leftover and is never moved or removed.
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
    for (const Role role : kLeftoverRoles) {
        if (rest.substr(dot) == endingOf(role))
            return Leftover{std::string(), role, *number};
    }
    return std::nullopt;
}

// A name that a new file of the save's cannot have: another one is tried.
bool isTaken(const Status& status) {
    return status.kind == Kind::Exists || status.kind == Kind::Lingers;
}

}  // namespace

std::string nameOf(const std::string& file, unsigned long number, Role role) {
    return file + std::string(kNumberMark) + std::to_string(number) + std::string(endingOf(role));
}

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

void leftoversOfSave(const std::string& file, unsigned long number, std::vector<Leftover>& found) {
    found.clear();
    for (const Role role : kLeftoverRoles) {
        std::string path = nameOf(file, number, role);
        if (retryWhileBusy([&] { return platform::exists(path); }).kind != Kind::Missing)
            found.push_back({std::move(path), role, number});
    }
}

// Numbers alone order the saves; no file time does. A new file starts
// above the highest found, so that no name still taken (a leftover that
// would not go, or one deleted while another program holds it) is asked
// for again.
unsigned long numberAfter(const std::vector<Leftover>& found) {
    unsigned long next = 0;
    for (const Leftover& leftover : found)
        next = std::max(next, leftover.number + 1);
    return next;
}

std::vector<const Leftover*> newestFirst(const std::vector<Leftover>& found, Role role) {
    std::vector<const Leftover*> ofRole;
    for (const Leftover& leftover : found) {
        if (leftover.role == role)
            ofRole.push_back(&leftover);
    }
    std::sort(ofRole.begin(), ofRole.end(), [](const Leftover* a, const Leftover* b) { return a->number > b->number; });
    return ofRole;
}

void leftoversUnder(SaveLock& lock, const std::string& file, std::vector<Leftover>& found, unsigned long& number) {
    found.clear();
    number = 0;
    if (!lock.staleLockFound())
        return;
    if (!lock.removable() && lock.recorded()) {
        leftoversOfSave(file, *lock.recorded(), found);
    } else {
        // Only after a save that left the sign is anything left to look
        // for: a listing reads the whole folder, which beside 100,000
        // frames costs as much as all the rest of a save.
        if (!leftoversBeside(file, found))
            lock.unsure();
        number = numberAfter(found);
    }
    for (const Leftover& leftover : found)
        lock.holds(leftover.path);
}

void removeLeftovers(std::vector<Leftover>& found, SaveLock& lock, std::optional<unsigned long> spareNew) {
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const Leftover& leftover) {
                                   const bool spare = leftover.role == Role::Backup ||
                                                      (leftover.role == Role::New && leftover.number == spareNew);
                                   return !spare && discard(leftover.path, lock);
                               }),
                found.end());
}

bool discard(const std::string& path, SaveLock& lock, Status* answer) {
    if (lock.lost()) {
        if (answer != nullptr)
            *answer = {Kind::Failed, 0};  // not tried
        lock.holds(path);
        return false;
    }
    const Status removed = retryWhileBusy([&] { return platform::remove(path); }, AlsoWait::Nothing, lock.guard());
    if (answer != nullptr)
        *answer = removed;
    // Foreign: not the save's own (a link someone put there), left as it is.
    const bool gone = removed.ok() || removed.kind == Kind::Missing || removed.kind == Kind::Foreign;
    // A name that lingers while another program holds it stays taken.
    if (gone)
        lock.cleared(path);
    else
        lock.holds(path);
    return gone;
}

bool discardNew(NewFile& fresh, SaveLock& lock) {
    if (fresh.made.get() != OwnedHandle::kNone && !lock.lost() && platform::removeOpen(fresh.path, fresh.made).ok()) {
        lock.cleared(fresh.path);
        return true;
    }
    return discard(fresh.path, lock);
}

NewFile writeNewFile(const std::string& file, Role role, const std::string& bytes, const platform::Kept& kept,
                     unsigned long number, SaveLock& lock, bool closed, bool quietWhereNoFileMade, Naming naming) {
    NewFile fresh;
    Status written;
    for (unsigned long tried = 0;; ++tried, ++number) {
        fresh.path = nameOf(file, number, role);
        bool notMade = false;
        written = retryWhileBusy([&] {
            Status status = platform::writeNew(fresh.path, bytes, kept, fresh.made, notMade);
            // A close that fails (a share may lose written data there)
            // writes the file anew.
            if (status.ok() && closed)
                status = platform::closeOpen(fresh.made);
            // A taken name (a link, another program's file, or one whose
            // delete waits for its holder) is not this save's to remove;
            // a file the system made and could not drop is.
            if (!status.ok() && !isTaken(status) && !notMade)
                static_cast<void>(discard(fresh.path, lock));  // the lock learns what stays
            return status;
        }, AlsoWait::Nothing, lock.guard());
        if (lock.lost())
            fail("lost the lock", lock.path(), written, EndState::OldFile);
        if (notMade && written.kind == Kind::Denied && quietWhereNoFileMade)
            return NewFile{};
        if (!isTaken(written) || tried + 1 == kTemporaryNames || naming == Naming::Only)
            break;
    }
    if (!written.ok())
        fail("cannot write", fresh.path, written, EndState::OldFile);
    lock.holds(fresh.path);
    fresh.number = number;
    return fresh;
}

Status numberFree(const std::string& file, unsigned long number, bool waits, SaveLock& lock) {
    for (const Role role : kLeftoverRoles) {
        if (waits && role == Role::Backup)
            continue;
        const std::string path = nameOf(file, number, role);
        const Status there = retryWhileBusy([&] { return platform::exists(path); }, AlsoWait::Nothing, lock.guard());
        if (there.kind == Kind::Missing)
            continue;
        if (there.kind == Kind::Busy || there.kind == Kind::Dropped)
            return there;
        // Anything else is something at the name: a file, one whose delete
        // is pending, or one that cannot be looked at.
        return {Kind::Exists, there.code};
    }
    return {};
}

Status RenameTry::operator()() {
    if (reopen_) {
        file_ = OwnedHandle();
        const Status opened = platform::openOwn(path_, file_);
        if (!opened.ok())
            return opened.kind == Kind::Denied ? Status{Kind::Failed, opened.code} : opened;
    }
    const Status renamed = platform::renameOpen(path_, file_, to_, replacing_, &way);
    reopen_ = renamed.kind == Kind::Dropped;
    if (renamed.kind == Kind::Denied && way.looked && way.look.kind != Kind::Denied)
        return {Kind::SharingViolation, renamed.code};
    return renamed;
}

std::string describeWay(const platform::RenameWay& way) {
    if (!way.looked)
        return "the classic rename";
    if (!way.posixTried)
        return "the classic rename, refused (the open for DELETE answered " + std::to_string(way.look.code) + ")";
    if (way.posix.ok())
        return "a rename with POSIX semantics, the classic one refused";
    return "the classic rename, refused; one with POSIX semantics answered " + std::to_string(way.posix.code);
}

void finishBackups(const std::string& file, std::vector<Leftover>& found, SaveLock& lock,
                   platform::RenameWay* way) {
    std::vector<const Leftover*> pending = newestFirst(found, Role::Backup);
    std::vector<std::string> moved;  // or found not to be the save's own
    for (auto at = pending.rbegin(); at != pending.rend(); ++at) {
        const std::string& path = (*at)->path;
        if (lock.lost())
            break;
        OwnedHandle own;
        const Status opened = retryWhileBusy([&] { return platform::openOwn(path, own); });
        // Denied here is the folder's DACL, not a holder of the backup: it
        // waits for a folder that lets it go.
        Status done = opened;
        const std::string backup = file + kBackupName;
        RenameTry rename(path, own, backup, true);
        if (opened.ok())
            done = retryWhileBusy([&] { return rename(); }, AlsoWait::Nothing, lock.guard());
        if (way != nullptr && rename.way.posixTried)
            *way = rename.way;
        // One that will not go stays, and the next save tries again; a link
        // in its place is no file of the save's, and stays as it is.
        if (done.ok() || done.kind == Kind::Foreign) {
            moved.push_back(path);
            lock.cleared(path);
        }
    }
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const Leftover& l) {
                                   return std::find(moved.begin(), moved.end(), l.path) != moved.end();
                               }),
                found.end());
    if (!moved.empty())
        platform::flushFolder(folderOf(file));
}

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
        return platform::readWhole(path, limit, bytes, true);
    });
}

}  // namespace pellnor::files
