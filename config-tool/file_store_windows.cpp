// The file steps on Windows. Paths go through the wide calls: a working
// folder's name need not fit the ANSI code page ("設定" does not fit 1252).

#include "windows_text_and_handles.h"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <climits>
#include <cstring>
#include <vector>

#include "file_store_platform.h"

namespace pellnor::files::platform {

const char kFolderSeparator = '\\';
const unsigned long kOtherLinks = ERROR_TOO_MANY_LINKS;

namespace {

using windows::FileHandle;
using windows::FindHandle;
using windows::LocalMemory;
using windows::ObjectHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// On every open of a name that a user or a folder chose: a name that leads
// to a named pipe lets the pipe's server identify this user, never act as
// this user.
constexpr DWORD kNoImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
// What a write that reports success without taking a byte counts as.
constexpr DWORD kNoProgress = ERROR_WRITE_FAULT;
// The most one ReadFile or WriteFile is asked to move.
constexpr std::size_t kChunk = 0x10000000;

Status statusOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {Kind::Missing, error};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return {Kind::Exists, error};
    // An open of another program's that does not share what this one
    // asks: for a moment, or, for a lock, as long as its holder saves.
    // The replace's 1175 leaves both names as they were for the same
    // reason, a holder that does not share deletion (no FILE_SHARE_DELETE).
    case ERROR_SHARING_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
        return {Kind::SharingViolation, error};
    // A byte-range lock another program holds for a moment.
    case ERROR_LOCK_VIOLATION:
        return {Kind::Busy, error};
    // A share whose connection drops for a moment, as Wi-Fi or a VPN does:
    // the next try opens the file anew. SQLite's winIoerrCanRetry1 waits
    // out the first four too; ERROR_UNEXP_NET_ERR is what SMB answers when
    // the reply of a call that took effect is lost.
    case ERROR_NETNAME_DELETED:
    case ERROR_SEM_TIMEOUT:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_UNEXP_NET_ERR:
        return {Kind::Dropped, error};
    // A right refused; a pending delete, which answers the same code, is
    // told by lastError.
    case ERROR_ACCESS_DENIED:
        return {Kind::Denied, error};
    default:
        return {Kind::Failed, error};
    }
}

// STATUS_DELETE_PENDING: the open met a file deleted while another program
// holds it. Win32 folds it into ERROR_ACCESS_DENIED with a refused right;
// only the NT status tells the two apart.
constexpr LONG kDeletePending = static_cast<LONG>(0xC0000056);

// The NT status of the last failed call, where ntdll tells it.
LONG lastNtStatus() {
    using Query = LONG(NTAPI*)();
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
    return query != nullptr ? query() : 0;
}

Status lastError() {
    const DWORD error = GetLastError();
    // Read at once: the next call may change it.
    if (error == ERROR_ACCESS_DENIED && lastNtStatus() == kDeletePending)
        return {Kind::Lingers, error};
    return statusOf(error);
}

const Status kNotUnicode = {Kind::Failed, ERROR_NO_UNICODE_TRANSLATION};

// A UTF-8 path of the module's as the wide calls take it, or kNotUnicode
// (as LLVM's widenPath).
Status widenPath(const std::string& path, std::wstring& wide) {
    return windows::toWide(path, wide) ? Status{} : kNotUnicode;
}

// ERROR_REPARSE_POINT_ENCOUNTERED (4395), which MinGW's headers lack:
// what a name of the save's own holds when it is not the save's file.
constexpr DWORD kNotItself = 4395;

// FileDispositionInfoEx and FileRenameInfoEx, which MinGW's headers do not
// name, and the rename's flags (FILE_RENAME_INFO's Flags, in the union
// with ReplaceIfExists).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

std::wstring folderOf(const std::wstring& path) {
    const std::size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? L"." : path.substr(0, at);
}

// The path of the file `file` is open on, as the system spells it.
Status finalPath(HANDLE file, std::wstring& final) {
    final.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file, final.data(),
                                                       static_cast<DWORD>(final.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return lastError();
        if (length < final.size()) {
            final.resize(length);
            return {};
        }
        final.resize(length);
    }
}

// True only when the file system tells the two folders apart by its own
// identity of them, however the paths are spelled.
bool differentFolders(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::wstring* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        FileHandle folder(CreateFileW(paths[i]->c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | kNoImpersonation, nullptr));
        if (!folder.valid() || !GetFileInformationByHandle(folder.get(), &info[i]))
            return false;
    }
    return info[0].dwVolumeSerialNumber != info[1].dwVolumeSerialNumber ||
           info[0].nFileIndexHigh != info[1].nFileIndexHigh || info[0].nFileIndexLow != info[1].nFileIndexLow;
}

std::wstring baseOf(const std::wstring& path) {
    const std::size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

// Whether `file`, opened by `name` with FILE_FLAG_OPEN_REPARSE_POINT, is
// the file of that name itself: Foreign when it is not. On Windows a link
// there shows as a name-surrogate reparse point (a symbolic link, a
// junction; a cloud file's placeholder is none, and is the file itself).
// Wine shows a Unix link as the file it leads to, and there only the final
// path tells: another name, or another folder by the file system's own
// identity of it. That holds on Windows too, where a final path is named.
Status isItself(HANDLE file, const std::wstring& name) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag))
        return lastError();
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag)))
        return {Kind::Foreign, kNotItself};
    std::wstring final;
    // A file system that names no final path has shown its reparse points.
    if (!finalPath(file, final).ok())
        return {};
    if (CompareStringOrdinal(baseOf(final).c_str(), -1, baseOf(name).c_str(), -1, TRUE) != CSTR_EQUAL ||
        differentFolders(folderOf(name), folderOf(final)))
        return {Kind::Foreign, kNotItself};
    return {};
}

// Whether `file` is the only name of its data: a hard link made at a name
// of the save's own would have a write through it change another file.
// A file system that cannot say has no hard links to tell.
Status onlyLink(HANDLE file) {
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info))
        return {};
    return info.NumberOfLinks > 1 ? Status{Kind::Foreign, kOtherLinks} : Status{};
}

// This process's user, as its token names it, in `buffer`; null when the
// token cannot tell.
PSID thisUser(std::vector<unsigned char>& buffer) {
    ObjectHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return nullptr;
    DWORD size = 0;
    static_cast<void>(GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size));
    if (size == 0)
        return nullptr;
    buffer.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return nullptr;
    return reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
}

bool isThisUser(PSID sid) {
    std::vector<unsigned char> buffer;
    const PSID user = thisUser(buffer);
    return user != nullptr && EqualSid(user, sid) != FALSE;
}

// Whose links a save follows: this user's, and on this computer's own
// disks the system's too, the way Linux's protected_symlinks weighs the
// owner of a link against whoever follows it. A link that anyone else made
// may lead to any file this user may write. Administrators, SYSTEM and
// TrustedInstaller have the same SIDs on every computer, so on a share
// they are the server's, who are nobody this user trusts.
bool isTrustedOwner(PSID owner, bool onShare) {
    if (owner == nullptr)
        return false;
    if (onShare)
        return isThisUser(owner);
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid))
        return true;
    // NT SERVICE\TrustedInstaller, which owns what Windows installs.
    LocalMemory<void> installer;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", installer.put()) &&
        EqualSid(owner, installer.get()))
        return true;
    return isThisUser(owner);
}

// Whether the link `link` is open on, not the file it names, has a
// trusted owner.
Status checkLinkOwner(HANDLE link, bool onShare) {
    PSID owner = nullptr;
    LocalMemory<void> descriptor;
    const DWORD error = GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                        nullptr, nullptr, descriptor.put());
    if (error != ERROR_SUCCESS)
        return statusOf(error);
    if (!isTrustedOwner(owner, onShare))
        return {Kind::Failed, ERROR_ACCESS_DENIED};
    return {};
}

using windows::kExtendedPrefix;
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";

bool startsWith(const std::wstring& text, const wchar_t* start) {
    return text.rfind(start, 0) == 0;
}

// `path` as a full path in the extended form, made once: from a path the
// caller fixed at the start, which is full already, it is only the prefix;
// false when it is no Unicode or has no full path.
bool wideFullPath(const std::string& path, std::wstring& full) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return false;
    if (startsWith(name, kExtendedPrefix) || startsWith(name, kDevicePrefix)) {
        full = std::move(name);
        return true;
    }
    full.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return false;
        if (length < full.size()) {
            full.resize(length);
            full = windows::extendedPath(full);
            return true;
        }
        full.resize(length);
    }
}

// Wine shows a Unix symbolic link as the file it leads to, with no owner
// to check; only there does a file in another folder than its name says
// stand for one. Its ntdll alone exports this.
bool runningOnWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A protected DACL that lets only this user in and inherits nothing from
// the folder: what a replacement holds while it is written, before the
// replace gives it the old file's DACL. A share that will not take that
// one leaves it so, tighter than before, never looser.
class PrivateDacl {
public:
    Status make() {
        const PSID user = thisUser(userBuffer_);
        if (user == nullptr)
            return {Kind::Failed, GetLastError()};
        acl_.resize((sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user) + sizeof(DWORD) - 1) /
                    sizeof(DWORD));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return {Kind::Failed, GetLastError()};
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
        return {};
    }
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    std::vector<unsigned char> userBuffer_;
    std::vector<DWORD> acl_;  // DWORDs, for the alignment an ACL needs
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

#ifndef FILE_ATTRIBUTE_PINNED
#define FILE_ATTRIBUTE_PINNED 0x00080000
#endif
#ifndef FILE_ATTRIBUTE_UNPINNED
#define FILE_ATTRIBUTE_UNPINNED 0x00100000
#endif

// The attributes a replacement is born with: the ones a user sets (in
// Explorer, or OneDrive's "Always keep on this device" and "Free up
// space"), and encryption, which must be asked for before a byte is
// written. The system's replace would carry the rest, but Wine's keeps none.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_PINNED |
                                  FILE_ATTRIBUTE_UNPINNED | FILE_ATTRIBUTE_ENCRYPTED;
// Those that CreateFileW itself takes; the others are set on the open file.
constexpr DWORD kCreatedWith = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Whether the file `file` is open on lies on a share, or on a volume whose
// kind cannot be told, which counts as one: only where Windows names this
// computer's own disk is it not.
bool onShare(HANDLE file, const std::wstring& path) {
    FILE_REMOTE_PROTOCOL_INFO remote{};
    if (GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &remote, sizeof remote))
        return true;
    std::wstring root(path.size() + 2, L'\0');
    if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return true;
    switch (GetDriveTypeW(root.c_str())) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
        return false;
    default:
        return true;
    }
}

}  // namespace

OwnedHandle::~OwnedHandle() {
    if (value_ != kNone)
        // A lock, a link only looked at, or a new file whose bytes were
        // flushed before it was handed over: a close has nothing to lose.
        static_cast<void>(CloseHandle(reinterpret_cast<HANDLE>(value_)));
}

namespace {

// FILE_READ_DATA and DELETE take part in sharing checks (MS-FSA
// 2.1.5.1.2.2); the data is the sign where the file cannot be removed, and
// the attributes tell a link. Opened as itself: a link at the name is never
// taken for the lock.
constexpr DWORD kLockData = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kLockFlags = FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation;

// An open of `name` itself for DELETE alone, sharing everything, at once
// let go: only an open without FILE_SHARE_DELETE is in its way, or a DACL
// that grants no DELETE.
Status openForDelete(const std::wstring& name) {
    const FileHandle file(CreateFileW(name.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr));
    return file.valid() ? Status{} : lastError();
}

// Whether the folder of the lock `name`, which this process holds sharing
// nothing, lets its files be deleted: a second open for DELETE is then
// refused for the sharing, since the access check comes first; where the
// DACL grants no DELETE, it is denied. A file made by this process may
// still be deleted through the open that made it.
bool lockFolderDeletes(const std::wstring& name) {
    return openForDelete(name).kind != Kind::Denied;
}

// Opens the lock file a holder left behind, or another's now, sharing
// nothing; without DELETE where the folder grants none to a file this
// process did not make, which still keeps every other save out while
// held, as the access check comes before the sharing check.
Status openLeftBehind(const std::wstring& name, FileHandle& file, LockFound& found) {
    file = FileHandle(CreateFileW(name.c_str(), kLockData | DELETE, 0, nullptr, OPEN_EXISTING, kLockFlags, nullptr));
    Status opened = file.valid() ? Status{} : lastError();
    if (opened.kind == Kind::Denied) {
        file = FileHandle(CreateFileW(name.c_str(), kLockData, 0, nullptr, OPEN_EXISTING, kLockFlags, nullptr));
        opened = file.valid() ? Status{} : lastError();
        found.removable = false;
    }
    // Gone between the two opens, as its holder let go: try again.
    if (opened.kind == Kind::Missing)
        return {Kind::Busy, opened.code};
    if (!opened.ok())
        return opened;
    found.leftBehind = true;
    const Status itself = isItself(file.get(), name);
    return itself.ok() ? onlyLink(file.get()) : itself;
}

}  // namespace

Status takeLock(const std::string& path, OwnedHandle& lock, LockFound& found) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    // Sharing nothing, the open keeps every other out, a process's and, on
    // a share, another computer's, as the server enforces it; the system
    // closes it when the process ends, whichever way. Not deleted on close:
    // its holder removes it once done, so that a save cut off leaves it
    // behind as the sign that the next save has something to finish. Made
    // new first: CREATE_NEW never follows a link put at the name, where
    // OPEN_ALWAYS would make the file a dangling one leads to.
    found = LockFound{};
    FileHandle file(CreateFileW(name.c_str(), kLockData | DELETE, 0, nullptr, CREATE_NEW, kLockFlags, nullptr));
    if (!file.valid()) {
        const Status made = lastError();
        if (made.kind != Kind::Exists && made.kind != Kind::Denied)
            return made;
        const Status opened = openLeftBehind(name, file, found);
        // Refused to be made, and not there: a folder that grants no
        // "Create files". Only then; a lock file there that this user may
        // not open is another's, and refuses the save.
        if (made.kind == Kind::Denied && (opened.kind == Kind::Busy || opened.kind == Kind::Missing)) {
            found.noFileMade = true;
            return made;
        }
        if (!opened.ok())
            return opened;
    }
    found.folderDeletes = found.removable && lockFolderDeletes(name);
    lock = OwnedHandle(reinterpret_cast<std::intptr_t>(file.release()));
    return {};
}

void letGoOfLock(const std::string&, OwnedHandle& lock, bool remove) {
    if (remove) {
        // Through the open itself, which no other may share. Should it not
        // go, the next save takes it for a sign and only looks in vain.
        FILE_DISPOSITION_INFO disposition{TRUE};
        static_cast<void>(SetFileInformationByHandle(reinterpret_cast<HANDLE>(lock.get()), FileDispositionInfo,
                                                     &disposition, sizeof disposition));
    }
    lock = OwnedHandle();
}

namespace {

// Reads what `file` is open on, whole, from its start, up to `limit` bytes.
Status readFrom(HANDLE file, std::size_t limit, std::string& bytes) {
    // A device or a pipe in the file's place has no end to read up to.
    if (GetFileType(file) != FILE_TYPE_DISK)
        return {Kind::Failed, ERROR_BAD_FILE_TYPE};
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return lastError();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size))
        return lastError();
    if (static_cast<unsigned long long>(size.QuadPart) > limit)
        return {Kind::Failed, ERROR_FILE_TOO_LARGE};

    // One byte more than the limit shows a file that grew past it meanwhile.
    bytes.resize(static_cast<std::size_t>(size.QuadPart) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (filled > limit)
                return {Kind::Failed, ERROR_FILE_TOO_LARGE};
            bytes.resize(filled * 2 < limit + 1 ? filled * 2 : limit + 1);
        }
        DWORD got = 0;
        const std::size_t room = bytes.size() - filled;
        if (!ReadFile(file, bytes.data() + filled, static_cast<DWORD>(room < kChunk ? room : kChunk), &got,
                      nullptr))
            return lastError();
        if (got == 0)
            break;
        filled += got;
    }
    bytes.resize(filled);
    return {};
}

}  // namespace

Status readWhole(const std::string& path, std::size_t limit, std::string& bytes, bool own) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    const DWORD flags = own ? FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation : FILE_ATTRIBUTE_NORMAL | kNoImpersonation;
    const FileHandle file(CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    // A folder is refused with "access denied", which no wait will change.
    if (!file.valid())
        return lastError();
    if (own) {
        if (const Status itself = isItself(file.get(), name); !itself.ok())
            return itself;
    }
    return readFrom(file.get(), limit, bytes);
}

Status openOwn(const std::string& path, OwnedHandle& file) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    // Readers may look on; nobody may write it, or rename or delete it,
    // between what is read here and what is moved.
    FileHandle own(CreateFileW(name.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr));
    if (!own.valid())
        return lastError();
    const Status itself = isItself(own.get(), name);
    if (!itself.ok())
        return itself;
    file = OwnedHandle(reinterpret_cast<std::intptr_t>(own.release()));
    return {};
}

Status readOpen(const OwnedHandle& file, std::size_t limit, std::string& bytes) {
    return readFrom(reinterpret_cast<HANDLE>(file.get()), limit, bytes);
}

namespace {

// One rename through `file` to `destination`, of the information class
// `kind` with `flags` (ReplaceIfExists for FileRenameInfo).
Status renameThrough(HANDLE file, const std::wstring& destination, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags) {
    // FileName is a full path here, which SetFileInformationByHandle turns
    // into the system's own form.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + destination.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (kind == FileRenameInfo)
        rename->ReplaceIfExists = flags != 0 ? TRUE : FALSE;
    else
        std::memcpy(buffer.data(), &flags, sizeof flags);  // Flags shares ReplaceIfExists's place
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(destination.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, destination.c_str(), (destination.size() + 1) * sizeof(wchar_t));
    if (!SetFileInformationByHandle(file, kind, rename, static_cast<DWORD>(buffer.size())))
        return lastError();
    return {};
}

}  // namespace

Status renameOpen(const std::string&, OwnedHandle& file, const std::string& to, bool replacing, RenameWay* way) {
    std::wstring destination;
    if (const Status widened = widenPath(to, destination); !widened.ok())
        return widened;
    const auto handle = reinterpret_cast<HANDLE>(file.get());
    const Status classic = renameThrough(handle, destination, FileRenameInfo, replacing ? 1 : 0);
    // A classic rename over a file that another program holds is refused
    // with access denied, even where that open shares deletion (MS-FSCC
    // 2.4.42). POSIX semantics take the name all the same (Windows 10 1607
    // on; 1607 itself, ReFS, volumes made by Server 2016, exFAT and Wine
    // answer an error instead). Tried only where an open of the file there
    // for DELETE is granted: a folder that grants no delete refuses both.
    if (classic.ok() || !replacing || classic.kind != Kind::Denied)
        return classic;
    const Status look = probeDelete(to);
    if (way != nullptr) {
        way->looked = true;
        way->look = look;
    }
    if (!look.ok())
        return classic;
    const Status posix =
        renameThrough(handle, destination, kFileRenameInfoEx, kRenameReplaceIfExists | kRenamePosixSemantics);
    if (way != nullptr) {
        way->posixTried = true;
        way->posix = posix;
    }
    return posix.ok() ? posix : classic;
}

namespace {

// The final path of what `path` leads to, opened normally: Windows follows
// a link under its own rules for links (one on a share leads to a file of
// this computer only where the administrator allows it).
Status followedPath(const std::wstring& path, std::wstring& final) {
    const FileHandle followed(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                          kNoImpersonation, nullptr));
    if (!followed.valid())
        return lastError();
    return finalPath(followed.get(), final);
}

// The target of the symbolic link `entry` is open on, when its owner is
// trusted; the link stays held in `link`.
Status followLink(const std::wstring& path, FileHandle& entry, std::string& target, OwnedHandle& link) {
    const Status owner = checkLinkOwner(entry.get(), onShare(entry.get(), path));
    if (!owner.ok())
        return owner;
    // A link that leads nowhere, or to a target with no path to name, is
    // not followed.
    std::wstring final;
    const Status named = followedPath(path, final);
    if (!named.ok())
        return named;
    if (!windows::toUtf8(final, target))
        return kNotUnicode;
    link = OwnedHandle(reinterpret_cast<std::intptr_t>(entry.release()));
    return {};
}

// Under Wine, the file a Unix link at `path` leads to, told by the folder
// it really lives in; `path` itself stands otherwise, and where nothing
// can be named.
void followWineLink(const std::wstring& path, std::string& target) {
    std::wstring final;
    std::string linked;
    if (followedPath(path, final).ok() && differentFolders(folderOf(path), folderOf(final)) &&
        windows::toUtf8(final, linked))
        target = linked;
}

}  // namespace

Status resolve(const std::string& name, std::string& target, OwnedHandle& link) {
    target = name;
    std::wstring path;
    if (!wideFullPath(name, path))
        return kNotUnicode;
    // The name as itself: its kind and a link's owner. FILE_READ_DATA makes
    // the open take part in sharing checks (an open that asks only for
    // attributes or READ_CONTROL is checked against nobody), so that its
    // missing FILE_SHARE_DELETE keeps a link in its place, never renamed
    // or swapped, for as long as the save goes through it.
    FileHandle entry(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_READ_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation,
                                 nullptr));
    // Nothing there: the save makes the first preset.
    if (!entry.valid())
        return okWhenMissing(lastError());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return lastError();
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK)
        return followLink(path, entry, target, link);
    // The replace moves the file itself, which this open must not stop.
    entry.reset();
    // Any other file keeps its name: a final path would turn a mapped or
    // subst drive into another path, and some file systems give none.
    if (runningOnWine())
        followWineLink(path, target);
    return {};
}

Status readAttributesToKeep(const std::string& path, Kept& kept) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    // Of a symbolic link, its own attributes.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return okWhenMissing(lastError());
    }
    kept.exists = true;
    kept.attributes = attributes & kKeptAttributes;
    if ((attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0)
        kept.encryptedFrom = path;
    // Windows refuses to replace a read-only file; Wine does not, so ask.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return {Kind::Failed, ERROR_ACCESS_DENIED};
    return {};
}

Status probeWrite(const std::string& path, Kept& kept) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    // What a program writing in place asks, and nothing it would not: the
    // file system weighs its own DACL, on a share the server's. The access
    // check comes before the sharing check (IoCheckShareAccess is given the
    // access SeAccessCheck granted), so a sharing violation says that
    // writing is allowed: another program's open that does not share
    // writing stops no replace, and is no reason to refuse.
    FileHandle file(CreateFileW(name.c_str(), FILE_WRITE_DATA, kShareAll, nullptr, OPEN_EXISTING, kNoImpersonation,
                                nullptr));
    if (!file.valid()) {
        const Status status = lastError();
        if (status.kind == Kind::Missing)
            return {};
        if (status.kind != Kind::SharingViolation)
            return status;
        // Attributes alone take no part in sharing: the volume is asked through this.
        file = FileHandle(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      kNoImpersonation, nullptr));
    }
    // FAT and exFAT keep no DACL, and may refuse to be given one. One that
    // does not say is given one.
    DWORD volumeFlags = 0;
    kept.privateWhileWritten =
        !file.valid() ||
        !GetVolumeInformationByHandleW(file.get(), nullptr, 0, nullptr, nullptr, &volumeFlags, nullptr, 0) ||
        (volumeFlags & FILE_PERSISTENT_ACLS) != 0;
    return {};
}

Status probeDelete(const std::string& path) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    // DELETE, which a rename over the file and ReplaceFileW both need of
    // it (ReplaceFileW reads it too, which a holder that shares reading
    // allows). Of the name itself: a rename replaces a link there, never
    // what it leads to.
    return openForDelete(name);
}

namespace {

// Writing, the attributes that are read or set here, and DELETE, which a
// creating handle is granted even where the folder's DACL grants no
// delete: the file is renamed or removed through it. Readers may look
// while it is written, as with the C runtime's files; a scanner that does
// only makes the replace wait a moment.
constexpr DWORD kNewFileAccess = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE;
constexpr DWORD kNewFileShare = FILE_SHARE_READ;

// Makes `name`, encrypted for the users of the encrypted file `original`
// before a byte is written: encrypting it afresh would encrypt it for this
// user alone, and only after its bytes reached the disk in the clear (an
// encrypted preset in a folder that is not encrypted). Then opens it.
// `made`: the helper made the file, whatever followed.
Status createEncrypted(const std::wstring& name, const std::string& original, DWORD attributes,
                       SECURITY_ATTRIBUTES* security, FileHandle& file, bool& made) {
    std::wstring from;
    if (const Status widened = widenPath(original, from); !widened.ok())
        return widened;
    // Not in every advapi32 (Wine has none), and never reached there: such
    // a system reports no file as encrypted.
    using Duplicate = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES);
    const auto duplicate = reinterpret_cast<Duplicate>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "DuplicateEncryptionInfoFile")));
    if (duplicate == nullptr)
        return {Kind::Failed, ERROR_PROC_NOT_FOUND};
    // The helper follows a link at the name: one there, of any kind, makes
    // the name taken. The open below checks the file it made again.
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES)
        return {Kind::Exists, ERROR_FILE_EXISTS};
    const DWORD error = duplicate(from.c_str(), name.c_str(), CREATE_NEW, attributes, security);
    if (error != ERROR_SUCCESS)
        return statusOf(error);
    made = true;
    // Opened by name again: not a link someone put there since, and the
    // encrypted file that was just made.
    file = FileHandle(CreateFileW(name.c_str(), kNewFileAccess, kNewFileShare, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr));
    if (!file.valid())
        return lastError();
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return lastError();
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (tag.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)
        return {Kind::Failed, ERROR_FILE_ENCRYPTED};
    return {};
}

// Creates `name` (Exists when it is taken) with the attributes, encryption
// users and birth DACL `kept` asks for, open for writing.
// `madeOne`: a file was made at the name, open in `file` or not.
Status createNew(const std::wstring& name, const Kept& kept, FileHandle& file, bool& madeOne) {
    PrivateDacl rules;
    if (kept.privateWhileWritten) {
        const Status made = rules.make();
        if (!made.ok())
            return made;
    }
    SECURITY_ATTRIBUTES* const security = kept.privateWhileWritten ? rules.get() : nullptr;
    // Archived, as every changed file is, so that a backup program that
    // goes by the mark takes it.
    const DWORD attributes = (kept.attributes & kCreatedWith) | FILE_ATTRIBUTE_ARCHIVE;
    if (!kept.encryptedFrom.empty())
        return createEncrypted(name, kept.encryptedFrom, attributes, security, file, madeOne);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name, dangling or not,
    // makes it taken rather than a file made where the link leads.
    file = FileHandle(CreateFileW(name.c_str(), kNewFileAccess, kNewFileShare, security, CREATE_NEW,
                                  attributes | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr));
    return file.valid() ? Status{} : lastError();
}

// Writes all of `bytes` from where the file's pointer is.
Status writeAll(HANDLE file, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t left = bytes.size() - written;
        DWORD put = 0;
        if (!WriteFile(file, bytes.data() + written, static_cast<DWORD>(left < kChunk ? left : kChunk), &put, nullptr))
            return lastError();
        // A short write goes on from where it stopped; one that took nothing
        // would go on for ever.
        if (put == 0)
            return {Kind::Busy, kNoProgress};
        written += put;
    }
    return {};
}

Status endAt(HANDLE file, std::size_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
        return lastError();
    return {};
}

}  // namespace

namespace {

// Deletes the file `file` is open on. POSIX semantics take the name away at
// once, held or not (NTFS since Windows 10 1709); elsewhere the name stays
// until the last handle goes, and `held` says whether another program has one.
Status deleteThrough(HANDLE file, bool held) {
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(file, kFileDispositionInfoEx, &posix, sizeof posix))
        return {};
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition))
        return lastError();
    return held ? Status{Kind::Lingers, ERROR_SHARING_VIOLATION} : Status{};
}

// What writeNew leaves when it fails after making the file: nothing. The
// failure's own code is what the caller reports.
Status dropNew(FileHandle& file, const Status& failure) {
    static_cast<void>(deleteThrough(file.get(), false));
    return failure;
}

}  // namespace

Status writeNew(const std::string& path, const std::string& bytes, const Kept& kept, OwnedHandle& made,
                bool& notMade) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    FileHandle file;
    bool madeOne = false;
    const Status created = createNew(name, kept, file, madeOne);
    notMade = !madeOne && !file.valid();
    if (!created.ok())
        return file.valid() ? dropNew(file, created) : created;
    // Those CreateFileW does not take, before the first byte: an indexer
    // or OneDrive then treats the new file as it did the old one.
    const DWORD later = kept.attributes & ~(kCreatedWith | FILE_ATTRIBUTE_ENCRYPTED);
    if (later != 0) {
        FILE_BASIC_INFO basic{};  // times of zero are left as they are
        basic.FileAttributes = (kept.attributes & ~FILE_ATTRIBUTE_ENCRYPTED) | FILE_ATTRIBUTE_ARCHIVE;
        // Only the flags of the old file, not its bytes, are at stake.
        static_cast<void>(SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic));
    }
    const Status written = writeAll(file.get(), bytes);
    if (!written.ok())
        return dropNew(file, written);
    // The data must be on the disk before the replace makes the name point
    // at it, which flushes nothing itself (REPLACEFILE_WRITE_THROUGH is not
    // supported).
    if (!FlushFileBuffers(file.get()))
        return dropNew(file, lastError());
    made = OwnedHandle(reinterpret_cast<std::intptr_t>(file.release()));
    return {};
}

Status removeOpen(const std::string&, OwnedHandle& file) {
    const Status removed = deleteThrough(reinterpret_cast<HANDLE>(file.get()), false);
    file = OwnedHandle();
    return removed;
}

Status closeOpen(OwnedHandle& file) {
    if (!CloseHandle(reinterpret_cast<HANDLE>(file.release())))
        return lastError();
    return {};
}

Status checkOpen(const OwnedHandle& file) {
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(file.get()), FileStandardInfo, &info, sizeof info))
        return lastError();
    return {};
}

Status rewriteOpen(const OwnedHandle& file, const std::string& bytes) {
    const auto handle = reinterpret_cast<HANDLE>(file.get());
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
        return lastError();
    const Status written = writeAll(handle, bytes);
    if (!written.ok())
        return written;
    const Status ended = endAt(handle, bytes.size());
    if (!ended.ok())
        return ended;
    if (!FlushFileBuffers(handle))
        return lastError();
    return {};
}

namespace {

// Writes `bytes` at `offset` through `file`, then flushes.
Status writeAtAndFlush(HANDLE file, std::size_t offset, const std::string& bytes) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN))
        return lastError();
    const Status written = writeAll(file, bytes);
    if (!written.ok())
        return written;
    if (!FlushFileBuffers(file))
        return lastError();
    return {};
}

// The steps of file_store_platform.h's writeInPlace, through `file`.
Status writeOver(HANDLE file, const std::string& bytes) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size))
        return lastError();
    const auto had = static_cast<std::size_t>(size.QuadPart);
    // 0. The room first: a disk that has none for the longer text refuses
    // it here, with the old bytes as they were.
    if (bytes.size() > had) {
        const Status grown = endAt(file, bytes.size());
        if (!grown.ok())
            return grown;
    }
    if (bytes.empty())
        return endAt(file, 0);
    // 1. Until the last step, the file starts with a byte no JSON text
    // starts with: a write cut off after this never parses, whatever of
    // the old text is left behind it.
    Status step = writeAtAndFlush(file, 0, std::string(1, kTornMark));
    if (!step.ok()) {
        // Nothing of the text changed yet: the old length back, and with it
        // the old file as it was. Should that fail too, the names tell.
        if (bytes.size() > had)
            static_cast<void>(endAt(file, had));
        return step;
    }
    // 2. The rest, and the length. A mapped file cannot be shortened: what
    // is past the text becomes white space.
    step = writeAtAndFlush(file, 1, bytes.substr(1));
    if (!step.ok())
        return step;
    if (bytes.size() < had) {
        Status ended = endAt(file, bytes.size());
        if (ended.ok() && !FlushFileBuffers(file))
            ended = lastError();
        if (ended.code == ERROR_USER_MAPPED_FILE)
            ended = writeAtAndFlush(file, bytes.size(), std::string(had - bytes.size(), ' '));
        if (!ended.ok())
            return ended;
    }
    // 3. The first byte: only now can the file parse, as the new text.
    return writeAtAndFlush(file, 0, bytes.substr(0, 1));
}

}  // namespace

Status writeInPlace(const std::string& path, const std::string& bytes, bool own) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    // A name of the save's own is opened as itself: a link there is never
    // written through.
    const DWORD flags = own ? FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation : kNoImpersonation;
    FileHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!file.valid())
        return lastError();
    if (own) {
        Status itself = isItself(file.get(), name);
        if (itself.ok())
            itself = onlyLink(file.get());
        if (!itself.ok())
            return itself;
    }
    const Status written = writeOver(file.get(), bytes);
    if (!written.ok())
        return written;
    if (!CloseHandle(file.release()))
        return lastError();
    return {};
}

Status openToWrite(const std::string& path, OwnedHandle& file) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    // Readers may look on; no other program may write it meanwhile, on a
    // share another computer's neither, as the server enforces it.
    FileHandle open(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                kNoImpersonation, nullptr));
    if (!open.valid())
        return lastError();
    file = OwnedHandle(reinterpret_cast<std::intptr_t>(open.release()));
    return {};
}

Status writeOpenInPlace(const OwnedHandle& file, const std::string& bytes) {
    return writeOver(reinterpret_cast<HANDLE>(file.get()), bytes);
}

Status replace(const std::string& replaced, const std::string& replacement, const std::string& aside) {
    // Full paths: Wine's ReplaceFileW takes no relative ones.
    std::wstring target;
    std::wstring source;
    std::wstring backup;
    if (!wideFullPath(replaced, target) || !wideFullPath(replacement, source) || !wideFullPath(aside, backup))
        return kNotUnicode;
    // A share that will not merge the old file's DACL or attributes into
    // the new one still saves: the new one keeps the private DACL it was
    // born with, as Chromium's ReplaceFile does. The old file goes to a
    // name of the save's: without one, ReplaceFileW picks one of its own,
    // which a failure may leave behind (Wine's leaves one at every failed
    // try, and the page of error 1177 says only "a different name").
    if (!ReplaceFileW(target.c_str(), source.c_str(), backup.c_str(),
                      REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
        return lastError();
    // The replacement takes the old file's attributes, and a backup program
    // may have cleared its archive mark; the new text is a change to back
    // up. Without the mark the save still stands.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_ARCHIVE) == 0)
        static_cast<void>(SetFileAttributesW(target.c_str(), attributes | FILE_ATTRIBUTE_ARCHIVE));
    return {};
}

Status exists(const std::string& path) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES)
        return lastError();
    return {};
}

Status moveNew(const std::string& from, const std::string& to) {
    std::wstring source;
    std::wstring destination;
    if (!windows::toWide(from, source) || !windows::toWide(to, destination))
        return kNotUnicode;
    // MOVEFILE_WRITE_THROUGH waits until a move that has to copy (to another
    // volume) has flushed the copy; a rename within the folder gains
    // nothing from it but costs nothing either.
    if (!MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

Status remove(const std::string& path) {
    std::wstring name;
    if (const Status widened = widenPath(path, name); !widened.ok())
        return widened;
    constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation;
    // Opened alone first: an open that shares nothing is refused with a
    // sharing violation while any other program holds the file, even one
    // that shares everything, and then its name outlives the delete.
    bool held = false;
    FileHandle file(CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, kFlags,
                                nullptr));
    if (!file.valid()) {
        if (GetLastError() != ERROR_SHARING_VIOLATION)
            return lastError();
        held = true;
        file = FileHandle(CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      kFlags, nullptr));
        if (!file.valid())
            return lastError();
    }
    // Through the open, which must be of the name itself: under Wine a
    // delete through an open of a Unix link removes the file it leads to.
    const Status itself = isItself(file.get(), name);
    if (!itself.ok())
        return itself;
    return deleteThrough(file.get(), held);
}

void flushFolder(const std::string&) {
    // Windows offers a program no flush of a folder. NTFS's journal keeps a
    // rename consistent after a crash (the name holds the old file or the
    // new one), not durable: one just before a power cut may be undone.
}

bool entriesStartingWith(const std::string& folder, const std::string& prefix, std::vector<std::string>& names) {
    names.clear();
    std::wstring pattern;
    // Neither '*' nor '?' can be part of a Windows file name, so the prefix
    // matches only itself.
    if (!windows::toWide(folder + "\\" + prefix + "*", pattern))
        return false;
    WIN32_FIND_DATAW entry{};
    // The folder may hold an image sequence of 100,000 frames: the system
    // lists only what matches, in large batches, without the short names.
    FindHandle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!search.valid())
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::string name;
        // A name that is not Unicode is no name this module gave.
        if (windows::toUtf8(entry.cFileName, name))
            names.push_back(std::move(name));
    } while (FindNextFileW(search.get(), &entry));
    return GetLastError() == ERROR_NO_MORE_FILES;
}

bool fullPath(const std::string& name, std::string& full) {
    std::wstring path;
    return wideFullPath(name, path) && windows::toUtf8(path, full);
}

void sleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace pellnor::files::platform
