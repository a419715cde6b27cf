#pragma once

#include <string>
#include <string_view>

#include "encoder_config.h"
#include "file_store.h"

namespace pellnor {

// The largest preset the tool can write, in bytes: its nine texts hold
// 6 x 8,191 + 3 x 15 = 49,191 bytes, each a control character written as a
// six-byte escape (295,146 bytes), around them the keys and indentation,
// "-2147483648" as the version, false as the flag and CR LF line ends.
inline constexpr std::size_t kLargestPreset = 295497;

// The most of "preset.json" that is read, so that a device or a runaway
// file fails like a malformed one instead of filling the memory: about 57
// times the largest preset, which leaves hand-edited ones room for members
// that the tool ignores.
inline constexpr std::size_t kPresetSizeLimit = 16u * 1024 * 1024;

// What "preset.json" held when loadPreset read it, kept so that a save after
// a failed load knows what the user would lose.
struct PresetSource {
    files::ReadOutcome outcome = files::ReadOutcome::Missing;
    std::string bytes;  // as stored, when read
};

// Both operate on "preset.json" in the current working directory.
//
// loadPreset replaces `out` whole or, on any failure, throws (the JSON
// library's own errors; a file that cannot be read counts as empty) and
// leaves `out` as it was. `source` is filled in either way.
void loadPreset(EncoderConfig& out);
void loadPreset(EncoderConfig& out, PresetSource& source);

// savePreset serialises first and then replaces the file in one durable
// step. Any failure leaves the old file as it was and throws.
void savePreset(const EncoderConfig& config);

// Saves over a preset that failed to load. Its bytes are kept first as
// "preset.json.bak", but only while "preset.json" still holds them: another
// instance may have saved in between. A preset that could not be read in full
// is never replaced: that throws and changes nothing.
void savePresetOverUnusable(const EncoderConfig& config, const PresetSource& unusable);

// The text forms behind loadPreset and savePreset, without the file.
EncoderConfig parsePreset(std::string_view text);
std::string dumpPreset(const EncoderConfig& config);

}  // namespace pellnor
