#include "preset_file.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>


namespace pellnor {

namespace {

using Json = nlohmann::json;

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

void readText(EncoderConfig& config, const Field& field, const Json& leaf) {
    if (!leaf.is_string()) {
        // Lets the library raise its own "type must be string" error.
        static_cast<void>(leaf.get<std::string>());
    }
    setFieldText(config, field, leaf.get_ref<const std::string&>());
}

// Members are looked up with the creating operator[] on purpose: a missing
// member turns into null and fails its leaf's type check with the library's
// usual message, and a group of the wrong type fails with its type error.
Json& leafOf(Json& doc, const Field& field) {
    return field.group != nullptr ? doc[field.group][field.key] : doc[field.key];
}

Json parsed(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
}

EncoderConfig recordOf(Json& doc) {
    EncoderConfig config{};
    for (const Field& field : kFields) {
        const Json& leaf = leafOf(doc, field);
        if (field.kind == FieldKind::Text)
            readText(config, field, leaf);
        else
            setFieldNumber(config, field, numberLeaf(leaf));
    }
    return config;
}

Json documentOf(const EncoderConfig& config) {
    Json doc;
    for (const Field& field : kFields) {
        Json& leaf = leafOf(doc, field);
        switch (field.kind) {
        case FieldKind::Number:
            leaf = fieldNumber(config, field);
            break;
        case FieldKind::Flag:
            leaf = fieldNumber(config, field) != 0;
            break;
        case FieldKind::Text:
            leaf = fieldText(config, field);
            break;
        }
    }
    return doc;
}

// The library's own comparison would take 2^64 - 1 for the -1 it becomes.
bool sameNumber(const Json& stored, std::int64_t written) {
    switch (stored.type()) {
    case Json::value_t::number_integer:
        return stored.get<std::int64_t>() == written;
    case Json::value_t::number_unsigned:
        return written >= 0 && stored.get<std::uint64_t>() == static_cast<std::uint64_t>(written);
    case Json::value_t::number_float:
        return stored.get<double>() == static_cast<double>(written);
    default:
        return false;
    }
}

// Whether `written` says all that `stored` does. Members only `written` has
// are the load's defaults for missing ones, and order and layout are no
// part of what a preset says.
bool saysAll(const Json& stored, const Json& written) {
    if (stored.is_object()) {
        if (!written.is_object())
            return false;
        for (const auto& [key, value] : stored.items()) {
            const auto found = written.find(key);
            if (found == written.end() || !saysAll(value, *found))
                return false;
        }
        return true;
    }
    if (written.is_number_integer())
        return sameNumber(stored, written.get<std::int64_t>());
    return stored.type() == written.type() && stored == written;
}

}  // namespace

EncoderConfig parsePreset(std::string_view text) {
    Json doc = parsed(text);
    return recordOf(doc);
}

std::string dumpPreset(const EncoderConfig& config) {
    const Json doc = documentOf(config);
    // Strict: text that is not UTF-8 cannot be written as JSON, and
    // replacing its bytes would save something else than the user chose.
    return doc.dump(4, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

std::string toCrLfText(std::string_view text) {
    std::string stored;
    stored.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            stored += '\r';
        stored += c;
    }
    return stored;
}

std::string fromCrLfText(std::string_view stored) {
    stored = stored.substr(0, stored.find('\x1A'));
    std::string text;
    text.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n')
            continue;
        text += stored[i];
    }
    return text;
}

#ifdef _WIN32
std::string toStoredText(std::string_view text) {
    return toCrLfText(text);
}
std::string fromStoredText(std::string_view stored) {
    return fromCrLfText(stored);
}
#else
std::string toStoredText(std::string_view text) {
    return std::string(text);
}
std::string fromStoredText(std::string_view stored) {
    return std::string(stored);
}
#endif

std::string presetPathInWorkingFolder() {
    return files::fullPathOf(kPresetName);
}

namespace {

// Loads what `read` holds into `out`, and what it was into `source`, which
// is filled even when the load throws.
void loadFrom(files::ReadResult read, EncoderConfig& out, PresetSource& source) {
    source.outcome = read.outcome;
    source.bytes = std::move(read.bytes);
    source.code = read.code;
    source.heldWhole = false;
    // A file that is missing or cannot be read parses as empty input, which
    // fails like any other malformed preset.
    Json doc = parsed(source.outcome == files::ReadOutcome::Read ? fromStoredText(source.bytes)
                                                                 : std::string());
    const EncoderConfig config = recordOf(doc);
    // Read after the record, whose failure ends the load first: the lookups
    // that create members have then found every one.
    source.heldWhole = saysAll(doc, documentOf(config));
    out = config;
}

}  // namespace

bool loadsAsPreset(const std::string& stored) {
    try {
        static_cast<void>(parsePreset(fromStoredText(stored)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void loadPreset(EncoderConfig& out, PresetSource& source, const std::string& path) {
    files::ReadResult read = files::readFile(path, kPresetSizeLimit);
    if (read.outcome == files::ReadOutcome::Unreadable) {
        loadFrom(std::move(read), out, source);
        return;
    }
    // A preset that is missing, or does not load, may be what a cut-off
    // save left: then it is put back, or mended, and its bytes handed back.
    try {
        loadFrom(read, out, source);
        return;
    } catch (const std::exception&) {
        std::optional<std::string> restored = files::restoreInterruptedSave(path, kPresetSizeLimit, loadsAsPreset);
        if (!restored)
            throw;
        read = {files::ReadOutcome::Read, std::move(*restored)};
    }
    loadFrom(std::move(read), out, source);
}

void loadPreset(EncoderConfig& out) {
    PresetSource ignored;
    loadPreset(out, ignored);
}

void savePreset(const EncoderConfig& config, const std::string& path, std::string* note) {
    files::replaceFile(path, toStoredText(dumpPreset(config)), note);
}

void savePresetKeepingSource(const EncoderConfig& config, const PresetSource& source, const std::string& path,
                             std::string* note) {
    // Serialised first: a record that cannot be saved must not cost the
    // backup either.
    const std::string text = toStoredText(dumpPreset(config));
    switch (source.outcome) {
    case files::ReadOutcome::Missing:
        files::replaceFile(path, text, note);
        return;
    case files::ReadOutcome::Unreadable:
        throw std::runtime_error(path + " could not be read in full");
    case files::ReadOutcome::Read:
        // Kept when the file still holds them at the save: another instance
        // may have saved since, and then there is nothing of the user's
        // left to keep.
        files::replaceKeepingBackup(path, text, source.bytes, kPresetSizeLimit, note);
        return;
    }
}

bool keepUnsavedChoices(const EncoderConfig& config, const std::string& path) {
    // A preset with no full path has no folder to keep anything beside it.
    if (path.empty())
        return false;
    try {
        files::replaceFile(path + kUnsavedSuffix, toStoredText(dumpPreset(config)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace pellnor
