#include "encoder_config.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellnor {
namespace {

const std::string kVideoOptions =
    "_pixelFormat=yuv420p|crf=17.000|opencl=1|preset=medium|rc=crf|x264-params=qpmax=22:"
    "aq-mode=2:aq-strength=0.700:rc-lookahead=180:keyint=480:min-keyint=3:bframes=11:"
    "b-adapt=2:ref=3:deblock=0:0:direct=auto:me=umh:merange=32:subme=10:trellis=2:"
    "no-fast-pskip=1";
const std::string kAudioOptions = "_sampleFormat=fltp|b=320000|profile=aac_main";

// Byte for byte, the defaults differ from a zero record exactly in the bytes
// of their values: no stray byte after a terminator, no garbage anywhere.
TEST(DefaultEncoderConfig, IsZeroOutsideItsValues) {
    EncoderConfig expected;
    std::memset(&expected, 0, sizeof expected);
    // Placed by the field table, whose offsets the preset tests hold
    // against the layout written out as numbers.
    auto place = [&expected](const char* group, const char* key, const std::string& bytes) {
        for (const Field& field : kFields)
            if ((group == nullptr ? field.group == nullptr : field.group != nullptr && std::strcmp(group, field.group) == 0) &&
                std::strcmp(key, field.key) == 0)
                std::memcpy(reinterpret_cast<char*>(&expected) + field.offset, bytes.data(), bytes.size());
    };
    place(nullptr, "version", std::string("\x01\0\0\0", 4));
    place("video", "encoder", "libx264");
    place("video", "options", kVideoOptions);
    place("audio", "encoder", "aac");
    place("audio", "options", kAudioOptions);
    place("format", "container", "mp4");
    place("format", "faststart", std::string("\x01\0\0\0", 4));

    const EncoderConfig actual = defaultEncoderConfig();
    // The option strings in full, terminator and all.
    EXPECT_EQ(255u, fieldText(actual.video.options).size());
    EXPECT_EQ(44u, fieldText(actual.audio.options).size());
    const auto* actualBytes = reinterpret_cast<const unsigned char*>(&actual);
    const auto* expectedBytes = reinterpret_cast<const unsigned char*>(&expected);
    std::vector<std::size_t> differing;
    for (std::size_t i = 0; i < sizeof(EncoderConfig); ++i)
        if (actualBytes[i] != expectedBytes[i])
            differing.push_back(i);
    EXPECT_EQ(std::vector<std::size_t>{}, differing);
}

struct CutCase {
    const char* name;
    std::size_t width;
    std::string value;
    std::size_t kept;
};

TEST(CutToFit, KeepsRoomForTheTerminatorAndWholeCharacters) {
    const std::string a14(14, 'a');
    const CutCase cases[] = {
        {"empty", 16, "", 0},
        {"a field of no width", 0, "abc", 0},
        {"a field of one byte", 1, "abc", 0},
        {"one short of the width", 16, std::string(15, 'a'), 15},
        {"exactly the width", 16, std::string(16, 'a'), 15},
        {"far past the width", 16, std::string(100, 'a'), 15},
        {"two-byte character split by the cut", 16, a14 + "\xC3\xA9", 14},
        {"two-byte character that still fits", 16, a14.substr(1) + "\xC3\xA9", 15},
        {"three-byte character split after its lead", 16, a14 + "\xE2\x82\xAC", 14},
        {"three-byte character split inside", 16, a14.substr(1) + "\xE2\x82\xAC", 13},
        {"four-byte character split", 16, a14.substr(2) + "\xF0\x9F\x98\x80", 12},
        {"character ending right at the cut", 16, a14.substr(2) + "\xE2\x82\xAC" + "b", 15},
        {"nothing but multi-byte characters", 16, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 15},
        {"long field at its limit", 8192, std::string(8191, 'x'), 8191},
        {"long field overfilled", 8192, std::string(8192, 'x'), 8191},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kept, cutToFit(c.value, c.width));
    }
}

// The well-formed sequences of the Unicode Standard's table 3-7 and no
// others: not an overlong form, a surrogate, a form past U+10FFFF, or one
// cut short by the end.
TEST(Utf8SequenceAt, TakesTheWellFormedSequencesAlone) {
    const struct {
        const char* name;
        std::string bytes;
        std::size_t length;
    } cases[] = {
        {"ASCII", "a", 1},
        {"two bytes", "\xC3\xA9", 2},
        {"an overlong two", "\xC0\xAF", 0},
        {"three bytes", "\xE2\x82\xAC", 3},
        {"an overlong three", "\xE0\x80\xAF", 0},
        {"a surrogate", "\xED\xA0\x80", 0},
        {"four bytes", "\xF0\x9F\x98\x80", 4},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"cut short", "\xE2\x82", 0},
        {"a continuation alone", "\x80", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.length, utf8SequenceAt(c.bytes, 0));
    }
}

TEST(SetFieldText, ZeroFillsTheRestOfTheField) {
    char field[16];
    std::memset(field, 'x', sizeof field);
    setFieldText(field, std::string(20, 'a'));
    EXPECT_EQ(std::string(15, 'a') + '\0', std::string(field, sizeof field));

    setFieldText(field, std::string("a\0b", 3));
    EXPECT_EQ(std::string("a\0b", 3) + std::string(13, '\0'), std::string(field, sizeof field));
    EXPECT_EQ("a", fieldText(field));
}

TEST(FieldText, StopsAtTheFieldEndWithoutTerminator) {
    EncoderConfig config = defaultEncoderConfig();
    std::memset(config.video.encoder, 'v', sizeof config.video.encoder);
    EXPECT_EQ(std::string(16, 'v'), fieldText(config.video.encoder));
}

// The table is the record: every byte of it belongs to exactly one field,
// in the layout's order once sorted, and every field reads and writes the
// bytes it names.
TEST(Fields, CoverTheRecordExactly) {
    std::vector<const Field*> byOffset;
    for (const Field& field : kFields)
        byOffset.push_back(&field);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Field* a, const Field* b) { return a->offset < b->offset; });
    std::size_t next = 0;
    for (const Field* field : byOffset) {
        SCOPED_TRACE(field->key);
        EXPECT_EQ(next, field->offset);
        next = field->offset + field->width;
    }
    EXPECT_EQ(sizeof(EncoderConfig), next);

    // Each field's accessors touch its own bytes and no others.
    for (const Field& field : kFields) {
        SCOPED_TRACE(field.key);
        EncoderConfig config{};
        const auto* bytes = reinterpret_cast<const unsigned char*>(&config);
        if (field.kind == FieldKind::Text) {
            setFieldText(config, field, "abc");
            EXPECT_EQ("abc", fieldText(config, field));
        } else {
            setFieldNumber(config, field, 0x01020304);
            EXPECT_EQ(0x01020304, fieldNumber(config, field));
        }
        std::vector<std::size_t> touched;
        for (std::size_t i = 0; i < sizeof config; ++i)
            if (bytes[i] != 0)
                touched.push_back(i);
        ASSERT_FALSE(touched.empty());
        EXPECT_LE(field.offset, touched.front());
        EXPECT_LT(touched.back(), field.offset + field.width);
    }
}

}  // namespace
}  // namespace pellnor
