// Plays the user's part for the run command when no one is at the display:
//   demo_driver wait     waits for the component's dialog, answering any error
//                        message on the way, and prints what the dialog shows;
//   demo_driver accept   presses OK in the dialog and answers what follows.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "messages.h"
#include "stand_in_controls.h"
#include "window_driver.h"

namespace {

using namespace pellnor::e2e;

constexpr DWORD kTimeoutMs = 30000;

HWND nextDialog(DWORD timeoutMs) {
    // The tool was started by the run command, so its process id is unknown
    // here; its windows are told apart by their titles.
    return waitForDialog(timeoutMs, [](HWND window) {
        const std::string title = windowText(window);
        return title == pellnor::stand_in::kDialogTitle || title == pellnor::messages::kCaption;
    });
}

// Answers error messages until the settings dialog shows; returns it, or
// null when the tool ends or nothing comes.
HWND answerMessagesUntilDialog(DWORD timeoutMs) {
    while (HWND window = nextDialog(timeoutMs)) {
        if (windowText(window) == pellnor::stand_in::kDialogTitle)
            return window;
        std::printf("message box: %s\n", controlText(window, kMessageTextId).c_str());
        pressButton(window, IDOK);
        waitUntilGone(window, kTimeoutMs);
    }
    return nullptr;
}

// Where the dialog is comes first, as "geometry WxH+X+Y", for a screenshot.
void printDialog(HWND dialog) {
    RECT frame = {};
    GetWindowRect(dialog, &frame);
    std::printf("geometry %ldx%ld+%ld+%ld\n", frame.right - frame.left, frame.bottom - frame.top, frame.left,
                frame.top);
    std::printf("dialog \"%s\" shows:\n", windowText(dialog).c_str());
    for (const pellnor::Field& field : pellnor::kFields) {
        const int id = pellnor::stand_in::controlOf(field);
        const std::string value = field.kind == pellnor::FieldKind::Flag ? (isChecked(dialog, id) ? "on" : "off")
                                                                          : controlText(dialog, id);
        std::printf("  %-18s %s\n", pellnor::stand_in::labelOf(field).c_str(), value.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "wait") != 0 && std::strcmp(argv[1], "accept") != 0)) {
        std::fprintf(stderr, "usage: demo_driver wait|accept\n");
        return 2;
    }
    HWND dialog = answerMessagesUntilDialog(kTimeoutMs);
    if (dialog == nullptr) {
        std::fprintf(stderr, "demo_driver: the settings dialog did not appear\n");
        return 1;
    }
    if (std::strcmp(argv[1], "wait") == 0) {
        printDialog(dialog);
        return 0;
    }
    pressButton(dialog, IDOK);
    waitUntilGone(dialog, kTimeoutMs);
    // A failed save still has its message to answer.
    if (HWND after = nextDialog(2000)) {
        std::printf("message box: %s\n", controlText(after, kMessageTextId).c_str());
        pressButton(after, IDOK);
    }
    return 0;
}
