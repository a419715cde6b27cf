#include "window_driver.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace pellnor::e2e {

namespace {

struct Search {
    const std::function<bool(HWND)>* wanted;
    HWND found;
};

BOOL CALLBACK findDialog(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<Search*>(parameter);
    if (!IsWindowVisible(window) || windowClass(window) != "#32770" || !(*search->wanted)(window))
        return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

std::wstring wide(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), length);
    text.resize(text.size() - 1);
    return text;
}

std::string utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), length, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

std::string moduleFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::string folder = utf8(std::wstring(path, length).c_str());
    return folder.substr(0, folder.find_last_of("\\/"));
}

std::string windowText(HWND window) {
    // WM_GETTEXT is marshalled across processes, GetWindowText is not.
    const LRESULT length = SendMessageA(window, WM_GETTEXTLENGTH, 0, 0);
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    SendMessageA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    return std::string(text.data());
}

std::string windowClass(HWND window) {
    char name[256] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string controlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    return control ? windowText(control) : std::string("<no control>");
}

void setControlText(HWND dialog, int id, const std::string& text) {
    SendDlgItemMessageA(dialog, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

bool isChecked(HWND dialog, int id) {
    return SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void setChecked(HWND dialog, int id, bool checked) {
    SendDlgItemMessageA(dialog, id, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void pressButton(HWND dialog, int id) {
    PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

HWND waitForDialog(DWORD timeoutMs, const std::function<bool(HWND)>& wanted, HANDLE process) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    do {
        Search search = {&wanted, nullptr};
        EnumWindows(&findDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr)
            return search.found;
        if (process == nullptr)
            Sleep(20);
        else if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0)
            return nullptr;
    } while (GetTickCount64() < deadline);
    return nullptr;
}

bool waitUntilGone(HWND window, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (IsWindow(window)) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(10);
    }
    return true;
}

ToolProcess::ToolProcess(const std::string& executable, const std::string& workingFolder) {
    // Under Wine a new process now and then dies while its loader maps it,
    // before any of the tool's code runs, and CreateProcess reports that as
    // a failure. Such a start is retried; a tool that starts and then goes
    // wrong is not.
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        std::wstring commandLine = L"\"" + wide(executable) + L"\"";
        if (CreateProcessW(wide(executable).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                           nullptr, wide(workingFolder).c_str(), &startup, &info)) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
            id_ = info.dwProcessId;
            return;
        }
        startError_ = GetLastError();
        std::fprintf(stderr, "starting %s failed (attempt %d of %d): error %lu\n",
                     executable.c_str(), attempt, kAttempts, startError_);
        if (attempt < kAttempts)
            Sleep(100);
    }
}

ToolProcess::~ToolProcess() {
    if (process_ == nullptr)
        return;
    // A test that failed half-way must not leave the tool running behind it.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 255);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
}

HWND ToolProcess::waitForDialog(DWORD timeoutMs) const {
    const DWORD id = id_;
    const auto ours = [id](HWND window) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        return owner == id;
    };
    return e2e::waitForDialog(timeoutMs, ours, process_);
}

bool ToolProcess::waitForExit(DWORD timeoutMs, DWORD& exitCode) const {
    if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0)
        return false;
    return GetExitCodeProcess(process_, &exitCode) != 0;
}

}  // namespace pellnor::e2e
