#include "file_store.h"

#include <algorithm>
#include <functional>
#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "file_store_platform.h"

namespace pellnor::files {

namespace {

using platform::Kind;
using platform::Status;

// How many taken temporary names a save steps over before it gives up: each
// is a leftover that would not go.
constexpr int kTemporaryNames = 100;

std::atomic<Pause> g_pause{&platform::sleepMs};

// Another program (an indexer, a virus scanner, a backup or sync tool) may
// hold a file for a moment. Git for Windows and SQLite wait such holds out
// with growing pauses; so does every step here that opens, replaces or
// removes a file.
template <typename Step>
Status untilFree(Step step) {
    for (int attempt = 1;; ++attempt) {
        const Status status = step();
        if (status.kind != Kind::Busy || attempt == kBusyAttempts)
            return status;
        g_pause.load()(kBusyStepMs * static_cast<unsigned>(attempt));
    }
}

[[noreturn]] void fail(const char* what, const std::string& path, const Status& status) {
    throw std::runtime_error(std::string(what) + " " + path + " (error " +
                             std::to_string(status.code) + ")");
}

std::pair<std::string, std::string> splitFolder(const std::string& path) {
    const char separators[] = {'/', platform::kFolderSeparator, '\0'};
    const std::size_t at = path.find_last_of(separators);
    if (at == std::string::npos)
        return {".", path};
    return {path.substr(0, at), path.substr(at + 1)};
}

// The counters of the temporary files this process is writing now. Windows
// reuses process ids readily, so a file that carries this process's id but
// no counter of these was left by an earlier process that had the same id.
// No lock: the tool saves from its one thread, and so do the tests.
class TemporariesInProgress {
public:
    unsigned long claim() {
        const unsigned long counter = next_++;
        claimed_.insert(counter);
        return counter;
    }
    void release(unsigned long counter) {
        claimed_.erase(counter);
    }
    bool holds(unsigned long counter) const {
        return claimed_.count(counter) != 0;
    }

private:
    unsigned long next_ = 0;
    std::set<unsigned long> claimed_;
};

TemporariesInProgress g_inProgress;

constexpr char kTemporarySuffix[] = ".tmp";
// Where a save that keeps a backup puts the file it replaces until it is
// sure whose bytes it holds. Never cleared as a leftover: it holds the
// user's preset whole, and outlives a save only when the process dies or
// even putting the old file back fails.
constexpr char kReplacedSuffix[] = ".old";

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A process id means something only on the machine that gave it, and two
// machines may save into one shared folder. The computer's name, as it
// may stand in a file name: letters, digits, '-' and '_', anything else
// '_'; empty when the system gives none.
const std::string& thisComputer() {
    static const std::string name = [] {
        std::string text = platform::computerName();
        for (char& c : text) {
            if (!isNameCharacter(c))
                c = '_';
        }
        return text;
    }();
    return name;
}

// "<name>.<computer>-<process id>-<counter>.tmp": the computer and the
// process id tell a later save whether the instance that made the file is
// still running. Without a computer name, the form of earlier versions.
std::string temporaryName(const std::string& target, unsigned long counter, const char* suffix) {
    const std::string computer = thisComputer().empty() ? std::string() : thisComputer() + "-";
    return target + "." + computer + std::to_string(platform::currentProcessId()) + "-" + std::to_string(counter) +
           suffix;
}

// One temporary file of this save, known as this process's own until it is
// moved into place or given up.
class Temporary {
public:
    explicit Temporary(const std::string& target, const char* suffix = kTemporarySuffix)
        : counter_(g_inProgress.claim()), path_(temporaryName(target, counter_, suffix)) {}
    ~Temporary() { g_inProgress.release(counter_); }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const std::string& path() const { return path_; }

private:
    unsigned long counter_;
    std::string path_;
};

// The digits that end `text`, taken off it; false when none do.
bool parseTrailingDigits(std::string_view& text, unsigned long& value) {
    std::size_t length = 0;
    while (length < text.size() && length < 10) {
        const char c = text[text.size() - 1 - length];
        if (c < '0' || c > '9')
            break;
        ++length;
    }
    if (length == 0)
        return false;
    value = 0;
    for (const char c : text.substr(text.size() - length))
        value = value * 10 + static_cast<unsigned long>(c - '0');
    text.remove_suffix(length);
    return true;
}

bool sameComputer(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Another machine's save may be between writing its temporary file and
// moving it, for as long as its disk or the network takes; a file it has
// not written for this long is none that it will still move.
constexpr unsigned kOtherMachinesLeftoverAfterSeconds = 24 * 60 * 60;

// True when `path` was last written no more than `seconds` ago, or later
// than now (another machine's clock), or when the system cannot tell.
bool writtenWithin(const std::string& path, unsigned seconds) {
    const unsigned long long written = platform::lastWritten(path);
    const unsigned long long now = platform::now();
    return written == 0 || written >= now || now - written <= seconds * platform::kCountsPerSecond;
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + platform::kFolderSeparator + name;
}

// True when `entry`, in `folder`, is a temporary file of `base` that no
// running save will finish: this computer's (or, in the form of earlier
// versions, any) whose process has ended, or with this process's id but not
// this process's file; or another computer's not written for a day, since
// this one cannot tell whether that computer's process still runs.
bool isLeftoverOf(const std::string& folder, std::string_view entry, const std::string& base) {
    const std::string_view suffix = kTemporarySuffix;
    if (entry.size() <= base.size() + 1 + suffix.size() || entry.substr(0, base.size()) != base ||
        entry[base.size()] != '.' || entry.substr(entry.size() - suffix.size()) != suffix)
        return false;
    std::string_view middle = entry.substr(base.size() + 1, entry.size() - base.size() - 1 - suffix.size());
    unsigned long owner = 0;
    unsigned long counter = 0;
    if (!parseTrailingDigits(middle, counter) || middle.empty() || middle.back() != '-')
        return false;
    middle.remove_suffix(1);
    if (!parseTrailingDigits(middle, owner))
        return false;
    if (!middle.empty()) {
        if (middle.size() < 2 || middle.back() != '-')
            return false;
        middle.remove_suffix(1);
        if (!std::all_of(middle.begin(), middle.end(), isNameCharacter))
            return false;
        if (!sameComputer(middle, thisComputer()))
            return !writtenWithin(inFolder(folder, std::string(entry)), kOtherMachinesLeftoverAfterSeconds);
    }
    if (owner == platform::currentProcessId())
        return !g_inProgress.holds(counter);
    return !platform::processAlive(owner);
}

void discard(const std::string& path) {
    // Nothing more can be done about a temporary file that will not go: the
    // first save after this process has ended removes it as a leftover.
    static_cast<void>(untilFree([&] { return platform::remove(path); }));
}

// A process killed mid-save leaves its temporary file behind; those of a
// running instance are its own business and stay. `named` are more files
// beside `target` whose names begin with its name: one listing finds the
// leftovers of all, which matters beside an image sequence of 100,000
// frames.
void removeLeftoversBeside(const std::string& target, const std::vector<std::string>& named) {
    // Named, not bound: a lambda may not capture a structured binding.
    const std::pair<std::string, std::string> split = splitFolder(target);
    const std::string& folder = split.first;
    const std::string& base = split.second;
    for (const std::string& entry : platform::entriesLike(folder, base + ".", ".tmp")) {
        const auto leftoverOf = [&](const std::string& of) { return isLeftoverOf(folder, entry, of); };
        if (leftoverOf(base) || std::any_of(named.begin(), named.end(), leftoverOf))
            discard(inFolder(folder, entry));
    }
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
    case Kind::Exists:
    case Kind::Failed:
        result.outcome = ReadOutcome::Unreadable;
        break;
    }
    result.bytes.clear();
    return result;
}

std::string fullPathOf(const std::string& name) {
    std::string full;
    return platform::fullPath(name, full) ? full : name;
}

bool restoreInterruptedSave(const std::string& name, std::size_t limit,
                            const std::function<bool(const std::string&)>& whole) {
    const auto [folder, base] = splitFolder(name);
    std::optional<std::string> newest;
    unsigned long long newestWritten = 0;
    for (const std::string& entry : platform::entriesLike(folder, base + ".", ".tmp")) {
        if (!isLeftoverOf(folder, entry, base))
            continue;
        const std::string path = inFolder(folder, entry);
        const ReadResult read = readFile(path, limit);
        if (read.outcome != ReadOutcome::Read || !whole(read.bytes))
            continue;
        const unsigned long long written = platform::lastWritten(path);
        if (!newest || written > newestWritten) {
            newest = path;
            newestWritten = written;
        }
    }
    if (!newest)
        return false;
    // Another instance may have saved since the caller found the name free:
    // then its preset stays, and the caller reads that one.
    if (untilFree([&] { return platform::moveNew(*newest, name); }).ok())
        platform::flushFolder(folder);
    return true;
}

namespace {

// How often a save goes from replacing to moving in and back, as the
// preset vanishes and reappears under other instances' saves.
constexpr int kPlacingRounds = 4;

// Puts the written `temporary` in `target`'s place: the system's replace
// where a file is there, a move where none is. Each failure is judged by
// the names that are left, not by what the code promises they are.
// `replaceTried` tells whether the system's replace was asked, which may
// have taken the old file away.
Status place(const std::string& temporary, const std::string& target, bool replacing, const std::string& replaced,
             bool& replaceTried) {
    Status status;
    for (int round = 0; round < kPlacingRounds; ++round, replacing = !replacing) {
        if (replacing) {
            replaceTried = true;
            status = untilFree([&] { return platform::replace(target, temporary, replaced); });
            // Kept whole under the name: the old file or, where the system
            // finished the move all the same, the new one.
            if (status.ok() || untilFree([&] { return platform::presence(target); }).kind != Kind::Missing)
                return status;
        } else {
            status = untilFree([&] { return platform::moveNew(temporary, target); });
            // Exists: another instance saved meanwhile; the last one wins.
            if (status.kind != Kind::Exists)
                return status;
        }
    }
    return status;
}

// Writes `bytes` to a new file beside `target`, with what `kept` holds, and
// puts it in `target`'s place in one step. The old file goes aside first:
// to `replaced` when given, which the caller then owns, and otherwise to a
// temporary name of this save's, removed once the save is done, where the
// platform's replace needs one (kReplaceNeedsAside). Named so, rather than
// by the system, it is a name the next save or restore knows.
void replaceResolved(const std::string& name, const std::string& target, const std::string& bytes,
                     const std::vector<std::string>& also, const platform::Kept& kept,
                     const std::string& replaced = {}) {
    // The other files' leftovers lie beside them as named, which is beside
    // the target too unless `name` is a link.
    std::vector<std::string> sameListing;
    for (const std::string& other : also) {
        const bool beside = target == name && splitFolder(other).first == splitFolder(name).first &&
                            other.compare(0, name.size() + 1, name + ".") == 0;
        if (beside)
            sameListing.push_back(splitFolder(other).second);
        else
            removeLeftoversBeside(other, {});
    }
    removeLeftoversBeside(target, sameListing);

    std::optional<Temporary> temporary;
    const Status written = untilFree([&] {
        // A taken name is a leftover that would not go, or another
        // program's file: either way not ours to remove, so take the next.
        Status status;
        for (int tried = 0; tried < kTemporaryNames; ++tried) {
            temporary.emplace(target);
            status = platform::writeNew(temporary->path(), bytes, kept);
            if (status.kind != Kind::Exists)
                break;
        }
        if (!status.ok() && status.kind != Kind::Exists)
            discard(temporary->path());
        return status;
    });
    if (!written.ok())
        fail("cannot write", temporary->path(), written);

    std::optional<Temporary> ownAside;
    if (replaced.empty() && platform::kReplaceNeedsAside)
        ownAside.emplace(target);
    const std::string& aside = ownAside ? ownAside->path() : replaced;
    bool replaceTried = false;
    const Status placed = place(temporary->path(), target, kept.exists, aside, replaceTried);
    if (!placed.ok()) {
        // With the old file gone from the name, the whole temporary file is
        // all there is of the preset: the next run's restore puts it there,
        // as the newest whole one beside the old file set aside.
        if (!replaceTried || untilFree([&] { return platform::presence(target); }).kind != Kind::Missing) {
            discard(temporary->path());
            if (ownAside && replaceTried)
                discard(ownAside->path());
        }
        fail("cannot replace", target, placed);
    }
    platform::flushFolder(splitFolder(target).first);
    // The old file, which another program may still hold open: then its
    // name lingers until that program lets go, and a later save clears it.
    if (ownAside && replaceTried)
        discard(ownAside->path());
}

// The path under which `name` is replaced, with what the file there has
// that its replacement keeps; a read-only file is refused.
std::string writableTarget(const std::string& name, platform::Links links, platform::Kept& kept) {
    std::string target;
    const Status resolved = untilFree([&] { return platform::resolve(name, links, target); });
    if (!resolved.ok())
        fail("cannot resolve", name, resolved);
    const Status writable = untilFree([&] { return platform::readAttributesToKeep(target, kept); });
    if (!writable.ok())
        fail("will not replace the read-only", target, writable);
    return target;
}

// A plain program writing in place would be refused by the file system
// exactly then; the replacement must do no less.
std::string replaceableTarget(const std::string& name, platform::Kept& kept) {
    const std::string target = writableTarget(name, platform::Links::FollowTrusted, kept);
    const Status probed = untilFree([&] { return platform::probeWrite(target, kept); });
    if (!probed.ok())
        fail("may not change", target, probed);
    return target;
}

}  // namespace

void replaceFile(const std::string& name, const std::string& bytes, const std::vector<std::string>& also) {
    // The temporary file goes beside the file a link points to, so that the
    // final move stays within one folder and the link stays a link.
    platform::Kept kept;
    const std::string target = replaceableTarget(name, kept);
    replaceResolved(name, target, bytes, also, kept);
}

void replaceKeepingBackup(const std::string& name, const std::string& bytes, const std::vector<std::string>& also,
                          const std::string& backup, const std::string& expected, std::size_t limit) {
    platform::Kept kept;
    const std::string target = replaceableTarget(name, kept);
    // A link in the backup's place is replaced, never followed: whoever
    // made it would otherwise choose the file that the preset's bytes go
    // to. A read-only backup is refused before anything changes.
    platform::Kept ignored;
    const std::string backupTarget = writableTarget(backup, platform::Links::Never, ignored);

    // The old file itself becomes the backup, with everything the system
    // keeps of it. It goes aside in the replace, so that of two instances
    // saving at once exactly one gets it.
    const Temporary replaced(target, kReplacedSuffix);
    replaceResolved(name, target, bytes, also, kept, replaced.path());
    const ReadResult old = readFile(replaced.path(), limit);
    if (old.outcome == ReadOutcome::Missing)
        return;  // nothing was there to replace
    // Read in full and other than expected: another instance saved in
    // between, and what it wrote is not the user's to keep.
    if (old.outcome == ReadOutcome::Read && old.bytes != expected) {
        discard(replaced.path());
        return;
    }
    // Moved, never replaced through the system's replace: that would give
    // the backup the rules of the old backup, which may let more people in.
    const Status moved = untilFree([&] { return platform::move(replaced.path(), backupTarget); });
    if (moved.ok()) {
        platform::flushFolder(splitFolder(backupTarget).first);
        return;
    }
    // Without its backup the save must not stand: the old preset goes back.
    if (untilFree([&] { return platform::replace(target, replaced.path(), {}); }).ok())
        platform::flushFolder(splitFolder(target).first);
    fail("cannot keep the backup", backupTarget, moved);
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
