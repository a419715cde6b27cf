// pellnor-config: hands the stored preset to the encoder component, shows the
// component's own dialog and, when the user accepts, saves what it returns.

#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <exception>
#include <string>

#include "component_text.h"
#include "encoder_component.h"
#include "encoder_config.h"
#include "owner_window.h"
#include "messages.h"
#include "preset_file.h"

namespace {

// Every ending after a message exits with IDOK, what its one button
// answers: the tool has no error codes of its own. A box that could not be
// shown answers 0 (or, under Wine, -1), and 0 would tell a script that the
// failed run succeeded.
int showError(HWND owner, const char* text) {
    // A component may have destroyed the owner window, and a box with a
    // dead owner is never shown: then it has none, so that the message is
    // never lost.
    if (owner != nullptr && !IsWindow(owner))
        owner = nullptr;
    // The user has nothing to choose, so the answer carries nothing.
    static_cast<void>(MessageBoxA(owner, text, pellnor::messages::kCaption, MB_ICONERROR));
    return IDOK;
}

// The working folder may come from a download or a share, so no library
// the component loads by bare name may come from there. The tool's own
// folder replaces it in the search, adding nothing: SetDllDirectoryW(L"")
// does not do it under Wine, and SetDefaultDllDirectories would drop PATH,
// where a component may find its own libraries.
void keepWorkingFolderOffLibrarySearch() {
    // The longest path Windows has, so that the name is never cut short.
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size())
        return;
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return;
    path.resize(slash);
    // Without it the search is what Windows makes it by default, which is
    // no reason to refuse the user the dialog.
    static_cast<void>(SetDllDirectoryW(path.c_str()));
}

}  // namespace

// Nothing is released before returning, neither the component nor COM nor
// the window: the process ends right after, and a component's teardown is
// the one step here that could still go wrong.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    using namespace pellnor;

    keepWorkingFolderOffLibrarySearch();

    // The tool's one window. Not checked: without it the boxes simply have
    // no owner.
    HWND owner = createOwnerWindow();

    // Static: 48 KiB. The by-value copy for applyConfig and the defaults'
    // temporary still pass through the stack, well within its 2 MiB.
    static EncoderConfig config{};
    std::int32_t confirmed = 0;

    // The component's dialog expects its caller to have raised the count.
    ShowCursor(TRUE);

    // No message loop, so a multithreaded apartment. S_FALSE would mean one
    // existed already, which a fresh process never sees.
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
        return showError(owner, messages::kComInit);

    // Fixed before the component exists: its file dialogs, or the component
    // itself, may change the working directory, and the preset is the one
    // in the folder the user started the tool in.
    const std::string presetPath = presetPathInWorkingFolder();

    IEncoderComponent* component = nullptr;
    if (CoCreateInstance(kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER,
                         kEncoderComponentIid, reinterpret_cast<void**>(&component)) != S_OK)
        return showError(owner, messages::kComponentMissing);

    PresetSource source;
    bool presetUnusable = false;
    try {
        loadPreset(config, source, presetPath);
        if (component->applyConfig(config) != S_OK)
            throw std::exception();
    } catch (const std::exception&) {
        // Only OK can close it, and the run goes on to the dialog either way.
        static_cast<void>(showError(owner, messages::kLoadFailed));
        // Saved only if the component's read-back leaves the record alone.
        config = defaultEncoderConfig();
        presetUnusable = true;
    }

    // Its result is only the exit status of a cancelled run: the tool has
    // nothing to do differently whatever the component answered.
    const HRESULT dialogResult = component->showConfigDialog(
        kDialogArgument, kDialogArgument, &confirmed, nullptr, GetModuleHandleA(nullptr));
    if (confirmed == 0)
        return dialogResult;

    // The record decides, not the result alone: a component may answer an
    // odd code and still fill it. One that answers a failure and leaves
    // every byte as it was handed back nothing, and saving the record
    // would save what the dialog never showed.
    static EncoderConfig handedOver{};
    handedOver = config;
    const HRESULT readBack = component->readConfig(&config);
    if (FAILED(readBack) && std::memcmp(&config, &handedOver, sizeof config) == 0)
        return showError(owner, messages::kSaveFailed);
    // A component whose dialog makes the ANSI calls hands back what the user
    // typed in the system's code page; kept as it is, one accented letter
    // would make the save fail and cost every choice made in the dialog.
    // Where such a text stood in a field that held letters outside ASCII,
    // reading it in the code page is a guess at what the user had.
    const bool guessed = windows::readsOverTextOutsideAscii(config, GetACP(), handedOver);
    static_cast<void>(windows::textsToUtf8(config, GetACP()));  // whether a text changed is `guessed`'s to say
    try {
        // A preset the tool could not use may be a hand-edited file with one
        // typo, one it could not hold whole says more than the record, one
        // whose text the code page was guessed for may have said something
        // else, and a read-back that failed may have cleared or half filled
        // the record: keep each rather than overwrite the user's work.
        if (presetUnusable || !source.heldWhole || guessed || FAILED(readBack))
            savePresetKeepingSource(config, source, presetPath);
        else
            savePreset(config, presetPath);
    } catch (const std::exception&) {
        // What the user chose in the dialog outlives the failed save.
        // Nothing more is tried when even that cannot be written: the
        // message says the save failed either way.
        static_cast<void>(keepUnsavedChoices(config, presetPath));
        return showError(owner, messages::kSaveFailed);
    }
    return 0;
}
