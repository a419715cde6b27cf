#include "run_flow.h"

#include <cstring>
#include <exception>

namespace pellnor {

void openPreset(const std::string& path, OpenedPreset& opened) {
    opened.usable = false;
    opened.failure.clear();
    try {
        loadPreset(opened.record, opened.source, path);
        opened.usable = true;
        return;
    } catch (const std::exception& error) {
        switch (opened.source.outcome) {
        case files::ReadOutcome::Missing:
            opened.failure = "no preset at " + path + " (error " + std::to_string(opened.source.code) + ")";
            break;
        case files::ReadOutcome::Unreadable:
            opened.failure =
                "cannot read " + path + " in full (error " + std::to_string(opened.source.code) + ")";
            break;
        case files::ReadOutcome::Read:
            opened.failure = path + " does not load: " + error.what();
            break;
        }
    }
    opened.record = defaultEncoderConfig();
}

void refuseRecord(OpenedPreset& opened, const std::string& why) {
    opened.usable = false;
    opened.failure = why;
    opened.record = defaultEncoderConfig();
}

ReadBack judgeReadBack(std::int32_t result, const EncoderConfig& back, const EncoderConfig& handedOver) {
    if (result >= 0)
        return ReadBack::Record;
    // The record decides, not the result alone: a component may answer an
    // odd code and still fill it.
    return std::memcmp(&back, &handedOver, sizeof back) == 0 ? ReadBack::Nothing : ReadBack::RecordAfterFailure;
}

std::string saveChoices(const EncoderConfig& record, const OpenedPreset& opened, ReadBack readBack,
                        bool textGuessed, const std::string& path, std::string* note) {
    const bool keepSource = !opened.usable || !opened.source.heldWhole || textGuessed ||
                            readBack == ReadBack::RecordAfterFailure;
    try {
        if (keepSource)
            savePresetKeepingSource(record, opened.source, path, note);
        else
            savePreset(record, path, note);
        return std::string();
    } catch (const std::exception& error) {
        // What the user chose in the dialog outlives the failed save.
        // Nothing more is tried when even that cannot be written.
        const bool kept = keepUnsavedChoices(record, path);
        return std::string(error.what()) + (kept ? "; the choices are kept in " + path + kUnsavedSuffix
                                                 : "; the choices could not be kept either");
    }
}

std::string presetTextOf(const EncoderConfig& record) {
    try {
        return dumpPreset(record);
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace pellnor
