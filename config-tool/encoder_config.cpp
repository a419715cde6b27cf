#include "encoder_config.h"

namespace pellnor {

namespace {

bool isContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::size_t cutToFit(std::string_view value, std::size_t width) {
    if (width == 0)
        return 0;
    const std::size_t room = width - 1;
    if (value.size() <= room)
        return value.size();
    std::size_t length = room;
    // value[length] is the first byte left out; if it continues a character,
    // that character started inside the kept bytes and must go as well.
    while (length > 0 && isContinuationByte(value[length]))
        --length;
    return length;
}

EncoderConfig defaultEncoderConfig() {
    EncoderConfig config{};
    config.version = 1;
    setFieldText(config.video.encoder, "libx264");
    setFieldText(config.video.options,
                 "_pixelFormat=yuv420p|crf=17.000|opencl=1|preset=medium|rc=crf|"
                 "x264-params=qpmax=22:aq-mode=2:aq-strength=0.700:rc-lookahead=180:"
                 "keyint=480:min-keyint=3:bframes=11:b-adapt=2:ref=3:deblock=0:0:"
                 "direct=auto:me=umh:merange=32:subme=10:trellis=2:no-fast-pskip=1");
    setFieldText(config.audio.encoder, "aac");
    setFieldText(config.audio.options, "_sampleFormat=fltp|b=320000|profile=aac_main");
    setFieldText(config.format.container, "mp4");
    config.format.faststart = 1;
    return config;
}

}  // namespace pellnor
