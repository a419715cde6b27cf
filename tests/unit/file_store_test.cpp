#include "file_store.h"
#include "preset_file.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_store_platform.h"
#include "temporary_directory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
        EXPECT_EQ(c.text, pellnor::fromCrLfText(c.stored));
    }
    EXPECT_EQ("{\r\n    \"a\": \"\\r\\n\"\r\n}\r\n", pellnor::toCrLfText("{\n    \"a\": \"\\r\\n\"\n}\n"));
    EXPECT_EQ("{\n\r\n}", pellnor::fromCrLfText(pellnor::toCrLfText("{\n\r\n}")));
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
    const test::PausesOnly timing(&countPause);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_pauses = 0;
        const ReadResult result = readFile(c.name, 64);
        EXPECT_EQ(c.outcome, result.outcome);
        EXPECT_EQ(c.bytes, result.bytes);
        EXPECT_EQ(0, g_pauses) << "pauses before the answer";
    }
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

// The old file set aside by the replace lies beside the file it replaced,
// so a linked file's backup does too, whatever volume that is on.
TEST_F(ReplaceFile, ALinkedFilesBackupGoesBesideItsTarget) {
    fs::create_directory("elsewhere");
    writeBytes("elsewhere/target", "the original's bytes");
    fs::create_symlink("elsewhere/target", "file");
    replaceKeepingBackup("file", "new", "the original's bytes", 100);
    EXPECT_TRUE(fs::is_symlink("file"));
    EXPECT_EQ("new", readBytes("elsewhere/target"));
    EXPECT_EQ("the original's bytes", readBytes("elsewhere/target.bak"));
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "file"}), entries());
    EXPECT_EQ(2, std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()));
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
    replaceKeepingBackup("file", "new", "the original's bytes", 100);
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

// Under the lock no other save runs: every file a save makes beside the
// file is a leftover, whatever computer or process made it and however old
// it is. Of two old files that were to become the backup, the higher
// number, the later save, ends as it. No other name is touched: not an
// earlier version's, not a user's own copy.
TEST_F(ReplaceFile, UnderTheLockEveryLeftoverGoesAndEveryBackupToBeIsKept) {
    std::vector<std::string> others = {"other.save0.tmp", "file.bak.save0.tmp"};
    for (const char* other : test::kNotLeftovers)
        others.push_back(std::string("file") + other);
    for (const std::string& name : others)
        writeBytes(name, "keep");
    const std::string leftovers[] = {"file.save0.tmp", "file.save12.tmp", "file.save0.aside",
                                     test::cutOffTemporaryOf("file")};
    for (const std::string& name : leftovers) {
        writeBytes(name, "stale");
        fs::last_write_time(name, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
    writeBytes("file", "old");
    // Written in the other order: numbers, not times, order the saves.
    writeBytes("file.save7.old", "the later backup to be");
    writeBytes("file.save3.old", "the earlier backup to be");
    // A save that was cut off left its lock's file too, the sign to look.
    writeBytes("file.lock", "");

    replaceFile("file", "new");

    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"file", "file.bak"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, entries());
    EXPECT_EQ("new", readBytes("file"));
    EXPECT_EQ("the later backup to be", readBytes("file.bak"));
    for (const std::string& name : others)
        EXPECT_EQ("keep", readBytes(name)) << name;
}

// A lock file left behind with more in it than any record (ten digits and
// more) is a sign all the same, of no save in particular, and a removable
// one holding a record still has the folder listed: every cut-off save's
// files go once the name holds the new text, the other saves' too.
TEST_F(ReplaceFile, AnyLockFileLeftBehindIsTheSignOfEveryLeftover) {
    struct Case {
        const char* name;
        const char* lock;
        std::vector<const char*> leftovers;
    };
    const Case cases[] = {
        {"a lock file too long for a record", "12345678901", {"file.save0.tmp"}},
        {"a removable lock file with a record", "5", {"file.save0.tmp", "file.save12.tmp", "file.save0.aside"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            fs::remove(name);
        writeBytes("file", "old");
        writeBytes("file.lock", c.lock);
        for (const char* leftover : c.leftovers)
            writeBytes(leftover, "stale");
        replaceFile("file", "new");
        EXPECT_EQ("new", readBytes("file"));
        EXPECT_EQ(std::vector<std::string>{"file"}, entries());
    }
}

// Without the sign no save was cut off since the last one that was done,
// and a listing, which reads the whole folder, is spared, with no preset
// as with one: a name of the save's found there is stepped over. A save
// that cannot remove what it leaves keeps the sign for the next.
TEST_F(ReplaceFile, LooksForLeftoversOnlyAfterTheSign) {
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "the first save" : "over a file");
        for (const std::string& name : entries())
            fs::remove(name);
        if (!first)
            writeBytes("file", "old");
        writeBytes("file.save0.tmp", "planted");
        replaceFile("file", "new");
        EXPECT_EQ((std::vector<std::string>{"file", "file.save0.tmp"}), entries());
        EXPECT_EQ("planted", readBytes("file.save0.tmp"));
        writeBytes("file.lock", "");
        replaceFile("file", "newer");
        EXPECT_EQ(std::vector<std::string>{"file"}, entries());
        EXPECT_EQ("newer", readBytes("file"));
    }
}

// Another instance may have saved while the restore waited for the lock:
// a name that holds a file is worth reading again, whatever lies beside it.
TEST_F(ReplaceFile, ARestoreFindsAFileSavedMeanwhile) {
    writeBytes("file", "saved meanwhile");
    writeBytes("file.lock", "");
    EXPECT_EQ(std::optional<std::string>("saved meanwhile"),
              restoreInterruptedSave("file", 100, [](const std::string&) { return true; }));
}

// A preset that went between its load and the save has no backup to keep:
// the new one is saved, even beside a read-only backup.
TEST_F(ReplaceFile, APresetGoneSinceItsLoadIsSavedBesideAReadOnlyBackup) {
    writeBytes("file.bak", "an older backup");
    fs::permissions("file.bak", fs::perms::owner_read);
    EXPECT_NO_THROW(replaceKeepingBackup("file", "new", "the loaded bytes", 100));
    EXPECT_EQ("new", readBytes("file"));
    EXPECT_EQ("an older backup", readBytes("file.bak"));
    fs::permissions("file.bak", fs::perms::owner_all);
}

#ifdef _WIN32
// An indexer, a sync client or a viewer keeps the preset open across two
// saves, sharing reading, writing and deleting. The first save's old file,
// set aside and deleted, keeps its name while that program holds it (on
// Windows before 10 1903, FAT, exFAT, ReFS, shares, and Wine); the second
// save steps past it, and both save.
TEST_F(ReplaceFile, AHolderThatSharesEverythingAcrossTwoSaves) {
    writeBytes("file", "old");
    const HANDLE holder = CreateFileW(L"file", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    const std::string full = fullPathOf("file");
    EXPECT_NO_THROW(replaceFile(full, "new"));
    EXPECT_NO_THROW(replaceFile(full, "newer"));
    EXPECT_EQ("newer", readBytes("file"));
    static_cast<void>(CloseHandle(holder));  // only read through
    EXPECT_NO_THROW(replaceFile(full, "newest"));
    EXPECT_EQ(std::vector<std::string>{"file"}, entries());
}
#endif

#ifndef _WIN32
// A link that someone who may write in the folder put at a name of the
// save's own leads nowhere the save goes: the file it leads to is never
// written, taken as the lock, moved or removed, and the link stays. The
// end-to-end rows show the same of Windows' links and Wine's.
TEST_F(ReplaceFile, ALinkAtANameOfTheSavesOwnLeadsNowhere) {
    struct Case {
        const char* name;
        const char* link;
        bool dangling;    // the link leads to a name that does not exist
        bool signLeft;    // the lock's file of a cut-off save lies beside
        bool saves;
        bool hard = false;  // a hard link, which shares the file's data
    };
    const Case cases[] = {
        {"at the lock's name", "file.lock", false, false, false},
        {"at the lock's name, dangling", "file.lock", true, false, false},
        {"a hard link at the lock's name", "file.lock", false, false, false, true},
        {"at the first temporary name, dangling: the next number serves", "file.save0.tmp", true, false, true},
        {"at the first temporary name", "file.save0.tmp", false, false, true},
        {"at a leftover's name under the sign", "file.save3.tmp", false, true, true},
        {"at a backup to be's name under the sign", "file.save3.old", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            fs::remove_all(name);
        fs::create_directory("elsewhere");
        if (!c.dangling)
            writeBytes("elsewhere/users-file", "the user's");
        if (c.hard)
            fs::create_hard_link("elsewhere/users-file", c.link);
        else
            fs::create_symlink("elsewhere/users-file", c.link);
        writeBytes("file", "old");
        if (c.signLeft)
            writeBytes("file.lock", "");
        if (c.saves) {
            EXPECT_NO_THROW(replaceFile("file", "new"));
        } else {
            EXPECT_THROW(replaceFile("file", "new"), std::runtime_error);
        }
        EXPECT_EQ(c.saves ? "new" : "old", readBytes("file"));
        EXPECT_TRUE(c.hard ? fs::is_regular_file(c.link) : fs::is_symlink(c.link));
        if (c.dangling) {
            EXPECT_FALSE(fs::exists("elsewhere/users-file"));
        } else {
            EXPECT_EQ("the user's", readBytes("elsewhere/users-file"));
        }
        std::vector<std::string> expected = {"elsewhere", "file", c.link};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, entries());
    }
}

// A preset that is a link whose target is missing is a first start: no
// cut-off save's file is put in the link's place or beside it.
TEST_F(ReplaceFile, NothingIsRestoredThroughADanglingLink) {
    fs::create_directory("elsewhere");
    fs::create_symlink("elsewhere/file", "file");
    writeBytes("file.lock", "");
    writeBytes("file.save0.tmp", "whole");
    writeBytes("elsewhere/file.lock", "");
    writeBytes("elsewhere/file.save0.tmp", "whole");
    EXPECT_FALSE(restoreInterruptedSave("file", 100, [](const std::string&) { return true; }));
    EXPECT_TRUE(fs::is_symlink("file"));
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "file", "file.lock", "file.save0.tmp"}), entries());
    EXPECT_EQ(2, std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()));
}

#endif

#ifndef _WIN32
// The lock is another open's: a save waits for it, and gives up after the
// time the header gives with nothing changed. A lock file whose holder
// ended (here killed, holding it) is taken at once.
TEST_F(ReplaceFile, WaitsForTheLockAndTakesOneWhoseHolderEnded) {
    writeBytes("file", "old");
    std::vector<unsigned> pauses;
    static std::vector<unsigned>* counted = nullptr;
    counted = &pauses;
    std::optional<test::PausesOnly> timing(std::in_place, [](unsigned ms) { counted->push_back(ms); });
    {
        const int held = ::open("file.lock", O_RDWR | O_CREAT, 0600);
        ASSERT_LE(0, held);
        ASSERT_EQ(0, ::flock(held, LOCK_EX));
        EXPECT_THROW(replaceFile("file", "new"), std::runtime_error);
        ::close(held);
    }
    unsigned waited = 0;
    for (const unsigned pause : pauses)
        waited += pause;
    EXPECT_GE(waited, kLockWaitMs);
    EXPECT_LT(waited, kLockWaitMs + 2 * kLockPollMs);
    EXPECT_EQ("old", readBytes("file"));

    pauses.clear();
    const pid_t holder = ::fork();
    ASSERT_LE(0, holder);
    if (holder == 0) {
        const int lock = ::open("file.lock", O_RDWR | O_CREAT, 0600);
        ::flock(lock, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    // Until the holder has it, a save would not wait.
    for (int tries = 0; tries < 1000; ++tries) {
        const int probe = ::open("file.lock", O_RDWR);
        const bool taken = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (probe >= 0)
            ::close(probe);
        if (taken)
            break;
        ::usleep(1000);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    replaceFile("file", "new");
    timing.reset();
    EXPECT_EQ("new", readBytes("file"));
    EXPECT_EQ(std::vector<std::string>{"file"}, entries());
    EXPECT_TRUE(pauses.empty());
}

// Ten processes save the same file at once, and some are killed midway:
// every save that returned holds, the file is always one whole text, and
// what the killed ones left goes with the next save.
TEST_F(ReplaceFile, TenProcessesSavingAtOnceAndSomeKilled) {
    constexpr int kProcesses = 10;
    constexpr int kSaves = 20;
    const auto text = [](int process, int save) {
        return "process " + std::to_string(process) + " save " + std::to_string(save) + std::string(4000, '.');
    };
    writeBytes("file", text(-1, 0));
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        const pid_t child = ::fork();
        ASSERT_LE(0, child);
        if (child == 0) {
            int failed = 0;
            for (int save = 0; save < kSaves; ++save) {
                try {
                    replaceFile("file", text(process, save));
                } catch (const std::exception&) {
                    ++failed;
                }
            }
            ::_exit(failed);
        }
        children.push_back(child);
    }
    // Every third one killed midway.
    ::usleep(20000);
    for (int process = 0; process < kProcesses; process += 3)
        ::kill(children[static_cast<std::size_t>(process)], SIGKILL);
    for (int process = 0; process < kProcesses; ++process) {
        int status = 0;
        ASSERT_EQ(children[static_cast<std::size_t>(process)], ::waitpid(children[static_cast<std::size_t>(process)], &status, 0));
        if (process % 3 != 0) {
            SCOPED_TRACE(process);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(0, WEXITSTATUS(status)) << "saves that failed";
        }
    }
    std::set<std::string> whole = {text(-1, 0)};
    for (int process = 0; process < kProcesses; ++process)
        for (int save = 0; save < kSaves; ++save)
            whole.insert(text(process, save));
    EXPECT_EQ(1u, whole.count(readBytes("file"))) << "the file is no one save's whole text";
    replaceFile("file", "last");
    EXPECT_EQ(std::vector<std::string>{"file"}, entries());
}
#endif

#ifdef _WIN32
// Another process of this program: one that saves the file in its working
// folder over and over, or one that takes the lock and waits to be killed.
constexpr wchar_t kWorkerVariable[] = L"PELLNOR_SAVE_WORKER";

TEST(SaveWorker, DISABLED_SavesOrHoldsTheLock) {
    wchar_t role[64] = {};
    if (GetEnvironmentVariableW(kWorkerVariable, role, 64) == 0)
        GTEST_SKIP() << "started by the tests below only";
    if (std::wstring(role) == L"hold") {
        // As a save holds it.
        const HANDLE lock = CreateFileW(L"file.lock", DELETE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, lock);
        writeBytes("held", "");
        Sleep(INFINITE);
    }
    const int process = std::stoi(role);
    for (int save = 0; save < 10; ++save)
        replaceFile("file", "process " + std::to_string(process) + " save " + std::to_string(save));
}

class Workers {
public:
    ~Workers() {
        for (const HANDLE process : processes_) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
    // Under load Wine's CreateProcess may answer 1359 for a moment.
    HANDLE start(const std::wstring& role) {
        SetEnvironmentVariableW(kWorkerVariable, role.c_str());
        std::wstring program(32768, L'\0');
        program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
        std::wstring command = L"\"" + program +
                               L"\" --gtest_also_run_disabled_tests --gtest_filter=SaveWorker.DISABLED_SavesOrHoldsTheLock";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &startup, &started))
                break;
            if (GetLastError() != ERROR_INTERNAL_ERROR)
                break;
            Sleep(100);
        }
        SetEnvironmentVariableW(kWorkerVariable, nullptr);
        if (started.hProcess == nullptr)
            return nullptr;
        CloseHandle(started.hThread);
        processes_.push_back(started.hProcess);
        return started.hProcess;
    }

private:
    std::vector<HANDLE> processes_;
};

// Ten processes save the same file at once, under the lock the system
// keeps, and some are killed midway: every one that was not killed saves
// every time, the file is always one save's whole text, and what the
// killed ones left goes with the next save.
TEST_F(ReplaceFile, TenProcessesSavingAtOnceAndSomeKilled) {
    writeBytes("file", "before");
    Workers workers;
    std::vector<HANDLE> started;
    for (int process = 0; process < 10; ++process) {
        started.push_back(workers.start(std::to_wstring(process)));
        ASSERT_NE(nullptr, started.back()) << GetLastError();
    }
    const ULONGLONG began = GetTickCount64();
    Sleep(300);
    for (std::size_t process = 0; process < started.size(); process += 3)
        TerminateProcess(started[process], 9);
    for (std::size_t process = 0; process < started.size(); ++process) {
        SCOPED_TRACE(process);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(started[process], 120000));
        DWORD code = 0;
        GetExitCodeProcess(started[process], &code);
        if (process % 3 != 0) {
            EXPECT_EQ(0u, code) << "a save failed";
        }
    }
    std::printf("ten processes of ten saves each ended after %llu ms\n", GetTickCount64() - began);
    const std::string after = readBytes("file");
    EXPECT_EQ(0u, after.find("process ")) << after;
    replaceFile("file", "last");
    EXPECT_EQ(std::vector<std::string>{"file"}, entries());
}

// A process killed while it holds the lock lets go of it, and the file it
// leaves is the sign for the next save, which goes on at once, clears
// what is left and removes the file.
TEST_F(ReplaceFile, ALockOfAKilledProcessIsTakenAtOnce) {
    writeBytes("file", "before");
    Workers workers;
    const HANDLE holder = workers.start(L"hold");
    ASSERT_NE(nullptr, holder);
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (!fs::exists("held") && GetTickCount64() < deadline)
        Sleep(10);
    ASSERT_TRUE(fs::exists("held"));
    EXPECT_THROW(replaceFile("file", "while held"), std::runtime_error);
    EXPECT_EQ("before", readBytes("file"));
    TerminateProcess(holder, 9);
    WaitForSingleObject(holder, INFINITE);
    const ULONGLONG began = GetTickCount64();
    replaceFile("file", "after");
    EXPECT_GT(1000u, GetTickCount64() - began) << "the save waited for a lock nobody held";
    EXPECT_EQ("after", readBytes("file"));
    fs::remove("held");
    EXPECT_EQ(std::vector<std::string>{"file"}, entries());
}
#endif

}  // namespace
}  // namespace pellnor::files
