// Plays the user's part for the run command when no one is at the display:
//   demo_driver wait     waits for the component's dialog, answering any error
//                        message on the way, and prints what the dialog shows;
//   demo_driver accept   presses OK in the dialog and answers what follows.

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "stand_in_dialog.h"
#include "window_driver.h"

namespace {

using namespace pellnor::e2e;

constexpr DWORD kTimeoutMs = 30000;

HWND nextDialog(DWORD timeoutMs) {
    // The tool was started by the run command, so its process id is unknown
    // here; its windows are told apart by their titles.
    return waitForDialog(timeoutMs, [](HWND window) {
        const std::string title = windowText(window);
        return title == "Encoder settings" || title == "Error";
    });
}

// Answers error messages until the settings dialog shows; returns it, or
// null when the tool ends or nothing comes.
HWND answerMessagesUntilDialog(DWORD timeoutMs) {
    while (HWND window = nextDialog(timeoutMs)) {
        if (windowText(window) == "Encoder settings")
            return window;
        std::printf("message box: %s\n", controlText(window, 0xFFFF).c_str());
        pressButton(window, IDOK);
        waitUntilGone(window, kTimeoutMs);
    }
    return nullptr;
}

void printDialog(HWND dialog) {
    static const struct {
        int id;
        const char* label;
    } fields[] = {
        {IDC_VERSION, "version"},         {IDC_VIDEO_ENCODER, "video encoder"},
        {IDC_VIDEO_OPTIONS, "video options"}, {IDC_VIDEO_FILTERS, "video filters"},
        {IDC_VIDEO_SIDEDATA, "video side data"}, {IDC_AUDIO_ENCODER, "audio encoder"},
        {IDC_AUDIO_OPTIONS, "audio options"}, {IDC_AUDIO_FILTERS, "audio filters"},
        {IDC_AUDIO_SIDEDATA, "audio side data"}, {IDC_CONTAINER, "container"},
    };
    std::printf("dialog \"%s\" shows:\n", windowText(dialog).c_str());
    for (const auto& field : fields)
        std::printf("  %-16s %s\n", field.label, controlText(dialog, field.id).c_str());
    std::printf("  %-16s %s\n", "fast start", isChecked(dialog, IDC_FASTSTART) ? "on" : "off");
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
        std::printf("message box: %s\n", controlText(after, 0xFFFF).c_str());
        pressButton(after, IDOK);
    }
    return 0;
}
