#pragma once

// What every Windows part of the project shares: the tool's file module, the
// stand-in, the test programs, the kit's helper and the benchmarks. The one
// conversion between UTF-8 and the wide strings of the Windows calls, and
// the one owner of a handle.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pellnor::windows {

// Both refuse what does not convert exactly (broken UTF-8, an unpaired
// surrogate in a file name), rather than naming another path.
[[nodiscard]] bool toWide(std::string_view utf8, std::wstring& wide);
// The same, with U+FFFD in the place of every byte that is not part of
// well-formed UTF-8: for text that must be shown whatever it holds.
[[nodiscard]] std::wstring toWideReplacing(std::string_view bytes);
[[nodiscard]] bool toUtf8(std::wstring_view wide, std::string& utf8);

// A path that starts with this is taken as it is spelled, with no MAX_PATH
// limit: a folder may be named up to 247 characters deep, and names beside
// a file there pass 260.
inline constexpr wchar_t kExtendedPrefix[] = L"\\\\?\\";

// `full`, a full path as GetFullPathNameW gives it, in that form: "C:\x"
// becomes "\\?\C:\x", "\\server\share\x" "\\?\UNC\server\share\x". A path
// already in that form, a device path and any other path stay as they are.
[[nodiscard]] std::wstring extendedPath(const std::wstring& full);

// Owns a handle of the kind that `Kind` describes: what the call that makes
// one returns on failure, and how one is closed.
template <typename Kind>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    [[nodiscard]] bool valid() const { return handle_ != Kind::invalid(); }
    [[nodiscard]] HANDLE get() const { return handle_; }
    // Hands the handle over, for a close whose result matters.
    [[nodiscard]] HANDLE release() { return std::exchange(handle_, Kind::invalid()); }
    // For a call that hands a handle out through a parameter: lets go of
    // the one held, and lets the call fill this owner in place.
    [[nodiscard]] HANDLE* put() {
        reset();
        return &handle_;
    }
    void reset(HANDLE handle = Kind::invalid()) {
        if (valid())
            // Either nothing was written through it, or whoever cares about
            // the close's result took the handle with release() first.
            static_cast<void>(Kind::close(handle_));
        handle_ = handle;
    }

private:
    HANDLE handle_ = Kind::invalid();
};

// CreateFile's handles.
struct FileKind {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static BOOL close(HANDLE handle) { return CloseHandle(handle); }
};
// OpenProcess's, CreateProcess's and CreateThread's.
struct ObjectKind {
    static HANDLE invalid() { return nullptr; }
    static BOOL close(HANDLE handle) { return CloseHandle(handle); }
};
// FindFirstFile's.
struct FindKind {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static BOOL close(HANDLE handle) { return FindClose(handle); }
};

// What the security calls hand out, which LocalFree releases: a security
// descriptor or a SID (LocalMemory<void>), or text (LocalMemory<wchar_t>).
template <typename T>
class LocalMemory {
public:
    LocalMemory() = default;
    explicit LocalMemory(T* memory) : memory_(memory) {}
    ~LocalMemory() { reset(); }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    [[nodiscard]] T* get() const { return memory_; }
    // For a call that hands the memory out through a parameter.
    [[nodiscard]] T** put() {
        reset();
        return &memory_;
    }
    void reset() {
        if (memory_ != nullptr)
            static_cast<void>(LocalFree(memory_));  // nothing to be done about memory that will not go
        memory_ = nullptr;
    }

private:
    T* memory_ = nullptr;
};

using FileHandle = UniqueHandle<FileKind>;
using ObjectHandle = UniqueHandle<ObjectKind>;
using FindHandle = UniqueHandle<FindKind>;

}  // namespace pellnor::windows
