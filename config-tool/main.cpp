// pellnor-config: hands the stored preset to the encoder component, shows the
// component's own dialog and, when the user accepts, saves what it returns.

#include <windows.h>
#include <objbase.h>

#include <exception>

#include "encoder_component.h"
#include "encoder_config.h"
#include "messages.h"
#include "preset_file.h"

namespace {

// The component's callers have always passed 1 for both leading arguments
// of its dialog call; what else they could be is not documented.
constexpr int kDialogArgument = 1;

// Every ending after a message returns the box's result, so the tool exits
// with IDOK there: it has no error codes of its own.
int showError(HWND owner, const char* text) {
    return MessageBoxA(owner, text, pellnor::messages::kCaption, MB_ICONERROR);
}

}  // namespace

// Nothing is released before returning, neither the component nor COM nor
// the window: the process ends right after, and a component's teardown is
// the one step here that could still go wrong.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    using namespace pellnor;

    // Gives the message boxes an owner; the tool has no window of its own.
    // Not checked: without it the boxes simply have no owner.
    HWND owner = CreateWindowExA(0, "STATIC", "Config", WS_VISIBLE, 0, 0, 10, 10,
                                 nullptr, nullptr, nullptr, nullptr);

    // Static: the record is 48 KiB and the copies made below would add to
    // that on the stack.
    static EncoderConfig config{};
    std::int32_t confirmed = 0;

    // The component's dialog was built against a caller that raises the
    // cursor's display count once, so a component that lowers it for its
    // own reasons still leaves the cursor visible.
    ShowCursor(TRUE);

    // S_FALSE means another apartment already exists on this thread, which a
    // freshly started process should never see.
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
        return showError(owner, messages::kComInit);

    IEncoderComponent* component = nullptr;
    if (CoCreateInstance(kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER,
                         kEncoderComponentIid, reinterpret_cast<void**>(&component)) != S_OK)
        return showError(owner, messages::kComponentMissing);

    PresetSource source;
    bool presetUnusable = false;
    try {
        loadPreset(config, source);
        if (component->applyConfig(config) != S_OK)
            throw std::exception();
    } catch (const std::exception&) {
        showError(owner, messages::kLoadFailed);
        // The component keeps its own configuration and fills the record
        // from it after the dialog; the defaults are what is saved only
        // should its read-back leave the record alone.
        config = defaultEncoderConfig();
        presetUnusable = true;
    }

    const HRESULT dialogResult = component->showConfigDialog(
        kDialogArgument, kDialogArgument, &confirmed, nullptr, GetModuleHandleA(nullptr));
    if (confirmed == 0)
        return dialogResult;

    // The read-back's result carries nothing the tool could act on: a
    // component that fails it leaves the record as it was, which is saved.
    static_cast<void>(component->readConfig(&config));
    try {
        // A preset the tool could not use may be a hand-edited file with one
        // typo; keep it rather than overwrite the user's work.
        if (presetUnusable)
            savePresetOverUnusable(config, source);
        else
            savePreset(config);
    } catch (const std::exception&) {
        return showError(owner, messages::kSaveFailed);
    }
    return 0;
}
