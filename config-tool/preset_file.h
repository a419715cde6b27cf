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
    unsigned long code = 0;  // the system's error code, where it was not read
    // The preset loaded, and writing its record back keeps everything it
    // says. A hand-edited one may say more: a member the record has no place
    // for, a text longer than its field, a number that is not whole or out
    // of range, a value of another type that the load converted (a flag
    // written as 1, a version as true). A byte-order mark, CR LF and the
    // members' order and layout are no part of what a preset says; one with
    // a member missing does not load at all.
    bool heldWhole = false;
};

inline constexpr char kPresetName[] = "preset.json";

// "preset.json" in the folder the tool was started in, as a full path. A
// run fixes it before the component is made: a component's file dialog, or
// the component itself, may change the working directory, and the user's
// preset stays where the tool was started.
[[nodiscard]] std::string presetPathInWorkingFolder();

// Each works on the preset at `path`, "preset.json" in the current working
// directory unless told otherwise, and on its backup `path` + ".bak".
//
// loadPreset replaces `out` whole or, on any failure, throws (the JSON
// library's own errors; a file that cannot be read counts as empty) and
// leaves `out` as it was. `source` is filled in either way. A missing preset
// whose save was cut off between removing the old file and moving the new
// one in (as on FAT) is first put back from that save's temporary file,
// when that file loads.
void loadPreset(EncoderConfig& out);
void loadPreset(EncoderConfig& out, PresetSource& source, const std::string& path = kPresetName);

// savePreset serialises first and then replaces the file in one step, its
// data flushed before the move. A failure throws files::SaveFailed, whose
// end state says what the name holds (file_store.h, "End states"); one
// that comes before the file module (a text that is not UTF-8) throws the
// JSON library's error and changes nothing. `note`, when given, gets what
// the trace should say of a save that went through (where a backup waits,
// which rename ran).
void savePreset(const EncoderConfig& config, const std::string& path = kPresetName, std::string* note = nullptr);

// Saves over a preset that failed to load, or that loaded but was not held
// whole. Its bytes are kept first as the backup, but only while the preset
// still holds them: another instance may have saved in between. A preset
// that could not be read in full is never replaced: that throws and
// changes nothing.
void savePresetKeepingSource(const EncoderConfig& config, const PresetSource& source,
                             const std::string& path = kPresetName, std::string* note = nullptr);

// Where a save failed after the user accepted the dialog, what the
// component handed back is kept as a preset beside `path`, under this
// name, replacing an older one; no load or save reads or removes it.
// False when even that cannot be written.
inline constexpr char kUnsavedSuffix[] = ".unsaved";
[[nodiscard]] bool keepUnsavedChoices(const EncoderConfig& config, const std::string& path);

// Whether `stored` bytes load as a preset: what the restore asks of the
// bytes a cut-off save left.
[[nodiscard]] bool loadsAsPreset(const std::string& stored);

// The text forms behind loadPreset and savePreset, without the file.
EncoderConfig parsePreset(std::string_view text);
std::string dumpPreset(const EncoderConfig& config);

// The preset as stored, which on Windows follows the C runtime's text mode
// (the tool reads and writes through the system calls): LF is written as
// CR LF; on reading, CR LF becomes LF and a Ctrl-Z byte ends the input.
// Elsewhere the text is stored as it is.
[[nodiscard]] std::string toStoredText(std::string_view text);
[[nodiscard]] std::string fromStoredText(std::string_view stored);

// Windows' forms, whatever the platform, so that every platform's tests
// check them.
[[nodiscard]] std::string toCrLfText(std::string_view text);
[[nodiscard]] std::string fromCrLfText(std::string_view stored);

}  // namespace pellnor
