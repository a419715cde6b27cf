// The file steps on Windows. Paths go through the wide calls: a working
// folder's name need not fit the ANSI code page ("設定" does not fit 1252).

#include <windows.h>

#include <utility>

#include "file_store_platform.h"

namespace pellnor::files::platform {

const bool kTextModeTranslates = true;
const char kFolderSeparator = '\\';

namespace {

// Owns a handle from CreateFile or OpenProcess, which report failure as
// INVALID_HANDLE_VALUE and null respectively.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid())
            // Either nothing was written through it, or a failure is
            // reported already.
            static_cast<void>(CloseHandle(handle_));
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // Hands the handle over for a close whose result matters.
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

class FindHandle {
public:
    explicit FindHandle(HANDLE handle) : handle_(handle) {}
    ~FindHandle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            static_cast<void>(FindClose(handle_));  // a listing has nothing to lose
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;

    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), length);
    return text;
}

std::string utf8(const wchar_t* text, std::size_t size) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0,
                                           nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), bytes.data(), length, nullptr,
                        nullptr);
    return bytes;
}

Status lastError() {
    const DWORD error = GetLastError();
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {Kind::Missing, error};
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

bool isFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Status readWhole(const std::string& path, std::size_t limit, std::string& bytes) {
    const std::wstring name = wide(path);
    Handle file(CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const Status status = lastError();
        // A folder is refused with "access denied", which no wait will change.
        if (status.kind == Kind::Busy && isFolder(name))
            return {Kind::Failed, status.code};
        return status;
    }
    // A device or a pipe in the file's place has no end to read up to.
    LARGE_INTEGER size{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.get(), &size) ||
        static_cast<unsigned long long>(size.QuadPart) > limit)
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
        if (!ReadFile(file.get(), bytes.data() + filled,
                      static_cast<DWORD>(room < 0x10000000 ? room : 0x10000000), &got, nullptr))
            return lastError();
        if (got == 0)
            break;
        filled += got;
    }
    bytes.resize(filled);
    return {};
}

Status resolve(const std::string& name, std::string& target) {
    // No access asked for: only the path is wanted, and asking for none
    // cannot collide with another program's sharing.
    Handle file(CreateFileW(wide(name).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        const Status status = lastError();
        if (status.kind != Kind::Missing)
            return status;
        target = name;
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file.get(), path.data(),
                                                       static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return lastError();
        if (length < path.size()) {
            target = utf8(path.data(), length);
            return {};
        }
        path.resize(length);
    }
}

Status checkWritable(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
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
    // Readers may look while it is written, as with the C runtime's files;
    // a scanner that does only makes the move below wait a moment.
    Handle file(CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return lastError();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t left = bytes.size() - written;
        DWORD put = 0;
        if (!WriteFile(file.get(), bytes.data() + written,
                       static_cast<DWORD>(left < 0x10000000 ? left : 0x10000000), &put, nullptr))
            return lastError();
        written += put;
    }
    // MOVEFILE_WRITE_THROUGH makes the move durable, not the data it moves.
    if (!FlushFileBuffers(file.get()))
        return lastError();
    if (!CloseHandle(file.release()))
        return lastError();
    return {};
}

Status move(const std::string& from, const std::string& to) {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

Status remove(const std::string& path) {
    if (!DeleteFileW(wide(path).c_str()))
        return lastError();
    return {};
}

void flushFolder(const std::string&) {
    // MOVEFILE_WRITE_THROUGH has already waited for the move to reach the disk.
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry{};
    FindHandle search(FindFirstFileW(wide(folder + "\\*").c_str(), &entry));
    if (search.get() == INVALID_HANDLE_VALUE)
        return names;
    do {
        names.push_back(utf8(entry.cFileName, wcslen(entry.cFileName)));
    } while (FindNextFileW(search.get(), &entry));
    return names;
}

bool processAlive(unsigned long id) {
    Handle process(OpenProcess(SYNCHRONIZE, FALSE, id));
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
