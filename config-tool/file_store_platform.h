#pragma once

// The system calls behind file_store, one half per platform. Paths are
// UTF-8; each step either succeeds or says why it did not, and the
// portable half decides what to do about it.

#include <cstddef>
#include <string>
#include <vector>

namespace pellnor::files::platform {

enum class Kind {
    Ok,
    Busy,     // held by someone else for now, or no progress made: worth trying again
    Missing,  // no such file
    Exists,   // the name is taken: a new file needs another one
    Failed,   // anything else, including "not a regular file" and "too large"
};

struct Status {
    Kind kind = Kind::Ok;
    unsigned long code = 0;  // the system's own error code, for the exception's text

    bool ok() const { return kind == Kind::Ok; }
};

[[nodiscard]] Status readWhole(const std::string& path, std::size_t limit, std::string& bytes);

// The path under which `name` is replaced. A symbolic link stands for the
// file it points to, so that the link stays a link; any other name, and
// one that does not exist yet, stands for itself.
[[nodiscard]] Status resolve(const std::string& name, std::string& target);

// Ok when the file may be replaced, Failed when it is read-only.
[[nodiscard]] Status checkWritable(const std::string& path);

// Creates `path`, which must not exist yet (Exists when it does), writes
// `bytes` to it, flushes them to the disk and closes it. A failure may
// leave the file behind.
[[nodiscard]] Status writeNew(const std::string& path, const std::string& bytes);

// Moves `from` over `to` in one step.
[[nodiscard]] Status move(const std::string& from, const std::string& to);

[[nodiscard]] Status remove(const std::string& path);

// Makes a completed move in the folder survive a power cut, where the
// system needs to be told.
void flushFolder(const std::string& folder);

// The names in `folder`, without the folder, that start with `prefix` and
// end with `suffix`; where the system can, only those are listed.
[[nodiscard]] std::vector<std::string> entriesLike(const std::string& folder, const std::string& prefix,
                                                   const std::string& suffix);

// True unless the process is known to have ended.
[[nodiscard]] bool processAlive(unsigned long id);
[[nodiscard]] unsigned long currentProcessId();

void sleepMs(unsigned milliseconds);

extern const bool kTextModeTranslates;
extern const char kFolderSeparator;

}  // namespace pellnor::files::platform
