#pragma once

// Every step that touches the disk: reading a file whole, writing one so
// that a power cut or a crash never leaves it half written, one save at a
// time, waiting out other programs that hold a file for a moment, and
// finishing or clearing what cut-off saves left.

#include <cstddef>
#include <cstdint>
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
// component's file dialog may change the working directory later. Empty
// when the system gives none: no load or save then falls back to a name
// relative to whatever folder is current.
[[nodiscard]] std::string fullPathOf(const std::string& name);

// How long a save waits for another instance's to end, in all, and how
// often it looks: ten instances saving at once, beside 100,000 other
// files under Wine, all get through. Here alone; the read-me and the tests
// go by these.
inline constexpr unsigned kLockWaitMs = 10000;
inline constexpr unsigned kLockPollMs = 20;

// Every save and every restore holds the lock "<file>.lock" beside the
// file it replaces for its whole length, where <file> is `name` or, for a
// symbolic link, the file it points to: an open that the system keeps
// exclusive across processes and, on a share, across computers, and lets
// go of when its process ends for any reason. So under the lock no other
// save of the file runs, and whatever a save leaves beside it is of a save
// that was cut off. A save's names have one form, and no other name is
// ever moved, restored or removed (not an earlier version's, not a user's
// "<file>.2024-06.old"):
//   "<file>.save<n>.tmp"    its new file, written whole and flushed before the replace
//   "<file>.save<n>.aside"  the old file the replace set aside
//   "<file>.save<n>.old"    the old file set aside to become the backup
//   "<file>.save<n>.copy"   a copy of the old file, written to become the backup
// with <n> in decimal, no leading zero. Each file a save makes is asked
// for with DELETE, and renamed or removed through the handle that made it:
// a folder whose DACL lets files be made and written but not deleted
// ("Write" without "Modify") then keeps none of them. Each is opened as itself: a link
// at such a name is never followed, and the file it leads to is never
// written, taken as the lock, read, moved or removed; a link at the lock's
// name refuses the save.
//
// The sign. The lock's holder removes its file once done, unless something
// it could not remove stays, or a file it deleted keeps its name while
// another program holds it. A save that finds the file there lists the
// folder and numbers its own files one above the highest it finds; no
// other save lists, and takes the first free number. Where the folder
// lets nobody delete the lock's file, it stays for good, and its contents
// are the sign instead: the number of the save under way, recorded once
// its new file is whole and emptied once the file holds a whole text.
// Every save that writes in place records its number so, in either kind
// of folder, before the first byte changes.

// When `name` is missing and a cut-off save left the sign, puts back what
// that save left: its whole new file of the highest number (`whole` says
// which are whole), or else the old file it set aside; and makes an old
// file that was to become the backup the backup. When `name` holds a file
// that is not whole beside the record of a save that wrote it in place,
// and that save's whole new file, mends it: the torn bytes become
// "<file>.bak" and the new text is written over them. A file with a typo
// and no such record is the user's, and stays as it is. Numbers order the saves,
// never a file's time. On FAT and exFAT a replacing move is a delete and
// then a rename, and a power cut between the two leaves only those, as do
// some failures of the system's replace.
// End states: without the sign, or for a link whose target is missing,
// nothing changes (a first start); a put-back or a mend that fails keeps
// the sign and the files. True when `name` holds a file now (put back,
// mended, or saved by another instance meanwhile): it is worth reading
// again.
bool restoreInterruptedSave(const std::string& name, std::size_t limit,
                            const std::function<bool(const std::string&)>& whole);

// Replaces the contents of `name` with `bytes` in one step: a reader sees
// the old file or the new one, never a mix, and after a power cut the new
// name never points at data that did not reach the disk. Where a file is
// there, the system's replace puts the new one in its place (other
// programs may hold the old one open sharing deletion meanwhile) and gives
// it the old one's access rules, creation time, encryption and streams;
// where none is, the new file is renamed in through the handle that made
// it. Only where no replace can go through is the new text written in
// place, as a plain program would write it, once it is whole on the disk
// beside it: a program holds the file open without sharing deletion (and
// still does after the wait), or the DACLs grant no DELETE. A program that
// holds the new file at the replace is waited out, and then the save fails. A symbolic link of a
// trusted owner stays a link and its target gets the bytes; any other link
// is refused. A read-only file is refused, and so is one the file system
// does not let this user change.
// Share errors that pass (ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT,
// ERROR_NETWORK_UNREACHABLE, ERROR_DEV_NOT_EXIST) are waited out like a
// sharing violation; a lock whose handle stops working (its connection
// dropped) fails the save before the replace or any clearing up.
// On failure throws std::runtime_error, and the name holds the old file
// byte for byte, or the new one whole, or (written in place, cut short)
// neither, with the new text whole beside it and recorded, which the next
// restoreInterruptedSave puts in its place; or nothing and a whole new
// file beside it that the next restoreInterruptedSave puts there.
// Before it writes, it finishes or removes what cut-off saves left (see
// above).
void replaceFile(const std::string& name, const std::string& bytes);

// Replaces `name` as replaceFile does; when the file it replaces holds
// `expected` (at most `limit` bytes are read to tell), that file becomes
// "<file>.bak" beside it, whole and with all the system keeps of it. A
// symbolic link at the backup's name is replaced, never followed; a
// read-only backup, or a file that cannot be read in full, is refused
// before anything changes. When the backup cannot be put in place, the old
// file goes back under its name and the save throws. Written in place, the
// backup is a copy under a name of its own, renamed over the old backup
// before the first byte of the file changes (an old backup that the folder
// lets nobody delete is written in place instead). A whole new file that a
// cut-off save recorded is never removed by this save: the file it keeps
// may be the torn one.
void replaceKeepingBackup(const std::string& name, const std::string& bytes, const std::string& expected,
                          std::size_t limit);

// How the pauses between tries of a busy file pass, and the clock that the
// lock's wait is measured by: a deadline, so that on a slow share the time
// each try takes counts too. Tests put their own here, together, so that
// their pauses move their clock on instead of being sat through; returns
// the timing it replaces.
using Pause = void (*)(unsigned milliseconds);
using Clock = std::uint64_t (*)();  // milliseconds, from any start, never going back
struct Timing {
    Pause pause;
    Clock now;
};
Timing setTiming(Timing timing);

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
