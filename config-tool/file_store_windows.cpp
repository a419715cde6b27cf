// The file steps on Windows. Paths go through the wide calls: a working
// folder's name need not fit the ANSI code page ("設定" does not fit 1252).

#include "windows_text_and_handles.h"

#include <aclapi.h>
#include <sddl.h>

#include <climits>
#include <cstring>
#include <vector>

#include "file_store_platform.h"

namespace pellnor::files::platform {

const bool kTextModeTranslates = true;
const char kFolderSeparator = '\\';

namespace {

using windows::FileHandle;
using windows::FindHandle;
using windows::LocalMemory;
using windows::ObjectHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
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
    // Busy means "worth trying again", and access denied is one of those:
    // a file with a delete pending, which a scanner or a sync tool may
    // hold for a moment, answers it, as do sharing and byte-range locks.
    // A denial that lasts costs the wait, about a second, and then fails.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
        return {Kind::Busy, error};
    default:
        return {Kind::Failed, error};
    }
}

Status lastError() {
    return statusOf(GetLastError());
}

const Status kNotUnicode = {Kind::Failed, ERROR_NO_UNICODE_TRANSLATION};

bool isFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring folderOf(const std::wstring& path) {
    const std::size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? L"." : path.substr(0, at);
}

// The file `path` names once every link is followed, as the system spells it.
Status finalPath(const std::wstring& path, std::wstring& final) {
    // No access asked for: only the path is wanted, and asking for none
    // cannot collide with another program's sharing.
    FileHandle file(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid())
        return lastError();
    final.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file.get(), final.data(),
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
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!folder.valid() || !GetFileInformationByHandle(folder.get(), &info[i]))
            return false;
    }
    return info[0].dwVolumeSerialNumber != info[1].dwVolumeSerialNumber ||
           info[0].nFileIndexHigh != info[1].nFileIndexHigh || info[0].nFileIndexLow != info[1].nFileIndexLow;
}

// This process's user, as its token names it.
bool isThisUser(PSID sid) {
    ObjectHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return false;
    DWORD size = 0;
    static_cast<void>(GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size));
    if (size == 0)
        return false;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return false;
    return EqualSid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, sid) != FALSE;
}

// Whose links a save follows: this user's, and the system's own, the way
// Linux's protected_symlinks weighs the owner of a link against whoever
// follows it. A link that anyone else made may lead to any file this user
// may write.
bool isTrustedOwner(PSID owner) {
    if (owner == nullptr)
        return false;
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid))
        return true;
    // NT SERVICE\TrustedInstaller, which owns what Windows installs.
    LocalMemory<void> installer;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", installer.put()) &&
        EqualSid(owner, installer.get()))
        return true;
    return isThisUser(owner);
}

// Whether the link itself, not the file it names, has a trusted owner.
Status checkLinkOwner(const std::wstring& path) {
    FileHandle link(CreateFileW(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!link.valid())
        return lastError();
    PSID owner = nullptr;
    LocalMemory<void> descriptor;
    const DWORD error = GetSecurityInfo(link.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                        nullptr, nullptr, descriptor.put());
    if (error != ERROR_SUCCESS)
        return statusOf(error);
    if (!isTrustedOwner(owner))
        return {Kind::Failed, ERROR_ACCESS_DENIED};
    return {};
}

// Whether the rules in `descriptor` let this process change the file's
// contents, as a plain program writing in place would ask.
Status checkWriteAccess(PSECURITY_DESCRIPTOR descriptor) {
    ObjectHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put()))
        return {Kind::Failed, GetLastError()};
    // AccessCheck asks for a token of the kind a thread impersonates with.
    ObjectHandle impersonation;
    if (!DuplicateToken(token.get(), SecurityImpersonation, impersonation.put()))
        return {Kind::Failed, GetLastError()};
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    // Room for the privileges a check may name.
    alignas(PRIVILEGE_SET) unsigned char privileges[256] = {};
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    if (!AccessCheck(descriptor, impersonation.get(), FILE_WRITE_DATA, &mapping,
                     reinterpret_cast<PPRIVILEGE_SET>(privileges), &privilegesSize, &granted, &allowed))
        return {Kind::Failed, GetLastError()};
    if (!allowed)
        return {Kind::Failed, ERROR_ACCESS_DENIED};
    return {};
}

// A DACL made only of what the folder hands down usually comes back by
// itself on a new file in the same folder; anything else is carried. What
// came back is compared either way (sameEntries).
bool mustCarry(const ACL* dacl, bool isProtected) {
    if (isProtected || dacl == nullptr)
        return true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &ace))
            return true;
        if ((static_cast<const ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE) == 0)
            return true;
    }
    return false;
}

// The same entries in the same order. Whether an entry came from the folder
// does not change whom it lets in, so that flag alone is not compared.
bool sameEntries(const ACL* a, const ACL* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    if (a->AceCount != b->AceCount)
        return false;
    for (DWORD i = 0; i < a->AceCount; ++i) {
        void* first = nullptr;
        void* second = nullptr;
        if (!GetAce(const_cast<ACL*>(a), i, &first) || !GetAce(const_cast<ACL*>(b), i, &second))
            return false;
        const auto* x = static_cast<const ACE_HEADER*>(first);
        const auto* y = static_cast<const ACE_HEADER*>(second);
        const BYTE kFlags = static_cast<BYTE>(~INHERITED_ACE);
        if (x->AceType != y->AceType || (x->AceFlags & kFlags) != (y->AceFlags & kFlags) || x->AceSize != y->AceSize ||
            std::memcmp(x + 1, y + 1, x->AceSize - sizeof(ACE_HEADER)) != 0)
            return false;
    }
    return true;
}

// Whether the file lives on another machine. Its rules then name that
// machine's accounts (a Samba server, a NAS, a workgroup server), which
// this machine's token cannot be weighed against; the server decides.
bool onRemoteVolume(const std::wstring& path) {
    std::wstring root(path.size() + 2, L'\0');
    if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return false;
    return GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
}

// The attributes a replacement is born with: the ones a user sets, and
// encryption, which must be asked for before a byte is written.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ENCRYPTED;

}  // namespace

Status readWhole(const std::string& path, std::size_t limit, std::string& bytes) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    FileHandle file(CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const Status status = lastError();
        // A folder is refused with "access denied", which no wait will change.
        if (status.kind == Kind::Busy && isFolder(name))
            return {Kind::Failed, status.code};
        return status;
    }
    // A device or a pipe in the file's place has no end to read up to.
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return {Kind::Failed, ERROR_BAD_FILE_TYPE};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size))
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
        if (!ReadFile(file.get(), bytes.data() + filled, static_cast<DWORD>(room < kChunk ? room : kChunk),
                      &got, nullptr))
            return lastError();
        if (got == 0)
            break;
        filled += got;
    }
    bytes.resize(filled);
    return {};
}

Status resolve(const std::string& name, Links links, std::string& target) {
    target = name;
    if (links == Links::Never)
        return {};
    std::wstring path;
    if (!windows::toWide(name, path))
        return kNotUnicode;
    WIN32_FIND_DATAW entry{};
    FindHandle found(FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                      nullptr, 0));
    if (!found.valid()) {
        const Status status = lastError();
        return status.kind == Kind::Missing ? Status{} : status;
    }
    // For a reparse point the search reports its tag there.
    const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    if (link) {
        const Status owner = checkLinkOwner(path);
        if (!owner.ok())
            return owner;
    }
    std::wstring final;
    const Status named = finalPath(path, final);
    if (link) {
        if (!named.ok())
            return named;
        return windows::toUtf8(final, target) ? Status{} : kNotUnicode;
    }
    // Any other file keeps its name: a final path would turn a mapped or
    // subst drive into another path, and some file systems give none. But a
    // file in another folder than its name says is a Unix link under Wine,
    // which shows no owner for it.
    if (named.ok() && differentFolders(folderOf(path), folderOf(final))) {
        std::string linked;
        if (windows::toUtf8(final, linked))
            target = linked;
    }
    return {};
}

Status readAttributesToKeep(const std::string& path, Kept& kept) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    // Of a symbolic link, its own attributes.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const Status status = lastError();
        return status.kind == Kind::Missing ? Status{} : status;
    }
    kept.attributes = attributes & kKeptAttributes;
    if ((attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0)
        kept.encryptedFrom = path;
    // Windows refuses to replace a read-only file; Wine does not, so ask.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return {Kind::Failed, ERROR_ACCESS_DENIED};
    return {};
}

Status inspect(const std::string& path, bool mustWrite, Kept& kept) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    // Reading the rules and the times asks for no access that another
    // program's sharing could refuse.
    FileHandle file(CreateFileW(name.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        const Status status = lastError();
        return status.kind == Kind::Missing ? Status{} : status;
    }
    // Explorer's "Date created" is worth keeping, not worth the user's edit.
    FILETIME created{};
    if (GetFileTime(file.get(), &created, nullptr, nullptr)) {
        kept.hasCreated = true;
        kept.created = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    PACL dacl = nullptr;
    LocalMemory<void> descriptor;
    // The owner and group too, which the access check needs.
    const DWORD error = GetSecurityInfo(
        file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, &dacl, nullptr, descriptor.put());
    if (error != ERROR_SUCCESS)
        return statusOf(error);
    if (mustWrite && !onRemoteVolume(name)) {
        const Status access = checkWriteAccess(descriptor.get());
        if (!access.ok())
            return access;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor.get(), &control, &revision))
        return {Kind::Failed, GetLastError()};
    kept.rulesProtected = (control & SE_DACL_PROTECTED) != 0;
    // FAT and exFAT keep no rules: the system answers with rules that let
    // everyone in, which the new file has as well, and a file system that
    // keeps none may refuse to be given any.
    DWORD volumeFlags = 0;
    const bool keepsNoRules = GetVolumeInformationByHandleW(file.get(), nullptr, 0, nullptr, nullptr, &volumeFlags,
                                                            nullptr, 0) &&
                              (volumeFlags & FILE_PERSISTENT_ACLS) == 0;
    if (keepsNoRules)
        return {};
    kept.rules.assign(static_cast<const char*>(descriptor.get()), GetSecurityDescriptorLength(descriptor.get()));
    kept.carryRules = mustCarry(dacl, kept.rulesProtected);
    return {};
}

namespace {

// How a new file's access rules are first given.
enum class Birth {
    Inherit,  // as the folder hands them down
    Carry,    // the kept ones, merged with the folder's as the system does it
    Exact,    // the kept ones, entry for entry, and nothing of the folder's
};

// The kept rules, copied out of the string, whose bytes need not be aligned
// for a security descriptor.
std::vector<DWORD> storedRules(const Kept& kept) {
    std::vector<DWORD> stored((kept.rules.size() + sizeof(DWORD) - 1) / sizeof(DWORD));
    std::memcpy(stored.data(), kept.rules.data(), kept.rules.size());
    return stored;
}

// Whether the open file's rules are the kept ones.
Status sameRulesAsKept(HANDLE file, const Kept& kept, bool& same) {
    std::vector<DWORD> stored = storedRules(kept);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL old = nullptr;
    if (!GetSecurityDescriptorDacl(stored.data(), &present, &old, &defaulted))
        return {Kind::Failed, GetLastError()};
    PACL now = nullptr;
    LocalMemory<void> descriptor;
    const DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &now,
                                        nullptr, descriptor.put());
    if (error != ERROR_SUCCESS)
        return {Kind::Failed, error};
    same = sameEntries(present ? old : nullptr, now);
    return {};
}

// Creates `name` (Exists when it is taken), born with the rules `birth`
// says and the attributes, encryption users and creation time `kept` holds.
Status createNew(const std::wstring& name, const Kept& kept, Birth birth, FileHandle& file) {
    std::vector<DWORD> stored = storedRules(kept);
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR initial{};
    SECURITY_ATTRIBUTES security{sizeof security, &initial, FALSE};
    const bool given = birth != Birth::Inherit;
    if (given) {
        // Protected from birth for Exact, so that the folder's entries never
        // reach the file, even for the moment before the exact ones are set.
        const bool protect = birth == Birth::Exact || kept.rulesProtected;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (!GetSecurityDescriptorDacl(stored.data(), &present, &dacl, &defaulted) ||
            !InitializeSecurityDescriptor(&initial, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&initial, TRUE, dacl, FALSE) ||
            !SetSecurityDescriptorControl(&initial, SE_DACL_PROTECTED, protect ? SE_DACL_PROTECTED : 0))
            return {Kind::Failed, GetLastError()};
    }
    const DWORD attributes = kept.attributes != 0 ? kept.attributes : FILE_ATTRIBUTE_NORMAL;
    // Reading the rules back, and setting them, are asked for with the file.
    const DWORD access = GENERIC_WRITE | (kept.rules.empty() ? 0 : READ_CONTROL | WRITE_DAC);
    // Readers may look while it is written, as with the C runtime's files;
    // a scanner that does only makes the move wait a moment.
    const DWORD share = FILE_SHARE_READ;
    if (!kept.encryptedFrom.empty()) {
        // Encrypting the new file afresh would encrypt it for this user
        // alone; the original's other users would lose the preset.
        std::wstring original;
        if (!windows::toWide(kept.encryptedFrom, original))
            return kNotUnicode;
        // Not in every advapi32 (Wine has none), and never reached there:
        // such a system reports no file as encrypted.
        using Duplicate = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES);
        const auto duplicate = reinterpret_cast<Duplicate>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "DuplicateEncryptionInfoFile")));
        if (duplicate == nullptr)
            return {Kind::Failed, ERROR_PROC_NOT_FOUND};
        const DWORD error = duplicate(original.c_str(), name.c_str(), CREATE_NEW, attributes, given ? &security : nullptr);
        if (error != ERROR_SUCCESS)
            return statusOf(error);
        file = FileHandle(CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr));
    } else {
        file = FileHandle(CreateFileW(name.c_str(), access, share, given ? &security : nullptr, CREATE_NEW,
                                      attributes, nullptr));
    }
    if (!file.valid())
        return lastError();
    // How a new file's rules merge with the folder's is the system's
    // choice: set again on the open file, they are exactly the kept ones.
    if (birth == Birth::Carry) {
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            (kept.rulesProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        const DWORD error = SetSecurityInfo(file.get(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
        if (error != ERROR_SUCCESS)
            return {Kind::Failed, error};
    }
    // SetSecurityInfo would hand the folder's entries down again; the
    // kernel's own call stores the descriptor's DACL as it is.
    if (birth == Birth::Exact && !SetKernelObjectSecurity(file.get(), DACL_SECURITY_INFORMATION, stored.data()))
        return {Kind::Failed, GetLastError()};
    return {};
}

}  // namespace

Status writeNew(const std::string& path, const std::string& bytes, const Kept& kept) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    FileHandle file;
    const Birth first = kept.rules.empty() || !kept.carryRules ? Birth::Inherit : Birth::Carry;
    Status made = createNew(name, kept, first, file);
    if (!made.ok())
        return made;
    if (!kept.rules.empty()) {
        // Asked of the system rather than predicted: a file moved in from
        // another folder keeps that folder's entries, a folder's rules may
        // have changed without reaching its files, and CREATOR OWNER names
        // whoever makes the new file. A save must not change who may read
        // or change the preset.
        bool same = false;
        Status compared = sameRulesAsKept(file.get(), kept, same);
        if (!compared.ok())
            return compared;
        if (!same) {
            // Under other rules, someone may have opened it already: a new
            // file, with the old rules from its first moment, and nothing
            // written to this one.
            file.reset();
            if (!DeleteFileW(name.c_str()))
                return lastError();
            made = createNew(name, kept, Birth::Exact, file);
            if (!made.ok())
                return made;
            compared = sameRulesAsKept(file.get(), kept, same);
            if (!compared.ok())
                return compared;
            if (!same)
                return {Kind::Failed, ERROR_INVALID_ACL};
        }
    }
    if (kept.hasCreated) {
        const FILETIME created = {static_cast<DWORD>(kept.created), static_cast<DWORD>(kept.created >> 32)};
        // A date that will not go on costs the user nothing of the preset.
        static_cast<void>(SetFileTime(file.get(), &created, nullptr, nullptr));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t left = bytes.size() - written;
        DWORD put = 0;
        if (!WriteFile(file.get(), bytes.data() + written, static_cast<DWORD>(left < kChunk ? left : kChunk),
                       &put, nullptr))
            return lastError();
        // A short write goes on from where it stopped; one that took nothing
        // would go on for ever.
        if (put == 0)
            return {Kind::Busy, kNoProgress};
        written += put;
    }
    // The data must be on the disk before the move makes the name point at
    // it: MOVEFILE_WRITE_THROUGH below flushes only a move that copies.
    if (!FlushFileBuffers(file.get()))
        return lastError();
    if (!CloseHandle(file.release()))
        return lastError();
    return {};
}

Status move(const std::string& from, const std::string& to) {
    std::wstring source;
    std::wstring destination;
    if (!windows::toWide(from, source) || !windows::toWide(to, destination))
        return kNotUnicode;
    // MOVEFILE_WRITE_THROUGH waits until a move that has to copy (to another
    // volume) has flushed the copy; a rename within the folder, which is
    // what this is, gains nothing from it but costs nothing either.
    if (!MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

Status moveNew(const std::string& from, const std::string& to) {
    std::wstring source;
    std::wstring destination;
    if (!windows::toWide(from, source) || !windows::toWide(to, destination))
        return kNotUnicode;
    if (!MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

Status remove(const std::string& path) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    if (!DeleteFileW(name.c_str()))
        return lastError();
    return {};
}

void flushFolder(const std::string&) {
    // Windows offers a program no flush of a folder. NTFS's journal keeps a
    // rename consistent after a crash (the name holds the old file or the
    // new one), not durable: one just before a power cut may be undone.
}

std::vector<std::string> entriesLike(const std::string& folder, const std::string& prefix,
                                     const std::string& suffix) {
    std::vector<std::string> names;
    std::wstring pattern;
    // Neither '*' nor '?' can be part of a Windows file name, so the prefix
    // and suffix match only themselves.
    if (!windows::toWide(folder + "\\" + prefix + "*" + suffix, pattern))
        return names;
    WIN32_FIND_DATAW entry{};
    // The folder may hold an image sequence of 100,000 frames: the system
    // lists only what matches, in large batches, without the short names.
    FindHandle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!search.valid())
        return names;
    do {
        std::string name;
        // A name that is not Unicode is no name this module gave.
        if (windows::toUtf8(entry.cFileName, name))
            names.push_back(std::move(name));
    } while (FindNextFileW(search.get(), &entry));
    return names;
}

bool fullPath(const std::string& name, std::string& full) {
    std::wstring relative;
    if (!windows::toWide(name, relative))
        return false;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(relative.c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr);
        if (length == 0)
            return false;
        if (length < path.size()) {
            path.resize(length);
            return windows::toUtf8(path, full);
        }
        path.resize(length);
    }
}

unsigned long long lastWritten(const std::string& path) {
    std::wstring name;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!windows::toWide(path, name) || !GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

bool processAlive(unsigned long id) {
    ObjectHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
    if (!process.valid())
        // Only an id that names no process at all is known to be gone; one
        // we may not open belongs to someone who is still running.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

unsigned long currentProcessId() {
    return GetCurrentProcessId();
}

void sleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace pellnor::files::platform
