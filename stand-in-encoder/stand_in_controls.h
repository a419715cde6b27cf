#pragma once

// The settings dialog's controls, one for each field of the record. The
// stand-in fills and reads its dialog through them; the tests and the demo
// driver find the fields by them. A C++ header of its own, since windres
// reads stand_in_dialog.h.

#include <cstddef>
#include <iterator>
#include <string>

#include "encoder_config.h"
#include "stand_in_dialog.h"

namespace pellnor::stand_in {

inline constexpr char kDialogTitle[] = STAND_IN_DIALOG_TITLE;
inline constexpr char kProbedLibrary[] = STAND_IN_PROBED_LIBRARY;

// The control of each field of kFields, in that table's order.
inline constexpr int kFieldControls[] = {
    IDC_VERSION,       IDC_CONTAINER,     IDC_FASTSTART,     IDC_VIDEO_ENCODER,
    IDC_VIDEO_OPTIONS, IDC_VIDEO_FILTERS, IDC_VIDEO_SIDEDATA, IDC_AUDIO_ENCODER,
    IDC_AUDIO_OPTIONS, IDC_AUDIO_FILTERS, IDC_AUDIO_SIDEDATA,
};
static_assert(std::size(kFieldControls) == std::size(kFields), "one control per field");

inline int controlOf(const Field& field) {
    return kFieldControls[&field - kFields];
}

// Null when the control edits no field.
inline const Field* fieldOfControl(int id) {
    for (std::size_t i = 0; i < std::size(kFieldControls); ++i)
        if (kFieldControls[i] == id)
            return &kFields[i];
    return nullptr;
}

// "video options", for messages and listings.
inline std::string labelOf(const Field& field) {
    return field.group != nullptr ? std::string(field.group) + " " + field.key : field.key;
}

// The stand-in's configuration before anyone applies one. Deliberately unlike
// the tool's defaults, so a test can tell which of the two a preset came from.
inline EncoderConfig startingConfig() {
    EncoderConfig config{};
    config.version = 1;
    setFieldText(config.video.encoder, "libvpx-vp9");
    setFieldText(config.video.options, "crf=31|b=0|row-mt=1");
    setFieldText(config.audio.encoder, "libopus");
    setFieldText(config.audio.options, "b=128000|vbr=on");
    setFieldText(config.format.container, "webm");
    config.format.faststart = 0;
    return config;
}

}  // namespace pellnor::stand_in
