#pragma once

// The settings dialog's controls, one for each field of the record. The
// stand-in fills and reads its dialog through them; the tests and the demo
// driver find the fields by them. A C++ header of its own, since windres
// reads stand_in_dialog.h.

#include <cstring>
#include <string>

#include "encoder_config.h"
#include "stand_in_dialog.h"

namespace pellnor::stand_in {

inline constexpr char kDialogTitle[] = STAND_IN_DIALOG_TITLE;
inline constexpr char kProbedLibrary[] = STAND_IN_PROBED_LIBRARY;

// The control of each field, by the field's group and key: the dialog's
// controls are the component's own, and their order need not follow the
// record's table.
struct FieldControl {
    const char* group;  // null at the top, as in kFields
    const char* key;
    int id;
};

inline constexpr FieldControl kFieldControls[] = {
    {nullptr, "version", IDC_VERSION},
    {"video", "encoder", IDC_VIDEO_ENCODER},
    {"video", "options", IDC_VIDEO_OPTIONS},
    {"video", "filters", IDC_VIDEO_FILTERS},
    {"video", "sidedata", IDC_VIDEO_SIDEDATA},
    {"audio", "encoder", IDC_AUDIO_ENCODER},
    {"audio", "options", IDC_AUDIO_OPTIONS},
    {"audio", "filters", IDC_AUDIO_FILTERS},
    {"audio", "sidedata", IDC_AUDIO_SIDEDATA},
    {"format", "container", IDC_CONTAINER},
    {"format", "faststart", IDC_FASTSTART},
};

inline bool controls(const FieldControl& control, const Field& field) {
    const bool sameGroup = control.group == nullptr || field.group == nullptr
                               ? control.group == field.group
                               : std::strcmp(control.group, field.group) == 0;
    return sameGroup && std::strcmp(control.key, field.key) == 0;
}

// 0 when the field has no control.
inline int controlOf(const Field& field) {
    for (const FieldControl& control : kFieldControls)
        if (controls(control, field))
            return control.id;
    return 0;
}

// Null when the control edits no field.
inline const Field* fieldOfControl(int id) {
    for (const FieldControl& control : kFieldControls)
        if (control.id == id)
            for (const Field& field : kFields)
                if (controls(control, field))
                    return &field;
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
