#pragma once

#include <string_view>
#include <string>

#include "encoder_config.h"

namespace pellnor {

// Both operate on "preset.json" in the current working directory.
//
// loadPreset replaces `out` whole or, on any failure, throws (the JSON
// library's own errors) and leaves `out` as it was.
void loadPreset(EncoderConfig& out);

// savePreset never damages an existing preset: the text is serialised first,
// written to a temporary file beside it and moved over it in one step. Any
// failure leaves the old file as it was and throws.
void savePreset(const EncoderConfig& config);

// Copies the bytes of "preset.json" to "preset.json.bak", replacing an older
// copy, so a preset the tool could not use survives the next save. Does
// nothing when there is no preset; throws when there is one it cannot copy.
void backupPreset();

// The stream and text forms behind loadPreset and savePreset, for callers
// that do not want to touch the file system.
EncoderConfig parsePreset(std::string_view text);
std::string dumpPreset(const EncoderConfig& config);

}  // namespace pellnor
