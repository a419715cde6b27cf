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

// A field that the component filled to its full width has no terminating
// zero, so every reader stops at the field's end as well.
template <std::size_t Width>
std::string_view fieldText(const char (&field)[Width]) {
    const void* zero = std::memchr(field, 0, Width);
    const std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - field) : Width;
    return std::string_view(field, length);
}

// How many leading bytes of `value` a field of `width` bytes keeps: at most
// width - 1, so that the field always ends with a zero, cut back to a
// character boundary so that a cut never leaves broken UTF-8. A field of no
// width keeps nothing.
std::size_t cutToFit(std::string_view value, std::size_t width);

// Bytes after an embedded zero are copied too: the record carries the value
// byte for byte, and its text simply ends at that zero. Everything after the
// kept bytes is zero.
template <std::size_t Width>
void setFieldText(char (&field)[Width], std::string_view value) {
    static_assert(Width > 0);
    const std::size_t length = cutToFit(value, Width);
    std::memcpy(field, value.data(), length);
    std::memset(field + length, 0, Width - length);
}

}  // namespace pellnor
