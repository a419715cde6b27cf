// pellnor-config: hands the stored preset to the encoder component, shows the
// component's own dialog and, when the user accepts, saves what it returns.

#include <windows.h>
#include <objbase.h>

#include <exception>

#include "encoder_component.h"
#include "encoder_config.h"
#include "preset_file.h"

namespace {

int showError(HWND owner, const char* text) {
    return MessageBoxA(owner, text, "Error", MB_ICONERROR);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    using namespace pellnor;

    // Gives the message boxes an owner; the tool has no window of its own.
    HWND owner = CreateWindowExA(0, "STATIC", "Config", WS_VISIBLE, 0, 0, 10, 10,
                                 nullptr, nullptr, nullptr, nullptr);

    // Static: the record is 48 KiB and the copies made below would add to
    // that on the stack.
    static EncoderConfig config{};
    std::int32_t confirmed = 0;

    ShowCursor(TRUE);

    // S_FALSE means another apartment already exists on this thread, which a
    // freshly started process should never see.
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
        return showError(owner, "Failed to initialize COM.");

    IEncoderComponent* component = nullptr;
    if (CoCreateInstance(kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER,
                         kEncoderComponentIid, reinterpret_cast<void**>(&component)) != S_OK)
        return showError(owner,
                         "Failed to initialize the encoder component. Make sure that it is installed.");

    PresetSource source;
    bool presetUnusable = false;
    try {
        loadPreset(config, source);
        if (component->applyConfig(config) != S_OK)
            throw std::exception();
    } catch (const std::exception&) {
        showError(owner, "Failed to load configuration, using default values.");
        config = defaultEncoderConfig();
        presetUnusable = true;
    }

    const HRESULT dialogResult =
        component->showConfigDialog(1, 1, &confirmed, nullptr, GetModuleHandleA(nullptr));
    if (confirmed == 0)
        return dialogResult;

    component->readConfig(&config);
    try {
        // A preset the tool could not use may be a hand-edited file with one
        // typo; keep it rather than overwrite the user's work.
        if (presetUnusable)
            savePresetOverUnusable(config, source);
        else
            savePreset(config);
    } catch (const std::exception&) {
        return showError(owner, "Failed to save configuration.");
    }
    return 0;
}
