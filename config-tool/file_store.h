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
// cut between the two leaves only the temporary file, as do some failures
// of the system's replace. `whole` tells a whole file from a cut-off one by
// its bytes; of several whole ones the newest is taken. A file that
// appeared at `name` meanwhile is never replaced. True when one was tried,
// whether it took the place or another instance's file had: either way
// `name` is worth reading again.
bool restoreInterruptedSave(const std::string& name, std::size_t limit,
                            const std::function<bool(const std::string&)>& whole);

// Replaces the contents of `name` with `bytes` in one step: a reader sees
// the old file or the new one, never a mix, and after a power cut the new
// name never points at data that did not reach the disk. Where a file is
// there, the system's replace puts the new one in its place (other
// programs may hold the old one open meanwhile) and gives it the old one's
// access rules, creation time, encryption and streams; where none is, the
// new file is moved in. A symbolic link of a trusted owner (isTrustedOwner
// in each platform half says whose) stays a link and its target gets the
// bytes; any other link is refused. A read-only file is refused, and so is
// one the file system does not let this user change.
// On failure throws std::runtime_error, and the name holds the old file
// byte for byte, or the new one whole, or nothing and a whole temporary
// file beside it that the next restoreInterruptedSave puts there. A
// temporary file that is not needed is removed, unless the system refuses
// even that; the next save clears it then, as a leftover.
//
// Before it writes, it removes the temporary files that processes killed
// mid-save left: those of `name`, and those of the files named in `also`
// (other files that saves write, such as a backup beside it), as named.
void replaceFile(const std::string& name, const std::string& bytes, const std::vector<std::string>& also = {});

// Replaces `name` as replaceFile does, and the file it replaced becomes
// `backup`, whole and with all the system keeps of it, when it held
// `expected` (at most `limit` bytes are read to tell): another instance may
// have saved in between, and then there is nothing of the user's to keep.
// A symbolic link at `backup` is replaced, never followed; a read-only
// backup is refused before anything changes. When the backup cannot be put
// in place, the old file goes back and the save throws.
void replaceKeepingBackup(const std::string& name, const std::string& bytes, const std::vector<std::string>& also,
                          const std::string& backup, const std::string& expected, std::size_t limit);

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
