#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_store.h"

namespace pellnor::test {

// Every preset test runs in a fresh, empty working directory of its own,
// because the preset file always lives in the current directory.
class InTemporaryDirectory : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& directory() const { return directory_; }

    // Names of everything in the working directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

// The number of a save that was cut off, in the names it left: higher
// than any a save of the tests reaches by itself.
inline constexpr char kCutOffNumber[] = "900";

// The new file that a cut-off save of `base` left.
inline std::string cutOffTemporaryOf(const std::string& base) {
    return base + ".save" + kCutOffNumber + ".tmp";
}

// Names that only earlier versions gave a save's files, and a user's own
// copies that look like them: nobody's leftovers today.
inline const char* const kNotLeftovers[] = {
    ".4000000000-0.tmp", ".OTHER-PC-1234-0.tmp", ".1234-1.old", ".bak.1234-0.tmp", ".2024-06.old", ".2024-06.tmp",
    ".save.tmp", ".save07.tmp", ".save1.part", ".save1.tmp.part", ".savex1.tmp", ".save1234567890.tmp",
};

// Runs the file module's pauses through `pause`, on a clock that only
// those pauses move, for as long as it lives: a test sits through none,
// and the lock's deadline comes after as many pauses as its wait adds up to.
class PausesOnly {
public:
    explicit PausesOnly(files::Pause pause);
    ~PausesOnly();
    PausesOnly(const PausesOnly&) = delete;
    PausesOnly& operator=(const PausesOnly&) = delete;

    // Moves the clock on without a pause, as a call that takes that long does.
    static void pass(unsigned milliseconds);

private:
    files::Timing previous_;
};

// The folder that holds this test program.
std::filesystem::path programFolder();

// Throws std::runtime_error when the file cannot be written.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string readBytes(const std::filesystem::path& path);

}  // namespace pellnor::test
