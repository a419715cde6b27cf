#include "preset_file.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "file_replace.h"

namespace pellnor {

namespace {

using Json = nlohmann::json;

const char* const kPresetName = "preset.json";
const char* const kBackupName = "preset.json.bak";

std::int32_t lowBitsToInt32(std::uint64_t value) {
    const std::uint32_t low = static_cast<std::uint32_t>(value);
    // Spelled out because converting an out-of-range unsigned value to a
    // signed type is only implementation-defined before C++20.
    if (low <= static_cast<std::uint32_t>(INT32_MAX))
        return static_cast<std::int32_t>(low);
    return static_cast<std::int32_t>(low - 0x80000000u) + INT32_MIN;
}

std::int32_t truncateToInt32(double value) {
    // A plain cast of a double outside the target range is undefined
    // behaviour; NaN fails both comparisons and lands here too.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// Booleans are accepted because hand-written presets use true/false and 0/1
// interchangeably for flags.
std::int32_t numberLeaf(const Json& leaf) {
    switch (leaf.type()) {
    case Json::value_t::boolean:
        return leaf.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
        return lowBitsToInt32(static_cast<std::uint64_t>(leaf.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
        return lowBitsToInt32(leaf.get<std::uint64_t>());
    case Json::value_t::number_float:
        return truncateToInt32(leaf.get<double>());
    default:
        // Lets the library raise its own "type must be number" error.
        return leaf.get<std::int32_t>();
    }
}

template <std::size_t Width>
void readText(char (&field)[Width], const Json& leaf) {
    if (!leaf.is_string()) {
        // Lets the library raise its own "type must be string" error.
        static_cast<void>(leaf.get<std::string>());
    }
    setFieldText(field, leaf.get_ref<const std::string&>());
}

// Members are looked up with the creating operator[] on purpose: a missing
// member turns into null and fails its leaf's type check with the library's
// usual message, and a group of the wrong type fails with its type error.
void readStream(StreamConfig& stream, Json& group) {
    readText(stream.encoder, group["encoder"]);
    readText(stream.options, group["options"]);
    readText(stream.filters, group["filters"]);
    readText(stream.sidedata, group["sidedata"]);
}

Json streamJson(const StreamConfig& stream) {
    Json group;
    group["encoder"] = fieldText(stream.encoder);
    group["options"] = fieldText(stream.options);
    group["filters"] = fieldText(stream.filters);
    group["sidedata"] = fieldText(stream.sidedata);
    return group;
}

std::string temporaryNameFor(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + "." + std::to_string(currentProcessId()) + "-" +
           std::to_string(counter++) + ".tmp";
}

// Block reads: going through the stream a character at a time costs more
// than parsing the text.
std::string readAll(std::istream& in) {
    std::string text;
    char block[16384];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        text.append(block, static_cast<std::size_t>(in.gcount()));
    return text;
}

void writeReplacing(const std::string& target, const std::string& bytes,
                    std::ios::openmode mode) {
    const std::string temp = temporaryNameFor(target);
    std::ofstream out(temp, mode | std::ios::out | std::ios::trunc);
    if (!out.is_open())
        throw std::runtime_error("cannot create " + temp);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    out.close();
    if (out.fail()) {
        std::remove(temp.c_str());
        throw std::runtime_error("cannot write " + temp);
    }
    if (!replaceFile(temp, target)) {
        std::remove(temp.c_str());
        throw std::runtime_error("cannot replace " + target);
    }
}

}  // namespace

EncoderConfig parsePreset(std::string_view text) {
    Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    EncoderConfig config{};
    config.version = numberLeaf(doc["version"]);
    Json& format = doc["format"];
    readText(config.format.container, format["container"]);
    config.format.faststart = numberLeaf(format["faststart"]);
    readStream(config.video, doc["video"]);
    readStream(config.audio, doc["audio"]);
    return config;
}

std::string dumpPreset(const EncoderConfig& config) {
    Json doc;
    doc["version"] = config.version;
    doc["format"]["container"] = fieldText(config.format.container);
    doc["format"]["faststart"] = config.format.faststart != 0;
    doc["video"] = streamJson(config.video);
    doc["audio"] = streamJson(config.audio);
    return doc.dump(4, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

void loadPreset(EncoderConfig& out) {
    // Text mode, as the file is written: on Windows this folds CR LF and
    // ends the input at a Ctrl-Z byte. A file that cannot be opened reads as
    // empty input, which the parser rejects.
    std::ifstream in(kPresetName);
    out = parsePreset(readAll(in));
}

void savePreset(const EncoderConfig& config) {
    writeReplacing(kPresetName, dumpPreset(config), std::ios::openmode{});
}

void backupPreset() {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(kPresetName, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return;
    if (status.type() != std::filesystem::file_type::regular)
        throw std::runtime_error(std::string("cannot back up ") + kPresetName);
    std::ifstream in(kPresetName, std::ios::binary);
    const std::string bytes = readAll(in);
    if (!in.is_open() || in.bad())
        throw std::runtime_error(std::string("cannot read ") + kPresetName);
    writeReplacing(kBackupName, bytes, std::ios::binary);
}

}  // namespace pellnor
