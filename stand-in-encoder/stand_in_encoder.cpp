// A stand-in for the encoder component, so pellnor-config can run end to end
// where the real component is not installed. It keeps one configuration,
// checks what it is given the way a real encoder would, and shows a plain
// dialog for every field of the record.

#include <windows.h>
#include <olectl.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <utility>

#include "encoder_component.h"
#include "stand_in_controls.h"
#include "stand_in_registration.h"
#include "windows_text_and_handles.h"

namespace {

using pellnor::EncoderConfig;

HINSTANCE g_module = nullptr;
LONG g_objects = 0;
LONG g_locks = 0;

// What a real encoder would insist on: version 1, every text ending inside
// its field, and both encoders named.
bool acceptable(const EncoderConfig& config) {
    for (const pellnor::Field& field : pellnor::kFields)
        if (field.kind == pellnor::FieldKind::Text && pellnor::fieldText(config, field).size() >= field.width)
            return false;
    return config.version == 1 && config.video.encoder[0] != '\0' && config.audio.encoder[0] != '\0';
}

class StandInEncoder final : public pellnor::IEncoderComponent {
public:
    StandInEncoder() : config_(pellnor::stand_in::startingConfig()) { InterlockedIncrement(&g_objects); }
    StandInEncoder(const StandInEncoder&) = delete;
    StandInEncoder& operator=(const StandInEncoder&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, pellnor::kEncoderComponentIid))
            return E_NOINTERFACE;
        *object = static_cast<pellnor::IEncoderComponent*>(this);
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&references_));
    }

    ULONG STDMETHODCALLTYPE Release() override {
        const LONG remaining = InterlockedDecrement(&references_);
        if (remaining == 0)
            delete this;
        return static_cast<ULONG>(remaining);
    }

    HRESULT STDMETHODCALLTYPE reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reserved13() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE readConfig(EncoderConfig* config) override {
        if (config == nullptr)
            return E_POINTER;
        const Fault fault = faultFromTheEnvironment();
        if (fault == Fault::ReadFails)
            return E_FAIL;
        // Ends its caller's process with a status of success, as a crash
        // that a runtime turns into exit(0) would.
        if (fault == Fault::ExitsAtRead)
            ExitProcess(0);
        if (fault == Fault::LeavesUnwritten) {
            // Everything but the last text, as a component of an older
            // record would write.
            std::memcpy(config, &config_, offsetof(EncoderConfig, audio.sidedata));
            std::memcpy(&config->format, &config_.format, sizeof config_.format);
            return S_OK;
        }
        *config = config_;
        if (fault == Fault::HandsBackAnsi)
            textsInTheCodePage(*config);
        // A success that is not S_OK, with the record as it was given.
        if (fault == Fault::AnswersFalse)
            return S_FALSE;
        if (fault == Fault::Unterminated)
            std::memset(config->format.container, 'c', sizeof config->format.container);
        // A component that fills the record and still answers a failure.
        if (fault == Fault::FillsAndFails)
            return E_FAIL;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE showConfigDialog(int, int, std::int32_t* confirmed, void*,
                                               HINSTANCE) override {
        if (confirmed == nullptr)
            return E_POINTER;
        *confirmed = 0;
        if (faultFromTheEnvironment() == Fault::ExitsAtDialog)
            ExitProcess(0);
        // The record's texts are UTF-8, and so are the dialog's, shown and
        // read through the wide calls. PELLNOR_STAND_IN_ANSI makes it a
        // component whose dialog makes the ANSI calls, for the tests of a
        // caller's answer to text in the system's code page.
        ansi_ = GetEnvironmentVariableW(L"PELLNOR_STAND_IN_ANSI", nullptr, 0) != 0;
        // The template lives in this DLL, not in the caller's module.
        // PELLNOR_STAND_IN_HIDES_DIALOG makes it a component whose dialog
        // is only hidden when it closes, for the tests of a caller that
        // draws it meanwhile.
        const INT_PTR result =
            GetEnvironmentVariableW(L"PELLNOR_STAND_IN_HIDES_DIALOG", nullptr, 0) != 0 ? showHidingDialog()
            : ansi_ ? DialogBoxParamA(g_module, MAKEINTRESOURCEA(IDD_ENCODER_SETTINGS), nullptr,
                                      &StandInEncoder::dialogProc, reinterpret_cast<LPARAM>(this))
                    : DialogBoxParamW(g_module, MAKEINTRESOURCEW(IDD_ENCODER_SETTINGS), nullptr,
                                      &StandInEncoder::dialogProc, reinterpret_cast<LPARAM>(this));
        if (result == -1)
            return HRESULT_FROM_WIN32(GetLastError());
        // For the tests of a caller whose message boxes cannot be shown:
        // PELLNOR_STAND_IN_CLOSES_OWNER destroys every window of the calling
        // thread, the caller's owner window among them.
        if (GetEnvironmentVariableW(L"PELLNOR_STAND_IN_CLOSES_OWNER", nullptr, 0) != 0)
            EnumThreadWindows(
                GetCurrentThreadId(),
                [](HWND window, LPARAM) -> BOOL {
                    // A window that will not go leaves the box shown, which the row reports.
                    static_cast<void>(DestroyWindow(window));
                    return TRUE;
                },
                0);
        if (result != IDOK)
            return S_FALSE;
        if (faultFromTheEnvironment() == Fault::NeverConfirms)
            return S_OK;
        *confirmed = 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE applyConfig(EncoderConfig config) override {
        keepAsLastGiven(config);
        const Fault fault = faultFromTheEnvironment();
        // A component that ends its caller's process, as a crash would.
        if (fault == Fault::ExitsAtApply)
            ExitProcess(3);
        const EncoderConfig starting = pellnor::stand_in::startingConfig();
        const bool itsOwn = std::memcmp(&config, &starting, sizeof config) == 0;
        if (fault == Fault::ExitsAtGiveBack && itsOwn)
            ExitProcess(0);
        if (!acceptable(config) || refusesFromTheEnvironment(config))
            return E_INVALIDARG;
        config_ = config;
        // Takes any other record too, and answers a success that is not S_OK.
        if (fault == Fault::FalseForOthers && !itsOwn)
            return S_FALSE;
        // For the tests of a caller's answer to a component that takes a
        // record but keeps something else of it: the fast-start flag turned.
        if (GetEnvironmentVariableW(L"PELLNOR_STAND_IN_ALTERS", nullptr, 0) != 0)
            config_.format.faststart = config_.format.faststart == 0 ? 1 : 0;
        // Or one that keeps the same in its own form: any flag that is on as 1.
        if (GetEnvironmentVariableW(L"PELLNOR_STAND_IN_NORMALISES", nullptr, 0) != 0)
            config_.format.faststart = config_.format.faststart != 0 ? 1 : 0;
        return S_OK;
    }

    // For the tests of a caller's answer to a faulty component:
    // PELLNOR_STAND_IN_FAULT=read-fails makes readConfig fail,
    // leaves-unwritten makes it leave the last text field as it was,
    // unterminated makes it fill the container's name to its last byte,
    // fills-and-fails makes it fill the record and answer E_FAIL,
    // never-confirms makes the dialog's OK report no acceptance,
    // answers-false makes readConfig answer S_FALSE, hands-back-ansi makes
    // it hand its texts back in the system's code page, exits-at-apply
    // makes applyConfig end the process (exits-at-create the class
    // factory's CreateInstance, exits-at-read and exits-at-dialog
    // readConfig and showConfigDialog, and exits-at-give-back applyConfig
    // when it is given its starting record back, all with status 0), and
    // false-for-others makes applyConfig answer S_FALSE for any record but
    // its starting one.
    enum class Fault {
        None,
        ReadFails,
        LeavesUnwritten,
        Unterminated,
        FillsAndFails,
        NeverConfirms,
        AnswersFalse,
        HandsBackAnsi,
        ExitsAtApply,
        ExitsAtCreate,
        ExitsAtRead,
        ExitsAtDialog,
        ExitsAtGiveBack,
        FalseForOthers,
    };

    // Each text of `config` from UTF-8 into the system's code page, as a
    // component built for the ANSI calls keeps them.
    static void textsInTheCodePage(EncoderConfig& config) {
        for (const pellnor::Field& field : pellnor::kFields) {
            if (field.kind != pellnor::FieldKind::Text)
                continue;
            std::wstring wide;
            if (!pellnor::windows::toWide(std::string(pellnor::fieldText(config, field)), wide))
                continue;
            char ansi[8192] = {};
            const int length = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr);
            if (length > 0 && static_cast<std::size_t>(length) <= field.width)
                pellnor::setFieldText(config, field, ansi);
        }
    }

    static Fault faultFromTheEnvironment() {
        wchar_t name[32] = {};
        const DWORD length = GetEnvironmentVariableW(L"PELLNOR_STAND_IN_FAULT", name, 32);
        if (length == 0 || length >= 32)
            return Fault::None;
        const std::pair<const wchar_t*, Fault> faults[] = {
            {L"read-fails", Fault::ReadFails},
            {L"leaves-unwritten", Fault::LeavesUnwritten},
            {L"unterminated", Fault::Unterminated},
            {L"fills-and-fails", Fault::FillsAndFails},
            {L"never-confirms", Fault::NeverConfirms},
            {L"answers-false", Fault::AnswersFalse},
            {L"hands-back-ansi", Fault::HandsBackAnsi},
            {L"exits-at-apply", Fault::ExitsAtApply},
            {L"exits-at-create", Fault::ExitsAtCreate},
            {L"exits-at-read", Fault::ExitsAtRead},
            {L"exits-at-dialog", Fault::ExitsAtDialog},
            {L"exits-at-give-back", Fault::ExitsAtGiveBack},
            {L"false-for-others", Fault::FalseForOthers},
        };
        for (const auto& [text, fault] : faults) {
            if (std::wcscmp(name, text) == 0)
                return fault;
        }
        return Fault::None;
    }

private:

    // For the tests of a caller's answer to a component that refuses:
    // PELLNOR_STAND_IN_REFUSES=others refuses every record but the one it
    // holds, its-own the one it started with (taking any other), any other
    // value whatever it is given.
    bool refusesFromTheEnvironment(const EncoderConfig& config) const {
        wchar_t mode[16] = {};
        const DWORD length = GetEnvironmentVariableW(L"PELLNOR_STAND_IN_REFUSES", mode, 16);
        if (length == 0)
            return false;
        if (std::wcscmp(mode, L"others") == 0)
            return std::memcmp(&config, &config_, sizeof config) != 0;
        if (std::wcscmp(mode, L"its-own") == 0) {
            const EncoderConfig starting = pellnor::stand_in::startingConfig();
            return std::memcmp(&config, &starting, sizeof config) == 0;
        }
        return true;
    }

    // For the tests of what a caller leaves in the component:
    // PELLNOR_STAND_IN_LAST_RECORD names a file that gets every record
    // given, the last one staying.
    static void keepAsLastGiven(const EncoderConfig& config) {
        wchar_t path[MAX_PATH] = {};
        const DWORD length = GetEnvironmentVariableW(L"PELLNOR_STAND_IN_LAST_RECORD", path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH)
            return;
        const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return;
        DWORD written = 0;
        // A test that reads a short file says so.
        static_cast<void>(WriteFile(file, &config, sizeof config, &written, nullptr));
        static_cast<void>(CloseHandle(file));
    }

    ~StandInEncoder() { InterlockedDecrement(&g_objects); }

    void fillControls(HWND dialog) {
        using pellnor::FieldKind;
        for (const pellnor::Field& field : pellnor::kFields) {
            const int id = pellnor::stand_in::controlOf(field);
            switch (field.kind) {
            case FieldKind::Number:
                SetDlgItemInt(dialog, id, static_cast<UINT>(pellnor::fieldNumber(config_, field)), TRUE);
                break;
            case FieldKind::Flag:
                CheckDlgButton(dialog, id, pellnor::fieldNumber(config_, field) != 0 ? BST_CHECKED : BST_UNCHECKED);
                break;
            case FieldKind::Text: {
                // A field filled to its full width has no terminator to stop at.
                const std::string text(pellnor::fieldText(config_, field));
                std::wstring wide;
                if (ansi_ || !pellnor::windows::toWide(text, wide)) {
                    // The ANSI calls carry the bytes through unchanged, each
                    // shown as the code page has it.
                    SendDlgItemMessageA(dialog, id, EM_LIMITTEXT, static_cast<WPARAM>(field.width - 1), 0);
                    SetDlgItemTextA(dialog, id, text.c_str());
                } else {
                    // Characters, not bytes: storeControls cuts the UTF-8.
                    SendDlgItemMessageW(dialog, id, EM_LIMITTEXT, static_cast<WPARAM>(field.width - 1), 0);
                    SetDlgItemTextW(dialog, id, wide.c_str());
                }
                break;
            }
            }
        }
    }

    void storeControls(HWND dialog) {
        using pellnor::FieldKind;
        for (const pellnor::Field& field : pellnor::kFields) {
            const int id = pellnor::stand_in::controlOf(field);
            switch (field.kind) {
            case FieldKind::Number: {
                BOOL parsed = FALSE;
                const int value = static_cast<int>(GetDlgItemInt(dialog, id, &parsed, TRUE));
                if (parsed)
                    pellnor::setFieldNumber(config_, field, value);
                break;
            }
            case FieldKind::Flag:
                pellnor::setFieldNumber(config_, field, IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0);
                break;
            case FieldKind::Text: {
                char* bytes = reinterpret_cast<char*>(&config_) + field.offset;
                if (ansi_) {
                    std::memset(bytes, 0, field.width);
                    GetDlgItemTextA(dialog, id, bytes, static_cast<int>(field.width));
                    break;
                }
                std::wstring wide(field.width, L'\0');
                wide.resize(static_cast<std::size_t>(
                    GetDlgItemTextW(dialog, id, wide.data(), static_cast<int>(wide.size()))));
                std::string text;
                if (!pellnor::windows::toUtf8(wide, text))
                    text.clear();  // an unpaired surrogate is no text to store
                // Cut where a character ends, leaving the field its terminator.
                pellnor::setFieldText(config_, field, text);
                break;
            }
            }
        }
    }

    // What an encoder does to find an optional runtime: a bare name, which
    // the library search of the process it runs in resolves.
    static void probeLibrary(HWND dialog) {
        HMODULE library = LoadLibraryA(STAND_IN_PROBED_LIBRARY);
        if (library == nullptr) {
            const std::string text = "not found (error " + std::to_string(GetLastError()) + ")";
            SetDlgItemTextA(dialog, IDC_PROBE_RESULT, text.c_str());
            return;
        }
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(library, path, MAX_PATH);
        SetDlgItemTextW(dialog, IDC_PROBE_RESULT, (std::wstring(L"loaded ") + path).c_str());
        FreeLibrary(library);
    }

    // A file dialog without OFN_NOCHANGEDIR (or FOS_NOCHANGEDIR) leaves the
    // process in the folder of the file picked; some components also change
    // it on purpose. The field shows the folder that is current afterwards.
    static void changeFolder(HWND dialog) {
        std::wstring folder(32768, L'\0');
        folder.resize(static_cast<std::size_t>(
            GetDlgItemTextW(dialog, IDC_FOLDER, folder.data(), static_cast<int>(folder.size()))));
        static_cast<void>(SetCurrentDirectoryW(folder.c_str()));  // the field shows where it is now
        std::wstring now(32768, L'\0');
        now.resize(GetCurrentDirectoryW(static_cast<DWORD>(now.size()), now.data()));
        SetDlgItemTextW(dialog, IDC_FOLDER, now.c_str());
    }

    static INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            SetWindowLongPtrA(dialog, DWLP_USER, lParam);
            reinterpret_cast<StandInEncoder*>(lParam)->fillControls(dialog);
            return TRUE;
        }
        auto* self = reinterpret_cast<StandInEncoder*>(GetWindowLongPtrA(dialog, DWLP_USER));
        if (self == nullptr || message != WM_COMMAND)
            return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_PROBE:
            probeLibrary(dialog);
            return TRUE;
        case IDC_CHANGE_FOLDER:
            changeFolder(dialog);
            return TRUE;
        case IDOK:
            self->storeControls(dialog);
            self->closedWith_ = IDOK;
            EndDialog(dialog, IDOK);
            return TRUE;
        case IDCANCEL:
            self->closedWith_ = IDCANCEL;
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        default:
            return FALSE;
        }
    }

    // The dialog made modeless: EndDialog then hides it and destroys
    // nothing, and it stays, hidden, when the call returns.
    INT_PTR showHidingDialog() {
        HWND dialog = CreateDialogParamW(g_module, MAKEINTRESOURCEW(IDD_ENCODER_SETTINGS), nullptr,
                                         &StandInEncoder::dialogProc, reinterpret_cast<LPARAM>(this));
        if (dialog == nullptr)
            return -1;
        ShowWindow(dialog, SW_SHOW);
        closedWith_ = 0;
        MSG message;
        while (closedWith_ == 0 && GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (!IsDialogMessageW(dialog, &message)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        // Hidden, whatever EndDialog made of a dialog it did not run.
        ShowWindow(dialog, SW_HIDE);
        return closedWith_;
    }

    LONG references_ = 1;
    EncoderConfig config_;
    bool ansi_ = false;  // the dialog shown makes the ANSI calls
    INT_PTR closedWith_ = 0;  // the button that closed a hiding dialog
};

class ClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory))
            return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }

    // One static factory serves every request; its lifetime is the DLL's.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        if (StandInEncoder::faultFromTheEnvironment() == StandInEncoder::Fault::ExitsAtCreate)
            ExitProcess(0);
        auto* encoder = new (std::nothrow) StandInEncoder();
        if (encoder == nullptr)
            return E_OUTOFMEMORY;
        // For the tests of a caller that must fix its paths before it
        // creates a component: some change the current folder as they start.
        wchar_t folder[MAX_PATH] = {};
        const DWORD length = GetEnvironmentVariableW(L"PELLNOR_STAND_IN_CHANGES_FOLDER", folder, MAX_PATH);
        if (length > 0 && length < MAX_PATH)
            static_cast<void>(SetCurrentDirectoryW(folder));  // a test that finds the folder unchanged says so
        const HRESULT result = encoder->QueryInterface(iid, object);
        encoder->Release();
        return result;
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            InterlockedIncrement(&g_locks);
        else
            InterlockedDecrement(&g_locks);
        return S_OK;
    }
};

ClassFactory g_factory;

// One table drives both registration and its removal. A null value stands
// for this DLL's own path.
struct RegistryValue {
    const std::string& key;
    const char* name;
    const char* value;
};

const std::string kClassKey = pellnor::stand_in::classKey();
const std::string kServerKey = pellnor::stand_in::serverKey();

const RegistryValue kRegistration[] = {
    {kClassKey, nullptr, "Pellnor encoder component (stand-in)"},
    {kServerKey, nullptr, nullptr},
    // The tool runs in a multithreaded apartment; without "Both" COM would
    // need a proxy for an interface that has none.
    {kServerKey, "ThreadingModel", "Both"},
};

// Wide: the DLL's folder need not fit the ANSI code page.
std::wstring modulePath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(g_module, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return std::wstring();
    return std::wstring(path, length);
}

bool belongsToAnother(const std::wstring& ours) {
    using pellnor::stand_in::Holder;
    const pellnor::stand_in::Registration registration = pellnor::stand_in::currentRegistration();
    switch (registration.holder) {
    case Holder::Nobody:
        return false;
    case Holder::Registered:
        return lstrcmpiW(registration.server.c_str(), ours.c_str()) != 0;
    case Holder::Unknown:
        break;
    }
    return true;
}

[[nodiscard]] HRESULT writeValue(const RegistryValue& entry, const std::wstring& ours) {
    std::wstring keyName;
    std::wstring name;
    std::wstring value = ours;
    if (!pellnor::windows::toWide(entry.key, keyName) ||
        (entry.name != nullptr && !pellnor::windows::toWide(entry.name, name)) ||
        (entry.value != nullptr && !pellnor::windows::toWide(entry.value, value)))
        return E_INVALIDARG;
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                     &key, nullptr);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(status);
    status = RegSetValueExW(key, entry.name != nullptr ? name.c_str() : nullptr, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // The value is written or not; closing cannot change that.
    static_cast<void>(RegCloseKey(key));
    return HRESULT_FROM_WIN32(status);
}

[[nodiscard]] HRESULT removeKeys() {
    // Deepest key first: a key with subkeys cannot be deleted.
    for (std::size_t i = std::size(kRegistration); i-- > 0;) {
        const LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kRegistration[i].key.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    if (!IsEqualCLSID(clsid, pellnor::kEncoderComponentClsid))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, object);
}

STDAPI DllCanUnloadNow() {
    return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    const std::wstring ours = modulePath();
    if (ours.empty())
        return HRESULT_FROM_WIN32(GetLastError());
    // Never take over the class from an installed component.
    if (belongsToAnother(ours))
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    for (const RegistryValue& entry : kRegistration) {
        const HRESULT result = writeValue(entry, ours);
        if (FAILED(result)) {
            // The write's failure is what the caller needs to hear about;
            // what could not be undone stays for regsvr32 /u.
            static_cast<void>(removeKeys());
            return result;
        }
    }
    return S_OK;
}

STDAPI DllUnregisterServer() {
    const std::wstring ours = modulePath();
    if (ours.empty())
        return HRESULT_FROM_WIN32(GetLastError());
    // Another component's registration is not ours to remove.
    if (belongsToAnother(ours))
        return S_FALSE;
    return removeKeys();
}
