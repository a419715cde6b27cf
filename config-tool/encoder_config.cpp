#include "encoder_config.h"

namespace pellnor {

namespace {

bool isContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The well-formed UTF-8 sequences, by their first byte: how long each is,
// and the range its second byte must lie in (every later byte lies in
// 80..BF). Overlong forms and surrogates fall outside, as they do for the
// preset's writer, which refuses them. From
// the Unicode Standard, table 3-7.
struct SequenceForm {
    unsigned char firstFrom, firstTo;
    std::size_t length;
    unsigned char secondFrom, secondTo;
};
constexpr SequenceForm kSequenceForms[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

}  // namespace

std::size_t utf8SequenceAt(std::string_view bytes, std::size_t at) {
    const unsigned char first = static_cast<unsigned char>(bytes[at]);
    if (first < 0x80)
        return 1;
    for (const SequenceForm& form : kSequenceForms) {
        if (first < form.firstFrom || first > form.firstTo)
            continue;
        if (bytes.size() - at < form.length)
            return 0;
        for (std::size_t i = 1; i < form.length; ++i) {
            const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
            if (next < (i == 1 ? form.secondFrom : 0x80) || next > (i == 1 ? form.secondTo : 0xBF))
                return 0;
        }
        return form.length;
    }
    return 0;
}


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
