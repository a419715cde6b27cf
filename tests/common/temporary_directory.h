#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The folder that holds this test program.
std::filesystem::path programFolder();

// Throws std::runtime_error when the file cannot be written.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string readBytes(const std::filesystem::path& path);

}  // namespace pellnor::test
