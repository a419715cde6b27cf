#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace pellnor {

// The component reads and fills this block as raw memory, so the layout below
// is a binary contract: no padding, no pointers, little-endian integers.
struct StreamConfig {
    char encoder[16];
    char options[8192];
    char filters[8192];
    char sidedata[8192];
};

struct FormatConfig {
    char container[16];
    std::int32_t faststart;  // 0 = off, anything else = on
};

struct EncoderConfig {
    std::int32_t version;
    StreamConfig video;
    StreamConfig audio;
    FormatConfig format;
};

static_assert(std::is_trivially_copyable_v<EncoderConfig>);
static_assert(std::is_standard_layout_v<EncoderConfig>);
static_assert(sizeof(StreamConfig) == 24592);
static_assert(sizeof(FormatConfig) == 20);
static_assert(sizeof(EncoderConfig) == 49208);
static_assert(offsetof(StreamConfig, encoder) == 0);
static_assert(offsetof(StreamConfig, options) == 16);
static_assert(offsetof(StreamConfig, filters) == 8208);
static_assert(offsetof(StreamConfig, sidedata) == 16400);
static_assert(offsetof(FormatConfig, container) == 0);
static_assert(offsetof(FormatConfig, faststart) == 16);
static_assert(offsetof(EncoderConfig, version) == 0);
static_assert(offsetof(EncoderConfig, video) == 4);
static_assert(offsetof(EncoderConfig, video) + offsetof(StreamConfig, options) == 20);
static_assert(offsetof(EncoderConfig, video) + offsetof(StreamConfig, filters) == 8212);
static_assert(offsetof(EncoderConfig, video) + offsetof(StreamConfig, sidedata) == 16404);
static_assert(offsetof(EncoderConfig, audio) == 24596);
static_assert(offsetof(EncoderConfig, audio) + offsetof(StreamConfig, options) == 24612);
static_assert(offsetof(EncoderConfig, audio) + offsetof(StreamConfig, filters) == 32804);
static_assert(offsetof(EncoderConfig, audio) + offsetof(StreamConfig, sidedata) == 40996);
static_assert(offsetof(EncoderConfig, format) == 49188);
static_assert(offsetof(EncoderConfig, format) + offsetof(FormatConfig, faststart) == 49204);

EncoderConfig defaultEncoderConfig();

// Every field of the record, once: where "preset.json" keeps it, where the
// record holds it and what kind of value it is. The preset's reader and
// writer, the stand-in's dialog, the fuzzer, the benchmarks and the tests
// all go by this table. The order is the reader's: the first leaf that
// fails ends a load with its error.
enum class FieldKind {
    Number,  // a signed 32-bit integer
    Flag,    // a 32-bit integer stored as a boolean: 0 is off, anything else on
    Text,    // zero-filled bytes, the text ending at the first zero
};

struct Field {
    const char* group;  // the preset's object that holds the key, or null at the top
    const char* key;
    FieldKind kind;
    std::size_t offset;  // within EncoderConfig
    std::size_t width;   // in bytes
};

inline constexpr Field kFields[] = {
    {nullptr, "version", FieldKind::Number, offsetof(EncoderConfig, version), sizeof(std::int32_t)},
    {"format", "container", FieldKind::Text, offsetof(EncoderConfig, format.container), sizeof(FormatConfig::container)},
    {"format", "faststart", FieldKind::Flag, offsetof(EncoderConfig, format.faststart), sizeof(std::int32_t)},
    {"video", "encoder", FieldKind::Text, offsetof(EncoderConfig, video.encoder), sizeof(StreamConfig::encoder)},
    {"video", "options", FieldKind::Text, offsetof(EncoderConfig, video.options), sizeof(StreamConfig::options)},
    {"video", "filters", FieldKind::Text, offsetof(EncoderConfig, video.filters), sizeof(StreamConfig::filters)},
    {"video", "sidedata", FieldKind::Text, offsetof(EncoderConfig, video.sidedata), sizeof(StreamConfig::sidedata)},
    {"audio", "encoder", FieldKind::Text, offsetof(EncoderConfig, audio.encoder), sizeof(StreamConfig::encoder)},
    {"audio", "options", FieldKind::Text, offsetof(EncoderConfig, audio.options), sizeof(StreamConfig::options)},
    {"audio", "filters", FieldKind::Text, offsetof(EncoderConfig, audio.filters), sizeof(StreamConfig::filters)},
    {"audio", "sidedata", FieldKind::Text, offsetof(EncoderConfig, audio.sidedata), sizeof(StreamConfig::sidedata)},
};

// A field that the component filled to its full width has no terminating
// zero, so every reader stops at the field's end as well.
inline std::string_view fieldText(const char* field, std::size_t width) {
    const void* zero = std::memchr(field, 0, width);
    const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - field) : width;
    return std::string_view(field, length);
}

template <std::size_t Width>
std::string_view fieldText(const char (&field)[Width]) {
    return fieldText(field, Width);
}

inline std::string_view fieldText(const EncoderConfig& config, const Field& field) {
    return fieldText(reinterpret_cast<const char*>(&config) + field.offset, field.width);
}

// The length of the well-formed UTF-8 sequence at `at` in `bytes`, or 0
// where none starts there.
std::size_t utf8SequenceAt(std::string_view bytes, std::size_t at);

// How many leading bytes of `value` a field of `width` bytes keeps: at most
// width - 1, so that the field always ends with a zero, cut back to a
// character boundary so that a cut never leaves broken UTF-8. A field of no
// width keeps nothing.
std::size_t cutToFit(std::string_view value, std::size_t width);

// Bytes after an embedded zero are copied too: the record carries the value
// byte for byte, and its text simply ends at that zero. Everything after the
// kept bytes is zero.
inline void setFieldText(char* field, std::size_t width, std::string_view value) {
    const std::size_t length = cutToFit(value, width);
    std::memcpy(field, value.data(), length);
    std::memset(field + length, 0, width - length);
}

template <std::size_t Width>
void setFieldText(char (&field)[Width], std::string_view value) {
    static_assert(Width > 0);
    setFieldText(field, Width, value);
}

inline void setFieldText(EncoderConfig& config, const Field& field, std::string_view value) {
    setFieldText(reinterpret_cast<char*>(&config) + field.offset, field.width, value);
}

// A Number or a Flag field, as the record holds it.
inline std::int32_t fieldNumber(const EncoderConfig& config, const Field& field) {
    std::int32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(&config) + field.offset, sizeof value);
    return value;
}

inline void setFieldNumber(EncoderConfig& config, const Field& field, std::int32_t value) {
    std::memcpy(reinterpret_cast<char*>(&config) + field.offset, &value, sizeof value);
}

}  // namespace pellnor
