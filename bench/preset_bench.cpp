// Load and save of "preset.json" against their floors: what the JSON library
// and the file system cost for the same work, measured in the same run.
//   load floor: read the file into memory and parse those bytes;
//   save floor: dump the same document, write it to a file, flush it to the
//   disk, rename it over the preset and flush the folder, as a durable save must.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "encoder_config.h"
#include "preset_file.h"

namespace {

using pellnor::EncoderConfig;
using Json = nlohmann::json;

// Live heap bytes, for the peak of one load and save.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

}  // namespace

// GCC takes the free() inside these replacements for a mismatch with the
// new-expressions they serve.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    void* block = std::malloc(size + sizeof(std::max_align_t));
    if (block == nullptr)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t live = g_live += size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + sizeof(std::max_align_t);
}

void operator delete(void* pointer) noexcept {
    if (pointer == nullptr)
        return;
    void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
    g_live -= *static_cast<std::size_t*>(block);
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace {

// Valid UTF-8 of exactly `length` bytes, mixing one- to four-byte characters.
std::string mixedText(std::size_t length) {
    static const char* const pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAC", "|", "="};
    std::string text;
    for (std::size_t i = 0;; ++i) {
        const std::string piece = pieces[i % std::size(pieces)];
        if (text.size() + piece.size() > length)
            break;
        text += piece;
    }
    text.append(length - text.size(), 'x');
    return text;
}

EncoderConfig maximalConfig() {
    EncoderConfig config{};
    config.version = 1;
    config.format.faststart = 1;
    for (const pellnor::Field& field : pellnor::kFields)
        if (field.kind == pellnor::FieldKind::Text)
            pellnor::setFieldText(config, field, mixedText(field.width - 1));
    return config;
}

const EncoderConfig& presetFor(int which) {
    static const EncoderConfig defaults = pellnor::defaultEncoderConfig();
    static const EncoderConfig maximal = maximalConfig();
    return which == 0 ? defaults : maximal;
}

const char* const kPresetNames[] = {"default", "maximal"};

void BM_LoadPreset(benchmark::State& state) {
    pellnor::savePreset(presetFor(static_cast<int>(state.range(0))));
    EncoderConfig config{};
    for (auto _ : state) {
        pellnor::loadPreset(config);
        benchmark::DoNotOptimize(config);
    }
    state.SetLabel(kPresetNames[state.range(0)]);
}

void BM_LoadFloor(benchmark::State& state) {
    pellnor::savePreset(presetFor(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // The quickest read there is: one call for the whole file.
        std::ifstream in("preset.json", std::ios::binary);
        std::string text(static_cast<std::size_t>(std::filesystem::file_size("preset.json")), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        Json doc = Json::parse(text.data(), text.data() + text.size(), nullptr, true, false);
        benchmark::DoNotOptimize(doc);
    }
    state.SetLabel(kPresetNames[state.range(0)]);
}

void BM_SavePreset(benchmark::State& state) {
    const EncoderConfig& config = presetFor(static_cast<int>(state.range(0)));
    for (auto _ : state)
        pellnor::savePreset(config);
    state.SetLabel(kPresetNames[state.range(0)]);
}

// What a durable save must do at the least: dump, write, flush the file,
// rename it over the preset and flush the folder.
void saveLikeTheFloor(benchmark::State& state, const EncoderConfig& config) {
    const Json doc = Json::parse(pellnor::dumpPreset(config));
    for (auto _ : state) {
        const std::string text = doc.dump(4, ' ', false, Json::error_handler_t::strict);
        const int file = open("preset.json.floor.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file < 0 || write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            fsync(file) != 0 || close(file) != 0 || std::rename("preset.json.floor.tmp", "preset.json") != 0) {
            state.SkipWithError("the floor's save failed");
            break;
        }
        const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(folder);
        close(folder);
    }
}

void BM_SaveFloor(benchmark::State& state) {
    saveLikeTheFloor(state, presetFor(static_cast<int>(state.range(0))));
    state.SetLabel(kPresetNames[state.range(0)]);
}

// The same saves of the default preset in a folder that also holds an
// image sequence of state.range(0) frames, as encoding folders do.
class CrowdedFolder {
public:
    explicit CrowdedFolder(std::int64_t files) : folder_("crowded-" + std::to_string(files)) {
        if (!std::filesystem::exists(folder_)) {
            std::filesystem::create_directory(folder_);
            for (std::int64_t i = 0; i < files; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "frame%06lld.exr", static_cast<long long>(i));
                std::ofstream(folder_ / name).put('\0');
            }
        }
        std::filesystem::current_path(folder_);
    }
    ~CrowdedFolder() { std::filesystem::current_path(".."); }
    CrowdedFolder(const CrowdedFolder&) = delete;
    CrowdedFolder& operator=(const CrowdedFolder&) = delete;

private:
    std::filesystem::path folder_;
};

void BM_SaveBesideFiles(benchmark::State& state) {
    const CrowdedFolder crowded(state.range(0));
    for (auto _ : state)
        pellnor::savePreset(presetFor(0));
}

void BM_SaveFloorBesideFiles(benchmark::State& state) {
    const CrowdedFolder crowded(state.range(0));
    saveLikeTheFloor(state, presetFor(0));
}

BENCHMARK(BM_LoadPreset)->Arg(0)->Arg(1);
BENCHMARK(BM_LoadFloor)->Arg(0)->Arg(1);
BENCHMARK(BM_SavePreset)->Arg(0)->Arg(1);
BENCHMARK(BM_SaveFloor)->Arg(0)->Arg(1);
BENCHMARK(BM_SaveBesideFiles)->Arg(100000);
BENCHMARK(BM_SaveFloorBesideFiles)->Arg(100000);

// Keeps each run's time per operation, to set every case beside its floor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the case; without, the one run.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> nanoseconds;
};

void reportPeakMemory() {
    pellnor::savePreset(maximalConfig());
    EncoderConfig config{};
    const std::size_t before = g_live.load();
    g_peak = before;
    pellnor::loadPreset(config);
    pellnor::savePreset(config);
    std::printf("peak heap of one load and save of the maximal preset: %.1f KiB above the %.1f KiB "
                "live before it (file: %ju bytes)\n",
                static_cast<double>(g_peak.load() - before) / 1024.0,
                static_cast<double>(before) / 1024.0,
                static_cast<std::uintmax_t>(std::filesystem::file_size("preset.json")));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident set of the whole benchmark process: %.1f MiB\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    // Every case works on "preset.json" in a folder of its own.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pellnor-bench-" + std::to_string(getpid()));
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    struct Pair {
        const char* operation;
        const char* preset;
        std::string ours;
        std::string floor;
    };
    const Pair pairs[] = {
        {"load", "default", "BM_LoadPreset/0", "BM_LoadFloor/0"},
        {"load", "maximal", "BM_LoadPreset/1", "BM_LoadFloor/1"},
        {"save", "default", "BM_SavePreset/0", "BM_SaveFloor/0"},
        {"save", "maximal", "BM_SavePreset/1", "BM_SaveFloor/1"},
        {"save", "default beside 100,000 files", "BM_SaveBesideFiles/100000", "BM_SaveFloorBesideFiles/100000"},
    };
    std::printf("\n%-10s %-30s %14s %14s %8s\n", "operation", "preset", "ns/op", "floor ns/op", "ratio");
    for (const Pair& pair : pairs) {
        const auto ours = reporter.nanoseconds.find(pair.ours);
        const auto floor = reporter.nanoseconds.find(pair.floor);
        if (ours == reporter.nanoseconds.end() || floor == reporter.nanoseconds.end())
            continue;
        std::printf("%-10s %-30s %14.0f %14.0f %8.3f\n", pair.operation, pair.preset, ours->second, floor->second,
                    ours->second / floor->second);
    }
    std::printf("\n");
    reportPeakMemory();

    std::filesystem::current_path(folder.parent_path());
    std::filesystem::remove_all(folder);
    return 0;
}
