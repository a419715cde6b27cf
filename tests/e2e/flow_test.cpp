// pellnor-config run for real against the stand-in component: every case
// starts the tool in a folder of its own, plays the user's part, and checks
// the message boxes, the exit status and every byte of the folder after.

#include <windows.h>
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
#include <winefs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "file_store.h"
#include "folder_files.h"
#include "messages.h"
#include "preset_file.h"
#include "stand_in_controls.h"
#include "stand_in_registration.h"
#include "temporary_directory.h"
#include "window_driver.h"

namespace pellnor::e2e {
namespace {

constexpr DWORD kWindowTimeoutMs = 20000;
constexpr DWORD kCancelled = 1;  // the stand-in's S_FALSE, passed on as the exit status
constexpr DWORD kMessageBoxOk = IDOK;
// Long enough for the tool to meet the hold, short enough for its wait.
constexpr DWORD kMomentMs = 300;

// The folder holding this program, where the tool, the stand-in and the
// planted library lie beside it.
std::string moduleFolder() {
    return utf8(test::programFolder().wstring().c_str());
}

// What the command line names; main() below fills it in.
struct Options {
    std::string tool;         // --tool=PATH: the pellnor-config.exe to test
    std::string hostFolders;  // --host-folders=PATH: what the host made under Wine
    // --full-disk=PATH, or else PELLNOR_FULL_DISK: a folder on a small disk
    // of its own that the full-disk case may fill up, such as the root of a
    // virtual disk of a few MB.
    std::string fullDisk;
    // --work-root=PATH, or else PELLNOR_WORK_ROOT: the folder in which each
    // case makes its working folder, such as one on a FAT32 or exFAT disk
    // or on a network share; beside this program when not given.
    std::string workRoot;
};

Options g_options;

// A path as given on the command line: one that starts with '/' is the
// host's, as the test command under Wine names it.
std::string givenPath(const std::string& path) {
    return !path.empty() && path.front() == '/' ? fromHostPath(path) : path;
}

// The tool under test: the one named, such as the release archive's, or
// else the one beside the tests.
std::string toolPath() {
    return g_options.tool.empty() ? moduleFolder() + "\\pellnor-config.exe" : givenPath(g_options.tool);
}

// The preset as the tool itself writes it under Windows.
std::string presetBytes(const EncoderConfig& config) {
    return files::toCrLfText(dumpPreset(config));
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

const std::string kClean = presetBytes(cleanPreset());
const std::string kRefused = [] {
    EncoderConfig config = cleanPreset();
    config.version = 2;
    return presetBytes(config);
}();
const std::string kCommented = "// my preset\r\n" + kClean;
const std::string kContentAfterValue = kClean + "\r\n{}";
const std::string kMissingLeaf = R"({"version": 1, "format": {"container": "mp4", "faststart": true}})";
const std::string kVersionAsString =
    R"({"version": "1", "format": {"container": "mp4", "faststart": true}})";
const std::string kOlderBackup = "older backup\r\n";

// Stands for this test process's id in a file name: a running instance.
const char kLiveId[] = "{live}";
// Stands for the tool's own id in a file name: what an earlier process that
// had the same id left behind. Such files are made once the tool has started
// and before any of its code runs.
const char kToolId[] = "{tool}";
const std::string kEndedTemporary = test::endedTemporaryOf("preset.json");

void expectDialogShows(HWND dialog, const EncoderConfig& expected) {
    EXPECT_EQ(stand_in::kDialogTitle, windowText(dialog));
    for (const Field& field : kFields) {
        SCOPED_TRACE(stand_in::labelOf(field));
        const int id = stand_in::controlOf(field);
        switch (field.kind) {
        case FieldKind::Number:
            EXPECT_EQ(std::to_string(fieldNumber(expected, field)), controlText(dialog, id));
            break;
        case FieldKind::Flag:
            EXPECT_EQ(fieldNumber(expected, field) != 0, isChecked(dialog, id));
            break;
        case FieldKind::Text:
            EXPECT_EQ(std::string(fieldText(expected, field)), controlText(dialog, id));
            break;
        }
    }
}

void expectErrorBox(HWND box, const std::string& text) {
    EXPECT_EQ(messages::kCaption, windowText(box));
    EXPECT_EQ(text, controlText(box, kMessageTextId));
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

// Answers one message box of the tool, which must show `text`.
void answerMessage(const ToolProcess& tool, const std::string& text) {
    HWND box = tool.waitForDialog(kWindowTimeoutMs);
    ASSERT_NE(nullptr, box) << "expected: " << text;
    expectErrorBox(box, text);
    pressButton(box, IDOK);
    ASSERT_TRUE(waitUntilGone(box, kWindowTimeoutMs));
}

HWND waitForSettings(const ToolProcess& tool) {
    HWND dialog = tool.waitForDialog(kWindowTimeoutMs);
    if (dialog != nullptr && windowText(dialog) != stand_in::kDialogTitle) {
        ADD_FAILURE() << "unexpected message: " << controlText(dialog, kMessageTextId);
        return nullptr;
    }
    return dialog;
}

// Types `text` into the dialog's field and into `expected`, as the
// component will store it.
void edit(HWND dialog, int id, const std::string& text, EncoderConfig& expected) {
    const Field* field = stand_in::fieldOfControl(id);
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(FieldKind::Text, field->kind);
    ASSERT_LT(text.size(), field->width);
    setControlText(dialog, id, text);
    setFieldText(expected, *field, text);
}

// A folder of the test's own under e2e-work beside the test program, empty.
std::string freshWorkFolder(const std::string& name) {
    const std::string base =
        (g_options.workRoot.empty() ? moduleFolder() : givenPath(g_options.workRoot)) + "\\e2e-work";
    CreateDirectoryW(wide(base).c_str(), nullptr);
    const std::string folder = base + "\\" + name;
    emptyFolder(folder);
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    return folder;
}

void removeWorkFolder(const std::string& folder) {
    for (const std::string& name : folderEntries(folder))
        if ((GetFileAttributesW(wide(folder + "\\" + name).c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0)
            removeWorkFolder(folder + "\\" + name);
    emptyFolder(folder);
    RemoveDirectoryW(wide(folder).c_str());
}

// Where a case runs: a fresh folder of its own, or one the test command
// prepared on the host, where a Windows program cannot make it.
enum class Folder {
    Fresh,
    NonAscii,  // "Présets ünd\設定", whose name the ANSI code page cannot hold
    Link,      // preset.json is a symbolic link to ../link-target/preset.json
    DevZero,   // preset.json is a symbolic link to /dev/zero
    BackupLink,  // preset.json.bak is a symbolic link to ../backup-victim/victim.txt
    FullDisk,  // a 64 KiB file system that the test fills up
};

enum class When { Never, AtLoad, AtSave };
enum class Lasting { AMoment, ForGood };
enum class Sharing : DWORD { None = 0, ReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE };

// Another program holding one of the files open.
struct Hold {
    const char* file = "preset.json";
    When when = When::Never;
    Sharing sharing = Sharing::None;
    Lasting lasting = Lasting::AMoment;
};

enum class Dialog { Cancel, Accept, Never };
enum class FastStart { Leave, Toggle };
enum class Scan { Off, On };
// What the preset is marked with before the run; a save keeps every mark
// but read-only, which refuses it.
enum class Attribute : DWORD {
    Normal = 0,
    ReadOnly = FILE_ATTRIBUTE_READONLY,
    Hidden = FILE_ATTRIBUTE_HIDDEN,
    HiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
};
// A library of the name the component probes for, planted beside the preset.
enum class Planted { Nothing, Library };

// One of the tool's imports answering a result of its own.
struct ImportAnswer {
    const char* dll;
    const char* function;
    HRESULT result;
};

enum class Content {
    Unchanged,     // the bytes it had before the run
    Saved,         // the preset the dialog held when accepted
    PresetBefore,  // the bytes preset.json had before the run
    Device,        // still the device it was
};

struct FileAfter {
    std::string name;
    Content content;
};

struct FlowCase {
    const char* name;
    Folder folder = Folder::Fresh;
    std::vector<std::pair<std::string, std::string>> before = {};  // name and bytes
    std::vector<ImportAnswer> imports = {};
    std::vector<std::string> messagesBeforeDialog = {};
    EncoderConfig (*shown)() = stand_in::startingConfig;  // what the dialog starts from
    std::vector<std::pair<int, std::string>> edits = {};
    FastStart fastStart = FastStart::Leave;
    Dialog dialog = Dialog::Accept;
    std::optional<std::string> messageAfterDialog = std::nullopt;
    DWORD exitCode = 0;
    std::vector<FileAfter> after = {};  // every file in the folder afterwards
    Hold hold = {};
    Scan scan = Scan::Off;
    Attribute attribute = Attribute::Normal;
    Planted planted = Planted::Nothing;
    // Another name of the preset, made as a hard link before the run.
    const char* hardLink = nullptr;
    // The dialog makes another folder current before it is closed, as a
    // component's file dialog does; that folder must get nothing.
    bool dialogChangesFolder = false;
    DWORD firstWindowWithinMs = kWindowTimeoutMs;
};

// What the file a backup link names holds, which no save may change.
const char kVictim[] = "a file of the user's, outside the preset's folder\r\n";

// Names the row in failure messages, instead of its bytes.
void PrintTo(const FlowCase& c, std::ostream* out) {
    *out << c.name;
}

// The name with the ids put in; `tool` is 0 before the tool has started.
std::string withIds(std::string name, DWORD tool) {
    for (const auto& [mark, id] : {std::pair<const char*, DWORD>{kLiveId, GetCurrentProcessId()}, {kToolId, tool}}) {
        const std::size_t at = name.find(mark);
        if (at != std::string::npos)
            name.replace(at, std::strlen(mark), std::to_string(id));
    }
    return name;
}

bool namesTheTool(const std::string& name) {
    return name.find(kToolId) != std::string::npos;
}

// How a tool that showed no window ended, for the failure message.
std::string howItEnded(const ToolProcess& tool) {
    DWORD code = 0;
    if (!tool.waitForExit(0, code))
        return "it is still running";
    char text[64];
    std::snprintf(text, sizeof text, "it ended with exit code 0x%08lX", static_cast<unsigned long>(code));
    return text;
}

const char kNoLinkHere[] =
    "this system made no symbolic link: Windows needs an elevated prompt or Developer Mode, and Wine makes "
    "none, so under Wine the host makes it";

// A file symbolic link at `link`, where the system lets this user make one.
bool makeSymbolicLink(const std::string& link, const wchar_t* target) {
    const bool made =
        CreateSymbolicLinkW(wide(link).c_str(), target, SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    // Wine answers TRUE and makes nothing.
    const DWORD attributes = GetFileAttributesW(wide(link).c_str());
    return made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

class ConfigFlow : public ::testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override {
        const FlowCase& c = GetParam();
        switch (c.folder) {
        case Folder::Fresh:
            folder_ = freshWorkFolder(c.name);
            break;
        case Folder::NonAscii:
            folder_ = freshWorkFolder("Pr\xC3\xA9sets \xC3\xBCnd") + "\\\xE8\xA8\xAD\xE5\xAE\x9A";
            CreateDirectoryW(wide(folder_).c_str(), nullptr);
            break;
        case Folder::Link:
            if (!g_options.hostFolders.empty())
                return useHostFolder("link");
            return makeLink();
        case Folder::BackupLink:
            if (!g_options.hostFolders.empty())
                return useHostFolder("backup-link");
            return makeBackupLink();
        case Folder::DevZero:
            if (!g_options.hostFolders.empty())
                return useHostFolder("zero");
            GTEST_SKIP() << "Windows cannot put a device in a file's place; under Wine the host links "
                            "preset.json to /dev/zero";
        case Folder::FullDisk:
            if (!g_options.hostFolders.empty())
                return useHostFolder("full-disk");
            if (!g_options.fullDisk.empty())
                return useFullDisk();
            GTEST_SKIP() << "a disk to fill needs a small file system of its own: under Wine the host mounts "
                            "one; on Windows name a folder on a small virtual disk with --full-disk= or "
                            "PELLNOR_FULL_DISK";
        }
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(wide(folder_).c_str())) << folder_;
    }

    // A folder the host prepared, where a Windows program under Wine cannot.
    void useHostFolder(const char* sub) {
        const FlowCase& c = GetParam();
        folder_ = givenPath(g_options.hostFolders + "/" + sub);
        if (GetFileAttributesW(wide(folder_).c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "the host did not prepare " << sub << " (it mounts the full disk only as root)";
        // The links themselves are the host's; anything else is a leftover.
        const char* link = c.folder == Folder::BackupLink ? "preset.json.bak" : "preset.json";
        emptyFolder(folder_, c.folder == Folder::Link || c.folder == Folder::DevZero || c.folder == Folder::BackupLink
                                 ? std::vector<std::string>{link}
                                 : std::vector<std::string>{});
        if (c.folder == Folder::Link)
            emptyFolder(linkTarget(), {"preset.json"});
        // A run that failed may have left the host's link replaced.
        if (c.folder == Folder::BackupLink) {
            ASSERT_EQ(std::string(kVictim), fileBytes(victim())) << "the host's link is gone; run its setup again";
        }
    }

    // A folder of the test's own on the small disk it was given.
    void useFullDisk() {
        std::string root = g_options.fullDisk;
        while (!root.empty() && (root.back() == '\\' || root.back() == '/'))
            root.pop_back();
        folder_ = givenPath(root) + "\\pellnor-full-disk";
        CreateDirectoryW(wide(folder_).c_str(), nullptr);
        emptyFolder(folder_);
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(wide(folder_).c_str())) << folder_;
        madeOnTheDisk_ = true;
    }

    // A link at the backup's name to a file of the user's elsewhere, made
    // here where the system lets this user make one.
    void makeBackupLink() {
        const std::string base = freshWorkFolder(GetParam().name);
        folder_ = base + "\\backup-link";
        ASSERT_TRUE(CreateDirectoryW(wide(folder_).c_str(), nullptr) &&
                    CreateDirectoryW(wide(folder_ + "\\..\\backup-victim").c_str(), nullptr));
        ASSERT_TRUE(writeFile(victim(), kVictim));
        if (!makeSymbolicLink(path("preset.json.bak"), L"..\\backup-victim\\victim.txt"))
            GTEST_SKIP() << kNoLinkHere;
        madeHere_ = true;
    }

    std::string victim() const { return folder_ + "\\..\\backup-victim\\victim.txt"; }

    // The same link, made here: Windows lets an elevated prompt, or anyone
    // in Developer Mode, make one.
    void makeLink() {
        const std::string base = freshWorkFolder(GetParam().name);
        folder_ = base + "\\link";
        ASSERT_TRUE(CreateDirectoryW(wide(folder_).c_str(), nullptr) &&
                    CreateDirectoryW(wide(linkTarget()).c_str(), nullptr));
        ASSERT_TRUE(writeFile(linkTarget() + "\\preset.json", "{}"));
        if (!makeSymbolicLink(path("preset.json"), L"..\\link-target\\preset.json"))
            GTEST_SKIP() << kNoLinkHere;
        madeHere_ = true;
    }

    void TearDown() override {
        if (GetParam().dialogChangesFolder && !HasFailure())
            removeWorkFolder(elsewhere());
        SetFileAttributesW(wide(path("preset.json")).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (GetParam().folder == Folder::FullDisk)
            DeleteFileW(wide(path("filler")).c_str());
        if (HasFailure())
            return;
        if (GetParam().folder == Folder::Fresh || GetParam().folder == Folder::NonAscii)
            removeWorkFolder(folder_);
        if (madeHere_)
            removeWorkFolder(folder_ + "\\..");
        if (madeOnTheDisk_)
            removeWorkFolder(folder_);
    }

    std::string path(const std::string& name) const { return folder_ + "\\" + name; }
    std::string elsewhere() const { return folder_ + "-elsewhere"; }
    std::string linkTarget() const { return folder_ + "\\..\\link-target"; }

    // Writes until the file system refuses another byte.
    void fillTheDisk() {
        const windows::FileHandle filler(CreateFileW(wide(path("filler")).c_str(), GENERIC_WRITE, 0, nullptr,
                                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(filler.valid());
        const std::string block(4096, 'f');
        DWORD put = 0;
        while (WriteFile(filler.get(), block.data(), static_cast<DWORD>(block.size()), &put, nullptr) &&
               put == block.size()) {
        }
        for (DWORD size = 2048; size > 0; size /= 2)
            while (WriteFile(filler.get(), block.data(), size, &put, nullptr) && put == size) {
            }
    }

    std::string folder_;
    bool madeHere_ = false;  // a link this test made, rather than the host
    bool madeOnTheDisk_ = false;  // a folder on the small disk the test was given
};

TEST_P(ConfigFlow, Runs) {
    const FlowCase& c = GetParam();
    // Never read back: preset.json may be a device with no end.
    std::vector<std::pair<std::string, std::string>> bytesBefore;
    std::string presetBefore;
    for (const auto& [name, bytes] : c.before) {
        if (name == "preset.json")
            presetBefore = bytes;
        if (namesTheTool(name))
            continue;
        bytesBefore.emplace_back(withIds(name, 0), bytes);
        ASSERT_TRUE(writeFile(path(withIds(name, 0)), bytes)) << name;
    }
    if (c.planted == Planted::Library) {
        const std::optional<std::string> library = fileBytes(moduleFolder() + "\\planted_library.dll");
        ASSERT_TRUE(library.has_value()) << "planted_library.dll is not beside the tests";
        bytesBefore.emplace_back(stand_in::kProbedLibrary, *library);
        ASSERT_TRUE(writeFile(path(stand_in::kProbedLibrary), *library));
    }
    if (c.folder == Folder::FullDisk)
        fillTheDisk();
    if (c.attribute != Attribute::Normal) {
        ASSERT_TRUE(SetFileAttributesW(wide(path("preset.json")).c_str(), static_cast<DWORD>(c.attribute)));
    }
    if (c.hardLink != nullptr) {
        ASSERT_TRUE(CreateHardLinkW(wide(path(c.hardLink)).c_str(), wide(path("preset.json")).c_str(), nullptr));
        bytesBefore.emplace_back(c.hardLink, presetBefore);
    }
    // Whatever marks the preset had, it keeps.
    const DWORD attributesBefore = GetFileAttributesW(wide(path("preset.json")).c_str());

    HeldFile held;
    const auto hold = [&] {
        ASSERT_TRUE(held.open(path(c.hold.file), static_cast<DWORD>(c.hold.sharing))) << c.hold.file;
    };
    const ULONGLONG started = GetTickCount64();
    // Before any of the tool's code runs: what needs its id, what it is to
    // meet from its first step, and what it is to be told instead of the
    // system's answer.
    ToolProcess tool(toolPath(), folder_, [&](ToolProcess& starting) {
        for (const auto& [name, bytes] : c.before) {
            if (!namesTheTool(name))
                continue;
            bytesBefore.emplace_back(withIds(name, starting.id()), bytes);
            ASSERT_TRUE(writeFile(path(withIds(name, starting.id())), bytes)) << name;
        }
        if (c.hold.when == When::AtLoad)
            hold();
        for (const ImportAnswer& answer : c.imports)
            ASSERT_TRUE(starting.answerImport(answer.dll, answer.function, answer.result)) << answer.function;
    });
    ASSERT_TRUE(tool.started()) << tool.startError();
    ASSERT_FALSE(HasFatalFailure());
    if (c.hold.when == When::AtLoad && c.hold.lasting == Lasting::AMoment) {
        // The tool reads the preset right after it has created the component,
        // so a hold that lasts a moment beyond that is one it meets.
        const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
        while (!tool.hasLoaded("pellnor-stand-in-encoder.dll") && GetTickCount64() < deadline)
            Sleep(5);
        ASSERT_TRUE(tool.hasLoaded("pellnor-stand-in-encoder.dll")) << howItEnded(tool);
        held.closeAfter(kMomentMs);
    }
    std::optional<Scanner> scanner;
    if (c.scan == Scan::On)
        scanner.emplace(folder_, 50, tool.handle());

    ASSERT_NE(nullptr, tool.waitForDialog(c.firstWindowWithinMs)) << "no window in time: " << howItEnded(tool);
    std::printf("first window after %llu ms\n", GetTickCount64() - started);

    for (const std::string& message : c.messagesBeforeDialog)
        answerMessage(tool, message);

    EncoderConfig saved{};
    if (c.dialog != Dialog::Never) {
        HWND dialog = waitForSettings(tool);
        ASSERT_NE(nullptr, dialog);
        saved = c.shown();
        expectDialogShows(dialog, saved);
        for (const auto& [id, text] : c.edits)
            edit(dialog, id, text, saved);
        if (c.fastStart == FastStart::Toggle) {
            saved.format.faststart = saved.format.faststart == 0;
            setChecked(dialog, IDC_FASTSTART, saved.format.faststart != 0);
        }
        if (c.planted == Planted::Library) {
            pressButton(dialog, IDC_PROBE);
            const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
            while (controlText(dialog, IDC_PROBE_RESULT).empty() && GetTickCount64() < deadline)
                Sleep(10);
            EXPECT_EQ(0u, controlText(dialog, IDC_PROBE_RESULT).rfind("not found", 0))
                << controlText(dialog, IDC_PROBE_RESULT);
        }
        if (c.dialogChangesFolder) {
            CreateDirectoryW(wide(elsewhere()).c_str(), nullptr);
            // Typed with a trailing backslash: the field then shows the
            // folder as the system names it once it is current. Wide, as
            // the stand-in reads a folder: its name need not fit the ANSI
            // code page.
            SetDlgItemTextW(dialog, IDC_FOLDER, wide(elsewhere() + "\\").c_str());
            pressButton(dialog, IDC_CHANGE_FOLDER);
            const auto shown = [&] {
                wchar_t text[MAX_PATH * 2] = {};
                GetDlgItemTextW(dialog, IDC_FOLDER, text, MAX_PATH * 2);
                return utf8(text);
            };
            const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
            while (shown() != elsewhere() && GetTickCount64() < deadline)
                Sleep(10);
            ASSERT_EQ(elsewhere(), shown()) << "the dialog did not change the folder";
        }
        if (c.hold.when == When::AtSave) {
            hold();
            if (c.hold.lasting == Lasting::AMoment)
                held.closeAfter(kMomentMs);
        }
        pressButton(dialog, c.dialog == Dialog::Accept ? IDOK : IDCANCEL);
        ASSERT_TRUE(waitUntilGone(dialog, kWindowTimeoutMs));
    }
    if (c.messageAfterDialog)
        answerMessage(tool, *c.messageAfterDialog);

    DWORD exitCode = 0;
    ASSERT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode)) << "the tool did not end";
    EXPECT_EQ(c.exitCode, exitCode);
    held.close();
    if (scanner) {
        const int caught = scanner->stop();
        std::printf("the scanner caught %d new files while the tool ran\n", caught);
        EXPECT_GE(caught, 1) << "the scanner never got in the tool's way";
    }

    // The folder holds exactly the expected files, byte for byte: no
    // temporary file, no stray backup.
    std::vector<std::string> expectedNames;
    for (const FileAfter& file : c.after)
        expectedNames.push_back(withIds(file.name, tool.id()));
    if (c.folder == Folder::FullDisk)
        expectedNames.push_back("filler");
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(expectedNames, folderEntries(folder_));
    for (const FileAfter& file : c.after) {
        const std::string name = withIds(file.name, tool.id());
        SCOPED_TRACE(name);
        const auto old = std::find_if(bytesBefore.begin(), bytesBefore.end(),
                                      [&](const auto& entry) { return entry.first == name; });
        switch (file.content) {
        case Content::Unchanged:
            ASSERT_NE(bytesBefore.end(), old);
            EXPECT_EQ(old->second, fileBytes(path(name)));
            break;
        case Content::Saved:
            EXPECT_EQ(presetBytes(saved), fileBytes(path(name)));
            break;
        case Content::PresetBefore:
            EXPECT_EQ(presetBefore, fileBytes(path(name)));
            break;
        case Content::Device: {
            const windows::FileHandle device(CreateFileW(wide(path(name)).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(device.valid());
            EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_CHAR), GetFileType(device.get()));
            break;
        }
        }
    }
    if (c.dialogChangesFolder) {
        EXPECT_EQ(std::vector<std::string>{}, folderEntries(elsewhere())) << "the folder the dialog went to";
    }
    if (c.folder == Folder::Fresh && attributesBefore != INVALID_FILE_ATTRIBUTES) {
        // In hexadecimal, as the flags are written.
        const auto hex = [](DWORD attributes) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%04lX", static_cast<unsigned long>(attributes));
            return std::string(text);
        };
        EXPECT_EQ(hex(attributesBefore), hex(GetFileAttributesW(wide(path("preset.json")).c_str())))
            << "the preset's attributes";
    }
    if (c.attribute == Attribute::ReadOnly) {
        EXPECT_NE(0u, GetFileAttributesW(wide(path("preset.json")).c_str()) & FILE_ATTRIBUTE_READONLY);
    }
    if (c.folder == Folder::BackupLink) {
        // The backup took the link's place; the file it named is untouched.
        EXPECT_EQ(std::string(kVictim), fileBytes(victim()));
        EXPECT_EQ(0u, GetFileAttributesW(wide(path("preset.json.bak")).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    if (c.folder == Folder::Link) {
        // The link's target took the text, so the link is still a link.
        EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(linkTarget()));
        EXPECT_EQ(presetBytes(saved), fileBytes(linkTarget() + "\\preset.json"));
    }
}

const Hold kHeldAtLoad = {"preset.json", When::AtLoad};
const Hold kHeldAtSave = {"preset.json", When::AtSave};

const FlowCase kCases[] = {
    {.name = "NoPresetCancelled", .messagesBeforeDialog = {messages::kLoadFailed},
     .dialog = Dialog::Cancel, .exitCode = kCancelled},
    {.name = "NoPresetAccepted", .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}}},
    {.name = "CleanPresetEditedAndAccepted", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=20|preset=veryslow"}, {IDC_AUDIO_SIDEDATA, "caf\xC3\xA9"}},
     .fastStart = FastStart::Toggle, .after = {{"preset.json", Content::Saved}}},
    {.name = "CleanPresetCancelled", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "x"}}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "CommentCancelled", .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "ContentAfterValueCancelled", .before = {{"preset.json", kContentAfterValue}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "MissingLeafCancelled", .before = {{"preset.json", kMissingLeaf}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "WrongTypeCancelled", .before = {{"preset.json", kVersionAsString}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "RefusedPresetCancelled", .before = {{"preset.json", kRefused}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "ByteOrderMarkAccepted", .before = {{"preset.json", "\xEF\xBB\xBF" + kClean}},
     .shown = cleanPreset, .after = {{"preset.json", Content::Saved}}},
    {.name = "CtrlZEndsTheInput", .before = {{"preset.json", kClean + "\x1A garbage { ] //"}},
     .shown = cleanPreset, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "SaveFailsOnInvalidUtf8", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_FILTERS, "bad\xFF"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}}},
    {.name = "MalformedPresetBackedUpWhenAccepted", .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},
    {.name = "RefusedPresetBackedUpWhenAccepted",
     .before = {{"preset.json", kRefused}, {"preset.json.bak", kOlderBackup}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},

    // Another program holds a file for a moment: nothing shows it.
    {.name = "HeldAMomentAtLoad", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved}}, .hold = kHeldAtLoad},
    {.name = "HeldAMomentAtLoadSharingReadWrite", .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .after = {{"preset.json", Content::Saved}},
     .hold = {"preset.json", When::AtLoad, Sharing::ReadWrite}},
    {.name = "HeldAMomentAtSave", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .hold = kHeldAtSave},
    {.name = "HeldAMomentAtSaveSharingReadWrite", .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .after = {{"preset.json", Content::Saved}},
     .hold = {"preset.json", When::AtSave, Sharing::ReadWrite}},
    {.name = "BackupHeldAMoment", .before = {{"preset.json", kCommented}, {"preset.json.bak", kOlderBackup}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .hold = {"preset.json.bak", When::AtSave}},
    {.name = "BackupHeldAMomentSharingReadWrite",
     .before = {{"preset.json", kCommented}, {"preset.json.bak", kOlderBackup}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .hold = {"preset.json.bak", When::AtSave, Sharing::ReadWrite}},
    {.name = "ScannerOpensEveryNewFile", .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .scan = Scan::On},

    // Held for good: the messages of old, and nothing changes.
    {.name = "HeldForGoodAtLoad", .before = {{"preset.json", kClean}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}},
     .hold = {"preset.json", When::AtLoad, Sharing::None, Lasting::ForGood}},
    {.name = "HeldForGoodAtSave", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}},
     .hold = {"preset.json", When::AtSave, Sharing::None, Lasting::ForGood}},

    {.name = "ReadOnlyPresetIsNotReplaced", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}},
     .attribute = Attribute::ReadOnly},
    {.name = "HiddenPresetStaysHidden", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .attribute = Attribute::Hidden},
    {.name = "HiddenSystemPresetKeepsBoth", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .attribute = Attribute::HiddenSystem},
    // An atomic save replaces the name: the preset's other name keeps the
    // old bytes, as the read-me says.
    {.name = "HardLinkedPresetsOtherNameKeepsTheOldBytes", .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .after = {{"preset.json", Content::Saved}, {"same-preset.json", Content::PresetBefore}},
     .hardLink = "same-preset.json"},
    // The backup is the tool's own file: a link in its place is replaced,
    // never followed to whatever file it names.
    {.name = "LinkAtTheBackupIsReplacedNotFollowed", .folder = Folder::BackupLink,
     .before = {{"preset.json", kCommented}}, .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},
    // Held for good, the backup cannot be written, and so the preset it
    // was to keep is not replaced either.
    {.name = "BackupHeldForGood", .before = {{"preset.json", kCommented}, {"preset.json.bak", kOlderBackup}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.bak", Content::Unchanged}},
     .hold = {"preset.json.bak", When::AtSave, Sharing::None, Lasting::ForGood}},
    {.name = "LinkedPresetStaysALink", .folder = Folder::Link, .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .after = {{"preset.json", Content::Saved}}},
    {.name = "LeftoverOfAnEndedProcessIsCleared",
     .before = {{"preset.json", kClean},
                {kEndedTemporary, "{ half"},
                {std::string("preset.json.") + kLiveId + "-0.tmp", "{ still being written"}},
     .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved},
               {std::string("preset.json.") + kLiveId + "-0.tmp", Content::Unchanged}}},
    // An earlier process that had the tool's id was killed mid-save, of the
    // preset and of its backup.
    {.name = "LeftoversWithTheToolsOwnId",
     .before = {{"preset.json", kClean},
                {std::string("preset.json.") + kToolId + "-0.tmp", "{ half"},
                {std::string("preset.json.") + kToolId + "-1.tmp", "{ half"},
                {std::string("preset.json.bak.") + kToolId + "-0.tmp", "{ half a backup"}},
     .shown = cleanPreset, .after = {{"preset.json", Content::Saved}}},
    {.name = "BackupLeftoverOfAnEndedProcessIsCleared",
     .before = {{"preset.json", kClean}, {test::endedTemporaryOf("preset.json.bak"), "{ half a backup"}},
     .shown = cleanPreset, .after = {{"preset.json", Content::Saved}}},
    // The preset stays in the folder the tool was started in, whatever
    // folder the component's dialog makes current.
    {.name = "CleanPresetSavedWhereStarted", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .dialogChangesFolder = true},
    {.name = "MalformedPresetBackedUpWhereStarted",
     .before = {{"preset.json", kCommented}, {kEndedTemporary, "{ half"}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .dialogChangesFolder = true},
    {.name = "NoPresetSavedWhereStarted", .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}}, .dialogChangesFolder = true},
    // A save cut off between removing the old preset and moving the new one
    // in, as a power cut does on FAT: the whole temporary file is the preset.
    {.name = "InterruptedSaveIsPutBack", .before = {{kEndedTemporary, kClean}}, .shown = cleanPreset,
     .dialog = Dialog::Cancel, .exitCode = kCancelled, .after = {{"preset.json", Content::Saved}}},
    {.name = "CutOffLeftoverIsNoPreset", .before = {{kEndedTemporary, "{ half"}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .after = {{"preset.json", Content::Saved}}},
    {.name = "RunningInstancesTemporaryIsNotTaken",
     .before = {{std::string("preset.json.") + kLiveId + "-0.tmp", kClean}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {std::string("preset.json.") + kLiveId + "-0.tmp", Content::Unchanged}}},
    // Nothing the component loads by bare name comes from the preset's folder.
    {.name = "LibraryPlantedBesideThePresetIsNotLoaded", .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}, {stand_in::kProbedLibrary, Content::Unchanged}},
     .planted = Planted::Library},
    // Every answer but S_OK is a failure, S_FALSE included.
    {.name = "ComInitAnswersSFalse", .before = {{"preset.json", kClean}},
     .imports = {{"ole32.dll", "CoInitializeEx", S_FALSE}}, .messagesBeforeDialog = {messages::kComInit},
     .dialog = Dialog::Never, .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}}},
    {.name = "ComponentCreationAnswersSFalse", .before = {{"preset.json", kClean}},
     .imports = {{"ole32.dll", "CoCreateInstance", S_FALSE}},
     .messagesBeforeDialog = {messages::kComponentMissing}, .dialog = Dialog::Never,
     .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}}},
    // Fails like a malformed preset, at once, and is never replaced.
    {.name = "LinkToDevZero", .folder = Folder::DevZero, .messagesBeforeDialog = {messages::kLoadFailed},
     .messageAfterDialog = messages::kSaveFailed, .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Device}}},
    {.name = "NonAsciiFolderName", .folder = Folder::NonAscii, .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},
    {.name = "FullDisk", .folder = Folder::FullDisk, .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, std::string(4000, 'x')}},
     .messageAfterDialog = messages::kSaveFailed, .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFlow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FlowCase>& param) {
                             return std::string(param.param.name);
                         });

// Two instances in one folder, both past a failed load, accepted one after
// the other: the backup keeps what failed, never the other's output.
struct TwoInstancesCase {
    const char* name;
    std::optional<std::string> preset;
};

void PrintTo(const TwoInstancesCase& c, std::ostream* out) {
    *out << c.name;
}

class TwoInstances : public ::testing::TestWithParam<TwoInstancesCase> {};

TEST_P(TwoInstances, BackupKeepsWhatFailedToLoad) {
    const TwoInstancesCase& c = GetParam();
    const std::string folder = freshWorkFolder(std::string("TwoInstances") + c.name);
    if (c.preset) {
        ASSERT_TRUE(writeFile(folder + "\\preset.json", *c.preset));
    }

    ToolProcess first(toolPath(), folder);
    ToolProcess second(toolPath(), folder);
    ASSERT_TRUE(first.started() && second.started());
    EncoderConfig secondSaved = stand_in::startingConfig();
    HWND dialogs[2] = {};
    const ToolProcess* tools[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        answerMessage(*tools[i], messages::kLoadFailed);
        dialogs[i] = waitForSettings(*tools[i]);
        ASSERT_NE(nullptr, dialogs[i]);
    }
    EncoderConfig firstSaved = stand_in::startingConfig();
    edit(dialogs[0], IDC_VIDEO_OPTIONS, "from the first", firstSaved);
    edit(dialogs[1], IDC_VIDEO_OPTIONS, "from the second", secondSaved);
    for (int i = 0; i < 2; ++i) {
        pressButton(dialogs[i], IDOK);
        DWORD exitCode = 1;
        ASSERT_TRUE(tools[i]->waitForExit(kWindowTimeoutMs, exitCode));
        EXPECT_EQ(0u, exitCode);
    }

    EXPECT_EQ(presetBytes(secondSaved), fileBytes(folder + "\\preset.json"));
    if (c.preset) {
        EXPECT_EQ(*c.preset, fileBytes(folder + "\\preset.json.bak"));
        EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), folderEntries(folder));
    } else {
        EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder));
    }
    if (!HasFailure())
        removeWorkFolder(folder);
}

const TwoInstancesCase kTwoInstancesCases[] = {
    {"MalformedPreset", kCommented},
    {"NoPreset", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, TwoInstances, ::testing::ValuesIn(kTwoInstancesCases),
                         [](const ::testing::TestParamInfo<TwoInstancesCase>& param) {
                             return std::string(param.param.name);
                         });

// What a save keeps of the preset that only Windows itself stores: its
// access rules, its creation time, and the owner of a link. Each row first
// tries on a scratch file whether this system keeps what it sets (Wine
// keeps none of it) and is skipped, naming what it found, where it does not.
namespace kept {

using windows::LocalMemory;

// This process's user, as an SDDL SID string.
std::string thisUser() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened))
        return "";
    const windows::ObjectHandle token(opened);
    std::vector<unsigned char> buffer(256);
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
        return "";
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return "";
    const LocalMemory owned(text);
    return utf8(text);
}

// The file's DACL as SDDL; empty when it cannot be read.
std::string rulesOf(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return "";
    const LocalMemory owned(descriptor);
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return "";
    const LocalMemory ownedText(text);
    return utf8(text);
}

// Gives the file the DACL of `sddl`: protected, or on top of what the
// folder hands down.
bool setRules(const std::string& path, const std::string& sddl, bool isProtected) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    const LocalMemory owned(descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return false;
    std::wstring name = wide(path);
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// The rules as they decide who may do what: whether they are protected, and
// their entries. "AI" and "AR" only record how inheritance was worked out,
// which differs with the call that set the rules.
std::string decisive(const std::string& sddl) {
    const std::size_t entries = sddl.find('(');
    std::string flags = sddl.substr(0, entries);
    for (const char* bookkeeping : {"AI", "AR"})
        if (const std::size_t at = flags.find(bookkeeping, 2); at != std::string::npos)
            flags.erase(at, 2);
    return flags + (entries == std::string::npos ? "" : sddl.substr(entries));
}

// The entries of an SDDL DACL, without its flags ("D:PAI(...)" gives "(...)").
std::string entriesOf(const std::string& sddl) {
    const std::size_t at = sddl.find('(');
    return at == std::string::npos ? "" : sddl.substr(at);
}

// Empty when this system keeps a protected DACL that a program sets on a
// file; otherwise what it did instead.
std::string rulesNotKept(const std::string& folder) {
    const std::string scratch = folder + "\\scratch";
    if (!writeFile(scratch, "scratch"))
        return "cannot make a scratch file";
    const std::string set = "(A;;FA;;;SY)(A;;FA;;;BA)";
    const bool done = setRules(scratch, "D:P" + set, true);
    const std::string back = rulesOf(scratch);
    DeleteFileW(wide(scratch).c_str());
    if (done && entriesOf(back) == set && back.rfind("D:P", 0) == 0)
        return "";
    return "this system does not keep a file's access rules (Wine stores none): set D:P" + set + ", read back " +
           (back.empty() ? "nothing" : back);
}

unsigned long long creationOf(const std::string& path) {
    const windows::FileHandle file(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILETIME created{};
    if (!file.valid() || !GetFileTime(file.get(), &created, nullptr, nullptr))
        return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool setCreation(const std::string& path, unsigned long long when) {
    const windows::FileHandle file(CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const FILETIME created = {static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    return file.valid() && SetFileTime(file.get(), &created, nullptr, nullptr);
}

// 2001-02-03 04:05:06 UTC, in 100 ns since 1601.
constexpr unsigned long long kLongAgo = 126257619060000000ull;

std::string creationNotKept(const std::string& folder) {
    const std::string scratch = folder + "\\scratch";
    if (!writeFile(scratch, "scratch"))
        return "cannot make a scratch file";
    const bool done = setCreation(scratch, kLongAgo);
    const unsigned long long back = creationOf(scratch);
    DeleteFileW(wide(scratch).c_str());
    if (done && back == kLongAgo)
        return "";
    return "this system does not keep a creation time a program sets: set " + std::to_string(kLongAgo) +
           ", read back " + std::to_string(back);
}

// The owner of the link itself, as SDDL; empty when it cannot be read.
std::string linkOwner(const std::string& link) {
    const windows::FileHandle file(CreateFileW(wide(link).c_str(), READ_CONTROL,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
    if (!file.valid())
        return "";
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return "";
    const LocalMemory owned(descriptor);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(owner, &text))
        return "";
    const LocalMemory ownedText(text);
    return utf8(text);
}

// Makes Guests the owner of the link itself, as only a process that may
// restore files can; empty when done, otherwise why not.
std::string giveLinkToGuests(const std::string& link) {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &opened))
        return "cannot open this process's token";
    const windows::ObjectHandle token(opened);
    TOKEN_PRIVILEGES restore{};
    restore.PrivilegeCount = 1;
    restore.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token.get(), FALSE, &restore, 0, nullptr, nullptr) ||
        GetLastError() == ERROR_NOT_ALL_ASSIGNED)
        return "giving a file another owner needs SeRestorePrivilege, which an elevated prompt has";
    PSID guests = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-32-546", &guests))
        return "no Guests group";
    const LocalMemory owned(guests);
    const windows::FileHandle file(CreateFileW(wide(link).c_str(), WRITE_OWNER | READ_CONTROL,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
    if (!file.valid())
        return "cannot open the link to change its owner (error " + std::to_string(GetLastError()) + ")";
    const DWORD error =
        SetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, guests, nullptr, nullptr, nullptr);
    if (error != ERROR_SUCCESS)
        return "setting the link's owner failed with error " + std::to_string(error);
    const std::string back = linkOwner(link);
    if (back != "S-1-5-32-546")
        return "this system does not keep a link's owner: set S-1-5-32-546, read back " + back;
    return "";
}

// Gives the file or folder the DACL of `sddl` exactly as written, inherited
// marks included, and hands nothing down to what a folder holds: how rules
// look after a file was moved in, or after a folder's rules were changed
// without being pushed down. Empty when the system kept them so.
std::string setRulesAsWritten(const std::string& path, const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return "cannot read " + sddl;
    const LocalMemory owned(descriptor);
    if (!SetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, descriptor))
        return "setting " + sddl + " failed with error " + std::to_string(GetLastError());
    const std::string back = rulesOf(path);
    if (decisive(back) != decisive(sddl))
        return "this system does not keep rules as a program writes them: set " + sddl + ", read back " + back;
    return "";
}

// A second local account, made for the test and removed after it: the
// co-user of a preset. Making one needs an elevated prompt, as the kit has.
class SecondAccount {
public:
    SecondAccount() {
        USER_INFO_1 user{};
        std::wstring name = kName;
        // Long, random enough and never used to log on.
        std::wstring password = L"Pn-" + std::to_wstring(GetTickCount64()) + L"-x9!Q";
        user.usri1_name = name.data();
        user.usri1_password = password.data();
        user.usri1_priv = USER_PRIV_USER;
        user.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD;
        const NET_API_STATUS made = NetUserAdd(nullptr, 1, reinterpret_cast<BYTE*>(&user), nullptr);
        if (made != NERR_Success) {
            why_ = "no second account could be made (NetUserAdd answered " + std::to_string(made) +
                   "; it needs an elevated prompt)";
            return;
        }
        made_ = true;
        unsigned char sid[SECURITY_MAX_SID_SIZE] = {};
        DWORD sidSize = sizeof sid;
        wchar_t domain[256] = {};
        DWORD domainSize = 256;
        SID_NAME_USE use{};
        wchar_t* text = nullptr;
        if (!LookupAccountNameW(nullptr, kName, sid, &sidSize, domain, &domainSize, &use) ||
            !ConvertSidToStringSidW(sid, &text)) {
            why_ = "the second account has no SID to name";
            return;
        }
        const LocalMemory ownedText(text);
        sid_ = utf8(text);
    }
    ~SecondAccount() {
        if (made_)
            static_cast<void>(NetUserDel(nullptr, kName));  // a test account left behind harms nothing
    }
    SecondAccount(const SecondAccount&) = delete;
    SecondAccount& operator=(const SecondAccount&) = delete;

    const std::string& sid() const { return sid_; }
    // Empty when the account exists.
    const std::string& whyNot() const { return why_; }

private:
    static constexpr const wchar_t* kName = L"pellnor-co-user";
    bool made_ = false;
    std::string sid_;
    std::string why_;
};

// The certificate hashes of the users an encrypted file is encrypted for,
// sorted; empty when they cannot be read. Through GetProcAddress, as the
// tool does: Wine's advapi32 has none of these calls.
std::vector<std::string> encryptionUsers(const std::string& path) {
    using Query = DWORD(WINAPI*)(LPCWSTR, PENCRYPTION_CERTIFICATE_HASH_LIST*);
    using Free = VOID(WINAPI*)(PENCRYPTION_CERTIFICATE_HASH_LIST);
    const HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "QueryUsersOnEncryptedFile")));
    const auto release = reinterpret_cast<Free>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "FreeEncryptionCertificateHashList")));
    std::vector<std::string> users;
    PENCRYPTION_CERTIFICATE_HASH_LIST list = nullptr;
    if (query == nullptr || release == nullptr || query(wide(path).c_str(), &list) != ERROR_SUCCESS)
        return users;
    for (DWORD i = 0; i < list->nCert_Hash; ++i) {
        const EFS_HASH_BLOB* hash = list->pUsers[i]->pHash;
        users.emplace_back(reinterpret_cast<const char*>(hash->pbData), hash->cbData);
    }
    release(list);
    std::sort(users.begin(), users.end());
    return users;
}

// Empty when the file is now encrypted with EFS; otherwise why not.
std::string encrypt(const std::string& path) {
    if (!EncryptFileW(wide(path).c_str()))
        return "EFS cannot encrypt here (error " + std::to_string(GetLastError()) +
               "): Home editions and FAT have none";
    if ((GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_ENCRYPTED) == 0)
        return "this system does not keep a file encrypted (Wine keeps no EFS)";
    if (encryptionUsers(path).empty())
        return "this system names no users of an encrypted file";
    return "";
}

}  // namespace kept

class KeptOnSave : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = freshWorkFolder(std::string("Kept") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(writeFile(preset(), kClean));
    }
    void TearDown() override {
        // Rules that refused this user writing would refuse the clean-up too.
        static_cast<void>(kept::setRules(preset(), "D:P(A;;FA;;;" + kept::thisUser() + ")(A;;FA;;;BA)", true));
        if (!HasFailure())
            removeWorkFolder(folder_);
    }

    std::string preset() const { return folder_ + "\\preset.json"; }

    // Runs the tool, edits the dialog and accepts it; `refused` when the
    // save is to be refused. Returns what a save writes.
    std::string acceptAnEdit(bool refused) {
        ToolProcess tool(toolPath(), folder_);
        EXPECT_TRUE(tool.started()) << tool.startError();
        HWND dialog = waitForSettings(tool);
        EXPECT_NE(nullptr, dialog) << howItEnded(tool);
        if (dialog == nullptr)
            return "";
        EncoderConfig saved = cleanPreset();
        edit(dialog, IDC_VIDEO_OPTIONS, "crf=23", saved);
        pressButton(dialog, IDOK);
        EXPECT_TRUE(waitUntilGone(dialog, kWindowTimeoutMs));
        if (refused)
            answerMessage(tool, messages::kSaveFailed);
        DWORD exitCode = 1;
        EXPECT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode));
        EXPECT_EQ(refused ? kMessageBoxOk : 0u, exitCode);
        return presetBytes(saved);
    }

    std::string folder_;
};

TEST_F(KeptOnSave, ProtectedRulesOfItsOwn) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(kept::setRules(preset(), "D:P(A;;FA;;;SY)(A;;FA;;;" + kept::thisUser() + ")", true));
    const std::string before = kept::rulesOf(preset());
    ASSERT_NE("", before);
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(kept::decisive(before), kept::decisive(kept::rulesOf(preset())));
}

TEST_F(KeptOnSave, OneEntryOnTopOfInheritedRules) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(kept::setRules(preset(), "D:(A;;FR;;;BU)", false));
    const std::string before = kept::rulesOf(preset());
    ASSERT_NE(std::string::npos, before.find(";ID;")) << before << " inherits nothing from the folder";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(kept::decisive(before), kept::decisive(kept::rulesOf(preset())));
}

TEST_F(KeptOnSave, CreationTime) {
    if (const std::string why = kept::creationNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(kept::setCreation(preset(), kept::kLongAgo));
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(kept::kLongAgo, kept::creationOf(preset()));
}

// As a plain program's write in place would be refused.
TEST_F(KeptOnSave, RulesThatDenyWritingRefuseTheSave) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(kept::setRules(preset(), "D:P(A;;FR;;;" + kept::thisUser() + ")", true));
    const std::string before = kept::rulesOf(preset());
    acceptAnEdit(true);
    EXPECT_EQ(kClean, fileBytes(preset()));
    EXPECT_EQ(before, kept::rulesOf(preset())) << "a refused save changes nothing";
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder_));
}

// Moved in from another folder on the same volume, a file keeps that
// folder's inherited entries, which a new file here would not get.
TEST_F(KeptOnSave, RulesOfAFileMovedInFromAnotherFolder) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const std::string other = folder_ + "-other";
    removeWorkFolder(other);
    ASSERT_TRUE(CreateDirectoryW(wide(other).c_str(), nullptr));
    // Backup Operators may read there: an entry no ordinary folder hands down.
    ASSERT_TRUE(kept::setRules(other, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kept::thisUser() +
                                          ")(A;OICI;FR;;;BO)", true));
    ASSERT_TRUE(DeleteFileW(wide(preset()).c_str()));
    ASSERT_TRUE(writeFile(other + "\\preset.json", kClean));
    ASSERT_TRUE(MoveFileExW(wide(other + "\\preset.json").c_str(), wide(preset()).c_str(), 0));
    removeWorkFolder(other);
    const std::string before = kept::rulesOf(preset());
    ASSERT_NE(std::string::npos, before.find("BO)")) << before << ": the move did not keep the other folder's rules";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(kept::decisive(before), kept::decisive(kept::rulesOf(preset())));
}

// The folder's rules changed, and nothing pushed them down to the preset:
// a new file would take the folder's new ones.
TEST_F(KeptOnSave, RulesOfAFolderChangedWithoutPushingThemDown) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const std::string before = kept::rulesOf(preset());
    const std::string me = kept::thisUser();
    if (const std::string why = kept::setRulesAsWritten(
            folder_, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")(A;OICI;FR;;;WD)");
        !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(before, kept::rulesOf(preset())) << "the folder's new rules reached the preset";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(kept::decisive(before), kept::decisive(kept::rulesOf(preset())))
        << "Everyone may read the preset now";
}

// CREATOR OWNER names whoever makes a file: the co-user who made the preset
// would lose it to the user who saves it next.
TEST_F(KeptOnSave, CreatorOwnerEntryOfAnotherAccount) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const kept::SecondAccount coUser;
    if (!coUser.whyNot().empty())
        GTEST_SKIP() << coUser.whyNot();
    const std::string me = kept::thisUser();
    const std::string base = "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")";
    if (const std::string why = kept::setRulesAsWritten(folder_, "D:P" + base + "(A;OICIIO;FA;;;CO)"); !why.empty())
        GTEST_SKIP() << why;
    // What the folder handed down when the co-user made the preset.
    if (const std::string why = kept::setRulesAsWritten(
            preset(), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + me + ")(A;ID;FA;;;" + coUser.sid() + ")");
        !why.empty())
        GTEST_SKIP() << why;
    const std::string before = kept::rulesOf(preset());
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    const std::string after = kept::rulesOf(preset());
    EXPECT_EQ(kept::decisive(before), kept::decisive(after));
    EXPECT_NE(std::string::npos, after.find(coUser.sid())) << after << ": the co-user lost the preset";
}

// EFS: the replacement is encrypted for the same users as the preset, not
// for the saver alone.
TEST_F(KeptOnSave, EncryptedForTheSameUsers) {
    if (const std::string why = kept::encrypt(preset()); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<std::string> users = kept::encryptionUsers(preset());
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_NE(0u, GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_ENCRYPTED);
    EXPECT_EQ(users, kept::encryptionUsers(preset()));
}

// Another account's link may lead to any file this user may write; a link
// of this user's own is followed, as LinkedPresetStaysALink shows.
TEST_F(KeptOnSave, LinkOfAnotherOwnerIsNotFollowed) {
    const std::string target = folder_ + "\\link-target";
    ASSERT_TRUE(CreateDirectoryW(wide(target).c_str(), nullptr));
    ASSERT_TRUE(DeleteFileW(wide(preset()).c_str()));
    ASSERT_TRUE(writeFile(target + "\\preset.json", kClean));
    if (!makeSymbolicLink(preset(), L"link-target\\preset.json"))
        GTEST_SKIP() << kNoLinkHere;
    if (const std::string why = kept::giveLinkToGuests(preset()); !why.empty())
        GTEST_SKIP() << why;
    acceptAnEdit(true);
    EXPECT_EQ(kClean, fileBytes(target + "\\preset.json"));
    EXPECT_NE(0u, GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ("S-1-5-32-546", kept::linkOwner(preset()));
    EXPECT_EQ((std::vector<std::string>{"link-target", "preset.json"}), folderEntries(folder_));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(target));
}


// Runs the stand-in's own unregistration for the test's duration, as on a
// machine where the component was never installed.
class StandInUnregistered : public ::testing::Test {
protected:
    using ServerCall = HRESULT(STDAPICALLTYPE*)();

    void SetUp() override {
        stand_in_ = LoadLibraryW(wide(moduleFolder() + "\\pellnor-stand-in-encoder.dll").c_str());
        ASSERT_NE(nullptr, stand_in_);
        ASSERT_EQ(S_OK, call("DllUnregisterServer"));
    }

    void TearDown() override {
        if (stand_in_ != nullptr) {
            EXPECT_EQ(S_OK, call("DllRegisterServer"));
            FreeLibrary(stand_in_);
        }
    }

    HRESULT call(const char* name) {
        auto function = reinterpret_cast<ServerCall>(
            reinterpret_cast<void*>(GetProcAddress(stand_in_, name)));
        return function ? function() : E_NOTIMPL;
    }

    HMODULE stand_in_ = nullptr;
};

// The server path as registered, however long; "<not registered>" when the
// value is not there.
std::string registeredPath() {
    std::string value(32768, '\0');
    DWORD size = static_cast<DWORD>(value.size());
    if (RegGetValueA(HKEY_LOCAL_MACHINE, stand_in::serverKey().c_str(), nullptr, RRF_RT_REG_SZ,
                     nullptr, value.data(), &size) != ERROR_SUCCESS)
        return "<not registered>";
    return value.c_str();
}

// On a machine with the real component, the stand-in must neither take over
// nor remove its registration, even one it cannot read in full.
TEST_F(StandInUnregistered, LeavesAnotherComponentsRegistrationAlone) {
    const std::string paths[] = {
        "C:\\Program Files\\Encoder\\encoder.dll",
        "C:\\Program Files\\Encoder\\" + std::string(300, 'd') + "\\encoder.dll",
    };
    for (const std::string& other : paths) {
        SCOPED_TRACE(std::to_string(other.size()) + "-byte path");
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, stand_in::serverKey().c_str(), 0,
                                                 nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, nullptr, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(other.c_str()),
                                                static_cast<DWORD>(other.size() + 1)));
        RegCloseKey(key);

        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), call("DllRegisterServer"));
        EXPECT_EQ(other, registeredPath());
        EXPECT_EQ(S_FALSE, call("DllUnregisterServer"));
        EXPECT_EQ(other, registeredPath());

        RegDeleteKeyA(HKEY_LOCAL_MACHINE, stand_in::serverKey().c_str());
        EXPECT_EQ("<not registered>", registeredPath());
    }
}

TEST_F(StandInUnregistered, ToolOnlySaysTheComponentIsMissing) {
    const std::string folder = freshWorkFolder("ComponentMissing");
    ASSERT_TRUE(writeFile(folder + "\\preset.json", kClean));

    ToolProcess tool(toolPath(), folder);
    ASSERT_TRUE(tool.started()) << tool.startError();
    answerMessage(tool, messages::kComponentMissing);

    DWORD exitCode = 0;
    ASSERT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode));
    EXPECT_EQ(kMessageBoxOk, exitCode);
    EXPECT_EQ(kClean, fileBytes(folder + "\\preset.json"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder));
}

// The kit's component check, run against the stand-in: it never registers,
// saves or changes anything, and its exit status says how the component
// answered.
class ComponentCheck {
public:
    enum class Answer { None, Yes, No };

    // Runs component_check.exe in a fresh folder with `arguments`; with an
    // answer, accepts the component's dialog and answers the question.
    ComponentCheck(const std::string& name, const std::wstring& arguments, Answer answer) {
        folder_ = freshWorkFolder(name);
        std::wstring line = L"\"" + wide(moduleFolder() + "\\component_check.exe") + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        BOOL made = FALSE;
        // Wine under load now and then refuses a start with this one error.
        for (int tried = 0; tried < 5 && !made; ++tried) {
            made = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, wide(folder_).c_str(),
                                  &startup, &started);
            if (!made && GetLastError() != ERROR_INTERNAL_ERROR)
                break;
        }
        if (!made) {
            ADD_FAILURE() << "component_check.exe did not start (error " << GetLastError() << ")";
            return;
        }
        const windows::ObjectHandle process(started.hProcess);
        const windows::ObjectHandle thread(started.hThread);
        const DWORD id = started.dwProcessId;
        if (answer != Answer::None) {
            HWND dialog = waitForDialog(
                kWindowTimeoutMs,
                [id](HWND window) { return belongsTo(window, id) && windowText(window) == stand_in::kDialogTitle; },
                process.get());
            EXPECT_NE(nullptr, dialog) << "the component's dialog did not show";
            if (dialog != nullptr) {
                // A person looks for longer than it takes to draw the picture.
                const std::string picture = folder_ + "\\results\\dialog.bmp";
                const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
                while (!fileBytes(picture) && GetTickCount64() < deadline)
                    Sleep(20);
                pressButton(dialog, IDOK);
                EXPECT_TRUE(waitUntilGone(dialog, kWindowTimeoutMs));
                HWND question = waitForDialog(
                    kWindowTimeoutMs, [id](HWND window) { return belongsTo(window, id); }, process.get());
                EXPECT_NE(nullptr, question) << "no question after the dialog";
                if (question != nullptr) {
                    pressButton(question, answer == Answer::Yes ? IDYES : IDNO);
                    EXPECT_TRUE(waitUntilGone(question, kWindowTimeoutMs));
                }
            }
        }
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), kWindowTimeoutMs)) << "the check did not end";
        GetExitCodeProcess(process.get(), &exitCode_);
        report_ = fileBytes(folder_ + "\\results\\component.txt").value_or("");
    }

    DWORD exitCode() const { return exitCode_; }
    const std::string& report() const { return report_; }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    DWORD exitCode_ = 0xFFFFFFFF;
    std::string report_;
};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ComponentCheckRow, AgreesWithTheStandInAndChangesNothing) {
    const std::string registered = registeredPath();
    const ComponentCheck check("CheckAgrees", L"--no-dialog", ComponentCheck::Answer::None);
    EXPECT_EQ(0u, check.exitCode()) << check.report();
    EXPECT_TRUE(holds(check.report(), "ThreadingModel: Both")) << check.report();
    EXPECT_TRUE(holds(check.report(), "\"libvpx-vp9\"")) << "the component's own configuration, as a preset";
    EXPECT_TRUE(holds(check.report(), "video.encoder    \"video.encoder\"")) << check.report();
    EXPECT_FALSE(holds(check.report(), "NOT WRITTEN")) << check.report();
    EXPECT_EQ(std::vector<std::string>{"results"}, folderEntries(check.folder()));
    EXPECT_EQ(std::vector<std::string>{"component.txt"}, folderEntries(check.folder() + "\\results"));
    EXPECT_EQ(registered, registeredPath());
}

// Only the person can tell whether each box shows its own field.
TEST(ComponentCheckRow, ShowsTheDialogAndTakesThePersonsWord) {
    struct Case {
        ComponentCheck::Answer answer;
        DWORD exitCode;
    };
    for (const Case& c : {Case{ComponentCheck::Answer::Yes, 0}, Case{ComponentCheck::Answer::No, 1}}) {
        SCOPED_TRACE(c.answer == ComponentCheck::Answer::Yes ? "yes" : "no");
        const ComponentCheck check(c.answer == ComponentCheck::Answer::Yes ? "CheckYes" : "CheckNo", L"",
                                   c.answer);
        EXPECT_EQ(c.exitCode, check.exitCode()) << check.report();
        EXPECT_TRUE(holds(check.report(), "accepted: yes")) << check.report();
        EXPECT_EQ("BM", fileBytes(check.folder() + "\\results\\dialog.bmp").value_or("").substr(0, 2))
            << "a picture of the dialog";
        EXPECT_FALSE(fileBytes(check.folder() + "\\preset.json").has_value());
    }
}

TEST(ComponentCheckRow, AComponentThatRefusesIsReported) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_REFUSES", L"1"));
    const ComponentCheck check("CheckRefused", L"--no-dialog", ComponentCheck::Answer::None);
    SetEnvironmentVariableW(L"PELLNOR_STAND_IN_REFUSES", nullptr);
    EXPECT_EQ(1u, check.exitCode()) << check.report();
    EXPECT_TRUE(holds(check.report(), "REFUSED")) << check.report();
}

TEST_F(StandInUnregistered, ComponentCheckFindsNoComponent) {
    const ComponentCheck check("CheckMissing", L"--no-dialog", ComponentCheck::Answer::None);
    EXPECT_EQ(2u, check.exitCode()) << check.report();
    EXPECT_TRUE(holds(check.report(), "not registered")) << check.report();
    EXPECT_EQ(registeredPath(), "<not registered>");
}

}  // namespace
}  // namespace pellnor::e2e

// GoogleTest takes its own flags; what is left names the tool and the host's
// folders. The wide command line, since Windows hands the narrow one over in
// the ANSI code page, which need not hold the letters of a user's folder.
int wmain(int argc, wchar_t** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The kit's run-tests.cmd takes no arguments of its own, so variables
    // name the folders there.
    for (const auto& [variable, option] :
         {std::pair<const wchar_t*, std::string*>{L"PELLNOR_FULL_DISK", &pellnor::e2e::g_options.fullDisk},
          {L"PELLNOR_WORK_ROOT", &pellnor::e2e::g_options.workRoot}}) {
        const wchar_t* given = _wgetenv(variable);
        if (given != nullptr && *given != L'\0' && !pellnor::windows::toUtf8(given, *option)) {
            std::fprintf(stderr, "e2e_tests: %ls is not Unicode\n", variable);
            return 2;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string argument;
        if (!pellnor::windows::toUtf8(argv[i], argument)) {
            std::fprintf(stderr, "e2e_tests: argument %d is not Unicode\n", i);
            return 2;
        }
        const auto value = [&](const char* flag) { return argument.substr(std::strlen(flag)); };
        if (argument.rfind("--tool=", 0) == 0) {
            pellnor::e2e::g_options.tool = value("--tool=");
        } else if (argument.rfind("--host-folders=", 0) == 0) {
            pellnor::e2e::g_options.hostFolders = value("--host-folders=");
        } else if (argument.rfind("--full-disk=", 0) == 0) {
            pellnor::e2e::g_options.fullDisk = value("--full-disk=");
        } else if (argument.rfind("--work-root=", 0) == 0) {
            pellnor::e2e::g_options.workRoot = value("--work-root=");
        } else {
            std::fprintf(stderr, "e2e_tests: unknown argument %s\n"
                                 "usage: e2e_tests [GoogleTest flags] [--tool=PATH] [--host-folders=PATH] "
                                 "[--full-disk=PATH] [--work-root=PATH]\n",
                         argument.c_str());
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
