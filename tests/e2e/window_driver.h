#pragma once

// Drives pellnor-config from outside, as a user would: starts it, finds its
// windows, reads and fills controls and presses buttons.

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>

#include "windows_text_and_handles.h"

namespace pellnor::e2e {

// A message box is a dialog-class window whose text is this control.
inline constexpr int kMessageTextId = 0xFFFF;

// UTF-8 and the wide strings of the Windows calls; both throw
// std::runtime_error on what does not convert exactly.
std::wstring wide(const std::string& utf8);
std::string utf8(const wchar_t* text);

std::string windowText(HWND window);
std::string windowClass(HWND window);
std::string controlText(HWND dialog, int id);
// Types UTF-8 `text` as a user does, as characters: the control holds them
// in UTF-16, and a component's ANSI call gets them in the system's code page.
void setControlText(HWND dialog, int id, const std::string& text);
bool isChecked(HWND dialog, int id);
void setChecked(HWND dialog, int id, bool checked);
// Posts a click to the button and returns at once, before it is handled:
// wait for what the click does (waitUntilGone, for one that closes).
void pressButton(HWND dialog, int id);
// The first visible dialog-class window (a message box or a dialog) that
// `wanted` accepts; null when none appears in time, or as soon as `process`,
// when one is given, has exited.
HWND waitForDialog(DWORD timeoutMs, const std::function<bool(HWND)>& wanted,
                   HANDLE process = nullptr);
// Whether the window is one of that process's.
bool belongsTo(HWND window, DWORD processId);
// Returns once the window is destroyed, or false when it outlives the timeout.
bool waitUntilGone(HWND window, DWORD timeoutMs);

class ToolProcess {
public:
    // Runs while the tool is held at its entry point: Windows has loaded it
    // and its libraries, and none of the tool's own code has run yet.
    using AtEntry = std::function<void(ToolProcess&)>;

    // Both paths, and the arguments after the executable's name, are UTF-8.
    ToolProcess(const std::string& executable, const std::string& workingFolder,
                const AtEntry& atEntry = nullptr, const std::string& arguments = "");
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool started() const { return process_.valid(); }
    // Why the start failed, for the test's message.
    const std::string& startError() const { return startError_; }
    DWORD id() const { return id_; }
    HANDLE handle() const { return process_.get(); }
    // Only at the entry point: the tool's import of `function` from `dll`
    // then returns `result` and does nothing else, as a Detours-style
    // launcher would have it. False when the tool has no such import.
    bool answerImport(const char* dll, const char* function, HRESULT result);
    // Only at the entry point: each call of the tool's import of `function`
    // from `dll` first sets the event `reached`, then waits for the event
    // `go`, and only then goes on into the function, as a debugger's
    // breakpoint holds it. False when the tool has no such import.
    bool pauseAtImport(const char* dll, const char* function, HANDLE reached, HANDLE go);
    // A visible dialog-class window (a message box or the component's
    // dialog) of the process: the one showing now, or the first to show
    // within the timeout; null when none does or the process exits.
    HWND waitForDialog(DWORD timeoutMs) const;
    bool waitForExit(DWORD timeoutMs, DWORD& exitCode) const;

private:
    enum class Held { AtEntry, DiedBefore, Failed };
    // Where the tool's import address table holds the import, in its
    // process; null when it has none.
    char* importSlot(const char* dll, const char* function) const;
    // Copies `code` into the tool and points the slot at it.
    bool redirectSlot(char* slot, const unsigned char* code, std::size_t size);
    // Where the tool has loaded the library of that file name, or null.
    char* moduleBase(const char* library) const;
    Held holdAtEntry(HANDLE thread);
    // Ends the tool and lets go of it.
    void stop();

    windows::ObjectHandle process_;
    DWORD id_ = 0;
    char* image_ = nullptr;  // where the tool's executable lies in its process
    std::string startError_;
};

}  // namespace pellnor::e2e
