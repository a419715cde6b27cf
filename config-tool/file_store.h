#pragma once

// Every step that touches the disk: reading a file whole, writing one so
// that a power cut or a crash never leaves it half written, waiting out
// other programs that hold a file for a moment, and clearing the temporary
// files of processes that died mid-save.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellnor::files {

// How often a step of a busy file is tried, and how much longer each pause
// is than the last: ten tries over about a second, as SQLite's
// winRetryIoerr does. Here alone; the read-me and the tests go by these.
inline constexpr int kBusyAttempts = 10;
inline constexpr unsigned kBusyStepMs = 25;

enum class ReadOutcome {
    Read,        // `bytes` holds the whole file as stored
    Missing,     // there is no such file
    Unreadable,  // held beyond the wait, larger than the limit, not a regular file, or an I/O error
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string bytes;
};

// Reads the file `name` (relative to the working directory, or absolute)
// in binary, following symbolic links.
[[nodiscard]] ReadResult readFile(const std::string& name, std::size_t limit);

// `name` in the current working directory as a full path, fixed now: a
// component's file dialog may change the working directory later. `name`
// itself when the system gives no full path.
[[nodiscard]] std::string fullPathOf(const std::string& name);

// When `name` is missing and a save that has ended left a whole temporary
// file for it, that file takes its place, as the save's move would have: on
// FAT and exFAT a replacing move is a delete and then a rename, and a power
// cut between the two leaves only the temporary file. `whole` tells a whole
// file from a cut-off one by its bytes; of several whole ones the newest is
// taken. A file that appeared at `name` meanwhile is never replaced. True
// when one took the place.
bool restoreInterruptedSave(const std::string& name, std::size_t limit,
                            const std::function<bool(const std::string&)>& whole);

// Replaces the contents of `name` with `bytes` in one step: a reader sees
// the old file or the new one, never a mix, and after a power cut the new
// name never points at data that did not reach the disk. A symbolic link
// of a trusted owner (isTrustedOwner in each platform half says whose)
// stays a link and its target gets the bytes; any other link is refused. A
// read-only file, and one whose access rules do not let this user change
// it, are refused. The replacement keeps what platform::Kept holds of the
// old file; rules that cannot be kept refuse the save rather than change
// who may read the file.
// On failure throws std::runtime_error and leaves the old file byte for
// byte. The temporary file is removed too, unless the system refuses even
// that; the next save clears it then, as a leftover.
//
// Before it writes, it removes the temporary files that processes killed
// mid-save left: those of `name`, and those of the files named in `also`
// (other files that saves write, such as a backup beside it), as named.
void replaceFile(const std::string& name, const std::string& bytes, const std::vector<std::string>& also = {});

// Replaces `name` as replaceFile does, with a copy of `original`'s bytes:
// the copy gets `original`'s attributes and access rules, so that no one
// reads it who may not read the original. A symbolic link at `name` is
// replaced by the file itself, never followed. The copy is of a file about
// to be replaced: an original that replaceFile would refuse is refused here
// too, before anything is written.
void replaceWithCopy(const std::string& name, const std::string& bytes, const std::string& original);

// How the pauses between tries of a busy file pass. Tests put their own here
// to count the pauses instead of sitting through them; returns the one it
// replaces.
using Pause = void (*)(unsigned milliseconds);
Pause setPause(Pause pause);

// The C runtime's text mode on Windows, done here because the tool reads and
// writes through the system calls: LF is written as CR LF; on reading, CR LF
// becomes LF and a Ctrl-Z byte ends the input. Elsewhere text is stored as it is.
[[nodiscard]] std::string toTextMode(std::string_view text);
[[nodiscard]] std::string fromTextMode(std::string_view stored);

// Windows' conversions, whatever the platform, so that every platform's
// tests check them.
[[nodiscard]] std::string toCrLfText(std::string_view text);
[[nodiscard]] std::string fromCrLfText(std::string_view stored);

}  // namespace pellnor::files
