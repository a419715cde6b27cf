#include "folder_files.h"

#include <algorithm>

#include "window_driver.h"

namespace pellnor::e2e {

std::string readFile(const std::string& path) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string bytes;
    char block[65536];
    DWORD got = 0;
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0)
        bytes.append(block, got);
    CloseHandle(file);
    return bytes;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    const bool written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                         put == bytes.size();
    return CloseHandle(file) && written;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(wide(folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = utf8(entry.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

void emptyFolder(const std::string& folder, const std::vector<std::string>& keep) {
    for (const std::string& name : folderEntries(folder)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        const std::string path = folder + "\\" + name;
        SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wide(path).c_str());
    }
}

std::string fromHostPath(const std::string& path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

HeldFile::~HeldFile() {
    if (closer_.joinable())
        closer_.join();
    close();
}

bool HeldFile::open(const std::string& path, DWORD share) {
    handle_ = CreateFileW(wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
}

void HeldFile::closeAfter(DWORD milliseconds) {
    closer_ = std::thread([this, milliseconds] {
        Sleep(milliseconds);
        close();
    });
}

void HeldFile::close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

Scanner::Scanner(const std::string& folder, DWORD holdMs)
    : folder_(folder), holdMs_(holdMs), thread_(&Scanner::run, this, folderEntries(folder)) {}

Scanner::~Scanner() {
    stop_ = true;
    thread_.join();
}

void Scanner::run(std::vector<std::string> known) {
    while (!stop_) {
        for (const std::string& name : folderEntries(folder_)) {
            if (std::find(known.begin(), known.end(), name) != known.end())
                continue;
            // Sharing reading and writing, as a scanner must to look at a
            // file still being written, but not its removal or renaming.
            HANDLE file = CreateFileW(wide((folder_ + "\\" + name)).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                continue;
            known.push_back(name);
            ++caught_;
            Sleep(holdMs_);
            CloseHandle(file);
        }
        Sleep(0);
    }
}

}  // namespace pellnor::e2e
