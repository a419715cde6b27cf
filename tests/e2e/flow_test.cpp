// pellnor-config run for real against the stand-in component: every case
// starts the tool in a folder of its own, plays the user's part, and checks
// the message boxes, the exit status and every byte of the folder after.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "file_store.h"
#include "flow_support.h"
#include "folder_files.h"
#include "messages.h"
#include "preset_file.h"
#include "stand_in_controls.h"
#include "stand_in_registration.h"
#include "temporary_directory.h"
#include "window_driver.h"

namespace pellnor::e2e {
namespace {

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
// Hand-edited: each says more than the record holds.
const std::string kWithNotes = "{\r\n    \"notes\": \"keep the subtitles\"," + kClean.substr(1);
const std::string kLongAudioEncoder = [] {
    std::string text = kClean;
    const std::string name = "\"aac\"";
    return text.replace(text.find(name), name.size(), "\"aac-with-a-long-name\"");
}();
const std::string kFractionalVersion = [] {
    std::string text = kClean;
    const std::string version = "\"version\": 1,";
    return text.replace(text.find(version), version.size(), "\"version\": 1.9,");
}();

// Stands for this test process's id in a file name: a running instance.
const char kLiveId[] = "{live}";
// Stands for the tool's own id in a file name: what an earlier process that
// had the same id left behind. Such files are made once the tool has started
// and before any of its code runs.
const char kToolId[] = "{tool}";
const std::string kEndedTemporary = test::cutOffTemporaryOf("preset.json");
// What a save that was cut off had written.
EncoderConfig cutOffNew() {
    EncoderConfig config = cleanPreset();
    setFieldText(config.video.options, "crf=21|from the cut-off save");
    return config;
}
const std::string kCutOffNew = presetBytes(cutOffNew());
// Texts outside ASCII, in UTF-8 as the preset holds them.
EncoderConfig outsideAscii() {
    EncoderConfig config = cleanPreset();
    setFieldText(config.video.filters, "Gr\xC3\xB6\xC3\x9F" "e caf\xC3\xA9");
    setFieldText(config.audio.sidedata, "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0");
    return config;
}
const std::string kOutsideAscii = presetBytes(outsideAscii());
// One text outside ASCII, in the field a row edits.
EncoderConfig cafe() {
    EncoderConfig config = cleanPreset();
    setFieldText(config.video.filters, "caf\xC3\xA9");
    return config;
}
const std::string kCafe = presetBytes(cafe());

// UTF-8 `bytes` as a dialog that makes the ANSI calls shows them: each byte
// a character of the system's code page, in UTF-8.
std::string asAnAnsiDialogShows(std::string_view bytes) {
    std::wstring shown(bytes.size() + 1, L'\0');
    shown.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                                              shown.data(), static_cast<int>(shown.size()))));
    return utf8(shown.c_str());
}

// The preset of cafe() as a dialog that makes the ANSI calls shows it.
EncoderConfig cafeAsAnAnsiDialogShowsIt() {
    EncoderConfig config = cafe();
    setFieldText(config.video.filters, asAnAnsiDialogShows(fieldText(config.video.filters)));
    return config;
}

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

// Where a case runs: a fresh folder of its own, or one the test command
// prepared on the host, where a Windows program cannot make it.
enum class Folder {
    Fresh,
    NonAscii,  // "Présets ünd\設定", whose name the ANSI code page cannot hold
    Link,      // preset.json is a symbolic link to ../link-target/preset.json
    DevZero,   // preset.json is a symbolic link to /dev/zero
    BackupLink,  // preset.json.bak is a symbolic link to ../backup-victim/victim.txt
    LockLink,    // preset.json.lock is a symbolic link to ../lock-victim/victim.txt
    TemporaryLink,  // preset.json.save0.tmp is a dangling link to ../temporary-victim/nowhere.txt
    DanglingLockLink,  // preset.json.lock is a dangling link to ../dangling-lock-victim/nowhere.txt
    FullDisk,  // a 64 KiB file system that the test fills up
    OtherVolumeLink,  // preset.json is a symbolic link to a file on another file system
    Deep,      // a folder whose full path is 240 characters long
};

// The length of the deep folder's full path, in characters: the 248 that
// CreateDirectoryW allows, less a margin.
constexpr std::size_t kDeepFolder = 240;

enum class When { Never, AtLoad, AtSave };
enum class Lasting { AMoment, ForGood };
enum class Sharing : DWORD {
    None = 0,
    ReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE,
    // As on-access scanners, search indexers and sync clients open files.
    All = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
};

// Another program holding one of the files open.
struct Hold {
    const char* file = "preset.json";
    When when = When::Never;
    Sharing sharing = Sharing::None;
    Lasting lasting = Lasting::AMoment;
    // Taken as another instance's save takes its lock.
    bool asLock = false;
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
    Bytes,         // the bytes the row gives
    Whole,         // a preset that loads, whatever the code page made of its texts
};

struct FileAfter {
    std::string name;
    Content content;
    std::string bytes = {};  // for Content::Bytes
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
    // The component makes that other folder current as it is created.
    bool componentChangesFolder = false;
    // The component destroys the tool's owner window in its dialog.
    bool componentClosesOwner = false;
    // The component's dialog makes the ANSI calls, so that what is typed
    // reaches the record in the system's code page.
    bool ansiComponent = false;
    // PELLNOR_STAND_IN_FAULT for the component, such as its read-back failing.
    const wchar_t* componentFault = nullptr;
    // Run only where the system's ANSI code page is a double-byte one
    // (932, 936, 949, 950), as the test command's Japanese run has it.
    bool doubleByteCodePage = false;
    // Files of `before` whose last write lies this long ago, as a cut-off
    // save's files are found a day later.
    std::vector<std::string> aged = {};
    // Where a linked preset's backup is to be, beside its target.
    std::optional<std::string> backupBesideTarget = std::nullopt;
    DWORD firstWindowWithinMs = kWindowTimeoutMs;
    // What one of the tool's lines on the debug output holds, read as a
    // debug viewer reads it.
    const char* trace = nullptr;
};

// What the file a backup link names holds, which no save may change.
const char kVictim[] = "a file of the user's, outside the preset's folder\r\n";

// A link that someone who may write in the folder put at a name of the
// save's own, to a file of the user's elsewhere or to none.
struct VictimLink {
    Folder folder;
    const char* sub;     // the folder's name, and its victim's with "-victim" for "-link"
    const char* link;    // the name in the preset's folder
    const char* victim;  // in the victim's folder
    bool dangling;       // the victim does not exist, and must not come to
};

constexpr VictimLink kVictimLinks[] = {
    {Folder::BackupLink, "backup", "preset.json.bak", "victim.txt", false},
    {Folder::LockLink, "lock", "preset.json.lock", "victim.txt", false},
    {Folder::TemporaryLink, "temporary", "preset.json.save0.tmp", "nowhere.txt", true},
    {Folder::DanglingLockLink, "dangling-lock", "preset.json.lock", "nowhere.txt", true},
};

const VictimLink* victimLinkOf(Folder folder) {
    for (const VictimLink& link : kVictimLinks) {
        if (link.folder == folder)
            return &link;
    }
    return nullptr;
}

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
        case Folder::Deep: {
            // As deep as Explorer lets a user name a folder, nearly: beside
            // a preset there, the save's own names pass 260 characters.
            const std::string base = freshWorkFolder(c.name);
            if (base.size() + 2 > kDeepFolder)
                GTEST_SKIP() << "the work folder " << base << " is too deep already for a folder of " << kDeepFolder
                             << " characters";
            folder_ = base + "\\" + std::string(kDeepFolder - base.size() - 1, 'd');
            ASSERT_TRUE(CreateDirectoryW(wide(folder_).c_str(), nullptr)) << GetLastError();
            break;
        }
        case Folder::Link:
            if (!g_options.hostFolders.empty())
                return useHostFolder("link");
            return makeLink();
        case Folder::OtherVolumeLink:
            if (!g_options.hostFolders.empty())
                return useHostFolder("volume-link");
            GTEST_SKIP() << "the host links the preset to a second file system under Wine; on Windows the kit's "
                            "rows of links cover it";
        case Folder::BackupLink:
        case Folder::LockLink:
        case Folder::TemporaryLink:
        case Folder::DanglingLockLink:
            if (!g_options.hostFolders.empty())
                return useHostFolder((std::string(victimLinkOf(c.folder)->sub) + "-link").c_str());
            return makeVictimLink();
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
        const VictimLink* victimLink = victimLinkOf(c.folder);
        const char* link = victimLink != nullptr ? victimLink->link : "preset.json";
        const bool linked = c.folder == Folder::Link || c.folder == Folder::OtherVolumeLink;
        emptyFolder(folder_, linked || c.folder == Folder::DevZero || victimLink != nullptr
                                 ? std::vector<std::string>{link}
                                 : std::vector<std::string>{});
        if (linked)
            emptyFolder(linkTarget(), {"preset.json"});
        // A run that failed may have left the host's link replaced.
        if (victimLink != nullptr && !victimLink->dangling) {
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

    // A link at a name of the save's own to a file of the user's elsewhere
    // (or to none), made here where the system lets this user make one.
    void makeVictimLink() {
        const VictimLink& link = *victimLinkOf(GetParam().folder);
        const std::string base = freshWorkFolder(GetParam().name);
        folder_ = base + "\\" + link.sub + "-link";
        ASSERT_TRUE(CreateDirectoryW(wide(folder_).c_str(), nullptr) &&
                    CreateDirectoryW(wide(victimFolder()).c_str(), nullptr));
        if (!link.dangling) {
            ASSERT_TRUE(writeFile(victim(), kVictim));
        }
        const std::wstring target = wide(std::string("..\\") + link.sub + "-victim\\" + link.victim);
        if (!makeSymbolicLink(path(link.link), target.c_str()))
            GTEST_SKIP() << kNoLinkHere;
        madeHere_ = true;
    }

    std::string victimFolder() const {
        return folder_ + "\\..\\" + victimLinkOf(GetParam().folder)->sub + "-victim";
    }
    std::string victim() const { return victimFolder() + "\\" + victimLinkOf(GetParam().folder)->victim; }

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
        SetEnvironmentVariableW(L"PELLNOR_STAND_IN_CHANGES_FOLDER", nullptr);
        SetEnvironmentVariableW(L"PELLNOR_STAND_IN_CLOSES_OWNER", nullptr);
        SetEnvironmentVariableW(L"PELLNOR_STAND_IN_ANSI", nullptr);
        SetEnvironmentVariableW(L"PELLNOR_STAND_IN_FAULT", nullptr);
        if ((GetParam().dialogChangesFolder || GetParam().componentChangesFolder) && !HasFailure())
            removeWorkFolder(elsewhere());
        SetFileAttributesW(wide(path("preset.json")).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (GetParam().folder == Folder::FullDisk)
            DeleteFileW(wide(path("filler")).c_str());
        if (HasFailure())
            return;
        if (GetParam().folder == Folder::Fresh || GetParam().folder == Folder::NonAscii)
            removeWorkFolder(folder_);
        if (GetParam().folder == Folder::Deep && !folder_.empty())
            removeWorkFolder(folder_.substr(0, folder_.rfind('\\')));
        if (madeHere_)
            removeWorkFolder(folder_ + "\\..");
        if (madeOnTheDisk_)
            removeWorkFolder(folder_);
    }

    std::string path(const std::string& name) const { return folder_ + "\\" + name; }
    std::string elsewhere() const { return folder_ + "-elsewhere"; }
    std::string linkTarget() const {
        return folder_ + (GetParam().folder == Folder::OtherVolumeLink ? "\\..\\other-volume" : "\\..\\link-target");
    }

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

    struct Before;
    struct Ran;
    void skipWhereTheSystemCannot(const FlowCase& c);
    void arrange(const FlowCase& c, Before& before);
    void drive(const FlowCase& c, Before& before, Ran& ran);
    void check(const FlowCase& c, const Before& before, const Ran& ran);

    std::string folder_;
    bool madeHere_ = false;  // a link this test made, rather than the host
    bool madeOnTheDisk_ = false;  // a folder on the small disk the test was given
};

// What a row starts from, beside the folder: the bytes of each file
// written there, the preset's, and the preset's attributes.
struct ConfigFlow::Before {
    std::vector<std::pair<std::string, std::string>> bytes;
    std::string preset;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
};

// What the run left to check: what the dialog ended with, and the tool's
// process id, which some of its names carry.
struct ConfigFlow::Ran {
    EncoderConfig saved{};
    DWORD toolId = 0;
};

// A row that this system cannot play is skipped, saying why.
void ConfigFlow::skipWhereTheSystemCannot(const FlowCase& c) {
    if (c.doubleByteCodePage) {
        CPINFO info{};
        if (!GetCPInfo(CP_ACP, &info) || info.MaxCharSize != 2)
            GTEST_SKIP() << "the system's code page " << GetACP() << " is no double-byte one";
    }
    for (const auto& [id, text] : c.edits) {
        if (!c.ansiComponent)
            break;
        // The stand-in's ANSI dialog would store a '?' for a letter that
        // the system's code page lacks, as any ANSI program does.
        BOOL lacking = FALSE;
        const std::wstring typed = wide(text);
        if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, typed.c_str(), -1, nullptr, 0, nullptr,
                                GetACP() == CP_UTF8 ? nullptr : &lacking) == 0 ||
            lacking)
            GTEST_SKIP() << "the system's code page " << GetACP() << " has no character for some of \"" << text
                         << "\"";
    }
}

// The folder, the environment and the preset as the row starts.
void ConfigFlow::arrange(const FlowCase& c, Before& before) {
    // Never read back: preset.json may be a device with no end.
    for (const auto& [name, bytes] : c.before) {
        if (name == "preset.json")
            before.preset = bytes;
        if (namesTheTool(name))
            continue;
        before.bytes.emplace_back(withIds(name, 0), bytes);
        ASSERT_TRUE(writeFile(path(withIds(name, 0)), bytes)) << name;
    }
    if (c.planted == Planted::Library) {
        const std::optional<std::string> library = fileBytes(moduleFolder() + "\\planted_library.dll");
        ASSERT_TRUE(library.has_value()) << "planted_library.dll is not beside the tests";
        before.bytes.emplace_back(stand_in::kProbedLibrary, *library);
        ASSERT_TRUE(writeFile(path(stand_in::kProbedLibrary), *library));
    }
    for (const std::string& name : c.aged) {
        // Two days ago, the newer of two files the later: a rename keeps
        // the old file's time, so the old one of a cut-off save is older.
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER when{};
        when.LowPart = now.dwLowDateTime;
        when.HighPart = now.dwHighDateTime;
        when.QuadPart -= 48ull * 3600 * 10000000 - (&name - c.aged.data()) * 60ull * 10000000;
        const FILETIME written{when.LowPart, when.HighPart};
        const windows::FileHandle file(CreateFileW(wide(path(name)).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file.valid() && SetFileTime(file.get(), nullptr, nullptr, &written)) << name;
    }
    if (c.folder == Folder::FullDisk)
        fillTheDisk();
    if (c.attribute != Attribute::Normal) {
        ASSERT_TRUE(SetFileAttributesW(wide(path("preset.json")).c_str(), static_cast<DWORD>(c.attribute)));
    }
    if (c.hardLink != nullptr) {
        ASSERT_TRUE(CreateHardLinkW(wide(path(c.hardLink)).c_str(), wide(path("preset.json")).c_str(), nullptr));
        before.bytes.emplace_back(c.hardLink, before.preset);
    }
    if (c.componentChangesFolder) {
        removeWorkFolder(elsewhere());
        ASSERT_TRUE(CreateDirectoryW(wide(elsewhere()).c_str(), nullptr));
        // The tool inherits it, and so the stand-in it loads.
        ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_CHANGES_FOLDER", wide(elsewhere()).c_str()));
    }
    if (c.componentClosesOwner) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_CLOSES_OWNER", L"1"));
    }
    if (c.ansiComponent) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_ANSI", L"1"));
    }
    if (c.componentFault != nullptr) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_FAULT", c.componentFault));
    }
    // Whatever marks the preset had, it keeps.
    before.attributes = GetFileAttributesW(wide(path("preset.json")).c_str());

}

// Starts the tool and plays the user's part, with the holds, the scanner
// and the answers of the row, until the tool ends.
void ConfigFlow::drive(const FlowCase& c, Before& before, Ran& ran) {
    // A hold that lasts a moment ends once the tool has met it: the tool
    // pauses only to wait out a busy file or another save's lock, so its
    // first pause is where it meets the hold, whatever the machine's load.
    const bool aMoment = c.hold.when != When::Never && c.hold.lasting == Lasting::AMoment;
    const windows::ObjectHandle pausing(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    const windows::ObjectHandle goOn(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HeldFile held;
    const auto hold = [&] {
        if (c.hold.asLock) {
            ASSERT_TRUE(held.openAsLock(path(c.hold.file))) << c.hold.file;
        } else {
            ASSERT_TRUE(held.open(path(c.hold.file), static_cast<DWORD>(c.hold.sharing))) << c.hold.file;
        }
        if (aMoment)
            held.closeWhen(pausing.get());
    };
    // The scanner is called, as a file system filter calls one, before the
    // tool puts a new file in the preset's place: the tool waits at its
    // replace until the scanner holds what is new.
    const windows::ObjectHandle replaceReached(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    const windows::ObjectHandle scanned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const ULONGLONG started = GetTickCount64();
    // Before any of the tool's code runs: what needs its id, what it is to
    // meet from its first step, and what it is to be told instead of the
    // system's answer. The trace is listened to only where a row reads it:
    // a listener makes every line of the tool's wait for it.
    std::optional<DebugTrace> trace;
    if (c.trace != nullptr)
        trace.emplace();
    ToolProcess tool(toolPath(), folder_, [&](ToolProcess& starting) {
        if (c.scan == Scan::On) {
            ASSERT_TRUE(starting.pauseAtImport("KERNEL32.dll", "ReplaceFileW", replaceReached.get(), scanned.get()))
                << "the tool cannot be paused at its replace";
        }
        for (const auto& [name, bytes] : c.before) {
            if (!namesTheTool(name))
                continue;
            before.bytes.emplace_back(withIds(name, starting.id()), bytes);
            ASSERT_TRUE(writeFile(path(withIds(name, starting.id())), bytes)) << name;
        }
        if (aMoment) {
            ASSERT_TRUE(starting.pauseAtImport("KERNEL32.dll", "Sleep", pausing.get(), goOn.get()))
                << "the tool's pauses cannot be seen";
        }
        if (c.hold.when == When::AtLoad)
            hold();
        for (const ImportAnswer& answer : c.imports)
            ASSERT_TRUE(starting.answerImport(answer.dll, answer.function, answer.result)) << answer.function;
    });
    ASSERT_TRUE(tool.started()) << tool.startError();
    ASSERT_FALSE(HasFatalFailure());
    std::optional<Scanner> scanner;
    if (c.scan == Scan::On)
        scanner.emplace(folder_, 50, tool.handle(), replaceReached.get(), scanned.get());

    ASSERT_NE(nullptr, tool.waitForDialog(c.firstWindowWithinMs)) << "no window in time: " << howItEnded(tool);
    std::printf("first window after %llu ms\n", GetTickCount64() - started);

    for (const std::string& message : c.messagesBeforeDialog)
        answerMessage(tool, message);

    if (c.dialog != Dialog::Never) {
        HWND dialog = waitForSettings(tool);
        ASSERT_NE(nullptr, dialog);
        ran.saved = c.shown();
        expectDialogShows(dialog, ran.saved);
        for (const auto& [id, text] : c.edits)
            edit(dialog, id, text, ran.saved);
        if (c.fastStart == FastStart::Toggle) {
            ran.saved.format.faststart = ran.saved.format.faststart == 0;
            setChecked(dialog, IDC_FASTSTART, ran.saved.format.faststart != 0);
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
            // Fresh, as the case's own folder is: a failed run leaves it as it was.
            removeWorkFolder(elsewhere());
            ASSERT_TRUE(CreateDirectoryW(wide(elsewhere()).c_str(), nullptr));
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
        if (c.hold.when == When::AtSave)
            hold();
        pressButton(dialog, c.dialog == Dialog::Accept ? IDOK : IDCANCEL);
        ASSERT_TRUE(waitUntilGone(dialog, kWindowTimeoutMs));
    }
    if (c.messageAfterDialog)
        answerMessage(tool, *c.messageAfterDialog, c.componentClosesOwner ? Owner::None : Owner::ToolsWindow);

    DWORD exitCode = 0;
    ASSERT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode)) << "the tool did not end";
    EXPECT_EQ(c.exitCode, exitCode);
    held.close();
    // One that shares nothing is in the tool's way: a row where the tool
    // never met it would pass for nothing.
    if (aMoment && c.hold.sharing == Sharing::None) {
        EXPECT_TRUE(held.wasMet()) << "the tool never met " << c.hold.file << " held";
    }
    if (scanner) {
        const int caught = scanner->stop();
        std::printf("the scanner caught %d new files while the tool ran\n", caught);
        EXPECT_GE(caught, 1) << "the scanner never got in the tool's way";
    }
    ran.toolId = tool.id();
    if (c.trace != nullptr) {
        // Another debug viewer holds the buffer: nothing to read here.
        if (!trace->listening())
            return;
        const std::vector<std::string> lines = trace->linesOf(tool.id());
        std::string all;
        for (const std::string& line : lines) {
            // Support looks for the tool's own lines by this.
            EXPECT_EQ(0u, line.rfind("pellnor-config: ", 0)) << line;
            all += line + "\n";
        }
        EXPECT_NE(std::string::npos, all.find(c.trace)) << "the trace:\n" << all;
        EXPECT_EQ(std::string::npos, all.find("is no UTF-8")) << all;
    }
}

// Whatever the run left: the names, each file's bytes, the attributes and
// the files elsewhere.
void ConfigFlow::check(const FlowCase& c, const Before& before, const Ran& ran) {
    // The folder holds exactly the expected files, byte for byte: no
    // temporary file, no stray backup.
    std::vector<std::string> expectedNames;
    for (const FileAfter& file : c.after)
        expectedNames.push_back(withIds(file.name, ran.toolId));
    if (c.folder == Folder::FullDisk)
        expectedNames.push_back("filler");
    std::sort(expectedNames.begin(), expectedNames.end());
    std::vector<std::string> namesAfter = folderEntries(folder_);
    // A link at a name of the save's own stays as it is (Wine's listing
    // shows no dangling one); the backup's takes the backup's place.
    if (c.folder == Folder::LockLink || c.folder == Folder::TemporaryLink || c.folder == Folder::DanglingLockLink)
        namesAfter.erase(std::remove(namesAfter.begin(), namesAfter.end(), victimLinkOf(c.folder)->link),
                         namesAfter.end());
    // The old file that a holder sharing everything kept open through the
    // save was deleted, and where its name outlived the delete (Wine, FAT,
    // shares, Windows before 10 1903) the lock's file stays as the sign for
    // the next save; NTFS's POSIX delete takes the name at once.
    if (std::string(c.hold.file) == "preset.json" && c.hold.sharing == Sharing::All && c.hold.lasting == Lasting::ForGood &&
        std::find(expectedNames.begin(), expectedNames.end(), "preset.json.lock") == expectedNames.end())
        namesAfter.erase(std::remove(namesAfter.begin(), namesAfter.end(), "preset.json.lock"), namesAfter.end());
    EXPECT_EQ(expectedNames, namesAfter);
    for (const FileAfter& file : c.after) {
        const std::string name = withIds(file.name, ran.toolId);
        SCOPED_TRACE(name);
        const auto old = std::find_if(before.bytes.begin(), before.bytes.end(),
                                      [&](const auto& entry) { return entry.first == name; });
        switch (file.content) {
        case Content::Unchanged:
            ASSERT_NE(before.bytes.end(), old);
            EXPECT_EQ(old->second, fileBytes(path(name)));
            break;
        case Content::Saved:
            EXPECT_EQ(presetBytes(ran.saved), fileBytes(path(name)));
            break;
        case Content::PresetBefore:
            EXPECT_EQ(before.preset, fileBytes(path(name)));
            break;
        case Content::Bytes:
            EXPECT_EQ(file.bytes, fileBytes(path(name)));
            break;
        case Content::Whole: {
            EncoderConfig loaded{};
            PresetSource source;
            EXPECT_NO_THROW(loadPreset(loaded, source, path(name)));
            break;
        }
        case Content::Device: {
            const windows::FileHandle device(CreateFileW(wide(path(name)).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(device.valid());
            EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_CHAR), GetFileType(device.get()));
            break;
        }
        }
    }
    if (c.dialogChangesFolder || c.componentChangesFolder) {
        EXPECT_EQ(std::vector<std::string>{}, folderEntries(elsewhere())) << "the folder the component went to";
    }
    if (c.folder == Folder::Fresh && before.attributes != INVALID_FILE_ATTRIBUTES) {
        // In hexadecimal, as the flags are written.
        const auto hex = [](DWORD attributes) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%04lX", static_cast<unsigned long>(attributes));
            return std::string(text);
        };
        EXPECT_EQ(hex(before.attributes), hex(GetFileAttributesW(wide(path("preset.json")).c_str())))
            << "the preset's attributes";
    }
    if (c.attribute == Attribute::ReadOnly) {
        EXPECT_NE(0u, GetFileAttributesW(wide(path("preset.json")).c_str()) & FILE_ATTRIBUTE_READONLY);
    }
    if (const VictimLink* victimLink = victimLinkOf(c.folder)) {
        // The file the link named is untouched, or still not there.
        if (victimLink->dangling) {
            EXPECT_EQ(std::vector<std::string>{}, folderEntries(victimFolder())) << "a file was made where it leads";
        } else {
            EXPECT_EQ(std::string(kVictim), fileBytes(victim()));
            EXPECT_EQ(std::vector<std::string>{victimLink->victim}, folderEntries(victimFolder()));
        }
    }
    if (c.folder == Folder::BackupLink) {
        // The backup took the link's place.
        EXPECT_EQ(0u, GetFileAttributesW(wide(path("preset.json.bak")).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    if (c.folder == Folder::Link || c.folder == Folder::OtherVolumeLink) {
        // The link's target took the text, so the link is still a link;
        // the old bytes, when kept, lie beside the file that was replaced.
        const std::vector<std::string> targetFolder =
            c.backupBesideTarget ? std::vector<std::string>{"preset.json", "preset.json.bak"}
                                 : std::vector<std::string>{"preset.json"};
        EXPECT_EQ(targetFolder, folderEntries(linkTarget()));
        EXPECT_EQ(presetBytes(ran.saved), fileBytes(linkTarget() + "\\preset.json"));
        if (c.backupBesideTarget) {
            EXPECT_EQ(*c.backupBesideTarget, fileBytes(linkTarget() + "\\preset.json.bak"));
        }
    }
}

TEST_P(ConfigFlow, Runs) {
    const FlowCase& c = GetParam();
    skipWhereTheSystemCannot(c);
    if (IsSkipped())
        return;
    Before before;
    ASSERT_NO_FATAL_FAILURE(arrange(c, before));
    Ran ran;
    ASSERT_NO_FATAL_FAILURE(drive(c, before, ran));
    check(c, before, ran);
}

const Hold kHeldAtLoad = {"preset.json", When::AtLoad};
const Hold kHeldAtSave = {"preset.json", When::AtSave};

const FlowCase kCases[] = {
    {.name = "NoPresetCancelled", .messagesBeforeDialog = {messages::kLoadFailed},
     .dialog = Dialog::Cancel, .exitCode = kCancelled},
    {.name = "NoPresetAccepted", .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}},
     .trace = "no preset at "},
    {.name = "CleanPresetEditedAndAccepted", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=20|preset=veryslow"}, {IDC_AUDIO_SIDEDATA, "caf\xC3\xA9"}},
     .fastStart = FastStart::Toggle, .after = {{"preset.json", Content::Saved}}},
    {.name = "CleanPresetCancelled", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "x"}}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    {.name = "CommentCancelled", .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}},
     .trace = "does not load: "},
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
     .after = {{"preset.json", Content::Unchanged}},
     .trace = "applyConfig answered 0x"},
    // Saved as "Unicode" in Notepad (its byte-order mark and first
    // character): no UTF-8, and the line that says why it does not load
    // keeps what it can, never dropped.
    {.name = "UnicodePresetIsTracedAsItIs", .before = {{"preset.json", "\xFF\xFE{"}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}, .trace = "does not load: "},
    {.name = "ByteOrderMarkAccepted", .before = {{"preset.json", "\xEF\xBB\xBF" + kClean}},
     .shown = cleanPreset, .after = {{"preset.json", Content::Saved}}},
    {.name = "CtrlZEndsTheInput", .before = {{"preset.json", kClean + "\x1A garbage { ] //"}},
     .shown = cleanPreset, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Unchanged}}},
    // Text outside ASCII, shown and handed back as the UTF-8 it is.
    {.name = "TextOutsideAsciiShownAndSavedAsItIs", .before = {{"preset.json", kOutsideAscii}},
     .shown = outsideAscii, .after = {{"preset.json", Content::Saved}}},
    // A component whose dialog reads its boxes with the ANSI calls hands
    // the letter outside ASCII back in the system's code page.
    {.name = "LetterTypedInAnAnsiDialogSavedAsUtf8", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_FILTERS, "subtitles=C:\\Users\\J\xC3\xBCrgen\\subs.srt"}},
     .after = {{"preset.json", Content::Saved}}, .ansiComponent = true},
    // The euro sign, 0x80 in the Western code page, and letters whose
    // bytes there would start an overlong UTF-8 form.
    {.name = "EuroAndLettersLikeUtf8TypedInAnAnsiDialogSavedAsUtf8", .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "b=5\xE2\x82\xAC \xC3\xA0\xE2\x82\xAC\xC2\xA9"}},
     .after = {{"preset.json", Content::Saved}}, .ansiComponent = true},
    // Read in the code page where the field held text outside ASCII: that
    // may be a guess over what it said, so the old preset is kept.
    {.name = "CodePageGuessOverTextOutsideAsciiKeepsTheBackup", .before = {{"preset.json", kCafe}},
     .shown = cafeAsAnAnsiDialogShowsIt,
     .edits = {{IDC_VIDEO_FILTERS, "subtitles=J\xC3\xBCrgen.srt"}},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}, .ansiComponent = true},
    // The same on a Japanese system, typed in its own letters.
    {.name = "CodePageGuessOverTextOutsideAsciiKeepsTheBackupInJapanese", .before = {{"preset.json", kCafe}},
     .shown = cafeAsAnAnsiDialogShowsIt,
     .edits = {{IDC_VIDEO_FILTERS, "\xE5\xAD\x97\xE5\xB9\x95=\xE8\xA8\xAD\xE5\xAE\x9A.srt"}},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}, .ansiComponent = true,
     .doubleByteCodePage = true},
    // Opened and accepted untouched: a double-byte code page makes other
    // bytes of the UTF-8 it shows ("Москва" comes back changed), and the
    // preset it held is kept.
    {.name = "UntouchedTextOutsideAsciiChangedByTheCodePageKeepsTheBackup", .before = {{"preset.json", kOutsideAscii}},
     .shown = [] {
         EncoderConfig config = outsideAscii();
         for (const Field& field : kFields) {
             if (field.kind == FieldKind::Text)
                 setFieldText(config, field, asAnAnsiDialogShows(fieldText(config, field)));
         }
         return config;
     },
     .after = {{"preset.json", Content::Whole}, {"preset.json.bak", Content::PresetBefore}}, .ansiComponent = true,
     .doubleByteCodePage = true},
    // Load without a message, and are kept as the backup at the save.
    {.name = "UnknownMemberBackedUpWhenAccepted", .before = {{"preset.json", kWithNotes}}, .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},
    {.name = "LongTextBackedUpWhenAccepted", .before = {{"preset.json", kLongAudioEncoder}},
     .shown = [] {
         EncoderConfig config = cleanPreset();
         setFieldText(config.audio.encoder, "aac-with-a-long-name");
         return config;
     },
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},
    {.name = "FractionalVersionBackedUpWhenAccepted", .before = {{"preset.json", kFractionalVersion}},
     .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},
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

    // Held for good: the messages of old, and nothing changes; what the
    // dialog handed back is kept beside the preset.
    {.name = "HeldForGoodAtLoad", .before = {{"preset.json", kClean}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.unsaved", Content::Saved}},
     .hold = {"preset.json", When::AtLoad, Sharing::None, Lasting::ForGood},
     .trace = "in full (error 32)"},
    {.name = "HeldForGoodAtSave", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.unsaved", Content::Saved}},
     .hold = {"preset.json", When::AtSave, Sharing::None, Lasting::ForGood},
     .trace = "(error 32)"},

    // The component destroyed the owner window: the message has no owner
    // then, and is shown all the same.
    {.name = "OwnerGoneTheMessageIsShownWithoutOne", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.unsaved", Content::Saved}},
     .attribute = Attribute::ReadOnly, .componentClosesOwner = true},

    // The read-back fails and leaves the record as it was: nothing came
    // back, so nothing is saved, not even the defaults over a malformed
    // preset. One that fills the record is saved, whatever it answers, and
    // the old preset is kept beside it: the record may be cleared or half
    // filled.
    {.name = "FailingReadBackThatChangedNothingIsNotSaved", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}}, .componentFault = L"read-fails",
     .trace = "readConfig answered 0x"},
    {.name = "FailingReadBackSavesNoDefaultsOverAMalformedPreset", .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk, .after = {{"preset.json", Content::Unchanged}}, .componentFault = L"read-fails"},
    // Every code but S_OK from applyConfig is a refusal, S_FALSE too: the
    // load message, and the old preset kept beside the save.
    {.name = "ApplyThatAnswersSFalseIsARefusal", .before = {{"preset.json", kClean}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .componentFault = L"false-for-others", .trace = "applyConfig answered 0x00000001"},
    // S_FALSE is a success: the record it hands back, the one it was given,
    // is saved as it is, with no message.
    {.name = "ReadBackThatAnswersSFalseIsSaved", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved}}, .componentFault = L"answers-false"},
    {.name = "ReadBackThatFillsTheRecordAndFailsIsSavedKeepingTheOld", .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .componentFault = L"fills-and-fails"},

    // Held open all along by a program that shares everything: the save
    // replaces the file all the same, and the hold ends on the old one.
    {.name = "HeldOpenAllAlongSharingAll", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .hold = {"preset.json", When::AtLoad, Sharing::All, Lasting::ForGood}},
    {.name = "MalformedHeldOpenAllAlongSharingAll", .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .hold = {"preset.json", When::AtLoad, Sharing::All, Lasting::ForGood}},

    // A program that shares reading and writing but not deleting stops
    // every replace; the text is written in place, as such a program lets
    // any other write it. A backup to keep is then a copy.
    {.name = "HeldOpenAllAlongSharingReadWrite", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .hold = {"preset.json", When::AtLoad, Sharing::ReadWrite, Lasting::ForGood}},
    {.name = "MalformedHeldOpenAllAlongSharingReadWrite", .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .hold = {"preset.json", When::AtLoad, Sharing::ReadWrite, Lasting::ForGood}},

    // Another instance's save holds the lock: the save waits for it, and
    // when it is not let go of, says so. One whose holder is gone, as
    // after a power cut, is taken at once and gone after.
    {.name = "LockHeldByAnotherSaveIsWaitedForThenFails", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.unsaved", Content::Saved}},
     .hold = {.file = "preset.json.lock", .when = When::AtSave, .lasting = Lasting::ForGood, .asLock = true}},
    {.name = "LockHeldAMomentIsWaitedFor", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .hold = {.file = "preset.json.lock", .when = When::AtSave, .asLock = true}},
    {.name = "LockLeftByAPowerCutIsTaken", .before = {{"preset.json", kClean}, {"preset.json.lock", ""}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}}},

    // Linked to a file on another file system: saved through the link, the
    // old bytes kept beside the file they were.
    {.name = "LinkToAnotherVolumeMalformedBackedUp", .folder = Folder::OtherVolumeLink,
     .before = {{"preset.json", kCommented}}, .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}}, .backupBesideTarget = kCommented},
    {.name = "LinkToAnotherVolumeHandEditedBackedUp", .folder = Folder::OtherVolumeLink,
     .before = {{"preset.json", kWithNotes}}, .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved}}, .backupBesideTarget = kWithNotes},
    {.name = "LinkToAnotherVolumeSaved", .folder = Folder::OtherVolumeLink, .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}}},

    {.name = "ReadOnlyPresetIsNotReplaced", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.unsaved", Content::Saved}},
     .attribute = Attribute::ReadOnly,
     .trace = "will not replace the read-only"},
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
    // Held for good, the backup cannot take its name: the save stands, and
    // the old text waits under a name of its own, with the sign, for the
    // next save to make it the backup.
    {.name = "BackupHeldForGood", .before = {{"preset.json", kCommented}, {"preset.json.bak", kOlderBackup}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved},
               {"preset.json.bak", Content::Unchanged},
               {"preset.json.save0.old", Content::PresetBefore},
               {"preset.json.lock", Content::Bytes, ""}},
     .hold = {"preset.json.bak", When::AtSave, Sharing::None, Lasting::ForGood},
     .trace = "the old text waits in "},
    {.name = "LinkedPresetStaysALink", .folder = Folder::Link, .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .after = {{"preset.json", Content::Saved}}},
    // Under the lock no other save runs: whatever a save left is a
    // leftover, whichever process or computer made it. A save cut off
    // leaves its lock's file, the sign to look for it. Only today's names
    // are a save's: a user's own dated copies and earlier versions' names
    // stay byte for byte.
    {.name = "OnlyTodaysLeftoversAreCleared",
     .before = {{"preset.json", kClean},
                {"preset.json.lock", ""},
                {kEndedTemporary, "{ half"},
                {"preset.json.save0.tmp", "{ half"},
                {"preset.json.save0.aside", kClean},
                {std::string("preset.json.") + kLiveId + "-0.tmp", "{ half"},
                {"preset.json.OTHER-PC-1234-0.tmp", "{ half"},
                {"preset.json.2024-06.old", kCommented},
                {"preset.json.2024-06.tmp", kClean}},
     .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved},
               {std::string("preset.json.") + kLiveId + "-0.tmp", Content::Unchanged},
               {"preset.json.OTHER-PC-1234-0.tmp", Content::Unchanged},
               {"preset.json.2024-06.old", Content::Unchanged},
               {"preset.json.2024-06.tmp", Content::Unchanged}}},
    // Names of an earlier version's that carry the tool's own process id,
    // of the preset and of its backup: no names of today's, and kept.
    {.name = "EarlierVersionsNamesWithTheToolsOwnIdStay",
     .before = {{"preset.json", kClean},
                {"preset.json.lock", ""},
                {std::string("preset.json.") + kToolId + "-0.tmp", "{ half"},
                {std::string("preset.json.") + kToolId + "-1.tmp", "{ half"},
                {std::string("preset.json.bak.") + kToolId + "-0.tmp", "{ half a backup"}},
     .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved},
               {std::string("preset.json.") + kToolId + "-0.tmp", Content::Unchanged},
               {std::string("preset.json.") + kToolId + "-1.tmp", Content::Unchanged},
               {std::string("preset.json.bak.") + kToolId + "-0.tmp", Content::Unchanged}}},
    {.name = "BackupCopyOfAnEarlierVersionStays",
     .before = {{"preset.json", kClean}, {"preset.json.lock", ""},
                {"preset.json.bak.4000000000-0.tmp", "{ half a backup"}},
     .shown = cleanPreset,
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak.4000000000-0.tmp", Content::Unchanged}}},
    // A user's own dated copies beside a first start: none is taken for a
    // backup to be or a new preset, and the backup stays as it was.
    {.name = "ADatedCopyIsNoLeftoverAtAFirstStart",
     .before = {{"preset.json.bak", kOlderBackup},
                {"preset.json.2024-06.old", kCommented},
                {"preset.json.2024-06.tmp", kClean}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved},
               {"preset.json.bak", Content::Unchanged},
               {"preset.json.2024-06.old", Content::Unchanged},
               {"preset.json.2024-06.tmp", Content::Unchanged}}},
    {.name = "ADatedCopyIsNoLeftoverBesideTheSign",
     .before = {{"preset.json.lock", ""},
                {"preset.json.bak", kOlderBackup},
                {"preset.json.2024-06.old", kCommented},
                {"preset.json.2024-06.tmp", kClean}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved},
               {"preset.json.bak", Content::Unchanged},
               {"preset.json.2024-06.old", Content::Unchanged},
               {"preset.json.2024-06.tmp", Content::Unchanged}}},
    // Someone who may write in the folder put a link at the lock's name to
    // a file of the user's elsewhere: that file is never taken as the lock
    // nor removed, and the save is refused.
    {.name = "LinkAtTheLockLeavesItsTargetAlone", .folder = Folder::LockLink, .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .messageAfterDialog = messages::kSaveFailed,
     .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.unsaved", Content::Saved}}},
    // A dangling link at the lock's name: no lock is made where it leads,
    // on Windows where a create could follow it, and the save is refused.
    {.name = "DanglingLinkAtTheLockMakesNothing", .folder = Folder::DanglingLockLink,
     .before = {{"preset.json", kClean}}, .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .messageAfterDialog = messages::kSaveFailed, .exitCode = kMessageBoxOk,
     .after = {{"preset.json", Content::Unchanged}, {"preset.json.unsaved", Content::Saved}}},
    // A dangling link at the first temporary name: nothing is made where
    // it leads, and the save takes the next number.
    {.name = "DanglingLinkAtATemporaryNameMakesNothing", .folder = Folder::TemporaryLink,
     .before = {{"preset.json", kClean}}, .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}},
     .after = {{"preset.json", Content::Saved}}},
    // The preset stays in the folder the tool was started in, whatever
    // folder the component's dialog makes current.
    {.name = "CleanPresetSavedWhereStarted", .before = {{"preset.json", kClean}}, .shown = cleanPreset,
     .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .dialogChangesFolder = true},
    {.name = "MalformedPresetBackedUpWhereStarted",
     .before = {{"preset.json", kCommented}, {"preset.json.lock", ""}, {kEndedTemporary, "{ half"}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}},
     .dialogChangesFolder = true},
    {.name = "NoPresetSavedWhereStarted", .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}}, .dialogChangesFolder = true},
    // So too when the component changes the folder as it is created.
    {.name = "ComponentMovingAtOnceSavedWhereStarted", .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}},
     .componentChangesFolder = true},
    // A save cut off between removing the old preset and moving the new one
    // in, as a power cut does on FAT: the whole temporary file is the preset.
    {.name = "InterruptedSaveIsPutBack", .before = {{"preset.json.lock", ""}, {kEndedTemporary, kClean}},
     .shown = cleanPreset, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Saved}}},
    {.name = "CutOffLeftoverIsNoPreset", .before = {{"preset.json.lock", ""}, {kEndedTemporary, "{ half"}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .after = {{"preset.json", Content::Saved}}},
    // Without the sign no save was cut off: a preset the user deleted to
    // start afresh is a first start, and no old file set aside comes back.
    {.name = "WithoutTheSignAMissingPresetIsAFirstStart", .before = {{"preset.json.save0.aside", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json.save0.aside", Content::Unchanged}}},
    // Under the sign, of two whole new files the higher number is put
    // back, though its time says it is the older.
    {.name = "TheHigherNumberIsPutBackWhateverTheTimes",
     .before = {{"preset.json.lock", ""}, {"preset.json.save7.tmp", kCutOffNew}, {"preset.json.save3.tmp", kClean}},
     .shown = cutOffNew, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Saved}}, .aged = {"preset.json.save7.tmp", "preset.json.save3.tmp"}},
    // Cut off between the replace's two steps, on this computer or another,
    // and found two days later: the new file is the preset, not the old one
    // set aside, whose time the rename kept.
    {.name = "CutOffSaveEndsWithItsNewPresetDaysLater",
     .before = {{"preset.json.lock", ""}, {"preset.json.save0.aside", kClean}, {"preset.json.save0.tmp", kCutOffNew}},
     .shown = cutOffNew, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Saved}}, .aged = {"preset.json.save0.aside", "preset.json.save0.tmp"}},
    // What a cut-off save of 1.5.0 left is no name of today's: a first
    // start, and the files stay for the user to take up, as the read-me says.
    {.name = "ACutOffSaveOf150IsLeftForTheUser",
     .before = {{"preset.json.OTHER-PC-1234-1.tmp", kClean}, {"preset.json.OTHER-PC-1234-0.tmp", kCutOffNew}},
     .messagesBeforeDialog = {messages::kLoadFailed}, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json.OTHER-PC-1234-1.tmp", Content::Unchanged},
               {"preset.json.OTHER-PC-1234-0.tmp", Content::Unchanged}}},
    // Cut off before the old preset, which failed to load, became the
    // backup: it becomes the backup now.
    {.name = "CutOffSaveStillEndsWithItsBackup",
     .before = {{"preset.json.lock", ""}, {"preset.json.save0.old", kCommented}, {"preset.json.save0.tmp", kCutOffNew}},
     .shown = cutOffNew, .dialog = Dialog::Cancel, .exitCode = kCancelled,
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::Bytes, kCommented}},
     .aged = {"preset.json.save0.old", "preset.json.save0.tmp"}},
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
     .after = {{"preset.json", Content::Device}, {"preset.json.unsaved", Content::Saved}}},
    {.name = "NonAsciiFolderName", .folder = Folder::NonAscii, .before = {{"preset.json", kCommented}},
     .messagesBeforeDialog = {messages::kLoadFailed},
     .after = {{"preset.json", Content::Saved}, {"preset.json.bak", Content::PresetBefore}}},
    // Windows without long paths refuses the save's own names there unless
    // they are in the extended form.
    {.name = "DeepFolderCleanPresetSaved", .folder = Folder::Deep, .before = {{"preset.json", kClean}},
     .shown = cleanPreset, .edits = {{IDC_VIDEO_OPTIONS, "crf=22"}}, .after = {{"preset.json", Content::Saved}}},
    {.name = "DeepFolderMalformedBackedUpAndLeftoverCleared", .folder = Folder::Deep,
     .before = {{"preset.json", kCommented}, {"preset.json.lock", ""}, {kEndedTemporary, "stale"}},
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

}  // namespace
}  // namespace pellnor::e2e
