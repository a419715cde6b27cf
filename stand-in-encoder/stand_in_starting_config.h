#pragma once

#include "encoder_config.h"

namespace pellnor {

// The stand-in's configuration before anyone applies one. Deliberately unlike
// the tool's defaults, so a test can tell which of the two a preset came from.
inline EncoderConfig standInStartingConfig() {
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

}  // namespace pellnor
