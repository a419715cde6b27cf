// What the tool makes of texts a component hands back in the system's ANSI
// code page, for a Western-European and a Japanese system alike.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "component_text.h"
#include "encoder_config.h"
#include "preset_file.h"

namespace pellnor {
namespace {

constexpr UINT kWestern = 1252;
constexpr UINT kJapanese = 932;

struct TextCase {
    const char* name;
    UINT codePage;
    std::string bytes;
    std::string utf8;
};

TEST(TextsFromTheComponent, ReachTheSaveAsUtf8) {
    const TextCase cases[] = {
        {"UTF-8 stays byte for byte", kWestern, "J\xC3\xBCrgen \xE8\xA8\xAD", "J\xC3\xBCrgen \xE8\xA8\xAD"},
        {"a typed path", kWestern, "C:\\Users\\J\xFCrgen\\subs.srt", "C:\\Users\\J\xC3\xBCrgen\\subs.srt"},
        {"UTF-8 beside 1252", kWestern, "\xC3\xA9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"a UTF-8 character cut short is read as 1252", kWestern, "ab\xC3", "ab\xC3\x83"},
        {"a byte 1252 leaves undefined", kWestern, "a\x81z", "a\xEF\xBF\xBDz"},
        {"double-byte characters whole", kJapanese, "a\x90\xDD\x92\xE8" "b\xB1", "a\xE8\xA8\xAD\xE5\xAE\x9A" "b\xEF\xBD\xB1"},
        {"a second byte that is a backslash", kJapanese, "C:\\\x95\x5C\\x", "C:\\\xE8\xA1\xA8\\x"},
        {"cut after the first byte of a character", kJapanese, "a\x90", "a\xEF\xBF\xBD"},
        {"a double-byte character at the very end", kJapanese, "a\x90\xDD", "a\xE8\xA8\xAD"},
        {"a first byte with a wrong second", kJapanese, "\x81 x", "\xEF\xBF\xBD x"},
        {"a byte 932 has no character for", kJapanese, "a\xFD", "a\xEF\xBF\xBD"},
        // The code pages that leave 0x9F without a character map it to the
        // control character U+009F, the last of the range that is none.
        {"a byte 1255 maps to U+009F", 1255, "a\x9Fz", "a\xEF\xBF\xBDz"},
        {"a byte 874 maps to U+009F", 874, "a\x9Fz", "a\xEF\xBF\xBDz"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.utf8, windows::utf8FromCodePage(c.bytes, c.codePage));
    }
}

// What a user types in a dialog that makes the ANSI calls on a
// Western-European system is saved as typed: the euro sign is byte 0x80
// there, and letters such as "à€©" are the bytes that would start an
// overlong UTF-8 form, or "í€" those of a surrogate, which no UTF-8 text
// holds. Saved and loaded again, as the next start reads them.
TEST(TextsFromTheComponent, TypedInAWesternAnsiDialogAreSavedAsTyped) {
    const TextCase cases[] = {
        {"the euro sign", kWestern, "b=5\x80", "b=5\xE2\x82\xAC"},
        {"letters that start an overlong form", kWestern, "\xE0\x80\xA9", "\xC3\xA0\xE2\x82\xAC\xC2\xA9"},
        {"letters that start a surrogate", kWestern, "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"letters that start a form past U+10FFFF", kWestern, "\xF4\x91\x80\x80",
         "\xC3\xB4\xE2\x80\x98\xE2\x82\xAC\xE2\x82\xAC"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderConfig config = defaultEncoderConfig();
        setFieldText(config.video.options, c.bytes);
        EXPECT_TRUE(windows::textsToUtf8(config, c.codePage, defaultEncoderConfig()).changed);
        std::string saved;
        ASSERT_NO_THROW(saved = dumpPreset(config)) << "the save refuses the text";
        EncoderConfig loaded{};
        ASSERT_NO_THROW(loaded = parsePreset(saved));
        EXPECT_EQ(c.utf8, std::string(fieldText(loaded.video.options)));
    }
}

struct FullWidthCase {
    const char* name;
    UINT codePage;
    std::string bytes;  // the whole field, with no ending zero
    std::string saved;
};

// A component may fill a field to its last byte; the converted text is
// longer still and is cut, like any long text, where a character ends.
TEST(TextsFromTheComponent, FillingTheirFieldAreCutWhereACharacterEnds) {
    const FullWidthCase cases[] = {
        {"1252", kWestern, std::string(16, '\xFC'), [] {
             std::string seven;
             for (int i = 0; i < 7; ++i)
                 seven += "\xC3\xBC";
             return seven;
         }()},
        {"932", kJapanese, "\x90\xDD\x92\xE8\x90\xDD\x92\xE8\x90\xDD\x92\xE8\x90\xDD\x92\xE8",
         "\xE8\xA8\xAD\xE5\xAE\x9A\xE8\xA8\xAD\xE5\xAE\x9A\xE8\xA8\xAD"},
    };
    for (const FullWidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderConfig config = defaultEncoderConfig();
        ASSERT_EQ(sizeof config.video.encoder, c.bytes.size());
        std::memcpy(config.video.encoder, c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(windows::textsToUtf8(config, c.codePage, defaultEncoderConfig()).changed);
        EXPECT_EQ(c.saved, std::string(fieldText(config.video.encoder)));
        EXPECT_EQ("aac", std::string(fieldText(config.audio.encoder))) << "another field changed";
    }
}

// Every record that saved before is saved exactly as before, down to the
// bytes a component left after a text's ending zero.
TEST(TextsFromTheComponent, LeaveARecordOfUtf8AsItIs) {
    EncoderConfig config = defaultEncoderConfig();
    setFieldText(config.audio.filters, std::string_view("volume=2\0\xFF\xFE", 11));
    setFieldText(config.format.container, "m\xC3\xA4t");
    const EncoderConfig before = config;
    EXPECT_FALSE(windows::textsToUtf8(config, kWestern, before).changed);
    EXPECT_EQ(0, std::memcmp(&before, &config, sizeof config));
}

// Read in the code page where the field held letters outside ASCII when
// it was handed over: the reading may be a guess over what it said, as
// when a component showed the UTF-8 in the code page and handed it back
// so ("Москва" in 932 comes back other bytes), and the save keeps the old
// preset then. Where the field held ASCII alone, a letter typed in the
// code page is only what the user typed.
TEST(TextsFromTheComponent, AReadingOverLettersOutsideAsciiIsAGuess) {
    struct Case {
        const char* name;
        UINT codePage;
        std::string handedOver;
        std::string handedBack;
        bool guess;
    };
    const std::string moscow = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";
    const Case cases[] = {
        {"typed over ASCII", kWestern, "subs.srt", "J\xFCrgen.srt", false},
        {"typed over a letter outside ASCII", kWestern, "caf\xC3\xA9", "J\xFCrgen.srt", true},
        {"UTF-8 handed back as it was", kWestern, "caf\xC3\xA9", "caf\xC3\xA9", false},
        {"UTF-8 of a Japanese code page's reading", kJapanese, moscow, "\x83\x82\x83\x58\x83\x4E\x83\x8F", true},
        {"typed over ASCII on a Japanese system", kJapanese, "subs", "\x90\xDD\x92\xE8", false},
        {"ASCII handed back over a letter outside it", kJapanese, moscow, "Moskva", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderConfig handedOver = defaultEncoderConfig();
        setFieldText(handedOver.video.filters, c.handedOver);
        EncoderConfig config = defaultEncoderConfig();
        setFieldText(config.video.filters, c.handedBack);
        EXPECT_EQ(c.guess, windows::textsToUtf8(config, c.codePage, handedOver).guessed);
    }
}

}  // namespace
}  // namespace pellnor
