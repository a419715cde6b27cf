// Checks the encoder component installed on this machine against what
// pellnor-config needs of it, without registering, unregistering or saving
// anything: the one contract that no stand-in can check.
//
//   component_check [--no-dialog] [--results=FOLDER]
//
// Writes FOLDER\component.txt (default "results"), and FOLDER\dialog.bmp
// when the dialog is shown. Exit status: 0 when every call answered as the
// tool needs; 1 when the component refused a configuration, a call failed
// or the person saw a box that does not show its own name; 2 when no
// component is installed or it cannot be created.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "encoder_component.h"
#include "encoder_config.h"
#include "preset_file.h"
#include "stand_in_registration.h"
#include "windows_text_and_handles.h"

namespace {

using namespace pellnor;

constexpr int kAgrees = 0;
constexpr int kDisagrees = 1;
constexpr int kNoComponent = 2;

// A byte no component writes by chance, in every byte of the record.
constexpr unsigned char kMarker = 0xA5;

class Report {
public:
    explicit Report(const std::wstring& path) : file_(_wfopen(path.c_str(), L"wb")) {}
    ~Report() {
        if (file_ != nullptr)
            static_cast<void>(std::fclose(file_));  // each line was flushed as it was written
    }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    bool open() const { return file_ != nullptr; }

    // One line, to the report and to the console, flushed at once: a
    // component that crashes the check leaves the report up to that step.
    void line(const char* format, ...) {
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        write(text);
    }
    void write(const std::string& text) {
        std::printf("%s\n", text.c_str());
        if (file_ != nullptr) {
            std::fprintf(file_, "%s\r\n", text.c_str());
            std::fflush(file_);
        }
    }

private:
    std::FILE* file_;
};

std::string narrow(const std::wstring& wide) {
    std::string text;
    return windows::toUtf8(wide, text) ? text : "(not Unicode)";
}

std::string labelOf(const Field& field) {
    return field.group != nullptr ? std::string(field.group) + "." + field.key : field.key;
}

// A string value of the class's InprocServer32 key, through the merged
// view that CoCreateInstance reads (the machine's and this user's).
bool serverValue(const wchar_t* name, std::wstring& value) {
    std::wstring key;
    if (!windows::toWide("CLSID\\" + stand_in::guidText(kEncoderComponentClsid) + "\\InprocServer32", key))
        return false;
    std::vector<wchar_t> buffer(32768);
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    // REG_EXPAND_SZ comes back expanded: RRF_RT_REG_SZ alone asks for that.
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr,
                     buffer.data(), &size) != ERROR_SUCCESS)
        return false;
    value = buffer.data();
    return true;
}

std::string versionText(const std::wstring& dll, const wchar_t* what) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    if (size == 0)
        return "(no version resource)";
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(dll.c_str(), 0, size, info.data()))
        return "(unreadable version resource)";
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
        length < sizeof(Translation))
        return "(no translation in the version resource)";
    wchar_t path[64];
    std::swprintf(path, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].codePage,
                  what);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &length) || length == 0)
        return "(none)";
    return narrow(value);
}

void reportRegistration(Report& report) {
    report.write("1. Registration");
    std::wstring dll;
    if (!serverValue(nullptr, dll)) {
        report.line("   class %s: not registered", stand_in::guidText(kEncoderComponentClsid).c_str());
        return;
    }
    report.line("   DLL: %s", narrow(dll).c_str());
    report.line("   file version: %s", versionText(dll, L"FileVersion").c_str());
    report.line("   product name: %s", versionText(dll, L"ProductName").c_str());
    std::wstring model;
    const bool hasModel = serverValue(L"ThreadingModel", model);
    report.line("   ThreadingModel: %s", hasModel ? narrow(model).c_str() : "(none)");
    // Only these live in the caller's multithreaded apartment; any other
    // model ("Apartment", "Neutral", none) puts the object in another one.
    const bool reachable =
        hasModel && (lstrcmpiW(model.c_str(), L"Both") == 0 || lstrcmpiW(model.c_str(), L"Free") == 0);
    if (!reachable)
        report.write("   pellnor-config creates the component from a multithreaded apartment. A class registered as "
                     "\"Apartment\", or with no model, is reached from there only through a proxy, and this "
                     "interface has none: pellnor-config will say that the component is missing.");
}

// Which fields the component wrote into a record that held the marker in
// every byte.
void reportWritten(Report& report, const EncoderConfig& config) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&config);
    for (const Field& field : kFields) {
        bool written = false;
        for (std::size_t i = 0; i < field.width; ++i)
            written = written || bytes[field.offset + i] != kMarker;
        report.line("   %-16s %s", labelOf(field).c_str(), written ? "written" : "NOT WRITTEN");
    }
}

void reportAsPreset(Report& report, const EncoderConfig& config) {
    try {
        report.write(dumpPreset(config));
    } catch (const std::exception& error) {
        report.line("   pellnor-config could not save this configuration: %s", error.what());
    }
}

// Every text names its own field, cut to fit ("container" alone where
// "format.container" does not), and the numbers differ from each other.
EncoderConfig namingRecord() {
    EncoderConfig config{};
    for (const Field& field : kFields) {
        if (field.kind != FieldKind::Text)
            continue;
        const std::string label = labelOf(field);
        setFieldText(config, field, label.size() < field.width ? label : std::string(field.key));
    }
    config.version = 1;
    // On, as any nonzero value is; 2 tells it from the version.
    config.format.faststart = 2;
    return config;
}

std::string valueOf(const EncoderConfig& config, const Field& field) {
    if (field.kind != FieldKind::Text)
        return std::to_string(fieldNumber(config, field));
    return "\"" + std::string(fieldText(config, field)) + "\"";
}

// Field by field: a component may normalise what it is given, so a
// difference is shown, not judged.
// True when every field came back as it was sent.
bool reportRoundTrip(Report& report, const EncoderConfig& sent, const EncoderConfig& back) {
    bool same = true;
    for (const Field& field : kFields) {
        const std::string given = valueOf(sent, field);
        const std::string got = valueOf(back, field);
        if (given == got) {
            report.line("   %-16s %s", labelOf(field).c_str(), got.c_str());
        } else {
            report.line("   %-16s sent %s, came back %s", labelOf(field).c_str(), given.c_str(), got.c_str());
            same = false;
        }
    }
    return same;
}

// The first visible dialog-class window of this process, which while the
// component's dialog call runs is that dialog.
HWND findDialog() {
    struct Search {
        DWORD process;
        HWND found;
    } search{GetCurrentProcessId(), nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            char name[16] = {};
            GetClassNameA(window, name, sizeof name);
            if (owner != s->process || !IsWindowVisible(window) || std::strcmp(name, "#32770") != 0)
                return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A 24-bit BMP of the window as it draws itself.
bool savePicture(HWND window, const std::wstring& path) {
    RECT bounds{};
    if (!GetWindowRect(window, &bounds))
        return false;
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    if (width <= 0 || height <= 0)
        return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    bool saved = false;
    if (bitmap != nullptr && memory != nullptr) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        // PW_RENDERFULLCONTENT: the window draws itself even when covered.
        if (!PrintWindow(window, memory, 2))
            BitBlt(memory, 0, 0, width, height, screen, bounds.left, bounds.top, SRCCOPY);
        GdiFlush();
        const DWORD rowBytes = static_cast<DWORD>((width * 3 + 3) & ~3);
        const DWORD imageBytes = rowBytes * static_cast<DWORD>(height);
        BITMAPFILEHEADER header{};
        header.bfType = 0x4D42;  // "BM"
        header.bfOffBits = sizeof header + sizeof info.bmiHeader;
        header.bfSize = header.bfOffBits + imageBytes;
        info.bmiHeader.biSizeImage = imageBytes;
        // Whole or not at all under its name: whoever waits for it reads it at once.
        const std::wstring part = path + L".part";
        if (std::FILE* file = _wfopen(part.c_str(), L"wb")) {
            saved = std::fwrite(&header, sizeof header, 1, file) == 1 &&
                    std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, file) == 1 &&
                    std::fwrite(pixels, imageBytes, 1, file) == 1;
            saved = std::fclose(file) == 0 && saved;
            saved = saved && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
        SelectObject(memory, previous);
    }
    if (bitmap != nullptr)
        DeleteObject(bitmap);
    if (memory != nullptr)
        DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return saved;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool dialog = true;
    std::wstring results = L"results";
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (argument == L"--no-dialog") {
            dialog = false;
        } else if (argument.rfind(L"--results=", 0) == 0) {
            results = argument.substr(10);
        } else {
            std::fprintf(stderr, "usage: component_check [--no-dialog] [--results=FOLDER]\n");
            return kNoComponent;
        }
    }
    static_cast<void>(CreateDirectoryW(results.c_str(), nullptr));  // it may be there already
    Report report(results + L"\\component.txt");
    if (!report.open()) {
        std::fprintf(stderr, "cannot write %s\\component.txt\n", narrow(results).c_str());
        return kNoComponent;
    }
    report.write("pellnor-config and the installed encoder component");
    report.write("");
    reportRegistration(report);

    // Exactly as pellnor-config makes it.
    report.write("2. Creation");
    const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (initialized != S_OK) {
        report.line("   CoInitializeEx(COINIT_MULTITHREADED): 0x%08lX", static_cast<unsigned long>(initialized));
        return kNoComponent;
    }
    IEncoderComponent* component = nullptr;
    const HRESULT created = CoCreateInstance(kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER,
                                             kEncoderComponentIid, reinterpret_cast<void**>(&component));
    report.line("   CoCreateInstance(CLSCTX_INPROC_SERVER): 0x%08lX", static_cast<unsigned long>(created));
    if (created != S_OK || component == nullptr) {
        report.write("   pellnor-config would show \"Failed to initialize the encoder component. Make sure that it "
                     "is installed.\"");
        return kNoComponent;
    }

    int status = kAgrees;
    report.write("3. What it has");
    static EncoderConfig own;
    std::memset(&own, kMarker, sizeof own);
    const HRESULT read = component->readConfig(&own);
    report.line("   readConfig: 0x%08lX", static_cast<unsigned long>(read));
    reportWritten(report, own);
    report.write("   as pellnor-config would save it:");
    reportAsPreset(report, own);

    report.write("4. Round trip");
    static const EncoderConfig sent = namingRecord();
    const HRESULT applied = component->applyConfig(sent);
    report.line("   applyConfig of a record whose texts name their fields: 0x%08lX",
                static_cast<unsigned long>(applied));
    if (applied != S_OK) {
        report.write("   REFUSED: pellnor-config would show \"Failed to load configuration, using default values.\" "
                     "for such a preset");
        status = kDisagrees;
    } else {
        static EncoderConfig back;
        std::memset(&back, kMarker, sizeof back);
        const HRESULT again = component->readConfig(&back);
        report.line("   readConfig: 0x%08lX", static_cast<unsigned long>(again));
        if (!reportRoundTrip(report, sent, back)) {
            report.write("   CHANGED: a preset pellnor-config saves would not be what the component was given");
            status = kDisagrees;
        }
    }

    report.write("5. The dialog");
    if (!dialog || applied != S_OK) {
        report.write(dialog ? "   not shown: the component refused the record" : "   not shown (--no-dialog)");
    } else {
        std::atomic<bool> done{false};
        std::wstring picture = results + L"\\dialog.bmp";
        std::atomic<bool> pictured{false};
        std::thread photographer([&] {
            while (!done) {
                if (HWND window = findDialog()) {
                    Sleep(300);  // drawn by then
                    pictured = savePicture(window, picture);
                    return;
                }
                Sleep(50);
            }
        });
        std::int32_t confirmed = 0;
        const HRESULT shown = component->showConfigDialog(kDialogArgument, kDialogArgument, &confirmed, nullptr,
                                                          GetModuleHandleW(nullptr));
        done = true;
        photographer.join();
        report.line("   showConfigDialog: 0x%08lX, accepted: %s", static_cast<unsigned long>(shown),
                    confirmed != 0 ? "yes" : "no");
        report.line("   picture: %s", pictured ? narrow(picture).c_str() : "(none could be taken)");
        const int answer = MessageBoxW(nullptr,
                                       L"Did every box of the dialog show its own name (\"video.encoder\" in "
                                       L"\"Video encoder\", \"audio.options\" in \"Audio options\", and so on), "
                                       L"and was \"Fast start\" on?",
                                       L"pellnor-config component check", MB_YESNO | MB_ICONQUESTION);
        if (answer == IDYES) {
            report.write("   the person confirmed that every box showed its own name");
        } else {
            report.write("   THE PERSON SAW A BOX THAT DOES NOT SHOW ITS OWN NAME: the record's layout and the "
                         "component's disagree");
            status = kDisagrees;
        }
    }

    report.write("6. Giving back");
    const HRESULT restored = component->applyConfig(own);
    report.line("   applyConfig of what the component had: 0x%08lX", static_cast<unsigned long>(restored));
    if (restored != S_OK) {
        report.write("   REFUSED: the component refused its own configuration back");
        status = kDisagrees;
    }
    report.write("");
    report.write(status == kAgrees ? "Result: every call answered as pellnor-config needs."
                                   : "Result: the component and pellnor-config disagree; see above.");
    // As the tool does: the process ends without releasing the component.
    return status;
}
