// Checks the encoder component installed on this machine against what
// pellnor-config needs of it, without registering, unregistering or saving
// anything: the one contract that no stand-in can check.
//
//   component_check [PATH-TO\pellnor-config.exe] [--no-dialog] [--no-pause]
//                   [--results=FOLDER] [--tool-beside=PATH] [--started-in=FOLDER] [--double-clicked]
//
// Writes FOLDER\component.txt (default "results"), and FOLDER\dialog.png
// when the dialog is shown, first removing both as an earlier run left
// them, and names the report on the console only when this run wrote it.
// The path names the user's pellnor-config.exe, whose version the report
// gives, taken from --started-in when relative; --tool-beside names one
// to take where none is named and it exists. check-component.cmd passes
// the last four. Every argument that begins with "-" or "/" is an option,
// and only these are known. The exit statuses are kExit below.

#include <windows.h>
#include <objbase.h>

#include <wincodec.h>

#include <conio.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "component_text.h"
#include "encoder_component.h"
#include "encoder_config.h"
#include "pellnor_version.h"
#include "preset_file.h"
#include "run_flow.h"
#include "stand_in_registration.h"
#include "version_resource.h"
#include "windows_name.h"
#include "windows_text_and_handles.h"

namespace {

using namespace pellnor;

// The exit statuses, one a verdict; README-tests.txt lists them.
namespace kExit {
constexpr int kPass = 0;
constexpr int kDisagree = 1;
constexpr int kNoComponent = 2;
constexpr int kUsage = 3;              // an unknown option: no report
constexpr int kDialogNotChecked = 4;   // no disagreement, but the person did not check the dialog
constexpr int kValuesRefused = 5;      // the component refuses the check's made-up values
constexpr int kReportUnwritable = 6;   // the report cannot be written where asked
constexpr int kStandIn = 7;            // the class is held by the kit's own stand-in
constexpr int kComponentEnded = 8;     // the component ended the check before its verdict
}  // namespace kExit

// A byte no component writes by chance, in every byte of the record.
constexpr unsigned char kMarker = 0xA5;

// The report's first line until the check ends, in the file alone: a
// component that ends the process leaves this, with every step up to that
// point below it.
constexpr char kUnfinished[] = "Result: NOT CHECKED: the check ended during the step last named below.";

// Every Notepad reads UTF-8 that begins with its byte-order mark as UTF-8;
// one before Windows 10 1903 reads any other in the ANSI code page.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

std::string narrow(const std::wstring& wide) {
    std::string text;
    return windows::toUtf8(wide, text) ? text : "(not Unicode)";
}

// A line on the console as written: through the wide console calls where
// the output is a console (printf would show UTF-8 in the console's code
// page, "J\xC3\x83\xC2\xBCrgen" for "J\xC3\xBCrgen"), and as UTF-8 where it is redirected.
void toConsole(const std::string& line) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    std::wstring wide;
    if (GetConsoleMode(out, &mode) && windows::toWide(line + "\n", wide)) {
        DWORD written = 0;
        // A console that takes nothing has nothing to lose: the report has it all.
        static_cast<void>(WriteConsoleW(out, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr));
        return;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The profile folder of the user who runs the check, whose name it holds.
std::string profileFolder() {
    wchar_t profile[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return "";
    return narrow(profile);
}

// `line` with every mention of the profile folder written as
// %USERPROFILE%: the report is sent on, and the folder names the user.
std::string withProfileHidden(std::string line) {
    static const std::string profile = profileFolder();
    if (profile.size() < 3)
        return line;
    const auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return text;
    };
    const std::string folded = lower(profile);
    for (std::size_t at = lower(line).find(folded); at != std::string::npos; at = lower(line).find(folded, at)) {
        line.replace(at, profile.size(), "%USERPROFILE%");
        at += std::strlen("%USERPROFILE%");
    }
    return line;
}

// Writes `bytes` as the file `path` whole, or not at all: a copy beside it
// first, then moved over it. False leaves the file as it was.
bool rewriteWhole(const std::wstring& path, const std::string& bytes) {
    const std::wstring part = path + L".part";
    std::FILE* whole = _wfopen(part.c_str(), L"wb");
    if (whole == nullptr)
        return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), whole) == bytes.size();
    written = std::fclose(whole) == 0 && written;
    if (written && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    static_cast<void>(DeleteFileW(part.c_str()));  // the file as it was stays
    return false;
}

class Report {
public:
    explicit Report(std::wstring path) : path_(std::move(path)) {}
    ~Report() { close(); }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    [[nodiscard]] bool open() {
        file_ = _wfopen(path_.c_str(), L"wb");
        return file_ != nullptr && std::fputs(kByteOrderMark, file_) >= 0;
    }

    // The head line in the file alone, until finish() puts the result there:
    // the console shows "Result:" once, at the end.
    void head(const std::string& text) {
        lines_.push_back(text);
        if (file_ != nullptr) {
            std::fprintf(file_, "%s\r\n", text.c_str());
            std::fflush(file_);
        }
    }

    // One line, to the report and to the console, flushed at once.
    void line(const char* format, ...) {
        char text[2048];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        write(text);
    }
    // A text of several lines is written a line at a time, each ended with
    // CR LF in the file, as Notepad ends them.
    void write(const std::string& text) {
        std::size_t at = 0;
        for (;;) {
            const std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // On the console as it is: its hints are run in a prompt that
            // may be another account's. In the file, which is sent on,
            // without the user's name.
            toConsole(line);
            line = withProfileHidden(line);
            lines_.push_back(line);
            if (file_ != nullptr) {
                std::fprintf(file_, "%s\r\n", line.c_str());
                std::fflush(file_);
            }
            if (end == std::string::npos)
                return;
            at = end + 1;
        }
    }

    // Ends the report with `result`, and then puts it at the top in place of
    // the unfinished line, where a supporter reads first. Should the report
    // not be rewritten, the result still ends it.
    void finish(const std::string& result) {
        write("");
        write(result);
        close();
        lines_.resize(lines_.size() - 2);
        lines_.front() = result;
        std::string bytes = kByteOrderMark;
        for (const std::string& text : lines_)
            bytes += text + "\r\n";
        static_cast<void>(rewriteWhole(path_, bytes));  // where it fails, the report as written stays, result last
    }

private:
    void close() {
        if (file_ != nullptr)
            static_cast<void>(std::fclose(file_));  // each line was flushed as it was written
        file_ = nullptr;
    }

    std::wstring path_;
    std::FILE* file_ = nullptr;
    std::vector<std::string> lines_;
};

// An HRESULT with the system's text for it, as a supporter looks it up.
std::string resultText(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    // Success codes share their numbers with unrelated Win32 errors.
    if (result == S_FALSE)
        return std::string(code) + " (S_FALSE)";
    if (result != S_OK && !FAILED(result))
        return code;
    windows::LocalMemory<wchar_t> text;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(text.put()), 0, nullptr);
    if (length == 0 || text.get() == nullptr)
        return code;
    std::wstring message(text.get(), length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    return std::string(code) + " (" + narrow(message) + ")";
}

std::string labelOf(const Field& field) {
    return field.group != nullptr ? std::string(field.group) + "." + field.key : field.key;
}

// The architecture Windows itself runs on: an x64 program on ARM64 is
// emulated, and GetNativeSystemInfo tells it x64 there.
std::string architecture() {
    using Query = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
    USHORT process = 0;
    USHORT native = 0;
    if (query != nullptr && query(GetCurrentProcess(), &process, &native)) {
        switch (native) {
        case IMAGE_FILE_MACHINE_AMD64:
            return "x64";
        case 0xAA64:  // IMAGE_FILE_MACHINE_ARM64
            return "ARM64";
        case IMAGE_FILE_MACHINE_I386:
            return "x86";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "machine 0x%04X", native);
            return text;
        }
        }
    }
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? "x64" : "another architecture";
}

std::string currentVersionValue(const wchar_t* name) {
    wchar_t value[256] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_SZ,
                     nullptr, value, &size) != ERROR_SUCCESS)
        return "";
    return narrow(value);
}

// Windows as the registry names it (ProductName, EditionID, DisplayVersion;
// Windows 11 keeps "Windows 10" in ProductName, so the build tells them
// apart), the build from RtlGetVersion (GetVersionEx answers a program
// without a manifest naming Windows 10 as Windows 8) with its UBR, and the
// architecture.
std::string windowsVersion() {
    const std::string product = currentVersionValue(L"ProductName");
    const std::string edition = currentVersionValue(L"EditionID");
    const std::string display = currentVersionValue(L"DisplayVersion");
    std::string text = "Windows: ";
    using Query = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    const bool known = query != nullptr && query(&version) == 0;
    const bool server = currentVersionValue(L"InstallationType") == "Server";
    text += product.empty() ? std::string("(no ProductName)")
                            : kit::windowsName(product, known ? version.dwBuildNumber : 0, server);
    if (!edition.empty())
        text += ", edition " + edition;
    if (!display.empty())
        text += ", version " + display;
    if (known) {
        text += ", build " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                "." + std::to_string(version.dwBuildNumber);
        DWORD revision = 0;
        DWORD size = sizeof revision;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                         RRF_RT_REG_DWORD, nullptr, &revision, &size) == ERROR_SUCCESS)
            text += "." + std::to_string(revision);
    } else {
        text += ", build unknown";
    }
    return text + ", " + architecture();
}

std::string localTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u (local time)", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute);
    return text;
}

// A string value of the class's InprocServer32 key under `root` (the
// merged view that CoCreateInstance reads, HKEY_CLASSES_ROOT, or one of its
// two halves) in the registry view `view` (0 for a 64-bit program's own).
bool serverValue(HKEY root, const wchar_t* classes, REGSAM view, const wchar_t* name, std::wstring& value) {
    std::wstring key;
    if (!windows::toWide("CLSID\\" + stand_in::guidText(kEncoderComponentClsid) + "\\InprocServer32", key))
        return false;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, (classes + key).c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
        return false;
    std::vector<wchar_t> buffer(32768);
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    // REG_EXPAND_SZ comes back expanded: RRF_RT_REG_SZ alone asks for that.
    const LSTATUS status = RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    static_cast<void>(RegCloseKey(opened));  // a key only read
    if (status != ERROR_SUCCESS)
        return false;
    value = buffer.data();
    return true;
}

std::string versionText(const std::wstring& dll, const wchar_t* what) {
    const std::optional<std::wstring> value = kit::versionValue(dll, what);
    return value ? narrow(*value) : "(none)";
}

// This program's full path; empty where it does not fit.
std::wstring ownPath() {
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length < self.size() ? length : 0);
    return self;
}

// kit_check.exe beside this program, by its full path: an elevated prompt
// starts in System32, where a bare name finds nothing.
std::wstring kitCheckPath() {
    const std::wstring self = ownPath();
    const std::size_t slash = self.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : self.substr(0, slash + 1)) + L"kit_check.exe";
}

// Reports the class's DLL; true when it is the kit's own stand-in.
bool reportServerFile(Report& report, std::wstring dll) {
    if (dll.size() >= 2 && dll.front() == L'"' && dll.back() == L'"')
        dll = dll.substr(1, dll.size() - 2);
    const std::size_t slash = dll.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        report.write("   a bare file name, which the library search of pellnor-config's process resolves");
    } else if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            report.write("   FILE NOT FOUND: the registration names a file that is gone; install the component "
                         "again");
        else
            report.line("   the file cannot be read: %s", resultText(HRESULT_FROM_WIN32(error)).c_str());
        return false;
    }
    report.line("   file description: %s", versionText(dll, L"FileDescription").c_str());
    report.line("   file version: %s", versionText(dll, L"FileVersion").c_str());
    report.line("   product name: %s", versionText(dll, L"ProductName").c_str());
    // Known by what it is, whatever name a copy of it has: its version
    // resource, which the build gives it.
    if (!kit::isStandIn(dll))
        return false;
    // The copy registered may be another kit's, in another folder: it is
    // named as the registration names it.
    report.line("   THIS IS THE TEST KIT'S OWN STAND-IN, not the Pellnor encoder component. run-tests.cmd "
                "registers it only while it runs; remove it in an elevated prompt with \"%s\" remove-stand-in.",
                narrow(kitCheckPath()).c_str());
    return true;
}

// Reports where the class is registered; true when the kit's own stand-in holds it.
bool reportRegistration(Report& report) {
    report.write("1. Registration");
    const std::string guid = stand_in::guidText(kEncoderComponentClsid);
    // Read apart from the merged view: a registration of this user's is
    // one only this user has, whatever the merged view shows.
    std::wstring mine;
    if (serverValue(HKEY_CURRENT_USER, L"Software\\Classes\\", 0, nullptr, mine)) {
        std::wstring machine;
        if (serverValue(HKEY_LOCAL_MACHINE, L"Software\\Classes\\", 0, nullptr, machine))
            report.line("   registered for this user (HKEY_CURRENT_USER) as %s, which hides the machine's "
                        "registration of %s",
                        narrow(mine).c_str(), narrow(machine).c_str());
        else
            report.line("   registered for this user only (HKEY_CURRENT_USER): %s. Other users of this machine "
                        "have no component.",
                        narrow(mine).c_str());
    }
    std::wstring dll;
    if (!serverValue(HKEY_CLASSES_ROOT, L"", 0, nullptr, dll)) {
        report.line("   class %s: not registered for 64-bit programs", guid.c_str());
        std::wstring other;
        if (serverValue(HKEY_CLASSES_ROOT, L"", KEY_WOW64_32KEY, nullptr, other))
            report.line("   registered for 32-bit programs only: %s. pellnor-config is a 64-bit program and "
                        "cannot load it: install the component's 64-bit version.",
                        narrow(other).c_str());
        return false;
    }
    report.line("   DLL: %s", narrow(dll).c_str());
    const bool standIn = reportServerFile(report, dll);
    std::wstring model;
    const bool hasModel = serverValue(HKEY_CLASSES_ROOT, L"", 0, L"ThreadingModel", model);
    report.line("   ThreadingModel: %s", hasModel ? narrow(model).c_str() : "(none)");
    // Only these live in the caller's multithreaded apartment; any other
    // model ("Apartment", "Neutral", none) puts the object in another one.
    const bool reachable =
        hasModel && (lstrcmpiW(model.c_str(), L"Both") == 0 || lstrcmpiW(model.c_str(), L"Free") == 0);
    if (!reachable)
        report.write("   pellnor-config creates the component from a multithreaded apartment. A class registered as "
                     "\"Apartment\", or with no model, is reached from there only through a proxy, and this "
                     "interface has none: pellnor-config will say that the component is missing.");
    return standIn;
}

// What the check found wrong, in the order found; none means agreement.
struct Verdict {
    std::vector<std::string> faults;

    void fault(Report& report, const std::string& what) {
        report.write("   DISAGREES: " + what);
        faults.push_back(what);
    }
};

// Which fields the component wrote into a record that held the marker in
// every byte, and whether each text ends inside its field. True when all
// were written and every text ends there: only such a record can be handed
// back to the component.
bool reportWritten(Report& report, const EncoderConfig& config) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&config);
    bool whole = true;
    for (const Field& field : kFields) {
        bool written = false;
        bool ended = field.kind != FieldKind::Text;
        for (std::size_t i = 0; i < field.width; ++i) {
            written = written || bytes[field.offset + i] != kMarker;
            ended = ended || bytes[field.offset + i] == 0;
        }
        report.line("   %-16s %s", labelOf(field).c_str(),
                    !written ? "NOT WRITTEN" : ended ? "written" : "written, WITH NO ENDING ZERO");
        whole = whole && written && ended;
    }
    return whole;
}

// What the tool makes of a record the component hands back over
// `handedOver`, before it saves it: its texts made UTF-8 by the tool's own
// conversion, which the report notes when it changes any. One record,
// static: 48 KiB.
const EncoderConfig& asTheToolReadsIt(Report& report, const EncoderConfig& config, const EncoderConfig& handedOver) {
    static EncoderConfig read;
    read = config;
    if (windows::textsToUtf8(read, GetACP(), handedOver).changed)
        report.line("   (its texts are not all UTF-8: pellnor-config reads them in the code page %u)", GetACP());
    return read;
}

void reportAsPreset(Report& report, const EncoderConfig& config, Verdict& verdict) {
    report.write("   as pellnor-config would save it:");
    const std::string text = presetTextOf(asTheToolReadsIt(report, config, config));
    if (text.empty())
        verdict.fault(report, "pellnor-config could not save this configuration: a text is not UTF-8");
    else
        report.write(text);
}

// The record the check hands readConfig, every byte its marker, which
// tells what the component left unwritten.
const EncoderConfig& markerRecord() {
    static const EncoderConfig marker = [] {
        EncoderConfig filled;
        std::memset(&filled, kMarker, sizeof filled);
        return filled;
    }();
    return marker;
}

// Every text names its own field, cut to fit ("container" alone where
// "format.container" does not), and the numbers differ from each other.
// One text holds a letter outside ASCII, which a component that cannot
// take UTF-8 shows broken or hands back changed.
constexpr char kNonAsciiNote[] = " J\xC3\xBCrgen";

EncoderConfig namingRecord() {
    EncoderConfig config{};
    for (const Field& field : kFields) {
        if (field.kind != FieldKind::Text)
            continue;
        const std::string label = labelOf(field);
        setFieldText(config, field, label.size() < field.width ? label : std::string(field.key));
    }
    setFieldText(config.video.options, std::string("video.options") + kNonAsciiNote);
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

// Field by field, what came back: a component may normalise what it is
// given (a flag of 2 kept as 1), so each difference is shown.
void reportRoundTrip(Report& report, const EncoderConfig& sent, const EncoderConfig& back) {
    for (const Field& field : kFields) {
        const std::string given = valueOf(sent, field);
        const std::string got = valueOf(back, field);
        if (given == got)
            report.line("   %-16s %s", labelOf(field).c_str(), got.c_str());
        else
            report.line("   %-16s sent %s, came back %s", labelOf(field).c_str(), given.c_str(), got.c_str());
    }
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

// `bitmap` as a PNG file at `path`, through the Windows Imaging Component,
// which Windows ships: a tenth of a bitmap file's size. Whole or not at all
// under its name: whoever waits for it reads it at once.
bool savePng(HBITMAP bitmap, const std::wstring& path) {
    IWICImagingFactory* factory = nullptr;
    if (CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)) != S_OK)
        return false;
    const std::wstring part = path + L".part";
    IWICBitmap* source = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    bool saved = factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &source) == S_OK &&
                 factory->CreateStream(&stream) == S_OK &&
                 stream->InitializeFromFilename(part.c_str(), GENERIC_WRITE) == S_OK &&
                 factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder) == S_OK &&
                 encoder->Initialize(stream, WICBitmapEncoderNoCache) == S_OK &&
                 encoder->CreateNewFrame(&frame, nullptr) == S_OK && frame->Initialize(nullptr) == S_OK &&
                 frame->WriteSource(source, nullptr) == S_OK && frame->Commit() == S_OK && encoder->Commit() == S_OK;
    for (IUnknown* object : std::initializer_list<IUnknown*>{frame, encoder, stream, source, factory}) {
        if (object != nullptr)
            static_cast<void>(object->Release());  // the file is whole or dropped below
    }
    saved = saved && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!saved)
        static_cast<void>(DeleteFileW(part.c_str()));  // a picture cut short is no picture
    return saved;
}

// A picture of the window as it draws itself.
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
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    bool saved = false;
    if (bitmap != nullptr && memory != nullptr) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        // PW_RENDERFULLCONTENT: the window draws itself even when covered.
        if (!PrintWindow(window, memory, 2))
            BitBlt(memory, 0, 0, width, height, screen, bounds.left, bounds.top, SRCCOPY);
        GdiFlush();
        SelectObject(memory, previous);
        saved = savePng(bitmap, path);
    }
    if (bitmap != nullptr)
        DeleteObject(bitmap);
    if (memory != nullptr)
        DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return saved;
}

enum class Layout { Checked, NotShown, CannotTell };

struct Photographer {
    std::wstring picture;
    std::atomic<bool> done{false};
    std::atomic<bool> pictured{false};
};

// Takes the picture of the component's dialog once it shows.
DWORD WINAPI photograph(void* data) {
    auto* photographer = static_cast<Photographer*>(data);
    // The imaging component is a COM object, made on this thread.
    static_cast<void>(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    while (!photographer->done) {
        if (HWND window = findDialog()) {
            Sleep(300);  // drawn by then
            photographer->pictured = savePicture(window, photographer->picture);
            return 0;
        }
        Sleep(50);
    }
    return 0;
}

// Waits for `thread`, handling the messages other threads send this one
// meanwhile: PrintWindow sends one to the thread of the window it draws,
// this one, which a component that hid its dialog instead of destroying it
// leaves drawable after the dialog call returns.
void waitHandlingSentMessages(HANDLE thread) {
    while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
        MSG message;
        // Peeking is what delivers a sent message; nothing is posted here.
        static_cast<void>(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    }
}

// Shows the component's dialog on the round trip's record, pictures it and
// asks the person what it showed.
Layout checkDialog(Report& report, IEncoderComponent* component, const std::wstring& results, Verdict& verdict) {
    report.write("   The component's dialog opens now. Look at each box: it should show its own field's name "
                 "(\"video.encoder\" in \"Video encoder\", \"audio.options\" in \"Audio options\" and so on, "
                 "\"video.options" + std::string(kNonAsciiNote) + "\" in \"Video options\"), and \"Fast start\" "
                 "should be on. Change nothing, press OK, then say what you saw.");
    Photographer photographer;
    photographer.picture = results + L"\\dialog.png";
    const windows::ObjectHandle thread(CreateThread(nullptr, 0, &photograph, &photographer, 0, nullptr));
    std::int32_t confirmed = 0;
    const HRESULT shown = component->showConfigDialog(kDialogArgument, kDialogArgument, &confirmed, nullptr,
                                                      GetModuleHandleW(nullptr));
    photographer.done = true;
    if (thread.valid())
        waitHandlingSentMessages(thread.get());
    const std::wstring& picture = photographer.picture;
    const bool pictured = photographer.pictured;
    report.line("   showConfigDialog: %s, accepted: %s", resultText(shown).c_str(), confirmed != 0 ? "yes" : "no");
    report.line("   picture: %s", pictured ? narrow(picture).c_str() : "(none could be taken)");
    // Enter on a dialog whose default button is Cancel closes it unaccepted:
    // the person says first whether OK was pressed.
    if (confirmed == 0) {
        const int pressed = MessageBoxW(nullptr,
                                        L"The dialog came back as not accepted.\n\nDid you press its OK button?\n\n"
                                        L"Yes: I pressed OK.\nNo: I pressed Cancel, Enter or Esc, or closed it.",
                                        L"pellnor-config component check",
                                        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
        if (pressed == IDYES) {
            verdict.fault(report, "the dialog reported \"accepted: no\" after OK: pellnor-config would save nothing "
                                  "the user chose there");
        } else {
            report.write("   the person did not press OK: the dialog's answer to OK is not checked");
            return Layout::CannotTell;
        }
    }
    std::wstring note;
    if (!windows::toWide(kNonAsciiNote, note))
        note.clear();
    const std::wstring question =
        L"Did any box show another field's name, or broken text?\n\n"
        L"Each box should show its own field's name: \"video.encoder\" in \"Video encoder\", \"audio.options\" in "
        L"\"Audio options\", and so on, with \"video.options" + note + L"\" in \"Video options\". \"Fast start\" "
        L"should be on.\n\n"
        L"Yes: a box showed another name, or broken text.\n"
        L"No: every box showed its own name.\n"
        L"Cancel: cannot tell.";
    // No default answer is a verdict: Enter gives Cancel, "cannot tell".
    switch (MessageBoxW(nullptr, question.c_str(), L"pellnor-config component check",
                        MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON3)) {
    case IDNO:
        report.write("   the person saw every box show its own name");
        return Layout::Checked;
    case IDYES:
        verdict.fault(report, "the person saw a box that does not show its own name, or broken text: the record's "
                              "layout, or its text, and the component's disagree");
        return Layout::Checked;
    default:
        report.write("   the person could not tell whether every box showed its own name");
        return Layout::CannotTell;
    }
}

// The verdict a supporter acts on, first, then the reason; and the exit
// status that goes with it.
struct Ending {
    std::string result;
    int status;
};

Ending endingOf(const Verdict& verdict, Layout layout, bool valuesRefused, bool standIn) {
    if (standIn && verdict.faults.empty() && !valuesRefused && layout == Layout::Checked)
        return {"Result: NOT CHECKED: the kit's own stand-in, checked on request: every call answered as "
                "pellnor-config needs, and every box of the dialog showed its own field.",
                kExit::kStandIn};
    if (!verdict.faults.empty()) {
        const std::size_t more = verdict.faults.size() - 1;
        return {"Result: DISAGREE: " + verdict.faults.front() +
                    (more == 0 ? "" : " (and " + std::to_string(more) + " more below)") + ".",
                kExit::kDisagree};
    }
    if (valuesRefused)
        return {"Result: NOT CHECKED: the component refuses the check's made-up values (it took its own "
                "configuration back); the round trip and the dialog were not checked.",
                kExit::kValuesRefused};
    switch (layout) {
    case Layout::Checked:
        return {"Result: PASS: every call answered as pellnor-config needs, and every box of the dialog showed its "
                "own field.",
                kExit::kPass};
    case Layout::CannotTell:
        return {"Result: NOT CHECKED: the dialog, the check of the record's layout: the person could not tell what "
                "its boxes showed. Every call answered as pellnor-config needs.",
                kExit::kDialogNotChecked};
    case Layout::NotShown:
        break;
    }
    return {"Result: NOT CHECKED: the dialog, the check of the record's layout, was not shown (--no-dialog). Every "
            "call answered as pellnor-config needs.",
            kExit::kDialogNotChecked};
}

void removeEarlier(Report& report, const std::wstring& path) {
    if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
        return;
    report.line("   AN EARLIER %s COULD NOT BE REMOVED (%s): do not send it with this report",
                narrow(path).c_str(), resultText(HRESULT_FROM_WIN32(GetLastError())).c_str());
}

}  // namespace

namespace {

// `path` made full against the working folder now, before a component may
// change that folder as it is created; as given when it cannot be.
std::wstring fullPathOf(const std::wstring& path) {
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size())
        return path;
    full.resize(length);
    return full;
}

// The version of the user's pellnor-config.exe, which may not be the kit's.
std::string toolVersionLine(const std::wstring& tool) {
    if (tool.empty())
        return "The user's pellnor-config.exe: not named (check-component.cmd PATH-TO\\pellnor-config.exe names it)";
    return "The user's pellnor-config.exe: " + narrow(tool) + ", version " + versionText(tool, L"FileVersion");
}

// The kit's own rows check the check against the stand-in, which plays
// the component there: PELLNOR_CHECK_STAND_IN_AS_COMPONENT=1.
bool standInPlaysTheComponent() {
    wchar_t value[4] = {};
    return GetEnvironmentVariableW(L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", value, 4) == 1 && value[0] == L'1';
}

// What the command line asks.
struct Options {
    bool dialog = true;
    bool pause = false;  // started by a double-click, and not told otherwise
    std::wstring results = L"results";
    std::wstring tool;
    std::wstring toolBeside;
    std::wstring startedIn;
    std::wstring wrong;  // what makes it a usage error
    // Set in the child process that runs the component: the pipe its
    // verdict goes to, as its last act.
    std::wstring verdictPipe;
};

bool isOption(const std::wstring& argument) {
    return !argument.empty() && (argument.front() == L'-' || argument.front() == L'/');
}

Options optionsOf(int argc, wchar_t** argv) {
    Options options;
    bool doubleClicked = false;
    bool noPause = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (argument == L"--no-dialog")
            options.dialog = false;
        else if (argument == L"--no-pause")
            noPause = true;
        else if (argument == L"--double-clicked")
            doubleClicked = true;
        else if (argument.rfind(L"--results=", 0) == 0)
            options.results = argument.substr(10);
        else if (argument.rfind(L"--tool-beside=", 0) == 0)
            options.toolBeside = argument.substr(14);
        else if (argument.rfind(L"--started-in=", 0) == 0)
            options.startedIn = argument.substr(13);
        else if (argument.rfind(L"--verdict-pipe=", 0) == 0)
            options.verdictPipe = argument.substr(15);
        else if (!isOption(argument) && options.tool.empty())
            options.tool = argument;
        else if (options.wrong.empty())
            options.wrong = (isOption(argument) ? L"unknown option " : L"a second path ") + argument;
    }
    // Only a window that a double-click opened closes before it can be
    // read, and only a console's input can answer the key.
    DWORD mode = 0;
    options.pause = doubleClicked && !noPause && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
    return options;
}

// The user's exe as named, from the folder the script was started in; the
// usage error when it is no file.
std::wstring toolNamed(Options& options) {
    if (options.tool.empty())
        return std::wstring();
    std::wstring tool = options.tool;
    // "C:\..." and "\\server\..." name their own root, and "\..." the drive's.
    const bool relative = !(tool.size() >= 2 && tool[1] == L':') && tool.front() != L'\\' && tool.front() != L'/';
    if (relative && !options.startedIn.empty())
        tool = options.startedIn + L"\\" + tool;
    tool = fullPathOf(tool);
    const DWORD attributes = GetFileAttributesW(tool.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        options.wrong = L"no such file: " + tool;
    else if (!kit::isPellnorConfig(tool))
        options.wrong = L"not pellnor-config (its version resource names no pellnor-config.exe): " + tool;
    return tool;
}

constexpr char kUsage[] = "usage: check-component.cmd [PATH-TO\\pellnor-config.exe] [--no-dialog] [--no-pause]";

// The check, with the report open; its exit status.
int check(Report& report, const Options& options, const std::wstring& tool, const std::wstring& results,
          const std::wstring& picturePath) {
    const bool dialog = options.dialog;
    report.head(kUnfinished);
    report.line("component_check of the pellnor-config test kit %s", PELLNOR_VERSION_STRING);
    report.line("Checked against pellnor-config %s, the kit's version", PELLNOR_VERSION_STRING);
    report.write(toolVersionLine(tool));
    report.line("Date: %s", localTime().c_str());
    report.line("%s", windowsVersion().c_str());
    report.write("");
    removeEarlier(report, picturePath);
    // The kit's stand-in, as whatever file and threading model: nothing of
    // the user's is there to check. Played as the component on request
    // (the kit's own rows), it is checked, and never passes for one.
    const bool standIn = reportRegistration(report);
    if (standIn && !standInPlaysTheComponent()) {
        report.finish("Result: NOT CHECKED: the kit's own stand-in holds the class, not the Pellnor encoder "
                      "component; step 1 says how to remove it.");
        return kExit::kStandIn;
    }

    // Exactly as pellnor-config makes it.
    report.write("2. Creation");
    const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (initialized != S_OK) {
        report.line("   CoInitializeEx(COINIT_MULTITHREADED): %s", resultText(initialized).c_str());
        report.finish("Result: NO COMPONENT: none could be created, as COM did not start (" +
                      resultText(initialized) + ").");
        return kExit::kNoComponent;
    }
    IEncoderComponent* component = nullptr;
    const HRESULT created = CoCreateInstance(kEncoderComponentClsid, nullptr, CLSCTX_INPROC_SERVER,
                                             kEncoderComponentIid, reinterpret_cast<void**>(&component));
    report.line("   CoCreateInstance(CLSCTX_INPROC_SERVER): %s", resultText(created).c_str());
    if (created != S_OK || component == nullptr) {
        report.write("   pellnor-config would show \"Failed to initialize the encoder component. Make sure that it "
                     "is installed.\"");
        report.finish("Result: NO COMPONENT: no encoder component could be created (" + resultText(created) +
                      "); step 1 names the likely cause.");
        return kExit::kNoComponent;
    }
    report.write("");
    report.write("While the check runs, the component holds a configuration of the check's own, and step 6 gives "
                 "it back its own. Stopped before step 6, it keeps the check's. So change nothing in the dialog, "
                 "press no button but the one asked for, and do not close this window before \"Result:\".");
    report.write("");

    Verdict verdict;
    report.write("3. What it has");
    static EncoderConfig own;
    own = markerRecord();
    const HRESULT read = component->readConfig(&own);
    report.line("   readConfig: %s", resultText(read).c_str());
    const bool whole = reportWritten(report, own);
    // Judged as the tool judges a read-back: S_FALSE is a success.
    const bool readFailed = judgeReadBack(read, own, markerRecord()) != ReadBack::Record;
    if (readFailed)
        verdict.fault(report, "readConfig failed: pellnor-config would save the preset it loaded, not what the user "
                              "chose");
    else if (!whole)
        verdict.fault(report, "readConfig left a field unwritten, or a text without its ending zero: pellnor-config "
                              "would save what such a field held before, or cut the text short");
    else
        reportAsPreset(report, own, verdict);
    // Handing back a record with a field unwritten would give the component
    // the marker, texts with no ending zero among it; what steps 4 and 5
    // change could then not be undone either.
    if (readFailed || !whole) {
        report.write("4. to 6. Not made: the check could not give the component back what it has, so it changes "
                     "nothing in it.");
        const Ending ending = endingOf(verdict, Layout::NotShown, false, standIn);
        report.finish(ending.result);
        return ending.status;
    }

    report.write("4. Round trip");
    static const EncoderConfig sent = namingRecord();
    const HRESULT applied = component->applyConfig(sent);
    report.line("   applyConfig of a record whose texts name their fields: %s", resultText(applied).c_str());
    const bool valuesRefused = applied != S_OK;
    if (valuesRefused) {
        report.write("   not checked: the component refuses the check's made-up values");
    } else {
        static EncoderConfig back;
        back = markerRecord();
        const HRESULT again = component->readConfig(&back);
        report.line("   readConfig: %s", resultText(again).c_str());
        const EncoderConfig& saved = asTheToolReadsIt(report, back, sent);
        reportRoundTrip(report, sent, saved);
        // The check's own record is UTF-8 already, as the tool would read it.
        const std::string sentText = presetTextOf(sent);
        const std::string backText = presetTextOf(saved);
        if (judgeReadBack(again, back, markerRecord()) != ReadBack::Record)
            verdict.fault(report, "readConfig failed after applyConfig");
        else if (backText.empty())
            verdict.fault(report, "pellnor-config could not save what came back");
        else if (backText != sentText)
            verdict.fault(report, "a preset pellnor-config saves would not be what the component was given");
        else
            report.write("   as pellnor-config would save them, what came back is what was given");
    }

    report.write("5. The dialog");
    Layout layout = Layout::NotShown;
    if (!dialog)
        report.write("   not shown (--no-dialog): the record's layout is not checked");
    else if (valuesRefused)
        report.write("   not shown: the component refused the record");
    else
        layout = checkDialog(report, component, results, verdict);

    report.write("6. Giving back");
    const HRESULT restored = component->applyConfig(own);
    report.line("   applyConfig of what the component had: %s", resultText(restored).c_str());
    if (restored != S_OK)
        verdict.fault(report, "the component refused its own configuration back, and keeps the check's");
    const Ending ending = endingOf(verdict, layout, valuesRefused, standIn);
    report.finish(ending.result);
    // As the tool does: the process ends without releasing the component.
    return ending.status;
}

}  // namespace

// The child's end: its verdict to the parent, the last thing it does. A
// process the component ends before this sends nothing.
void sendVerdict(const std::wstring& pipe, int status) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(pipe.c_str(), nullptr, 10)));
    const DWORD verdict = static_cast<DWORD>(status);
    DWORD written = 0;
    // Should it not arrive, the parent says the check did not end.
    static_cast<void>(WriteFile(handle, &verdict, sizeof verdict, &written, nullptr));
    static_cast<void>(CloseHandle(handle));  // the parent reads to its end
}

// A command-line argument quoted as CommandLineToArgvW reads it back.
std::wstring quotedArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        quoted.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        quoted.push_back(c);
    }
    quoted.append(slashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// Puts `result` in the report's head, where a child the component ended
// left the unfinished line, and at its end.
void finishEnded(const std::wstring& reportPath, const std::string& result) {
    std::FILE* in = _wfopen(reportPath.c_str(), L"rb");
    if (in == nullptr)
        return;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        text.append(buffer, got);
    static_cast<void>(std::fclose(in));  // only read
    const std::string head = std::string(kByteOrderMark) + kUnfinished;
    if (text.rfind(head, 0) == 0)
        text.replace(std::strlen(kByteOrderMark), std::strlen(kUnfinished), result);
    text += "\r\n" + result + "\r\n";
    static_cast<void>(rewriteWhole(reportPath, text));  // where it fails, the report as the child left it stays
}

// The parent: the component runs in a child process of the check, which
// hands its verdict over a pipe as its last act. No verdict (the component
// ended the process, with any status, 0 included) is a verdict of its own:
// exit 0 comes only with a finished PASS. No defence against a hostile
// component: a component that means well and fails is what is checked.
int runInChild(int argc, wchar_t** argv, const std::wstring& reportPath) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return kExit::kReportUnwritable;
    const windows::ObjectHandle reading(readEnd);
    windows::ObjectHandle writing(writeEnd);
    // Only the write end goes to the child.
    static_cast<void>(SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0));
    const std::wstring self = ownPath();
    std::wstring command = quotedArgument(self);
    for (int i = 1; i < argc; ++i)
        command += L" " + quotedArgument(argv[i]);
    command += L" --verdict-pipe=" + std::to_wstring(reinterpret_cast<std::uintptr_t>(writeEnd));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
        return kExit::kReportUnwritable;
    const windows::ObjectHandle process(child.hProcess);
    const windows::ObjectHandle thread(child.hThread);
    // The parent's copy goes, so that the read below ends with the child.
    writing = windows::ObjectHandle();
    DWORD verdict = 0;
    DWORD got = 0;
    const bool sent = ReadFile(readEnd, &verdict, sizeof verdict, &got, nullptr) && got == sizeof verdict;
    WaitForSingleObject(process.get(), INFINITE);
    DWORD ended = 0;
    static_cast<void>(GetExitCodeProcess(process.get(), &ended));
    if (sent)
        return static_cast<int>(verdict);
    const std::string result = "Result: THE COMPONENT ENDED THE CHECK: during the step last named below, with "
                               "status " + std::to_string(ended) + ", before the check could give its verdict.";
    finishEnded(reportPath, result);
    toConsole("");
    toConsole(result);
    toConsole("The report is \"" + narrow(reportPath) + "\".");
    return kExit::kComponentEnded;
}

int wmain(int argc, wchar_t** argv) {
    Options options = optionsOf(argc, argv);
    // Full before the component exists: one that changes the working folder
    // must not send the report elsewhere.
    const std::wstring results = fullPathOf(options.results);
    const std::wstring reportPath = results + L"\\component.txt";
    const std::wstring picturePath = results + L"\\dialog.png";
    std::wstring tool = toolNamed(options);
    if (!options.wrong.empty()) {
        // No earlier run's report may pass for this run's.
        static_cast<void>(DeleteFileW(reportPath.c_str()));
        static_cast<void>(DeleteFileW(picturePath.c_str()));
        std::fprintf(stderr, "component_check: %s\n%s\n", narrow(options.wrong).c_str(), kUsage);
        return kExit::kUsage;
    }
    if (options.verdictPipe.empty()) {
        const int status = runInChild(argc, argv, reportPath);
        if (options.pause) {
            toConsole("Press a key to close this window.");
            static_cast<void>(_getwch());
        }
        return status;
    }
    if (tool.empty() && !options.toolBeside.empty() &&
        GetFileAttributesW(options.toolBeside.c_str()) != INVALID_FILE_ATTRIBUTES)
        tool = fullPathOf(options.toolBeside);
    static_cast<void>(CreateDirectoryW(results.c_str(), nullptr));  // it may be there already
    // An earlier run's report would be sent with this one's picture, or
    // the other way round.
    const bool earlierReportGone = DeleteFileW(reportPath.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    int status = kExit::kReportUnwritable;
    {
        Report report(reportPath);
        if (earlierReportGone && report.open())
            status = check(report, options, tool, results, picturePath);
    }
    if (status == kExit::kReportUnwritable) {
        // Another run may still be writing it (it holds it open): this run
        // names no report of its own.
        static_cast<void>(DeleteFileW(picturePath.c_str()));
        std::fprintf(stderr, "component_check: cannot write %s\n", narrow(reportPath).c_str());
    } else {
        toConsole("");
        toConsole("The report is \"" + narrow(reportPath) + "\".");
    }
    sendVerdict(options.verdictPipe, status);
    return status;
}
