#pragma once

// Every step that touches the disk: reading a file whole, writing one so
// that a power cut or a crash never leaves it half written, one save at a
// time, waiting out other programs that hold a file for a moment, and
// finishing or clearing what cut-off saves left.
//
// Calling sequence
//   A run reads the file (readFile). Where it is missing, or holds bytes
//   that do not load, it asks restoreInterruptedSave, which hands back the
//   bytes a cut-off save left there, if any. It saves with replaceFile, or
//   replaceKeepingBackup where the old bytes are to be kept. Every save
//   and restore holds the file's lock for its whole length.
//
// The lock
//   "<file>.lock" beside the file it replaces, where <file> is the name or,
//   for a symbolic link, the file it points to: an open that the system
//   keeps exclusive across processes and, on a share, across computers,
//   and lets go of when its process ends for any reason. So under the lock
//   no other save of the file runs, and whatever lies beside it of a
//   save's is what a cut-off save left.
//
// A save's names (and no other name is ever moved, restored or removed:
// not an earlier version's, not a user's "<file>.2024-06.old")
//   "<file>.save<n>.tmp"    its new file, written whole and flushed first
//   "<file>.save<n>.aside"  the old file that ReplaceFileW set aside
//   "<file>.save<n>.old"    the old file set aside to become the backup
//   "<file>.save<n>.copy"   a copy of the old file, written to become the backup
//   with <n> in decimal, no leading zero. Each is made with DELETE and
//   renamed or removed through the handle that made it, so a folder whose
//   DACL lets files be made and written but not deleted keeps none; each
//   is opened as itself, and a link at such a name is never followed.
//
// The stale lock file (the sign that a save was cut off)
//   - removable lock file: its being there. Its holder removes it once
//     done, unless a file it could not remove stays, or one it deleted
//     keeps its name while another program holds it. A save that finds it
//     lists the folder and numbers its files above the highest it finds;
//     any other takes the first free number.
//   - a lock file that the folder lets nobody delete: its contents, the
//     number of the save under way, written once its new file is whole
//     and emptied once the name holds a whole text; empty, no sign.
//   - in either kind, a save that writes in place records its number so
//     before the first byte changes.
//
// What a save keeps of the old file
//   ReplaceFileW gives the new file the old one's DACL (protected or not,
//   entry for entry), creation time, EFS encryption, compression, short
//   name, object identifier and named streams. Before a byte is written
//   the new file has what the replace cannot give it: the hidden, system,
//   not-content-indexed, pinned and unpinned attributes; an encrypted
//   preset's encryption, for its users (DuplicateEncryptionInfoFile); and,
//   where the volume keeps DACLs, one that grants this user alone, which a
//   share that refuses the old DACL leaves in place (tighter, never
//   looser). FAT and exFAT keep none; the first preset takes the folder's.
//   The owner is this user, as of any file this user makes.
//
// Links
//   A symbolic link at the name is followed when this user owns it, or on
//   this computer's own disks Administrators, SYSTEM or TrustedInstaller
//   (POSIX: this user or root); on a share only this user, whose SID alone
//   is not the server's too. Windows itself follows it, under its own
//   rules for links. Any other link refuses the save, and so does one whose
//   target has no path. A link at the backup's name is replaced; one at a
//   name of the save's own is never followed. A hard link keeps the old
//   text under its other names. A mapped or subst drive keeps its name.
//
// End states of a save
//   - returned: the name holds the new text whole, with what the system's
//     replace keeps of the old file (its DACL, creation time, encryption,
//     streams); replaceKeepingBackup's old file is "<file>.bak".
//   - SaveFailed: its EndState below says what the name holds, and what
//     lies beside it for the next load or save.
//
// Errors
//   - waited out, each try opening its file anew: a sharing violation, a
//     lock violation, 1175, a pending delete at the file or the lock, and a
//     share's passing errors (ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT,
//     ERROR_NETWORK_UNREACHABLE, ERROR_DEV_NOT_EXIST): kBusyAttempts tries.
//   - never waited out: a refused right (STATUS_ACCESS_DENIED), but at a
//     rename over a name whose file another program holds, which Windows
//     answers the same.
//   - refused before anything changes: a read-only file or backup, a file
//     this user may not write as a plain program would, a link of an owner
//     not trusted, a name with no full path.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellnor::files {

// What a failed save left under the file's name and beside it.
enum class EndState {
    OldFile,            // the name holds the old file byte for byte (or what another program wrote there
                        // meanwhile), or nothing where there was none; nothing of this save's beside it
    NewBesideOld,       // the old file, and the whole new file beside it, which the next save clears
    NewForTheNextLoad,  // nothing under the name, the whole new file beside it: the next load puts it there
    TornWithNewBeside,  // written in place and cut short: neither text whole under the name, which starts
                        // with a NUL; the new text whole beside it and recorded, which the next load mends
    Unread,             // what the name holds could not be read (a share still down): nothing was removed,
                        // and the sign stays for the next load or save
};

// What every failed save throws: the step, the path and the system's
// error code as its text, and what it left.
class SaveFailed : public std::runtime_error {
public:
    SaveFailed(const std::string& what, EndState state) : std::runtime_error(what), state_(state) {}
    [[nodiscard]] EndState state() const { return state_; }

private:
    EndState state_;
};

// How often a step of a busy file is tried, and how much longer each pause
// is than the last: ten tries over about a second, as SQLite's
// winRetryIoerr does. Here alone; the read-me and the tests go by these.
inline constexpr int kBusyAttempts = 10;
inline constexpr unsigned kBusyStepMs = 25;

// How long a save waits for another instance's to end, in all, by the
// clock, and how often it looks: ten instances saving at once, beside
// 100,000 other files under Wine, all get through. Here alone; the read-me
// and the tests go by these.
inline constexpr unsigned kLockWaitMs = 10000;
inline constexpr unsigned kLockPollMs = 20;

enum class ReadOutcome {
    Read,        // `bytes` holds the whole file as stored
    Missing,     // there is no such file
    Unreadable,  // held beyond the wait, larger than the limit, not a regular file, or an I/O error
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string bytes;
    unsigned long code = 0;  // the system's error code, where it was not read
};

// Reads the file `name` (relative to the working directory, or absolute)
// in binary, following symbolic links.
[[nodiscard]] ReadResult readFile(const std::string& name, std::size_t limit);

// `name` in the current working directory as a full path, fixed now: a
// component's file dialog may change the working directory later. Empty
// when the system gives none: no load or save then falls back to a name
// relative to whatever folder is current.
[[nodiscard]] std::string fullPathOf(const std::string& name);

// Under the lock, what a cut-off save left of `name`, which is missing or
// does not load (`whole` tells which bytes do):
//   - missing, with the stale lock file: the whole new file of the highest
//     number is put back, or else the whole old file the replace set aside;
//     numbers order the saves, never a file's time. An old file that was to
//     become the backup becomes it.
//   - there, not whole, beside the record of a save that wrote it in place
//     and that save's whole new file: mended, the torn bytes kept as
//     "<file>.bak" and the new text written over them.
//   - anything else is left as it is: a first start, a preset the user
//     deleted, one with a typo.
// Returns the bytes `name` holds now, read under the lock (put back,
// mended, saved by another instance meanwhile, or as they were); nothing
// when it holds none. A put-back or mend that fails keeps the stale lock
// file and what lies beside it.
[[nodiscard]] std::optional<std::string> restoreInterruptedSave(
    const std::string& name, std::size_t limit, const std::function<bool(const std::string&)>& whole);

// Replaces the contents of `name` with `bytes` in one step: a reader sees
// the old file or the new one, never a mix. Where a file is there,
// ReplaceFileW puts the new one in its place (other programs may hold the
// old one open with FILE_SHARE_DELETE meanwhile); where none is, the new file is
// renamed in. Only where no replace can go through, another program's open
// without FILE_SHARE_DELETE (after the wait) or DACLs that grant no
// DELETE, is the new text written in place, as a plain program would, once
// it is whole and recorded beside it. A symbolic link of a trusted owner
// stays a link and its target gets the bytes. Before it writes, it
// finishes or removes what cut-off saves left.
void replaceFile(const std::string& name, const std::string& bytes, std::string* note = nullptr);

// Replaces `name` as replaceFile does; when the file it replaces holds
// `expected` (at most `limit` bytes are read to tell), that file becomes
// "<file>.bak": moved there after the replace, or, written in place, a copy
// renamed over the old backup before the first byte changes. A link at the
// backup's name is replaced, never followed. A recorded save's whole new
// file beside the file is never removed: the file it keeps may be the
// torn one.
void replaceKeepingBackup(const std::string& name, const std::string& bytes, const std::string& expected,
                          std::size_t limit, std::string* note = nullptr);

// How the pauses between tries of a busy file pass, and the clock that the
// lock's wait is measured by. Tests put their own here, together, so that
// their pauses move their clock on instead of being sat through; returns
// the timing it replaces.
using Pause = void (*)(unsigned milliseconds);
using Clock = std::uint64_t (*)();  // milliseconds, from any start, never going back
struct Timing {
    Pause pause;
    Clock now;
};
Timing setTiming(Timing timing);

}  // namespace pellnor::files
