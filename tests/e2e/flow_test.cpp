// pellnor-config run for real against the stand-in component: every case
// starts the tool in a fresh folder and plays the user's part.

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "line_ends.h"
#include "preset_file.h"
#include "stand_in_dialog.h"
#include "stand_in_starting_config.h"
#include "window_driver.h"

namespace pellnor::e2e {
namespace {

using test::withCrLf;

const char kLoadMessage[] = "Failed to load configuration, using default values.";
const char kComponentMessage[] =
    "Failed to initialize the encoder component. Make sure that it is installed.";
const char kSaveMessage[] = "Failed to save configuration.";

constexpr DWORD kWindowTimeoutMs = 20000;
constexpr DWORD kCancelled = 1;  // the stand-in's S_FALSE, passed on as the exit status
constexpr DWORD kMessageBoxOk = IDOK;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = entry.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return names;
}

// The preset as the tool itself writes it under Windows.
std::string presetBytes(const EncoderConfig& config) {
    return withCrLf(dumpPreset(config));
}

EncoderConfig cleanPreset() {
    EncoderConfig config{};
    config.version = 1;
    setFieldText(config.video.encoder, "libx264");
    setFieldText(config.video.options, "crf=18|preset=slow");
    setFieldText(config.video.filters, "scale=1280:-2");
    setFieldText(config.video.sidedata, "rotate=90");
    setFieldText(config.audio.encoder, "aac");
    setFieldText(config.audio.options, "b=192000");
    setFieldText(config.audio.filters, "volume=0.8");
    setFieldText(config.audio.sidedata, "");
    setFieldText(config.format.container, "mov");
    config.format.faststart = 1;
    return config;
}

struct DialogField {
    int id;
    char* (*field)(EncoderConfig&);
    std::size_t width;
};

const DialogField kTextFields[] = {
    {IDC_VIDEO_ENCODER, [](EncoderConfig& c) { return c.video.encoder; }, 16},
    {IDC_VIDEO_OPTIONS, [](EncoderConfig& c) { return c.video.options; }, 8192},
    {IDC_VIDEO_FILTERS, [](EncoderConfig& c) { return c.video.filters; }, 8192},
    {IDC_VIDEO_SIDEDATA, [](EncoderConfig& c) { return c.video.sidedata; }, 8192},
    {IDC_AUDIO_ENCODER, [](EncoderConfig& c) { return c.audio.encoder; }, 16},
    {IDC_AUDIO_OPTIONS, [](EncoderConfig& c) { return c.audio.options; }, 8192},
    {IDC_AUDIO_FILTERS, [](EncoderConfig& c) { return c.audio.filters; }, 8192},
    {IDC_AUDIO_SIDEDATA, [](EncoderConfig& c) { return c.audio.sidedata; }, 8192},
    {IDC_CONTAINER, [](EncoderConfig& c) { return c.format.container; }, 16},
};

void expectDialogShows(HWND dialog, EncoderConfig expected) {
    EXPECT_EQ("Encoder settings", windowText(dialog));
    EXPECT_EQ(std::to_string(expected.version), controlText(dialog, IDC_VERSION));
    for (const DialogField& f : kTextFields) {
        SCOPED_TRACE("control " + std::to_string(f.id));
        EXPECT_EQ(std::string(f.field(expected)), controlText(dialog, f.id));
    }
    EXPECT_EQ(expected.format.faststart != 0, isChecked(dialog, IDC_FASTSTART));
}

void expectErrorBox(HWND box, const std::string& text) {
    EXPECT_EQ("Error", windowText(box));
    EXPECT_EQ(text, controlText(box, 0xFFFF));
    // A single OK button.
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(box, IDOK)));
    for (const int other : {IDCANCEL, IDYES, IDNO, IDRETRY, IDABORT, IDIGNORE}) {
        HWND button = GetDlgItem(box, other);
        EXPECT_TRUE(button == nullptr || !IsWindowVisible(button)) << "button " << other;
    }
    // Owned by the tool's 10-by-10 "Config" window (Windows may have grown it
    // to the smallest size an overlapped window can have).
    HWND owner = GetWindow(box, GW_OWNER);
    ASSERT_NE(nullptr, owner);
    EXPECT_EQ(0, lstrcmpiA("Static", windowClass(owner).c_str())) << windowClass(owner);
    EXPECT_EQ("Config", windowText(owner));
    DWORD boxProcess = 0;
    DWORD ownerProcess = 0;
    GetWindowThreadProcessId(box, &boxProcess);
    GetWindowThreadProcessId(owner, &ownerProcess);
    EXPECT_EQ(boxProcess, ownerProcess);
}

enum class FileAfter { Absent, Unchanged, FromDialog };

struct FlowCase {
    const char* name;
    std::optional<std::string> preset;  // bytes of "preset.json" before the run
    std::vector<std::string> messagesBeforeDialog;
    EncoderConfig (*shown)();  // what the dialog starts from
    std::vector<std::pair<int, std::string>> edits;
    bool accept;
    std::optional<std::string> messageAfterDialog;
    DWORD exitCode;
    FileAfter file;
    bool backup;  // "preset.json.bak" holds the preset's bytes from before the run
    // Another program holds "preset.json" open without sharing while the
    // dialog is up, as an editor or a virus scanner may.
    bool presetHeldOpen = false;
};

class ConfigFlow : public ::testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override {
        const std::string base = moduleFolder() + "\\e2e-work";
        CreateDirectoryA(base.c_str(), nullptr);
        folder_ = base + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : folder_)
            if (c == '/')
                c = '-';
        removeFolder();
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
    }

    void TearDown() override {
        if (!HasFailure())
            removeFolder();
    }

    void removeFolder() {
        for (const std::string& name : folderEntries(folder_))
            DeleteFileA((folder_ + "\\" + name).c_str());
        RemoveDirectoryA(folder_.c_str());
    }

    std::string path(const char* name) const { return folder_ + "\\" + name; }

    std::string folder_;
};

TEST_P(ConfigFlow, Runs) {
    const FlowCase& c = GetParam();
    if (c.preset)
        writeFile(path("preset.json"), *c.preset);

    ToolProcess tool(moduleFolder() + "\\pellnor-config.exe", folder_);
    ASSERT_TRUE(tool.started()) << "CreateProcess error " << tool.startError();

    for (const std::string& message : c.messagesBeforeDialog) {
        HWND box = tool.waitForDialog(kWindowTimeoutMs);
        ASSERT_NE(nullptr, box) << "expected: " << message;
        expectErrorBox(box, message);
        pressButton(box, IDOK);
        ASSERT_TRUE(waitUntilGone(box, kWindowTimeoutMs));
    }

    EncoderConfig saved{};
    HANDLE held = INVALID_HANDLE_VALUE;
    {
        HWND dialog = tool.waitForDialog(kWindowTimeoutMs);
        ASSERT_NE(nullptr, dialog);
        ASSERT_EQ("Encoder settings", windowText(dialog)) << controlText(dialog, 0xFFFF);
        saved = c.shown();
        expectDialogShows(dialog, saved);
        for (const auto& [id, text] : c.edits) {
            setControlText(dialog, id, text);
            for (const DialogField& f : kTextFields) {
                if (f.id != id)
                    continue;
                ASSERT_LT(text.size(), f.width);
                std::memset(f.field(saved), 0, f.width);
                std::memcpy(f.field(saved), text.data(), text.size());
            }
        }
        if (c.presetHeldOpen) {
            held = CreateFileA(path("preset.json").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, held);
        }
        pressButton(dialog, c.accept ? IDOK : IDCANCEL);
        ASSERT_TRUE(waitUntilGone(dialog, kWindowTimeoutMs));
    }

    if (c.messageAfterDialog) {
        HWND box = tool.waitForDialog(kWindowTimeoutMs);
        ASSERT_NE(nullptr, box);
        expectErrorBox(box, *c.messageAfterDialog);
        pressButton(box, IDOK);
    }

    DWORD exitCode = 0;
    ASSERT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode)) << "the tool did not end";
    EXPECT_EQ(c.exitCode, exitCode);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);

    std::vector<std::string> expectedEntries;
    switch (c.file) {
    case FileAfter::Absent:
        EXPECT_FALSE(exists(path("preset.json")));
        break;
    case FileAfter::Unchanged:
        EXPECT_EQ(*c.preset, readFile(path("preset.json")));
        expectedEntries.push_back("preset.json");
        break;
    case FileAfter::FromDialog:
        EXPECT_EQ(presetBytes(saved), readFile(path("preset.json")));
        expectedEntries.push_back("preset.json");
        break;
    }
    if (c.backup) {
        EXPECT_EQ(*c.preset, readFile(path("preset.json.bak")));
        expectedEntries.push_back("preset.json.bak");
    }
    // Nothing else: no temporary file left, no stray backup.
    EXPECT_EQ(expectedEntries, folderEntries(folder_));
}

std::string cleanBytes() {
    return presetBytes(cleanPreset());
}

std::string refusedBytes() {
    EncoderConfig config = cleanPreset();
    config.version = 2;
    return presetBytes(config);
}

const std::string kMalformed[] = {
    "// my preset\r\n" + cleanBytes(),
    cleanBytes() + "\r\n{}",
    R"({"version": 1, "format": {"container": "mp4", "faststart": true}})",
    R"({"version": "1", "format": {"container": "mp4", "faststart": true}})",
};

const FlowCase kCases[] = {
    {"NoPresetCancelled", std::nullopt, {kLoadMessage}, standInStartingConfig, {}, false, std::nullopt,
     kCancelled, FileAfter::Absent, false},
    {"NoPresetAccepted", std::nullopt, {kLoadMessage}, standInStartingConfig, {}, true, std::nullopt, 0,
     FileAfter::FromDialog, false},
    {"CleanPresetEditedAndAccepted", cleanBytes(), {}, cleanPreset,
     {{IDC_VIDEO_OPTIONS, "crf=20|preset=veryslow"}, {IDC_AUDIO_SIDEDATA, "caf\xC3\xA9"}}, true,
     std::nullopt, 0, FileAfter::FromDialog, false},
    {"CleanPresetCancelled", cleanBytes(), {}, cleanPreset, {{IDC_VIDEO_OPTIONS, "x"}}, false,
     std::nullopt, kCancelled, FileAfter::Unchanged, false},
    {"CommentCancelled", kMalformed[0], {kLoadMessage}, standInStartingConfig, {}, false, std::nullopt,
     kCancelled, FileAfter::Unchanged, false},
    {"ContentAfterValueCancelled", kMalformed[1], {kLoadMessage}, standInStartingConfig, {}, false,
     std::nullopt, kCancelled, FileAfter::Unchanged, false},
    {"MissingLeafCancelled", kMalformed[2], {kLoadMessage}, standInStartingConfig, {}, false,
     std::nullopt, kCancelled, FileAfter::Unchanged, false},
    {"WrongTypeCancelled", kMalformed[3], {kLoadMessage}, standInStartingConfig, {}, false,
     std::nullopt, kCancelled, FileAfter::Unchanged, false},
    {"RefusedPresetCancelled", refusedBytes(), {kLoadMessage}, standInStartingConfig, {}, false,
     std::nullopt, kCancelled, FileAfter::Unchanged, false},
    {"ByteOrderMarkAccepted", "\xEF\xBB\xBF" + cleanBytes(), {}, cleanPreset, {}, true,
     std::nullopt, 0, FileAfter::FromDialog, false},
    {"CtrlZEndsTheInput", cleanBytes() + "\x1A garbage { ] //", {}, cleanPreset, {}, false,
     std::nullopt, kCancelled, FileAfter::Unchanged, false},
    {"SaveFailsOnInvalidUtf8", cleanBytes(), {}, cleanPreset, {{IDC_VIDEO_FILTERS, "bad\xFF"}},
     true, kSaveMessage, kMessageBoxOk, FileAfter::Unchanged, false},
    {"SaveFailsWhileThePresetIsHeldOpen", cleanBytes(), {}, cleanPreset,
     {{IDC_VIDEO_OPTIONS, "crf=22"}}, true, kSaveMessage, kMessageBoxOk, FileAfter::Unchanged, false,
     true},
    {"MalformedPresetBackedUpWhenAccepted", kMalformed[0], {kLoadMessage}, standInStartingConfig, {},
     true, std::nullopt, 0, FileAfter::FromDialog, true},
    {"RefusedPresetBackedUpWhenAccepted", refusedBytes(), {kLoadMessage}, standInStartingConfig, {},
     true, std::nullopt, 0, FileAfter::FromDialog, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFlow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FlowCase>& param) {
                             return std::string(param.param.name);
                         });

// Runs the stand-in's own unregistration for the test's duration, as on a
// machine where the component was never installed.
class StandInUnregistered : public ConfigFlow {
protected:
    using ServerCall = HRESULT(STDAPICALLTYPE*)();

    void SetUp() override {
        ConfigFlow::SetUp();
        stand_in_ = LoadLibraryA((moduleFolder() + "\\pellnor-stand-in-encoder.dll").c_str());
        ASSERT_NE(nullptr, stand_in_);
        ASSERT_EQ(S_OK, call("DllUnregisterServer"));
    }

    void TearDown() override {
        if (stand_in_ != nullptr) {
            EXPECT_EQ(S_OK, call("DllRegisterServer"));
            FreeLibrary(stand_in_);
        }
        ConfigFlow::TearDown();
    }

    HRESULT call(const char* name) {
        auto function = reinterpret_cast<ServerCall>(
            reinterpret_cast<void*>(GetProcAddress(stand_in_, name)));
        return function ? function() : E_NOTIMPL;
    }

    HMODULE stand_in_ = nullptr;
};

const char kServerKey[] =
    "Software\\Classes\\CLSID\\{E9661BFA-4B8E-4217-BCD8-24074D75000B}\\InprocServer32";

std::string registeredServer() {
    char value[MAX_PATH] = {};
    DWORD size = sizeof value - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return "<not registered>";
    return value;
}

// On a machine with the real component, the stand-in must neither take over
// nor remove its registration.
TEST_F(StandInUnregistered, LeavesAnotherComponentsRegistrationAlone) {
    const std::string other = "C:\\Program Files\\Encoder\\encoder.dll";
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, &key, nullptr));
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                   static_cast<DWORD>(other.size() + 1));
    RegCloseKey(key);

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), call("DllRegisterServer"));
    EXPECT_EQ(other, registeredServer());
    EXPECT_EQ(S_FALSE, call("DllUnregisterServer"));
    EXPECT_EQ(other, registeredServer());

    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kServerKey);
    EXPECT_EQ("<not registered>", registeredServer());
}

TEST_F(StandInUnregistered, ToolOnlySaysTheComponentIsMissing) {
    const std::string before = cleanBytes();
    writeFile(path("preset.json"), before);

    ToolProcess tool(moduleFolder() + "\\pellnor-config.exe", folder_);
    ASSERT_TRUE(tool.started()) << "CreateProcess error " << tool.startError();
    HWND box = tool.waitForDialog(kWindowTimeoutMs);
    ASSERT_NE(nullptr, box);
    expectErrorBox(box, kComponentMessage);
    pressButton(box, IDOK);

    DWORD exitCode = 0;
    ASSERT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode));
    EXPECT_EQ(kMessageBoxOk, exitCode);
    EXPECT_EQ(before, readFile(path("preset.json")));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder_));
}

}  // namespace
}  // namespace pellnor::e2e
