#pragma once

// The decisions of one run of the tool, whatever the platform: what the
// load hands the component, what a component's read-back is worth, and
// how the user's choices are saved. WinMain keeps only what needs Windows
// itself (the library search, the owner window, COM, the component and
// the message boxes); the kit's component check judges a component by
// these same rules.

#include <cstdint>
#include <string>

#include "encoder_config.h"
#include "preset_file.h"

namespace pellnor {

// The preset as a run opens it.
struct OpenedPreset {
    EncoderConfig record{};  // the preset's, or the defaults where it could not be used
    PresetSource source;
    bool usable = false;
    std::string failure;  // why not: what the load met, with the path
};

// Opens the preset at `path` into `opened`; never throws. Where it cannot
// be used, the run says so ("Failed to load configuration") and the
// dialog opens on the component's own configuration.
void openPreset(const std::string& path, OpenedPreset& opened);

// The component refused the preset's record (`why`): the defaults stand
// in, and the preset counts as one the tool could not use.
void refuseRecord(OpenedPreset& opened, const std::string& why);

// What a component's read-back hands over, by one rule for every caller:
// a failure code (FAILED reads it; S_FALSE is a success) that leaves every
// byte as it was handed back nothing; any other answer hands back the
// record, which after a failure code may be cleared or half filled.
enum class ReadBack { Nothing, Record, RecordAfterFailure };
[[nodiscard]] ReadBack judgeReadBack(std::int32_t result, const EncoderConfig& back,
                                     const EncoderConfig& handedOver);

// Saves the choices of an accepted dialog over the preset at `path`. The
// old preset is kept as "preset.json.bak" where the tool could not use it
// or hold it whole, where the read-back answered a failure, or where a
// text's code page was a guess (`textGuessed`): in each the user's work
// may say more than the record. Where the save fails, the choices are
// kept beside it as "preset.json.unsaved", replacing an older one; where
// even that cannot be written (a full disk), nothing more is tried. Empty
// when saved; otherwise what failed, for the trace. `note`, when given,
// gets what the trace should say of a save that went through.
[[nodiscard]] std::string saveChoices(const EncoderConfig& record, const OpenedPreset& opened, ReadBack readBack,
                                      bool textGuessed, const std::string& path, std::string* note = nullptr);

// The preset that a save of `record` writes, as text; empty where none can
// be written (a text that is not UTF-8).
[[nodiscard]] std::string presetTextOf(const EncoderConfig& record);

}  // namespace pellnor
