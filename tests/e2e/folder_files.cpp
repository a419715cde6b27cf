#include "folder_files.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "window_driver.h"

namespace pellnor::e2e {

namespace {

struct ChangeNotificationKind {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static BOOL close(HANDLE handle) { return FindCloseChangeNotification(handle); }
};

}  // namespace

std::wstring widePath(const std::string& path) {
    const std::wstring name = wide(path);
    // A shorter one may hold "..", which the extended form takes literally.
    return name.size() < MAX_PATH ? name : windows::extendedPath(name);
}

std::optional<std::string> fileBytes(const std::string& path) {
    // Sharing deletion too: a file that another program moves into its
    // place is held, with delete access, by that move until it ends, and
    // a reader that waits for the file meets it then.
    windows::FileHandle file(CreateFileW(widePath(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        throw std::runtime_error("cannot open " + path + " (error " + std::to_string(error) + ")");
    }
    std::string bytes;
    char block[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), block, sizeof block, &got, nullptr))
            throw std::runtime_error("cannot read " + path + " (error " + std::to_string(GetLastError()) + ")");
        if (got == 0)
            return bytes;
        bytes.append(block, got);
    }
}

bool writeFile(const std::string& path, const std::string& bytes) {
    windows::FileHandle file(CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return false;
    DWORD put = 0;
    const bool written =
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) && put == bytes.size();
    return CloseHandle(file.release()) && written;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    windows::FindHandle search(FindFirstFileW(widePath(folder + "\\*").c_str(), &entry));
    if (!search.valid())
        return names;
    do {
        const std::string name = utf8(entry.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileW(search.get(), &entry));
    std::sort(names.begin(), names.end());
    return names;
}

void emptyFolder(const std::string& folder, const std::vector<std::string>& keep) {
    for (const std::string& name : folderEntries(folder)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        const std::string path = folder + "\\" + name;
        const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
        SetFileAttributesW(widePath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            DeleteFileW(widePath(path).c_str());
            continue;
        }
        // A link to a folder goes, and what it leads to stays.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            emptyFolder(path);
        RemoveDirectoryW(widePath(path).c_str());
    }
}

std::string fromHostPath(const std::string& path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

HeldFile::~HeldFile() {
    close();
}

DebugTrace::DebugTrace() {
    bufferReady_ = windows::ObjectHandle(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
    // Another reader's: this one would take half of what it sees.
    if (bufferReady_.get() == nullptr || GetLastError() == ERROR_ALREADY_EXISTS)
        return;
    dataReady_ = windows::ObjectHandle(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
    section_ = windows::ObjectHandle(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER"));
    if (dataReady_.get() == nullptr || section_.get() == nullptr)
        return;
    view_ = MapViewOfFile(section_.get(), FILE_MAP_READ, 0, 0, 4096);
    if (view_ == nullptr)
        return;
    reader_ = std::thread([this] {
        // The buffer: the sender's process id, then its text, ANSI and
        // ending in a NUL.
        const auto* buffer = static_cast<const char*>(view_);
        while (!stop_) {
            SetEvent(bufferReady_.get());
            if (WaitForSingleObject(dataReady_.get(), 50) != WAIT_OBJECT_0)
                continue;
            DWORD id = 0;
            std::memcpy(&id, buffer, sizeof id);
            std::string text(buffer + sizeof id, strnlen(buffer + sizeof id, 4096 - sizeof id));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            const std::lock_guard<std::mutex> hold(lines_);
            seen_.emplace_back(id, std::move(text));
        }
    });
}

DebugTrace::~DebugTrace() {
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (view_ != nullptr)
        static_cast<void>(UnmapViewOfFile(view_));  // only read
}

std::vector<std::string> DebugTrace::linesOf(DWORD id) const {
    const std::lock_guard<std::mutex> hold(lines_);
    std::vector<std::string> lines;
    for (const auto& [sender, text] : seen_) {
        if (sender == id)
            lines.push_back(text);
    }
    return lines;
}

bool HeldFile::open(const std::string& path, DWORD share) {
    file_ = windows::FileHandle(CreateFileW(wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    return file_.valid();
}

bool HeldFile::openAsLock(const std::string& path) {
    file_ = windows::FileHandle(CreateFileW(wide(path).c_str(), DELETE, 0, nullptr, OPEN_ALWAYS,
                                            FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN, nullptr));
    return file_.valid();
}

void HeldFile::closeWhen(HANDLE met) {
    closer_ = std::thread([this, met] {
        const HANDLE events[] = {met, closing_.get()};
        wasMet_ = WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
        file_.reset();
    });
}

void HeldFile::close() {
    // The closer thread owns the handle until it is done with it.
    if (closer_.joinable()) {
        SetEvent(closing_.get());
        closer_.join();
    }
    file_.reset();
}

Scanner::Scanner(const std::string& folder, DWORD holdMs, HANDLE watched, HANDLE reached, HANDLE go)
    : folder_(folder),
      holdMs_(holdMs),
      watched_(watched),
      reached_(reached),
      go_(go),
      thread_(&Scanner::run, this, folderEntries(folder)) {}

Scanner::~Scanner() {
    stop();
}

int Scanner::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    // A tool paused for a scan that will never come goes on.
    if (go_ != nullptr)
        SetEvent(go_);
    return caught_;
}

void Scanner::run(std::vector<std::string> known) {
    // Woken by every new name in the folder, as a file system filter is.
    windows::UniqueHandle<ChangeNotificationKind> changes(FindFirstChangeNotificationW(wide(folder_).c_str(), FALSE,
                                                             FILE_NOTIFY_CHANGE_FILE_NAME));
    if (!changes.valid())
        return;
    const HANDLE wakers[] = {changes.get(), reached_};
    const DWORD count = reached_ != nullptr ? 2 : 1;
    bool paused = false;
    while (!stop_) {
        std::vector<windows::FileHandle> held;
        for (const std::string& name : folderEntries(folder_)) {
            if (std::find(known.begin(), known.end(), name) != known.end())
                continue;
            // Sharing reading and writing, as a scanner must to look at a
            // file still being written, but not its removal or renaming.
            windows::FileHandle file(CreateFileW(wide((folder_ + "\\" + name)).c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file.valid())
                continue;
            known.push_back(name);
            if (WaitForSingleObject(watched_, 0) == WAIT_TIMEOUT)
                ++caught_;
            held.push_back(std::move(file));
        }
        // The paused tool meets what is held now.
        if (paused)
            SetEvent(go_);
        if (!held.empty())
            Sleep(holdMs_);
        held.clear();
        // The wait for the stop alone is timed.
        const DWORD woken = WaitForMultipleObjects(count, wakers, FALSE, 20);
        if (woken == WAIT_OBJECT_0)
            FindNextChangeNotification(changes.get());
        paused = woken == WAIT_OBJECT_0 + 1;
    }
}

}  // namespace pellnor::e2e
