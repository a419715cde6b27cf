#pragma once

// Files and folders as the end-to-end tests set them up and check them, and
// the other programs that get in a save's way: one that holds a file open,
// and a scanner that opens every new file for a moment.

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows_text_and_handles.h"

namespace pellnor::e2e {

// Paths are UTF-8 throughout, and go to the wide calls: a folder's name need
// not fit the ANSI code page.
//
// A full path of MAX_PATH characters or more in the form that no MAX_PATH
// limits, for the files of a folder named 240 characters deep; any other
// path as it is.
std::wstring widePath(const std::string& path);
//
// Nothing when there is no such file; throws std::runtime_error when the
// file is there and cannot be read in full.
std::optional<std::string> fileBytes(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);
// Sorted, without "." and "..".
std::vector<std::string> folderEntries(const std::string& folder);
// Deletes every file and folder in `folder` but those named in `keep`.
void emptyFolder(const std::string& folder, const std::vector<std::string>& keep = {});
// The Windows form of a host path: Wine shows the host's root as Z:.
std::string fromHostPath(const std::string& path);

// What programs send to OutputDebugString while it lives, as a debug
// viewer (DebugView) takes it: the DBWIN_BUFFER section and its two
// events, which only one reader on the desktop may hold at a time.
class DebugTrace {
public:
    DebugTrace();
    ~DebugTrace();
    DebugTrace(const DebugTrace&) = delete;
    DebugTrace& operator=(const DebugTrace&) = delete;

    // False where another reader holds the buffer, or it cannot be made.
    [[nodiscard]] bool listening() const { return view_ != nullptr; }
    // Every line the process `id` sent, in order, without its line end.
    [[nodiscard]] std::vector<std::string> linesOf(DWORD id) const;

private:
    windows::ObjectHandle bufferReady_;
    windows::ObjectHandle dataReady_;
    windows::ObjectHandle section_;
    void* view_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex lines_;
    std::vector<std::pair<DWORD, std::string>> seen_;
};

// Another program's handle on a file, opened for reading with the given
// sharing, as an editor, indexer or virus scanner would.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool open(const std::string& path, DWORD share);
    // Holds `path` as a save holds its lock: sharing nothing, made when
    // missing and removed when let go of.
    bool openAsLock(const std::string& path);
    // Closes the file, from a thread of its own, once `met` is set: when
    // the program that it is held from has met it. Or when close() is
    // called, whichever comes first.
    void closeWhen(HANDLE met);
    // Closes it now.
    void close();
    // Whether it was held until `met` was set.
    bool wasMet() const { return wasMet_; }

private:
    windows::FileHandle file_;
    windows::ObjectHandle closing_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> wasMet_{false};
    std::thread closer_;
};

// Opens every file that appears in the folder after it started for
// `holdMs`, like an on-access virus scanner, for as long as `watched` runs.
// Given the events of a pause (ToolProcess::pauseAtImport), it scans the
// folder each time `reached` is set, and sets `go` once it holds what is
// new there: as a scanner that the file system calls on each new file, it
// then never misses one.
class Scanner {
public:
    Scanner(const std::string& folder, DWORD holdMs, HANDLE watched, HANDLE reached = nullptr,
            HANDLE go = nullptr);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Stops, and says how many files it held while `watched` ran.
    int stop();

private:
    void run(std::vector<std::string> known);

    std::string folder_;
    DWORD holdMs_;
    HANDLE watched_;
    HANDLE reached_;
    HANDLE go_;
    std::atomic<bool> stop_{false};
    std::atomic<int> caught_{0};
    std::thread thread_;
};

}  // namespace pellnor::e2e
