#pragma once

// The tool's one window of its own, shared with the whole-run benchmark's
// floor program, which must make the same one.

#include <windows.h>

namespace pellnor {

// The owner of the tool's message boxes: 10 by 10, and visible, as it has
// always been, so that the boxes have a window of the tool's to come up
// over. Null when it cannot be made; the boxes then simply have no owner.
inline HWND createOwnerWindow() {
    return CreateWindowExA(0, "STATIC", "Config", WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace pellnor
