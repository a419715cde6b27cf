#include "file_store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_store_platform.h"
#include "temporary_directory.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pellnor::files {
namespace {

namespace fs = std::filesystem;
using test::readBytes;
using test::writeBytes;

struct TextCase {
    const char* name;
    std::string stored;
    std::string text;
};

// What the Windows C runtime's text mode makes of bytes on the disk.
TEST(CrLfText, FoldsLineEndsAndStopsAtCtrlZ) {
    const TextCase cases[] = {
        {"empty", "", ""},
        {"CR LF", "a\r\nb\r\n", "a\nb\n"},
        {"lone CR kept", "a\rb\r", "a\rb\r"},
        {"CR before CR LF", "a\r\r\nb", "a\r\nb"},
        {"lone LF kept", "a\nb", "a\nb"},
        {"Ctrl-Z ends the input", "a\r\n\x1A{ garbage\r\n", "a\n"},
        {"CR right before Ctrl-Z", "a\r\x1A\n", "a\r"},
        {"Ctrl-Z first", "\x1A" "abc", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, fromCrLfText(c.stored));
    }
    EXPECT_EQ("{\r\n    \"a\": \"\\r\\n\"\r\n}\r\n", toCrLfText("{\n    \"a\": \"\\r\\n\"\n}\n"));
    EXPECT_EQ("{\n\r\n}", fromCrLfText(toCrLfText("{\n\r\n}")));
}

class ReadFile : public test::InTemporaryDirectory {};

int g_pauses = 0;
void countPause(unsigned) {
    ++g_pauses;
}

TEST_F(ReadFile, ReadsRegularFilesWholeAndNothingElse) {
    const std::string bytes = std::string("{\r\n\x1A\0\xFF}", 7);
    writeBytes("file", bytes);
    writeBytes("empty", "");
    writeBytes("at limit", std::string(64, 'x'));
    writeBytes("past limit", std::string(65, 'x'));
    fs::create_directory("folder");
    struct Case {
        const char* name;
        ReadOutcome outcome;
        std::string bytes;
    };
    const Case cases[] = {
        {"file", ReadOutcome::Read, bytes},
        {"empty", ReadOutcome::Read, ""},
        {"at limit", ReadOutcome::Read, std::string(64, 'x')},
        {"past limit", ReadOutcome::Unreadable, ""},
        {"missing", ReadOutcome::Missing, ""},
        {"folder", ReadOutcome::Unreadable, ""},
    };
    // None of these will change with waiting, a folder included, whose
    // open Windows refuses with "access denied".
    const Pause previous = setPause(&countPause);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_pauses = 0;
        const ReadResult result = readFile(c.name, 64);
        EXPECT_EQ(c.outcome, result.outcome);
        EXPECT_EQ(c.bytes, result.bytes);
        EXPECT_EQ(0, g_pauses) << "pauses before the answer";
    }
    setPause(previous);
}

#ifndef _WIN32
// Neither may block or fill the memory: a FIFO has no writer, and a device
// has no end.
TEST_F(ReadFile, RefusesFifosAndDevicesAtOnce) {
    ASSERT_EQ(0, mkfifo("fifo", 0600));
    fs::create_symlink("/dev/zero", "zero");
    for (const char* name : {"fifo", "zero"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadOutcome::Unreadable, readFile(name, 1 << 24).outcome);
    }
}
#endif

class ReplaceFile : public test::InTemporaryDirectory {};

TEST_F(ReplaceFile, WritesNewAndReplacesOld) {
    replaceFile("file", "first");
    EXPECT_EQ("first", readBytes("file"));
    replaceFile("file", std::string("second\r\n\0", 9));
    EXPECT_EQ(std::string("second\r\n\0", 9), readBytes("file"));
    EXPECT_EQ(std::vector<std::string>{"file"}, entries());
}

TEST_F(ReplaceFile, RefusesAReadOnlyFile) {
    writeBytes("file", "kept");
    fs::permissions("file", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_THROW(replaceFile("file", "lost"), std::runtime_error);
    EXPECT_EQ("kept", readBytes("file"));
    EXPECT_EQ(fs::perms::none, fs::status("file").permissions() & fs::perms::owner_write);
    EXPECT_EQ(std::vector<std::string>{"file"}, entries());
    fs::permissions("file", fs::perms::owner_write, fs::perm_options::add);
}

#ifndef _WIN32
// Windows programs see links the same way; the end-to-end tests show that.
TEST_F(ReplaceFile, KeepsASymbolicLinkAndWritesItsTarget) {
    fs::create_directory("elsewhere");
    writeBytes("elsewhere/target", "old");
    fs::create_symlink("elsewhere/target", "file");
    replaceFile("file", "new");
    EXPECT_TRUE(fs::is_symlink("file"));
    EXPECT_EQ("new", readBytes("elsewhere/target"));
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "file"}), entries());
    EXPECT_EQ(1, std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()));
}
#endif

#ifndef _WIN32
// Whoever limited who may read or change the file keeps that limit.
TEST_F(ReplaceFile, KeepsTheModeOfTheFileItReplaces) {
    for (const mode_t mode : {0600, 0640, 0604, 0755, 06750}) {
        SCOPED_TRACE(std::to_string(mode));
        writeBytes("file", "old");
        ASSERT_EQ(0, ::chmod("file", mode));
        replaceFile("file", "new");
        struct stat info {};
        ASSERT_EQ(0, ::stat("file", &info));
        EXPECT_EQ(mode, info.st_mode & 07777);
        EXPECT_EQ("new", readBytes("file"));
    }
}

// A link that another user made may lead to any file this user may write;
// this user's and root's are followed. Giving a link another owner than
// oneself needs root, so those rows skip without it.
struct LinkOwnerCase {
    const char* name;
    uid_t owner;  // kThisUser for the effective user
    bool followed;
};

constexpr uid_t kThisUser = static_cast<uid_t>(-2);

void PrintTo(const LinkOwnerCase& c, std::ostream* out) {
    *out << c.name;
}

class LinkOwner : public test::InTemporaryDirectory, public ::testing::WithParamInterface<LinkOwnerCase> {};

TEST_P(LinkOwner, DecidesWhetherTheLinkIsFollowed) {
    const LinkOwnerCase& c = GetParam();
    fs::create_directory("elsewhere");
    writeBytes("elsewhere/target", "old");
    fs::create_symlink("elsewhere/target", "file");
    const uid_t owner = c.owner == kThisUser ? ::geteuid() : c.owner;
    if (::lchown("file", owner, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving the link the owner " << owner << " needs root";
    if (c.followed) {
        replaceFile("file", "new");
        EXPECT_EQ("new", readBytes("elsewhere/target"));
    } else {
        EXPECT_THROW(replaceFile("file", "new"), std::runtime_error);
        EXPECT_EQ("old", readBytes("elsewhere/target"));
    }
    EXPECT_TRUE(fs::is_symlink("file"));
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "file"}), entries());
}

INSTANTIATE_TEST_SUITE_P(Owners, LinkOwner,
                         ::testing::Values(LinkOwnerCase{"ThisUser", kThisUser, true}, LinkOwnerCase{"Root", 0, true},
                                           LinkOwnerCase{"Nobody", 65534, false}),
                         [](const ::testing::TestParamInfo<LinkOwnerCase>& row) { return std::string(row.param.name); });

// Beside a link the backup's leftovers lie beside the link, not beside the
// file it names: those are the ones a save clears.
TEST_F(ReplaceFile, ClearsTheBackupsLeftoversBesideALink) {
    fs::create_directory("elsewhere");
    writeBytes("elsewhere/target", "old");
    fs::create_symlink("elsewhere/target", "file");
    writeBytes(test::endedTemporaryOf("file.bak"), "stale");
    replaceFile("file", "new", {"file.bak"});
    EXPECT_EQ("new", readBytes("elsewhere/target"));
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "file"}), entries());
    EXPECT_EQ(1, std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()));
}

// The backup is the replaced file itself, with its mode; a link in the
// backup's place is no choice of the user's, so it is replaced, never
// followed.
TEST_F(ReplaceFile, BackupIsTheReplacedFileAndReplacesALinkInItsPlace) {
    writeBytes("file", "the original's bytes");
    ASSERT_EQ(0, ::chmod("file", 0640));
    struct stat before {};
    ASSERT_EQ(0, ::stat("file", &before));
    fs::create_directory("elsewhere");
    writeBytes("elsewhere/victim", "untouched");
    fs::create_symlink("elsewhere/victim", "file.bak");
    replaceKeepingBackup("file", "new", {}, "file.bak", "the original's bytes", 100);
    EXPECT_EQ("new", readBytes("file"));
    EXPECT_FALSE(fs::is_symlink("file.bak"));
    EXPECT_EQ("the original's bytes", readBytes("file.bak"));
    EXPECT_EQ("untouched", readBytes("elsewhere/victim"));
    struct stat after {};
    ASSERT_EQ(0, ::stat("file.bak", &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "file", "file.bak"}), entries());
}
#endif

// Another instance still at work keeps its temporary file. This process's
// own id on a file it did not make means an earlier process had that id, as
// Windows hands ids out again readily: that file is a leftover too.
TEST_F(ReplaceFile, ClearsLeftoversOfEndedProcessesOnly) {
    const std::string ended = test::kEndedProcessId;
    const std::string ours = std::to_string(platform::currentProcessId());
    std::vector<std::string> kept = {
        "file.bak." + ended + "-0.tmp",  // another file's
        "file." + ended + "-0.tmp.part",
        "file.x-0.tmp",
        "other." + ended + "-0.tmp",
    };
#ifndef _WIN32
    kept.push_back("file." + std::to_string(getppid()) + "-7.tmp");
#endif
    for (const std::string& name : kept)
        writeBytes(name, "keep");
    for (const std::string& name : {"file." + ended + "-0.tmp", "file." + ended + "-12.tmp",
                                    "file." + ours + "-0.tmp", "file." + ours + "-1.tmp"})
        writeBytes(name, "stale");

    replaceFile("file", "new");

    std::vector<std::string> expected = kept;
    expected.push_back("file");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, entries());
    EXPECT_EQ("new", readBytes("file"));
}

// Two computers may save into one shared folder, and a process id means
// something only on the computer that gave it: another computer's file is
// a leftover only once it has not been written for a day, for the clearing
// and the restore of an interrupted save alike. Files in the form of
// earlier versions, without a computer, go by their process as before.
TEST_F(ReplaceFile, TellsAnotherComputersTemporaryFromALeftover) {
    std::string here = platform::computerName();
    const bool plainName = !here.empty() && std::all_of(here.begin(), here.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
    const std::string ended = test::kEndedProcessId;
    struct Case {
        const char* name;
        std::string file;
        std::chrono::hours age;
        bool leftover;
    };
    const Case cases[] = {
        {"another computer's, an hour old", "file.OTHER-PC-1234-0.tmp", std::chrono::hours(1), false},
        {"another computer's, with this process's id", "file.OTHER-PC-" + std::to_string(platform::currentProcessId()) + "-0.tmp",
         std::chrono::hours(1), false},
        {"another computer's, two days old", "file.OTHER-PC-1234-0.tmp", std::chrono::hours(48), true},
        {"this computer's, of an ended process", "file." + here + "-" + ended + "-0.tmp", std::chrono::hours(1), true},
        {"of an earlier version, of an ended process", "file." + ended + "-0.tmp", std::chrono::hours(1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!plainName && c.file.find(here) != std::string::npos)
            continue;  // a name that the save spells otherwise
        for (const bool restoring : {false, true}) {
            SCOPED_TRACE(restoring ? "the restore of an interrupted save" : "a save");
            for (const std::string& name : entries())
                fs::remove(name);
            writeBytes(c.file, "whole");
            fs::last_write_time(c.file, fs::file_time_type::clock::now() - c.age);
            if (restoring) {
                EXPECT_EQ(c.leftover, restoreInterruptedSave("file", 1024, [](const std::string&) { return true; }));
                EXPECT_EQ(c.leftover ? std::vector<std::string>{"file"} : std::vector<std::string>{c.file}, entries());
            } else {
                replaceFile("file", "new");
                std::vector<std::string> expected = {"file"};
                if (!c.leftover)
                    expected.push_back(c.file);
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(expected, entries());
            }
        }
    }
}

// A killed save of the backup leaves its own temporary files; a save of the
// file clears them as well when asked to, and only those.
TEST_F(ReplaceFile, RemovesLeftoversOfTheFilesNamedWithIt) {
    const std::string ours = std::to_string(platform::currentProcessId());
    writeBytes(test::endedTemporaryOf("file.bak"), "stale");
    writeBytes("file.bak." + ours + "-3.tmp", "stale");
    writeBytes(test::endedTemporaryOf("file.old"), "not asked for");
    fs::create_directory("elsewhere");
    writeBytes(test::endedTemporaryOf("elsewhere/copy"), "stale");
    replaceFile("file", "new", {"file.bak", "elsewhere/copy"});
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "file", test::endedTemporaryOf("file.old")}), entries());
    EXPECT_TRUE(fs::is_empty("elsewhere"));
}

}  // namespace
}  // namespace pellnor::files
