#include "temporary_directory.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>


namespace pellnor::test {

namespace fs = std::filesystem;

void InTemporaryDirectory::SetUp() {
    previous_ = fs::current_path();
    std::random_device seed;
    directory_ = fs::temp_directory_path() /
                 ("pellnor-test-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    fs::create_directory(directory_);
    fs::current_path(directory_);
}

void InTemporaryDirectory::TearDown() {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

fs::path programFolder() {
#ifdef _WIN32
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Thrown, so that the test stops here: GoogleTest reports it as a failure.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> InTemporaryDirectory::entries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::atomic<std::uint64_t> g_testTime{0};
std::atomic<files::Pause> g_pauseThrough{nullptr};

void pauseOnTheTestClock(unsigned milliseconds) {
    g_testTime += milliseconds;
    g_pauseThrough.load()(milliseconds);
}

std::uint64_t testTime() {
    return g_testTime.load();
}

}  // namespace

PausesOnly::PausesOnly(files::Pause pause) {
    g_pauseThrough = pause;
    previous_ = files::setTiming({&pauseOnTheTestClock, &testTime});
}

void PausesOnly::pass(unsigned milliseconds) {
    g_testTime += milliseconds;
}

PausesOnly::~PausesOnly() {
    files::setTiming(previous_);
}

}  // namespace pellnor::test
