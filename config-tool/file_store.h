#pragma once

// Every step that touches the disk: reading a file whole, writing one so
// that a power cut or a crash never leaves it half written and never
// loses the old text, one save at a time, waiting out other programs that
// hold a file for a moment, and finishing or clearing what cut-off saves
// left.
//
// Words
//   keep      retain something of the old file: what its replacement has of
//             it (platform::Kept), or its bytes as the backup
//   place     put the new text under the file's name
//   discard   remove a file of a save's own, once its part is known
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
//   save's is what a cut-off save left. Releases 1.6.0 to 1.7.0 take the
//   same lock. A lock file with other hard links refuses every save: the
//   user deletes it, which deletes no other name of its data.
//
// A save's names (and no other name is ever moved, restored or removed:
// not an earlier version's, not a user's "<file>.2024-06.old")
//   "<file>.save<n>.tmp"    its new file, written whole and flushed first
//   "<file>.save<n>.aside"  the old file that ReplaceFileW set aside, to go
//   "<file>.save<n>.old"    the old file, or its whole copy, waiting to
//                           become "<file>.bak"
//   "<file>.save<n>.copy"   a copy of the old file while it is written
//   "<file>.save<n>.torn"   the bytes a mend replaced: the user's, which no
//                           save removes
//   with <n> in decimal, no leading zero. Each is made with DELETE and
//   renamed or removed through the handle that made it, so a folder whose
//   DACL lets files be made and written but not deleted keeps none; each
//   is opened as itself, and a link at such a name is never followed. No
//   write goes through a name of the save's own that is a link, or whose
//   file has other hard links; renaming over one is allowed.
//
// The sign that a save was cut off
//   - a removable lock file: its being there. It goes when its holder lets
//     go, unless something of a save's is left beside the file, or could
//     not be told (SaveLock decides this in one place).
//   - a lock file that the folder lets nobody delete: its content, the
//     number of the save under way, one none of whose names is taken but
//     a waiting backup's (which it goes on naming), written before the
//     save makes its new file, so that a kill leaves no file that nothing
//     names and never has another save's new file taken for this one's;
//     empty, no sign.
//   - in either kind, a save that writes in place records its number
//     before the first byte changes, and empties the record, flushed, once
//     the name holds a whole text.
//
// The stages of a save (file_store.cpp's Save), what each leaves on the
// disk, and where a failure in it goes
//   stage      on the disk                          a failure here
//   Locked     the old file; backups to be made     OldFile, nothing of
//              the backup, the rest cleared         this save's beside it
//   Written    + the new file, whole and flushed    OldFile, the new file
//                                                   read and removed, or
//                                                   NewBesideOld
//   Recorded   + the lock file names the save       (before a write in
//              (where it cannot go, from before     place) as Written, the
//              the new file is made)                record emptied; cut
//                                                   off: TornWithNewBeside
//   Placed     the name holds the new text          none: the save stands
//   Done       the old file is "<file>.bak", waits  none
//              to become it, or is gone
//   Between Written and Placed the names decide, as read after each call:
//   the name holding the new text is placed, whatever the call answered
//   (a reply lost on a share); an empty name gets the new file moved in,
//   or the old one back, or else NewForTheNextLoad; the old text means the
//   call was refused; neither text means another program wrote it, and
//   the save starts over once from its checks. A name that cannot be read
//   is Unread: nothing is removed, and the sign stays. Where the two texts
//   are equal (OK pressed with nothing changed) a name holding them counts
//   as the new text under the file's name and as the old one under the
//   backup's. After the lock is lost nothing is removed or changed.
//
// Tried, then fallen back
//   The replace is tried first. Refused with 32 or 1175 (a holder), it is
//   waited out, then the text is written in place. Refused with 5, the
//   target is opened once for DELETE, sharing everything: denied, the
//   DACL refuses and the text is written in place at once; granted, the 5
//   is passing (a scanner) and is waited out like a sharing violation. A
//   folder whose DACL grants no delete (told with the lock) writes in
//   place at once. A folder that lets the file be written but no file be
//   made (the lock's CREATE_NEW refused with 5, no lock file there) has
//   the text written in place through the file's own open, which shares
//   only reading; a save that must keep the old bytes there and finds no
//   "<file>.bak" to write over is refused before anything changes.
//
// Written in place (platform::writeInPlace): the room first, then a NUL
//   where the text starts, the rest and the length, then the first byte,
//   each flushed, so that a write cut off never parses. A program holding
//   the file sees the NUL-first text meanwhile. The order holds only on a
//   device that honours flushes. A file that cannot be shortened (mapped)
//   keeps its length, the rest spaces.
//
// The backup
//   Once the name holds the new text the save stands. A backup that cannot
//   take "<file>.bak" yet (held, refused) waits as "<file>.save<n>.old",
//   with the sign, and the next save makes it the backup; while one waits
//   and the backup still cannot take it, a save that must keep a backup is
//   refused before anything changes. In a folder that lets nobody delete,
//   where a name once left can never be renamed, an existing backup is
//   written over instead, and where even that cannot be (held, a hard
//   link), the save is refused before anything changes. A rename over "<file>.bak" tries the
//   classic rename first, and only where that is refused with 5 and an
//   open of the backup for DELETE is granted, POSIX semantics
//   (FILE_RENAME_FLAG_POSIX_SEMANTICS); the note says which ran.
//
// Mechanisms, and what each buys
//   lock file opened sharing nothing   one save at a time, across processes
//                                      and computers, gone with its holder
//   lock file left as the sign         a listing only after a cut-off save
//                                      (a name that does not exist costs a
//                                      read of the folder under Wine)
//   numbered names                     a name still held or whose delete is
//                                      pending never fails a save (classic
//                                      delete semantics: FAT, exFAT, ReFS,
//                                      shares, Windows before 10 1903,
//                                      Wine); several cut-off saves told
//                                      apart and ordered without file times
//   roles in the names                 the restore knows a new text from an
//                                      old one, and a backup to be from a
//                                      file to discard
//   the record in the lock file        a torn file told from a typo; in a
//                                      folder without delete rights, the
//                                      leftovers found with no listing
//   the NUL first, written last        a write cut off never loads as a mix
//                                      of the two texts
//   reading what a name holds          outcomes judged by the bytes, never
//                                      by a call's answer
//   the look after a 5                 a DACL's refusal written in place at
//                                      once, a passing one waited out
//   probeWrite, the read-only check    no replace where a plain program may
//                                      not write (ReplaceFileW asks no
//                                      right to write the file)
//   the lock checked after a drop      nothing changed once another
//                                      computer may hold the lock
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
//   The owner is this user, as of any file this user makes. Written in
//   place, the file keeps everything it had.
//
// Links
//   A symbolic link at the name is followed when this user owns it, or on
//   this computer's own disks Administrators, SYSTEM or TrustedInstaller
//   (POSIX: this user or root); on a share only this user, whose SID alone
//   is not the server's too. Windows itself follows it, under its own
//   rules for links. Any other link refuses the save, and so does one whose
//   target has no path. A link at the backup's name is replaced; one at a
//   name of the save's own is never followed. A hard link keeps the old
//   text under its other names where the file is replaced; written in
//   place, every name of it gets the new text. A mapped or subst drive
//   keeps its name.
//
// End states of a save
//   - returned: the name holds the new text whole, with what the system's
//     replace keeps of the old file (its DACL, creation time, encryption,
//     streams); replaceKeepingBackup's old file is "<file>.bak", or waits
//     to become it.
//   - SaveFailed: its EndState below says what the name holds, and what
//     lies beside it for the next load or save.
//
// Errors
//   - waited out, each try opening its file anew: a sharing violation, a
//     lock violation, 1175, a pending delete at the file or the lock, a 5
//     at a replace or rename where the look shows something passing, and
//     a share's dropped connection (ERROR_NETNAME_DELETED,
//     ERROR_SEM_TIMEOUT, ERROR_NETWORK_UNREACHABLE, ERROR_DEV_NOT_EXIST,
//     ERROR_UNEXP_NET_ERR): kBusyAttempts tries. After a dropped connection
//     the lock is checked before anything changes; a durable handle that
//     reconnected with its open kept passes that check.
//   - never waited out: a refused right (STATUS_ACCESS_DENIED) that the
//     look confirms.
//   - refused before anything changes: a read-only file or backup, a file
//     this user may not write as a plain program would, a file that cannot
//     be read, a link of an owner not trusted, a name with no full path, a
//     hard-linked lock file, a second backup to keep while one waits.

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
    TornAlone,          // written in place where no file may be made, and cut short: the name starts with a
                        // NUL and never loads; nothing lies beside it (the read-me says how to mend it)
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
//     and that save's whole new file: mended, the torn bytes kept first as
//     "<file>.save<n>.torn" (never over a good backup) and the new text
//     written over them, the record emptied after the last flush. A torn
//     write of this version starts with a NUL and never loads; one of
//     1.7.0 may, and is then loaded as it is.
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
// old one open with FILE_SHARE_DELETE meanwhile); where none is, the new
// file is renamed in. Where the replace is refused (see "Tried, then
// fallen back"), the new text is written in place, as a plain program
// would, once it is whole and recorded beside it. A symbolic link of a
// trusted owner stays a link and its target gets the bytes. Before it
// writes, it finishes or removes what cut-off saves left. `note`, when
// given, gets what the trace should say of a save that went through.
void replaceFile(const std::string& name, const std::string& bytes, std::string* note = nullptr);

// Replaces `name` as replaceFile does; when the file it replaces holds
// `expected` (at most `limit` bytes are read to tell), that file becomes
// "<file>.bak": renamed there after the replace, or, written in place, a
// copy renamed over the old backup before the first byte changes; where
// the backup cannot take it yet, it waits (see "The backup"). A link at
// the backup's name is replaced, never followed. A recorded save's whole
// new file beside the file is never removed: the file it keeps may be the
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
