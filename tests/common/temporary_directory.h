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

// A process id as earlier versions put it in the names of a save's files:
// the leftovers that a save of today clears, whatever process made them.
// No system hands out one this large (Linux's pid_max is at most 2^22, and
// Windows takes ids from a handle table far below 2^32).
inline constexpr char kEndedProcessId[] = "4000000000";

// The new file that an earlier version's save of `base` left when it was
// cut off.
inline std::string endedTemporaryOf(const std::string& base) {
    return base + "." + kEndedProcessId + "-0.tmp";
}

// The folder that holds this test program.
std::filesystem::path programFolder();

// Throws std::runtime_error when the file cannot be written.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string readBytes(const std::filesystem::path& path);

}  // namespace pellnor::test
