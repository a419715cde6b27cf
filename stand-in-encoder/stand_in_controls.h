#pragma once

// The settings dialog's text fields, each with the record field it edits.
// The stand-in fills and reads its dialog from this table; the tests and
// the demo driver find the fields through it. A C++ header of its own,
// since windres reads stand_in_dialog.h.

#include <cstddef>

#include "encoder_config.h"
#include "stand_in_dialog.h"

namespace pellnor::stand_in {

inline constexpr char kDialogTitle[] = STAND_IN_DIALOG_TITLE;

struct TextField {
    int id;
    const char* label;
    std::size_t offset;  // within EncoderConfig
    std::size_t width;
};

inline constexpr std::size_t kVideo = offsetof(EncoderConfig, video);
inline constexpr std::size_t kAudio = offsetof(EncoderConfig, audio);
inline constexpr std::size_t kFormat = offsetof(EncoderConfig, format);

inline constexpr TextField kTextFields[] = {
    {IDC_VIDEO_ENCODER, "video encoder", kVideo + offsetof(StreamConfig, encoder), sizeof(StreamConfig::encoder)},
    {IDC_VIDEO_OPTIONS, "video options", kVideo + offsetof(StreamConfig, options), sizeof(StreamConfig::options)},
    {IDC_VIDEO_FILTERS, "video filters", kVideo + offsetof(StreamConfig, filters), sizeof(StreamConfig::filters)},
    {IDC_VIDEO_SIDEDATA, "video side data", kVideo + offsetof(StreamConfig, sidedata), sizeof(StreamConfig::sidedata)},
    {IDC_AUDIO_ENCODER, "audio encoder", kAudio + offsetof(StreamConfig, encoder), sizeof(StreamConfig::encoder)},
    {IDC_AUDIO_OPTIONS, "audio options", kAudio + offsetof(StreamConfig, options), sizeof(StreamConfig::options)},
    {IDC_AUDIO_FILTERS, "audio filters", kAudio + offsetof(StreamConfig, filters), sizeof(StreamConfig::filters)},
    {IDC_AUDIO_SIDEDATA, "audio side data", kAudio + offsetof(StreamConfig, sidedata), sizeof(StreamConfig::sidedata)},
    {IDC_CONTAINER, "container", kFormat + offsetof(FormatConfig, container), sizeof(FormatConfig::container)},
};

inline char* fieldIn(EncoderConfig& config, const TextField& field) {
    return reinterpret_cast<char*>(&config) + field.offset;
}

inline const TextField* textFieldWithId(int id) {
    for (const TextField& field : kTextFields)
        if (field.id == id)
            return &field;
    return nullptr;
}

}  // namespace pellnor::stand_in
