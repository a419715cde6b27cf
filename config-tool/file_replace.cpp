/*
 * Gives one replace call and one process-id call two bodies, Windows or POSIX, picked at compile
 * time.
 */
#include "file_replace.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <unistd.h>
#endif

namespace pellnor {

#ifdef _WIN32

bool replaceFile(const std::string& source, const std::string& target) {
    // Without the replace flag, an existing target would make this fail.
    return MoveFileExA(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

unsigned long currentProcessId() {
    return GetCurrentProcessId();
}

#else

bool replaceFile(const std::string& source, const std::string& target) {
    // POSIX rename overwrites an existing target, but fails across file systems.
    return std::rename(source.c_str(), target.c_str()) == 0;
}

unsigned long currentProcessId() {
    return static_cast<unsigned long>(getpid());
}

#endif

}  // namespace pellnor
