// The floor of a whole run: what any program that edits the preset through
// the component must do, and nothing more. It makes the same owner window as
// the tool (under Wine the first window of a process is much of a run's
// time, so a floor without it would not compare), reads "preset.json", shows
// the component's dialog and, when accepted, replaces a file of its own,
// "floor.json", durably with the record's bytes: written beside it, flushed,
// moved over it. Started with "replace", it puts the new file in place with
// ReplaceFileW, the old one set aside and then removed, as a save must that
// another program's open of the old file does not stop. The preset stays the
// tool's, for the tool's next run.

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "encoder_component.h"
#include "encoder_config.h"
#include "owner_window.h"
#include "windows_text_and_handles.h"

namespace {

std::wstring fullPathOf(const wchar_t* name) {
    std::wstring full(32768, L'\0');
    full.resize(GetFullPathNameW(name, static_cast<DWORD>(full.size()), full.data(), nullptr));
    return full;
}

// The old file goes aside, under a name that does not exist yet, and then
// away: what the system's replace costs.
bool replaceFloor() {
    // Wine's ReplaceFileW takes no relative names.
    const std::wstring replaced = fullPathOf(L"floor.json");
    if (GetFileAttributesW(replaced.c_str()) == INVALID_FILE_ATTRIBUTES)
        return MoveFileExW(L"floor.json.tmp", L"floor.json", MOVEFILE_WRITE_THROUGH) != FALSE;
    const std::wstring aside = fullPathOf(L"floor.json.old");
    if (!ReplaceFileW(replaced.c_str(), fullPathOf(L"floor.json.tmp").c_str(), aside.c_str(), 0, nullptr, nullptr))
        return false;
    return DeleteFileW(aside.c_str()) != FALSE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    using namespace pellnor;
    static EncoderConfig config{};
    static_cast<void>(createOwnerWindow());  // as the tool: its boxes' owner, needed only to exist
    ShowCursor(TRUE);
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
        return 2;
    IEncoderComponent* component = nullptr;
    if (CoCreateInstance(kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER, kEncoderComponentIid,
                         reinterpret_cast<void**>(&component)) != S_OK)
        return 3;

    {
        const windows::FileHandle file(CreateFileW(L"preset.json", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        static char bytes[1 << 20];
        DWORD got = 0;
        // A floor that did less than read the preset would not be one.
        if (!file.valid() || !ReadFile(file.get(), bytes, sizeof bytes, &got, nullptr))
            return 6;
    }

    std::int32_t confirmed = 0;
    if (component->showConfigDialog(kDialogArgument, kDialogArgument, &confirmed, nullptr,
                                    GetModuleHandleA(nullptr)) != S_OK ||
        confirmed == 0)
        return 1;
    if (component->readConfig(&config) != S_OK)
        return 7;

    windows::FileHandle file(CreateFileW(L"floor.json.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return 4;
    DWORD put = 0;
    const bool written = WriteFile(file.get(), &config, sizeof config, &put, nullptr) && FlushFileBuffers(file.get());
    if (!CloseHandle(file.release()) || !written)
        return 5;
    const bool replacing = std::strstr(commandLine, "replace") != nullptr;
    if (replacing ? !replaceFloor()
                  : !MoveFileExW(L"floor.json.tmp", L"floor.json", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 5;
    return 0;
}
