// The floor of a whole run: what any program that edits the preset through
// the component must do, and nothing more. It makes the same owner window as
// the tool (under Wine the first window of a process is much of a run's
// time, so a floor without it would not compare), reads "preset.json", shows
// the component's dialog and, when accepted, replaces a file of its own,
// "floor.json", durably with the record's bytes: written beside it, flushed,
// moved over it. The preset stays the tool's, for the tool's next run.

#include <windows.h>
#include <objbase.h>

#include <cstdint>

#include "encoder_component.h"
#include "encoder_config.h"
#include "file_store_windows.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    using namespace pellnor;
    static EncoderConfig config{};
    CreateWindowExA(0, "STATIC", "Config", WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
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
        if (file.valid())
            ReadFile(file.get(), bytes, sizeof bytes, &got, nullptr);
    }

    std::int32_t confirmed = 0;
    component->showConfigDialog(1, 1, &confirmed, nullptr, GetModuleHandleA(nullptr));
    if (confirmed == 0)
        return 1;
    component->readConfig(&config);

    windows::FileHandle file(CreateFileW(L"floor.json.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return 4;
    DWORD put = 0;
    const bool written = WriteFile(file.get(), &config, sizeof config, &put, nullptr) && FlushFileBuffers(file.get());
    file.reset();
    if (!written || !MoveFileExW(L"floor.json.tmp", L"floor.json",
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 5;
    return 0;
}
