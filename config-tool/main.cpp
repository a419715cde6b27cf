// pellnor-config: hands the stored preset to the encoder component, shows the
// component's own dialog and, when the user accepts, saves what it returns.

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "component_text.h"
#include "encoder_component.h"
#include "encoder_config.h"
#include "owner_window.h"
#include "messages.h"
#include "preset_file.h"
#include "run_flow.h"
#include "windows_text_and_handles.h"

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

// A component's answer as its HRESULT is written: there is no file or
// Windows error code behind it.
std::string hresultText(HRESULT result) {
    char code[16] = {};
    static_cast<void>(std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result)));
    return code;
}

// What failed, in full (the step, the path, the system's error code), for
// support: the message boxes keep their fixed texts, and a debugger or a
// viewer such as Sysinternals' DebugView shows this.
void trace(const std::string& what) {
    // A text may hold bytes that are no UTF-8 (a preset saved as "Unicode"
    // or in ANSI): those become U+FFFD, and the rest of the line stays.
    const std::wstring text = pellnor::windows::toWideReplacing("pellnor-config: " + what + "\n");
    OutputDebugStringW(text.c_str());
}

// The component, or null where none is installed; `created` gets what
// CoCreateInstance answered.
pellnor::IEncoderComponent* createComponent(HRESULT& created) {
    pellnor::IEncoderComponent* component = nullptr;
    created = CoCreateInstance(pellnor::kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER,
                               pellnor::kEncoderComponentIid, reinterpret_cast<void**>(&component));
    if (created != S_OK)
        return nullptr;
    return component;
}

// Opens the preset and hands its record to the component; where either
// fails, the message says so, and the component keeps its own.
void handOver(pellnor::IEncoderComponent* component, const std::string& path, HWND owner,
              pellnor::OpenedPreset& opened) {
    pellnor::openPreset(path, opened);
    if (opened.usable) {
        const HRESULT applied = component->applyConfig(opened.record);
        if (applied != S_OK)
            pellnor::refuseRecord(opened, "applyConfig answered " + hresultText(applied) + " for the record of " + path);
    }
    if (opened.usable)
        return;
    trace(opened.failure);
    // Only OK can close it, and the run goes on to the dialog either way.
    static_cast<void>(showError(owner, pellnor::messages::kLoadFailed));
}

// Reads back what the user accepted and saves it; the exit status.
int saveWhatCameBack(pellnor::IEncoderComponent* component, const pellnor::OpenedPreset& opened,
                     const std::string& path, HWND owner) {
    using namespace pellnor;
    // Static: 48 KiB.
    static EncoderConfig record;
    record = opened.record;
    const HRESULT readResult = component->readConfig(&record);
    const ReadBack readBack = judgeReadBack(readResult, record, opened.record);
    if (readBack == ReadBack::Nothing) {
        // Saving the record would save what the dialog never showed.
        trace("readConfig answered " + hresultText(readResult) + " and handed back nothing: nothing was saved");
        return showError(owner, messages::kSaveFailed);
    }
    // A component whose dialog makes the ANSI calls hands back what the user
    // typed in the system's code page; kept as it is, one accented letter
    // would make the save fail and cost every choice made in the dialog.
    const windows::HandedBackTexts texts = windows::textsToUtf8(record, GetACP(), opened.record);
    std::string note;
    const std::string failure = saveChoices(record, opened, readBack, texts.guessed, path, &note);
    if (failure.empty()) {
        if (!note.empty())
            trace("saved " + path + ", and " + note);
        return 0;
    }
    trace(failure);
    return showError(owner, messages::kSaveFailed);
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
    // The component's dialog expects its caller to have raised the count.
    ShowCursor(TRUE);
    // No message loop, so a multithreaded apartment. S_FALSE would mean one
    // existed already, which a fresh process never sees.
    const HRESULT comStarted = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (comStarted != S_OK) {
        trace("CoInitializeEx answered " + hresultText(comStarted));
        return showError(owner, messages::kComInit);
    }

    // Fixed before the component exists: its file dialogs, or the component
    // itself, may change the working directory, and the preset is the one
    // in the folder the user started the tool in.
    const std::string presetPath = presetPathInWorkingFolder();
    HRESULT created = S_OK;
    IEncoderComponent* component = createComponent(created);
    if (component == nullptr) {
        trace("CoCreateInstance answered " + hresultText(created) + " for the encoder component");
        return showError(owner, messages::kComponentMissing);
    }

    // Static: its 48 KiB record; the by-value copy for applyConfig passes
    // through the stack, well within its 2 MiB.
    static OpenedPreset opened;
    handOver(component, presetPath, owner, opened);

    std::int32_t confirmed = 0;
    // Its result is only the exit status of a cancelled run: the tool has
    // nothing to do differently whatever the component answered.
    const HRESULT dialogResult = component->showConfigDialog(
        kDialogArgument, kDialogArgument, &confirmed, nullptr, GetModuleHandleA(nullptr));
    if (confirmed == 0)
        return dialogResult;
    return saveWhatCameBack(component, opened, presetPath, owner);
}
