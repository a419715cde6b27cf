#include "window_driver.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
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
    std::wstring text;
    if (!windows::toWide(utf8, text))
        throw std::runtime_error("not UTF-8: " + utf8);
    return text;
}

std::string utf8(const wchar_t* text) {
    std::string bytes;
    if (!windows::toUtf8(text, bytes))
        throw std::runtime_error("a name that is not Unicode");
    return bytes;
}

std::string windowText(HWND window) {
    // WM_GETTEXT is marshalled across processes, GetWindowText is not.
    // Wide, as a user sees the text, whichever calls the window's program
    // makes. A window whose thread does not answer fails the test that
    // reads it, rather than holding it until its time limit ends it unheard.
    // Not SMTO_ABORTIFHUNG: a thread that was busy for five seconds, as a
    // save that waits for the lock is, counts as hung until its message box
    // takes its first message, and the box is found before that.
    constexpr UINT kAnswerMs = 20000;
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kAnswerMs, &length))
        return "<the window did not answer>";
    std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1);
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL,
                             kAnswerMs, &copied))
        return "<the window did not answer>";
    return utf8(text.data());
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
    SendDlgItemMessageW(dialog, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide(text).c_str()));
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

namespace {

template <typename T>
bool readRemote(HANDLE process, const void* at, T& value) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, at, &value, sizeof value, &got) && got == sizeof value;
}

// A zero-ended name of at most 255 bytes, read one byte at a time so that
// nothing past its end need be readable.
bool readRemoteName(HANDLE process, const char* at, std::string& name) {
    name.clear();
    for (char c = 0; name.size() < 256; name += c) {
        if (!readRemote(process, at + name.size(), c))
            return false;
        if (c == '\0')
            return true;
    }
    return false;
}

// The executable's headers, from the image at `image` in the process.
bool readHeaders(HANDLE process, const char* image, IMAGE_NT_HEADERS64& headers) {
    IMAGE_DOS_HEADER dos = {};
    return readRemote(process, image, dos) && readRemote(process, image + dos.e_lfanew, headers);
}

// Writes over code or an import table, whatever their protection.
bool writeRemote(HANDLE process, void* at, const void* bytes, std::size_t size) {
    DWORD protection = 0;
    if (!VirtualProtectEx(process, at, size, PAGE_EXECUTE_READWRITE, &protection))
        return false;
    SIZE_T put = 0;
    const bool written = WriteProcessMemory(process, at, bytes, size, &put) && put == size;
    static_cast<void>(VirtualProtectEx(process, at, size, protection, &protection));  // only tidier
    return written && FlushInstructionCache(process, at, size);
}

}  // namespace

ToolProcess::ToolProcess(const std::string& executable, const std::string& workingFolder,
                         const AtEntry& atEntry, const std::string& arguments) {
    // Under Wine a new process now and then dies while its loader maps it,
    // before any of the tool's code runs: CreateProcess then fails, or the
    // process ends before it reaches its entry point. Either start is tried
    // again, and says so; a tool that reached its entry point and then went
    // wrong is not.
    constexpr int kAttempts = 3;
    // The tool inherits this: a tool that crashes then ends at once, where a
    // debugger would otherwise open on a display that no one watches.
    SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        std::wstring commandLine = L"\"" + wide(executable) + L"\"" + (arguments.empty() ? L"" : L" " + wide(arguments));
        if (!CreateProcessW(wide(executable).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_SUSPENDED, nullptr, wide(workingFolder).c_str(), &startup, &info)) {
            startError_ = "CreateProcess error " + std::to_string(GetLastError());
        } else {
            windows::ObjectHandle thread(info.hThread);
            process_ = windows::ObjectHandle(info.hProcess);
            id_ = info.dwProcessId;
            switch (holdAtEntry(thread.get())) {
            case Held::AtEntry:
                if (atEntry)
                    atEntry(*this);
                if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
                    startError_ = "cannot let the tool go on from its entry point (error " +
                                  std::to_string(GetLastError()) + ")";
                    stop();
                }
                return;
            case Held::DiedBefore:
                break;
            case Held::Failed:
                stop();
                return;
            }
            process_.reset();
        }
        std::fprintf(stderr, "starting %s failed (attempt %d of %d): %s\n", executable.c_str(), attempt,
                     kAttempts, startError_.c_str());
        if (attempt < kAttempts)
            Sleep(100);
    }
}

// Lets the suspended tool run through Windows' loader up to its entry
// point, and stops it there: the entry point's first two bytes become a
// jump to themselves until the thread is seen there.
ToolProcess::Held ToolProcess::holdAtEntry(HANDLE thread) {
    const HANDLE process = process_.get();
    PROCESS_BASIC_INFORMATION basic = {};
    ULONG size = 0;
    // The PEB's third pointer is the executable's base address.
    constexpr std::size_t kImageBaseInPeb = offsetof(PEB, Reserved3) + sizeof(void*);
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &size) != 0 ||
        !readRemote(process, reinterpret_cast<const char*>(basic.PebBaseAddress) + kImageBaseInPeb, image_)) {
        startError_ = "cannot find the executable in its process";
        return Held::Failed;
    }
    IMAGE_NT_HEADERS64 headers = {};
    if (!readHeaders(process, image_, headers)) {
        startError_ = "cannot read the executable's headers";
        return Held::Failed;
    }
    char* const entry = image_ + headers.OptionalHeader.AddressOfEntryPoint;
    unsigned char original[2] = {};
    const unsigned char spin[2] = {0xEB, 0xFE};  // jmp $
    if (!readRemote(process, entry, original) || !writeRemote(process, entry, spin, sizeof spin)) {
        startError_ = "cannot hold the tool at its entry point";
        return Held::Failed;
    }
    const auto resume = [&] {
        if (ResumeThread(thread) != static_cast<DWORD>(-1))
            return true;
        startError_ = "cannot let the tool run (error " + std::to_string(GetLastError()) + ")";
        return false;
    };
    if (!resume())
        return Held::Failed;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (GetTickCount64() < deadline) {
        if (WaitForSingleObject(process, 5) == WAIT_OBJECT_0) {
            DWORD code = 0;
            char text[96];
            if (GetExitCodeProcess(process, &code))
                std::snprintf(text, sizeof text, "it ended with 0x%08lX before its entry point, in the loader",
                              static_cast<unsigned long>(code));
            else
                std::snprintf(text, sizeof text, "it ended before its entry point, in the loader");
            startError_ = text;
            return Held::DiedBefore;
        }
        // A running thread's context says nothing of where it is.
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
            startError_ = "cannot stop the tool to see where it is (error " + std::to_string(GetLastError()) + ")";
            return Held::Failed;
        }
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(thread, &context) && reinterpret_cast<char*>(context.Rip) == entry) {
            if (!writeRemote(process, entry, original, sizeof original)) {
                startError_ = "cannot restore the tool's entry point";
                return Held::Failed;
            }
            return Held::AtEntry;
        }
        if (!resume())
            return Held::Failed;
    }
    startError_ = "the tool did not reach its entry point within 20 s";
    return Held::Failed;
}

char* ToolProcess::importSlot(const char* dll, const char* function) const {
    const HANDLE process = process_.get();
    IMAGE_NT_HEADERS64 headers = {};
    if (!readHeaders(process, image_, headers))
        return nullptr;
    const IMAGE_DATA_DIRECTORY imports = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (DWORD at = imports.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor = {};
        std::string name;
        if (!readRemote(process, image_ + at, descriptor) || descriptor.Name == 0)
            return nullptr;
        if (!readRemoteName(process, image_ + descriptor.Name, name) || lstrcmpiA(name.c_str(), dll) != 0)
            continue;
        // The lookup table names each import; the address table beside it
        // holds where the loader found it.
        for (DWORD slot = 0;; ++slot) {
            ULONGLONG lookup = 0;
            if (!readRemote(process, image_ + descriptor.OriginalFirstThunk + slot * sizeof lookup, lookup) ||
                lookup == 0)
                return nullptr;
            // By name: a 2-byte hint, then the name.
            if ((lookup & IMAGE_ORDINAL_FLAG64) != 0 ||
                !readRemoteName(process, image_ + static_cast<DWORD>(lookup) + 2, name) || name != function)
                continue;
            return image_ + descriptor.FirstThunk + slot * sizeof lookup;
        }
    }
}

bool ToolProcess::redirectSlot(char* slot, const unsigned char* code, std::size_t size) {
    const HANDLE process = process_.get();
    void* copy = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    return copy != nullptr && writeRemote(process, copy, code, size) &&
           writeRemote(process, slot, &copy, sizeof copy);
}

bool ToolProcess::answerImport(const char* dll, const char* function, HRESULT result) {
    char* const slot = importSlot(dll, function);
    if (slot == nullptr)
        return false;
    // mov eax, result; ret
    const auto value = static_cast<std::uint32_t>(result);
    const unsigned char stub[] = {0xB8,
                                  static_cast<unsigned char>(value),
                                  static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 24),
                                  0xC3};
    return redirectSlot(slot, stub, sizeof stub);
}

namespace {

void appendAddress(std::vector<unsigned char>& code, const void* address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    for (int shift = 0; shift < 64; shift += 8)
        code.push_back(static_cast<unsigned char>(value >> shift));
}

}  // namespace

bool ToolProcess::pauseAtImport(const char* dll, const char* function, HANDLE reached, HANDLE go) {
    char* const slot = importSlot(dll, function);
    void* real = nullptr;
    HANDLE remoteReached = nullptr;
    HANDLE remoteGo = nullptr;
    // The stub calls kernel32 where this process finds it: Windows maps a
    // system DLL at one address in every process of a boot, and so does
    // Wine its own; a tool that has it elsewhere is not paused.
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (slot == nullptr || kernel32 == nullptr || moduleBase("kernel32.dll") != reinterpret_cast<char*>(kernel32) ||
        !readRemote(process_.get(), slot, real) ||
        !DuplicateHandle(GetCurrentProcess(), reached, process_.get(), &remoteReached, 0, FALSE,
                         DUPLICATE_SAME_ACCESS) ||
        !DuplicateHandle(GetCurrentProcess(), go, process_.get(), &remoteGo, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    // The four register arguments kept, and the stack as the caller left
    // it once they are back, so the function gets every argument.
    std::vector<unsigned char> code = {
        0x51, 0x52, 0x41, 0x50, 0x41, 0x51,  // push rcx; push rdx; push r8; push r9
        0x48, 0x83, 0xEC, 0x28,              // sub rsp, 40: the callee's shadow space, 16-byte aligned
        0x48, 0xB9};                         // mov rcx, reached
    appendAddress(code, remoteReached);
    code.insert(code.end(), {0x48, 0xB8});  // mov rax, SetEvent
    appendAddress(code, reinterpret_cast<const void*>(GetProcAddress(kernel32, "SetEvent")));
    code.insert(code.end(), {0xFF, 0xD0, 0x48, 0xB9});  // call rax; mov rcx, go
    appendAddress(code, remoteGo);
    code.insert(code.end(), {0xBA, 0xFF, 0xFF, 0xFF, 0xFF, 0x48, 0xB8});  // mov edx, INFINITE; mov rax, ...
    appendAddress(code, reinterpret_cast<const void*>(GetProcAddress(kernel32, "WaitForSingleObject")));
    code.insert(code.end(), {0xFF, 0xD0,                    // call rax
                             0x48, 0x83, 0xC4, 0x28,        // add rsp, 40
                             0x41, 0x59, 0x41, 0x58, 0x5A, 0x59,  // pop r9; pop r8; pop rdx; pop rcx
                             0x48, 0xB8});                  // mov rax, the function
    appendAddress(code, real);
    code.insert(code.end(), {0xFF, 0xE0});  // jmp rax
    return redirectSlot(slot, code.data(), code.size());
}

char* ToolProcess::moduleBase(const char* library) const {
    windows::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id_));
    if (!snapshot.valid())
        return nullptr;
    MODULEENTRY32W module = {};
    module.dwSize = sizeof module;
    const std::wstring wanted = wide(library);
    for (BOOL more = Module32FirstW(snapshot.get(), &module); more; more = Module32NextW(snapshot.get(), &module))
        if (lstrcmpiW(module.szModule, wanted.c_str()) == 0)
            return reinterpret_cast<char*>(module.modBaseAddr);
    return nullptr;
}

ToolProcess::~ToolProcess() {
    if (!process_.valid())
        return;
    // A test that failed half-way must not leave the tool running behind it.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT)
        stop();
}

void ToolProcess::stop() {
    if (!TerminateProcess(process_.get(), 255))
        std::fprintf(stderr, "the tool (process %lu) could not be ended, error %lu; it may still run\n",
                     static_cast<unsigned long>(id_), static_cast<unsigned long>(GetLastError()));
    // Ended or not, what follows needs no more of it than its handle closed.
    static_cast<void>(WaitForSingleObject(process_.get(), 5000));
    process_.reset();
}

bool belongsTo(HWND window, DWORD processId) {
    DWORD owner = 0;
    return GetWindowThreadProcessId(window, &owner) != 0 && owner == processId;
}

HWND ToolProcess::waitForDialog(DWORD timeoutMs) const {
    const DWORD id = id_;
    return e2e::waitForDialog(timeoutMs, [id](HWND window) { return belongsTo(window, id); }, process_.get());
}

bool ToolProcess::waitForExit(DWORD timeoutMs, DWORD& exitCode) const {
    if (WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0)
        return false;
    return GetExitCodeProcess(process_.get(), &exitCode) != 0;
}

}  // namespace pellnor::e2e
