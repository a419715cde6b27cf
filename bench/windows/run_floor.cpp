// The floor of a whole run: what any program that edits the preset through
// the component must do, and nothing more. It reads "preset.json", shows
// the component's dialog and, when accepted, replaces a file of its own,
// "floor.json", durably with the record's bytes: written beside it, flushed,
// moved over it. The preset stays the tool's, for the tool's next run.

#include <windows.h>
#include <objbase.h>

#include <cstdint>

#include "encoder_component.h"
#include "encoder_config.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    using namespace pellnor;
    static EncoderConfig config{};
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
        return 2;
    IEncoderComponent* component = nullptr;
    if (CoCreateInstance(kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER, kEncoderComponentIid,
                         reinterpret_cast<void**>(&component)) != S_OK)
        return 3;

    HANDLE file = CreateFileW(L"preset.json", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        static char bytes[1 << 20];
        DWORD got = 0;
        ReadFile(file, bytes, sizeof bytes, &got, nullptr);
        CloseHandle(file);
    }

    std::int32_t confirmed = 0;
    component->showConfigDialog(1, 1, &confirmed, nullptr, GetModuleHandleA(nullptr));
    if (confirmed == 0)
        return 1;
    component->readConfig(&config);

    file = CreateFileW(L"floor.json.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 4;
    DWORD put = 0;
    const bool written = WriteFile(file, &config, sizeof config, &put, nullptr) && FlushFileBuffers(file);
    CloseHandle(file);
    if (!written || !MoveFileExW(L"floor.json.tmp", L"floor.json",
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 5;
    return 0;
}
