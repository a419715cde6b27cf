// The first thing a test program does: it makes the file that the host's
// runner names in PELLNOR_START_MARKER, to say that the program ran. A
// start that Wine ends before any of the program runs leaves none, and
// only such a start is made again (scripts/wine-emulator.sh): a crash in a
// static initialiser or the C runtime, after this, is never hidden.

#include <cstdio>
#include <cstdlib>

namespace {

struct StartMarker {
    StartMarker() {
        const char* path = std::getenv("PELLNOR_START_MARKER");
        if (path == nullptr || *path == '\0')
            return;
        // Its being there is all it says.
        if (std::FILE* file = std::fopen(path, "wb"))
            static_cast<void>(std::fclose(file));
    }
};

// Before every other static object of the program.
__attribute__((init_priority(101))) const StartMarker kStartMarker;

}  // namespace
