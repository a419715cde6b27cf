// Each system call of a save made to fail, in the manner of SQLite's
// test_vfs. The calls reach the wrappers below because this program is
// linked with --wrap for each of them; everything else passes through.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "file_store.h"
#include "preset_file.h"
#include "fault_matrix.h"

namespace {

// Hold: the look at whether the preset may be deleted, where another
// program's hold that does not share deletion, or a folder that grants no
// delete, shows.
enum class Step { Create, Write, Flush, Close, Replace, MoveIn, Remove, Lock, InPlace, Backup, Hold };

const char* stepName(Step step) {
    static const char* const names[] = {"create", "write", "flush",   "close",           "replace", "move in",
                                        "remove", "lock",  "write in place", "to the backup",
                                        "the look at deleting"};
    return names[static_cast<int>(step)];
}

// Besides an errno, a write may take fewer bytes than asked, or none at all
// while it reports success.
constexpr int kShortWrite = -1;
constexpr int kNoProgress = -2;

// The error is an errno, or kShortWrite or kNoProgress.
using Fault = pellnor::test::Fault<Step, int>;

std::string faultName(int error) {
    switch (error) {
    case kShortWrite:
        return "a short write";
    case kNoProgress:
        return "a write that takes nothing";
    default:
        return std::strerror(error);
    }
}

pellnor::test::Faults<Step, int> g_faults;
std::set<int> g_temporaryFds;
std::set<int> g_folderFds;
// What the save did, in order, as "step what".
std::vector<std::string> g_calls;

bool isTemporary(const char* path) {
    const std::size_t length = std::strlen(path);
    return length > 4 && std::strcmp(path + length - 4, ".tmp") == 0;
}

// The fault the call meets now, if any; errno is set for it.
const Fault* injected(Step step) {
    const Fault* fault = g_faults.meet(step);
    if (fault != nullptr)
        errno = fault->error > 0 ? fault->error : 0;
    return fault;
}

void record(Step step, const char* what) {
    g_calls.push_back(std::string(stepName(step)) + " " + what);
}

}  // namespace

extern "C" {

int __real_open(const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
int __real_flock(int fd, int operation);
ssize_t __real_pwrite(int fd, const void* data, size_t size, off_t at);
int __real_faccessat(int folder, const char* path, int mode, int flags);

// Asked of a folder with W_OK | X_OK: whether its files may be deleted.
int __wrap_faccessat(int folder, const char* path, int mode, int flags) {
    if ((mode & X_OK) != 0) {
        record(Step::Hold, "folder");
        if (injected(Step::Hold))
            return -1;
    }
    return __real_faccessat(folder, path, mode, flags);
}

// How long each try at the lock takes, as on a slow share.
unsigned g_lockTakesMs = 0;

// The save's lock.
int __wrap_flock(int fd, int operation) {
    if ((operation & LOCK_EX) != 0) {
        pellnor::test::PausesOnly::pass(g_lockTakesMs);
        record(Step::Lock, "lock");
        if (injected(Step::Lock))
            return -1;
    }
    return __real_flock(fd, operation);
}

// Only writing in place writes at an offset.
ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t at) {
    record(Step::InPlace, "preset");
    if (injected(Step::InPlace))
        return -1;
    return __real_pwrite(fd, data, size, at);
}

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const bool temporary = isTemporary(path) && (flags & O_CREAT) != 0;
    if (temporary) {
        record(Step::Create, "temporary");
        if (injected(Step::Create))
            return -1;
    }
    const int fd = __real_open(path, flags, mode);
    if (fd >= 0 && temporary)
        g_temporaryFds.insert(fd);
    if (fd >= 0 && (flags & O_DIRECTORY) != 0) {
        g_calls.push_back("open folder");
        g_folderFds.insert(fd);
    }
    return fd;
}

ssize_t __wrap_write(int fd, const void* data, size_t size) {
    if (g_temporaryFds.count(fd) != 0) {
        record(Step::Write, "temporary");
        if (const Fault* fault = injected(Step::Write)) {
            if (fault->error == kNoProgress)
                return 0;
            if (fault->error == kShortWrite)
                return __real_write(fd, data, size > 1 ? size / 2 : size);
            return -1;
        }
    }
    return __real_write(fd, data, size);
}

int __wrap_fsync(int fd) {
    if (g_temporaryFds.count(fd) != 0) {
        record(Step::Flush, "temporary");
        if (injected(Step::Flush))
            return -1;
    }
    if (g_folderFds.count(fd) != 0)
        record(Step::Flush, "folder");
    return __real_fsync(fd);
}

int __wrap_close(int fd) {
    const bool temporary = g_temporaryFds.erase(fd) != 0;
    g_folderFds.erase(fd);
    const int result = __real_close(fd);
    if (temporary) {
        record(Step::Close, "temporary");
        // As on NFS: the descriptor is gone, and the data may be too.
        if (injected(Step::Close))
            return -1;
    }
    return result;
}

bool endsWith(const char* text, const char* end) {
    const std::size_t length = std::strlen(text);
    const std::size_t endLength = std::strlen(end);
    return length >= endLength && std::strcmp(text + length - endLength, end) == 0;
}

int __wrap_rename(const char* from, const char* to) {
    // The old file set aside to become the backup, moved there.
    if (endsWith(from, ".old") && endsWith(to, ".bak")) {
        record(Step::Backup, "old");
        if (injected(Step::Backup))
            return -1;
    }
    if (isTemporary(from)) {
        record(Step::Replace, "temporary");
        if (injected(Step::Replace))
            return -1;
    }
    return __real_rename(from, to);
}

// The move of a new file where no old one is.
int __wrap_renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (isTemporary(from)) {
        record(Step::MoveIn, "temporary");
        if (injected(Step::MoveIn))
            return -1;
    }
    return __real_renameat2(fromFolder, from, toFolder, to, flags);
}

int __wrap_unlink(const char* path) {
    if (isTemporary(path)) {
        record(Step::Remove, "temporary");
        if (injected(Step::Remove))
            return -1;
    }
    return __real_unlink(path);
}

}  // extern "C"

namespace pellnor {
namespace {

namespace fs = std::filesystem;
using test::readBytes;
using test::writeBytes;

// The pauses between tries, counted instead of slept.
std::vector<unsigned> g_pauses;

void countPause(unsigned milliseconds) {
    g_pauses.push_back(milliseconds);
}

using test::Leftover;
using test::SaveOutcome;

struct FaultCase {
    std::vector<Fault> faults;
    SaveOutcome outcome;
    Leftover leftover = Leftover::None;
};

using test::kForGood;

// "write: No space left on device for good".
std::string describe(const Fault& fault) {
    return std::string(stepName(fault.step)) + ": " + faultName(fault.error) +
           (fault.times == kForGood ? " for good" : " " + std::to_string(fault.times) + " times");
}

class SaveUnderFaults : public test::FaultMatrix {
protected:
    void SetUp() override {
        test::FaultMatrix::SetUp();
        timing_.emplace(&countPause);
        g_pauses.clear();
        g_calls.clear();
    }
    void TearDown() override {
        g_faults.clear();
        timing_.reset();
        test::FaultMatrix::TearDown();
    }

private:
    std::optional<test::PausesOnly> timing_;
};

TEST_F(SaveUnderFaults, EveryStepAndError) {
    const std::vector<FaultCase> cases = [] {
        std::vector<FaultCase> rows;
        const int errors[] = {ENOSPC, EIO, EACCES, EBUSY};
        for (const Step step : {Step::Create, Step::Write, Step::Flush, Step::Close, Step::Replace}) {
            // A replace refused for a moment, or for as long as the waits
            // last, falls back to writing in place as a plain program
            // would: the folder lets the file be deleted, so a refused
            // rename is something passing. A create refused is a folder
            // that lets no file be made: written in place through its own
            // open.
            for (const auto& error : errors)
                rows.push_back({{{step, error, kForGood}},
                                (step == Step::Replace || step == Step::Create) && error == EACCES
                                    ? SaveOutcome::Saves
                                    : SaveOutcome::Throws});
            rows.push_back({{{step, EBUSY, 2}}, SaveOutcome::Saves});
        }
        for (const auto& error : errors)
            rows.push_back({{{Step::Remove, error, kForGood}}, SaveOutcome::Saves, Leftover::Stays});
        rows.push_back({{{Step::Remove, EBUSY, 2}}, SaveOutcome::Saves, Leftover::Cleared});
        // A write that takes nothing is tried again like a busy file, and
        // then given up; one that takes part goes on from there.
        rows.push_back({{{Step::Write, kNoProgress, kForGood}}, SaveOutcome::Throws});
        rows.push_back({{{Step::Write, kNoProgress, 1}}, SaveOutcome::Saves});
        rows.push_back({{{Step::Write, kShortWrite, kForGood}}, SaveOutcome::Saves});
        // A taken name, as when an earlier process had this one's id and
        // its leftover would not go: the next name serves.
        rows.push_back({{{Step::Create, EEXIST, 3}}, SaveOutcome::Saves});
        rows.push_back({{{Step::Create, EEXIST, kForGood}}, SaveOutcome::Throws});
        // A lock let go of meanwhile is taken.
        rows.push_back({{{Step::Lock, EWOULDBLOCK, 3}}, SaveOutcome::Saves});
        // A folder that grants no delete (the look at the lock) stops any
        // replace: the text is written in place at once, and that may fail
        // in turn. Its first write is the NUL alone: an error there leaves
        // the old text whole, and the names say so. A replace that meets a
        // holder is waited out, and then written in place too.
        for (const int error : {ETXTBSY, EACCES}) {
            rows.push_back({{{Step::Hold, error, kForGood}}, SaveOutcome::Saves});
            rows.push_back({{{Step::Hold, error, kForGood}, {Step::InPlace, EBUSY, 2}}, SaveOutcome::Saves});
            rows.push_back({{{Step::Hold, error, kForGood}, {Step::InPlace, EIO, kForGood}}, SaveOutcome::Throws});
        }
        rows.push_back({{{Step::Replace, ETXTBSY, kForGood}}, SaveOutcome::Saves});
        rows.push_back({{{Step::Replace, ETXTBSY, kForGood}, {Step::InPlace, EIO, kForGood}}, SaveOutcome::Throws});
        rows.push_back({{{Step::Hold, ETXTBSY, 2}}, SaveOutcome::Saves});
        // The clean-up after a failed write waits for a busy file too.
        rows.push_back({{{Step::Write, ENOSPC, kForGood}, {Step::Remove, EBUSY, 2}},
                        SaveOutcome::Throws});
        return rows;
    }();

    for (const FaultCase& c : cases) {
        std::string trace;
        for (const Fault& fault : c.faults)
            trace += describe(fault) + "; ";
        SCOPED_TRACE(trace);
        expectSave(
            c.outcome, c.leftover, [&] { g_faults.arm(c.faults); },
            [&] {
                g_faults.expectEveryOneMet(describe);
                g_faults.clear();
            });
    }
}

// A pause between each two tries, each one step longer than the last.
TEST_F(SaveUnderFaults, GivesUpOnABusyFileAfterAboutASecond) {
    writeBytes("preset.json", "old");
    g_faults.arm({{Step::Replace, EBUSY, kForGood}});
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
    std::vector<unsigned> expected;
    for (int attempt = 1; attempt < files::kBusyAttempts; ++attempt)
        expected.push_back(files::kBusyStepMs * static_cast<unsigned>(attempt));
    EXPECT_EQ(expected, g_pauses);
    unsigned total = 0;
    for (const unsigned pause : g_pauses)
        total += pause;
    EXPECT_NEAR(1000, total, 250) << "about a second in all, as the read-me says";
    EXPECT_EQ("old", readBytes("preset.json"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// Under the lock, the data is on the disk before the new name points at
// it, and the new name is on the disk before the save returns, whether it
// replaces a file or is the first.
TEST_F(SaveUnderFaults, FlushesTheFileBeforeTheMoveAndTheFolderAfterIt) {
    for (const bool replacing : {true, false}) {
        SCOPED_TRACE(replacing ? "replacing a preset" : "the first preset");
        fs::remove("preset.json");
        if (replacing)
            writeBytes("preset.json", "old");
        g_calls.clear();
        savePreset(defaultEncoderConfig());
        // The first preset is renamed in through the open that made it.
        // Whether the folder lets files be deleted is asked with the lock.
        const std::vector<std::string> expected =
            replacing ? std::vector<std::string>{"the look at deleting folder", "lock lock", "create temporary",
                                                 "write temporary", "flush temporary", "close temporary",
                                                 "replace temporary", "open folder", "flush folder"}
                      : std::vector<std::string>{"the look at deleting folder", "lock lock", "create temporary",
                                                 "write temporary", "flush temporary", "move in temporary",
                                                 "close temporary", "open folder", "flush folder"};
        EXPECT_EQ(expected, g_calls);
    }
}

// A lock that another holds for good is waited for as long as the header
// says, a poll at a time, and then the save fails with nothing changed.
TEST_F(SaveUnderFaults, WaitsForAHeldLockThenGivesUp) {
    writeBytes("preset.json", "old");
    g_faults.arm({{Step::Lock, EWOULDBLOCK, kForGood}});
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
    g_faults.clear();
    unsigned waited = 0;
    for (const unsigned pause : g_pauses) {
        EXPECT_EQ(files::kLockPollMs, pause);
        waited += pause;
    }
    EXPECT_EQ(files::kLockWaitMs, waited - waited % files::kLockWaitMs);
    EXPECT_EQ("old", readBytes("preset.json"));
}

// The wait for the lock is measured by the clock, not by its pauses: on a
// share where each try takes a second, it ends after about ten.
TEST_F(SaveUnderFaults, TheLocksWaitCountsTheTimeEachTryTakes) {
    writeBytes("preset.json", "old");
    g_lockTakesMs = 1000;
    g_faults.arm({{Step::Lock, EWOULDBLOCK, kForGood}});
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
    g_faults.clear();
    g_lockTakesMs = 0;
    const std::size_t tries =
        static_cast<std::size_t>(std::count(g_calls.begin(), g_calls.end(), std::string("lock lock")));
    EXPECT_EQ(files::kLockWaitMs / (1000 + files::kLockPollMs) + 1, tries);
    EXPECT_EQ("old", readBytes("preset.json"));
}

// The old file that is to become the backup is moved there after the
// replace. Once the name holds the new text the save stands: a backup that
// cannot take its name yet waits under its own, and the next save makes it
// the backup. While it waits, a save that must keep a backup is refused
// before anything changes. The name never empties, and the old bytes are
// never lost.
TEST_F(SaveUnderFaults, TheBackupOrItsWait) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::string backupRightAfter;
        std::string backupAfter;  // once a later save ran without faults
    };
    const std::string broken = "{ broken";
    const Case cases[] = {
        {"nothing fails", {}, broken, broken},
        {"the backup waited for", {{Step::Backup, EBUSY, 2}}, broken, broken},
        {"the backup cannot be put in place", {{Step::Backup, EIO, kForGood}}, "older backup", broken},
        {"written in place, the backup a copy", {{Step::Hold, ETXTBSY, kForGood}}, broken, broken},
    };
    const std::string saved = toStoredText(dumpPreset(defaultEncoderConfig()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            fs::remove(name);
        writeBytes("preset.json", broken);
        writeBytes("preset.json.bak", "older backup");
        g_faults.arm(c.faults);
        EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken}));
        g_faults.expectEveryOneMet(describe);
        EXPECT_EQ(saved, readBytes("preset.json"));
        EXPECT_EQ(c.backupRightAfter, readBytes("preset.json.bak"));
        if (c.backupRightAfter != c.backupAfter) {
            EXPECT_EQ(broken, readBytes("preset.json.save0.old")) << "the old text waits";
            // A second backup to keep while the first waits is refused.
            writeBytes("preset.json", "{ broken again");
            EXPECT_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, "{ broken again"}),
                         files::SaveFailed);
            EXPECT_EQ("{ broken again", readBytes("preset.json"));
            EXPECT_EQ(broken, readBytes("preset.json.save0.old"));
        }
        g_faults.clear();
        // What a later save finds: the backup to be becomes the backup.
        savePreset(defaultEncoderConfig());
        EXPECT_EQ(c.backupAfter, readBytes("preset.json.bak"));
        EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
    }
}

// An old file set aside to become the backup, whose move there fails for
// good, is never removed: it stays as it was, and so does the sign.
TEST_F(SaveUnderFaults, ABackupToBeThatWillNotMoveStays) {
    writeBytes("preset.json", "old");
    writeBytes("preset.json.save5.old", "to be the backup");
    writeBytes("preset.json.lock", "");
    g_faults.arm({{Step::Backup, EIO, kForGood}});
    EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
    g_faults.expectEveryOneMet(describe);
    g_faults.clear();
    EXPECT_EQ("to be the backup", readBytes("preset.json.save5.old"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.lock", "preset.json.save5.old"}), entries());
}

// Written in place over a preset that another program saved since it was
// loaded: there is nothing of the user's to keep, so no backup, and never
// one of bytes the file no longer holds.
TEST_F(SaveUnderFaults, WrittenInPlaceOverAPresetChangedSinceItsLoadKeepsNoBackup) {
    writeBytes("preset.json", "saved meanwhile");
    g_faults.arm({{Step::Hold, ETXTBSY, kForGood}});
    EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, "{ broken"}));
    g_faults.clear();
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// A lock's open that fails for good with a busy file is tried exactly
// kBusyAttempts times, with the growing pauses between.
TEST_F(SaveUnderFaults, ABusyLockIsTriedAsOftenAsTheHeaderSays) {
    writeBytes("preset.json", "old");
    g_faults.arm({{Step::Lock, EBUSY, kForGood}});
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
    g_faults.clear();
    EXPECT_EQ(files::kBusyAttempts, std::count(g_calls.begin(), g_calls.end(), std::string("lock lock")));
    std::vector<unsigned> pauses;
    for (int attempt = 1; attempt < files::kBusyAttempts; ++attempt)
        pauses.push_back(files::kBusyStepMs * static_cast<unsigned>(attempt));
    EXPECT_EQ(pauses, g_pauses);
}

// A program that takes no lock, such as an earlier version, may make the
// first preset between this save's look and its move: its file stays, and
// this save reports that it was lost.
TEST_F(SaveUnderFaults, APresetMadeMeanwhileIsKept) {
    g_faults.arm({{Step::MoveIn, EEXIST, 1}});
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
    g_faults.expectEveryOneMet(describe);
    EXPECT_EQ(std::vector<std::string>{}, entries());
}

// In a folder that lets nobody delete, the lock file's record is the sign.
// A preset that loads beside a record and that save's whole new file was
// saved meanwhile by another instance, or is what the recorded save
// wrote: the restore leaves it as it is, never mended over with the
// recorded text.
TEST_F(SaveUnderFaults, ARestoreLeavesAPresetThatLoadsBesideARecord) {
    const std::string saved = toStoredText(dumpPreset(defaultEncoderConfig()));
    EncoderConfig other = defaultEncoderConfig();
    setFieldText(other.video.options, "crf=22");
    writeBytes("preset.json", saved);
    writeBytes("preset.json.lock", "4");
    writeBytes("preset.json.save4.tmp", toStoredText(dumpPreset(other)));
    g_faults.arm({{Step::Hold, EACCES, kForGood}});
    const std::optional<std::string> now = files::restoreInterruptedSave("preset.json", kPresetSizeLimit, loadsAsPreset);
    g_faults.clear();
    EXPECT_EQ(saved, now.value_or(""));
    EXPECT_EQ(saved, readBytes("preset.json"));
}

// A torn preset that a record names, cut off by a release that wrote no
// NUL first: a save that keeps its bytes and fails before the name holds
// its own text leaves the recorded save's whole new file, and the next
// load mends the preset from it.
TEST_F(SaveUnderFaults, ASaveThatKeepsATornPresetAndFailsLeavesWhatMendsIt) {
    EncoderConfig recorded = defaultEncoderConfig();
    setFieldText(recorded.video.options, "crf=22");
    const std::string text = toStoredText(dumpPreset(recorded));
    const std::string torn = text.substr(0, text.size() / 2);
    writeBytes("preset.json", torn);
    writeBytes("preset.json.lock", "4");
    writeBytes("preset.json.save4.tmp", text);
    g_faults.arm({{Step::Write, ENOSPC, kForGood}});
    EXPECT_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, torn}), files::SaveFailed);
    g_faults.expectEveryOneMet(describe);
    g_faults.clear();
    EXPECT_EQ(torn, readBytes("preset.json"));
    EXPECT_EQ(text, readBytes("preset.json.save4.tmp"));
    EncoderConfig loaded{};
    PresetSource source;
    EXPECT_NO_THROW(loadPreset(loaded, source));
    EXPECT_EQ(text, readBytes("preset.json"));
}

}  // namespace
}  // namespace pellnor
