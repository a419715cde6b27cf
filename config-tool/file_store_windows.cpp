// The file steps on Windows. Paths go through the wide calls: a working
// folder's name need not fit the ANSI code page ("設定" does not fit 1252).

#include "file_store_windows.h"

#include <climits>

#include "file_store_platform.h"

namespace pellnor::windows {

bool toWide(std::string_view utf8, std::wstring& wide) {
    wide.clear();
    if (utf8.empty())
        return true;
    if (utf8.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length == 0)
        return false;
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length) ==
           length;
}

bool toUtf8(std::wstring_view wide, std::string& utf8) {
    utf8.clear();
    if (wide.empty())
        return true;
    if (wide.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length == 0)
        return false;
    utf8.resize(static_cast<std::size_t>(length));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, utf8.data(), length,
                               nullptr, nullptr) == length;
}

}  // namespace pellnor::windows

namespace pellnor::files::platform {

const bool kTextModeTranslates = true;
const char kFolderSeparator = '\\';

namespace {

using windows::FileHandle;
using windows::FindHandle;
using windows::ObjectHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a write that reports success without taking a byte counts as.
constexpr DWORD kNoProgress = ERROR_WRITE_FAULT;
// The most one ReadFile or WriteFile is asked to move.
constexpr std::size_t kChunk = 0x10000000;

Status lastError() {
    const DWORD error = GetLastError();
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {Kind::Missing, error};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return {Kind::Exists, error};
    // What another program's open handle, byte-range lock or pending delete
    // looks like from here.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
        return {Kind::Busy, error};
    default:
        return {Kind::Failed, error};
    }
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

Status resolve(const std::string& name, std::string& target) {
    std::wstring path;
    if (!windows::toWide(name, path))
        return kNotUnicode;
    WIN32_FIND_DATAW entry{};
    FindHandle found(FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                      nullptr, 0));
    if (!found.valid()) {
        const Status status = lastError();
        if (status.kind != Kind::Missing)
            return status;
        target = name;
        return {};
    }
    // For a reparse point the search reports its tag there.
    const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    std::wstring final;
    const Status named = finalPath(path, final);
    if (link) {
        if (!named.ok())
            return named;
        return windows::toUtf8(final, target) ? Status{} : kNotUnicode;
    }
    // Any other file is replaced under the name it has: its final path would
    // turn a mapped network drive or a subst drive into another path, and
    // RAM disks, disk images and some user-mode file systems cannot give one
    // at all. The one exception is a file that lives in another folder than
    // its name says, which is how Wine shows a Unix symbolic link.
    target = name;
    if (named.ok() && differentFolders(folderOf(path), folderOf(final))) {
        std::string linked;
        if (windows::toUtf8(final, linked))
            target = linked;
    }
    return {};
}

Status checkWritable(const std::string& path) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const Status status = lastError();
        return status.kind == Kind::Missing ? Status{} : status;
    }
    // Windows refuses to replace a read-only file; Wine does not, so ask.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return {Kind::Failed, ERROR_ACCESS_DENIED};
    return {};
}

Status writeNew(const std::string& path, const std::string& bytes) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    // Readers may look while it is written, as with the C runtime's files;
    // a scanner that does only makes the move below wait a moment.
    FileHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return lastError();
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

Status remove(const std::string& path) {
    std::wstring name;
    if (!windows::toWide(path, name))
        return kNotUnicode;
    if (!DeleteFileW(name.c_str()))
        return lastError();
    return {};
}

void flushFolder(const std::string&) {
    // Windows offers no flush of a folder to a program; NTFS logs the
    // rename in its journal, which is what makes it survive a power cut.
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
