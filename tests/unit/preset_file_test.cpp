#include "preset_file.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_store.h"
#include "temporary_directory.h"

namespace pellnor {
namespace {

namespace fs = std::filesystem;
using test::readBytes;
using test::writeBytes;
using Json = nlohmann::json;

// Files beside the test program, read as they are stored.
std::string fixture(const std::string& name) {
    return readBytes(test::programFolder() / "fixtures" / name);
}

bool sameRecord(const EncoderConfig& a, const EncoderConfig& b) {
    return std::memcmp(&a, &b, sizeof(EncoderConfig)) == 0;
}

// A record no load could produce, to show that a failed load left it alone.
EncoderConfig sentinelRecord() {
    EncoderConfig config;
    std::memset(&config, 0x5A, sizeof config);
    return config;
}

std::string stream(const std::string& encoder) {
    return R"({"encoder": ")" + encoder + R"(", "options": "o", "filters": "f", "sidedata": "s"})";
}

// A complete preset whose top-level members can be swapped out piece by piece.
std::string preset(const std::string& version = "1",
                   const std::string& format = R"({"container": "mkv", "faststart": true})",
                   const std::string& video = stream("libx265"),
                   const std::string& audio = stream("opus")) {
    return R"({"version": )" + version + R"(, "format": )" + format + R"(, "video": )" + video +
           R"(, "audio": )" + audio + "}";
}

std::string format(const std::string& faststart) {
    return R"({"container": "mkv", "faststart": )" + faststart + "}";
}

enum class Outcome { Loads, ParseError, TypeError, OutOfRange };

struct LoadCase {
    const char* name;
    std::string text;
    Outcome outcome;
    int errorId = 0;
    std::string message = {};  // start of what() after the library's "[json.exception...] " prefix
    std::int32_t version = 1;
    std::int32_t faststart = 1;
};

std::string withoutPrefix(const std::string& what) {
    const std::size_t end = what.find("] ");
    return end == std::string::npos ? what : what.substr(end + 2);
}

class LoadPreset : public test::InTemporaryDirectory {};

std::vector<LoadCase> loadCases() {
    const std::string number = "type must be number, but is ";
    const std::string string = "type must be string, but is ";
    const std::string subscript = "cannot use operator[] with a string argument with ";
    return {
        {"empty file", "", Outcome::ParseError, 101, "parse error at line 1, column 1"},
        {"only whitespace", " \n\t ", Outcome::ParseError, 101, "parse error"},
        {"malformed", "{\"version\": 1,", Outcome::ParseError, 101, "parse error"},
        {"line comment", "// settings\n" + preset(), Outcome::ParseError, 101, "parse error"},
        {"block comment inside", preset("/* v */ 1"), Outcome::ParseError, 101, "parse error"},
        {"content after the value", preset() + " {}", Outcome::ParseError, 101, "parse error"},
        {"null document", "null", Outcome::TypeError, 302, number + "null"},
        {"empty object", "{}", Outcome::TypeError, 302, number + "null"},
        {"array document", "[1, 2]", Outcome::TypeError, 305, subscript + "array"},
        {"string document", "\"preset\"", Outcome::TypeError, 305, subscript + "string"},
        {"format of the wrong type", preset("1", "5"), Outcome::TypeError, 305, subscript + "number"},
        {"video of the wrong type", preset("1", format("1"), "[]"), Outcome::TypeError, 305, subscript + "array"},
        {"format missing", R"({"version": 1})", Outcome::TypeError, 302, string + "null"},
        {"audio group missing", preset("1", format("1"), stream("v"), "null"), Outcome::TypeError, 302, string + "null"},
        {"leaf missing", preset("1", format("1"), R"({"encoder": "v", "options": "", "filters": ""})"), Outcome::TypeError, 302, string + "null"},
        {"string leaf holding a number", preset("1", format("1"), stream("v"), R"({"encoder": 264, "options": "", "filters": "", "sidedata": ""})"), Outcome::TypeError, 302, string + "number"},
        {"string leaf holding a boolean", preset("1", R"({"container": false, "faststart": 1})"), Outcome::TypeError, 302, string + "boolean"},
        {"version holding a string", preset("\"1\""), Outcome::TypeError, 302, number + "string"},
        {"faststart holding a string", preset("1", format("\"yes\"")), Outcome::TypeError, 302, number + "string"},
        {"faststart holding an array", preset("1", format("[]")), Outcome::TypeError, 302, number + "array"},
        {"version holding an object", preset("{}"), Outcome::TypeError, 302, number + "object"},
        {"number too large for a double", preset("1e400"), Outcome::OutOfRange, 406, "number overflow parsing '1e400'"},
        // A failure in the last leaf must not leave the earlier ones in the record.
        {"the last leaf of the wrong type", preset("9", format("1"), stream("v"), R"({"encoder": "a", "options": "", "filters": "", "sidedata": 1})"), Outcome::TypeError, 302, string + "number"},
        {"huge number in an ignored member", R"({"x": -1e999, )" + preset().substr(1), Outcome::OutOfRange, 406, "number overflow parsing '-1e999'"},

        {"the writer's form", preset("1", format("true")), Outcome::Loads, 0, "", 1, 1},
        {"faststart written as a number", preset("1", format("1")), Outcome::Loads, 0, "", 1, 1},
        {"faststart false", preset("1", format("false")), Outcome::Loads, 0, "", 1, 0},
        {"faststart truncated toward zero", preset("1", format("2.9")), Outcome::Loads, 0, "", 1, 2},
        {"negative fraction truncated toward zero", preset("1", format("-0.7")), Outcome::Loads, 0, "", 1, 0},
        {"version true", preset("true"), Outcome::Loads, 0, "", 1, 1},
        {"version keeps the low 32 bits", preset("4294967298"), Outcome::Loads, 0, "", 2, 1},
        {"negative integer", preset("-5"), Outcome::Loads, 0, "", -5, 1},
        {"largest unsigned integer", preset("18446744073709551615"), Outcome::Loads, 0, "", -1, 1},
        {"integer just past the 32-bit range", preset("2147483648"), Outcome::Loads, 0, "", INT32_MIN, 1},
        {"floating point past the range", preset("3e9"), Outcome::Loads, 0, "", INT32_MIN, 1},
        // The first double a cast to 32 bits may not take: the sanitizers'
        // float-cast check names a slip of the bound here.
        {"floating point just past the top of the range", preset("2147483648.0"), Outcome::Loads, 0, "", INT32_MIN, 1},
        {"floating point below the range", preset("-2147483649.0"), Outcome::Loads, 0, "", INT32_MIN, 1},
        {"floating point at the bottom of the range", preset("-2147483648.9"), Outcome::Loads, 0, "", INT32_MIN, 1},
        {"floating point at the top of the range", preset("2147483647.9"), Outcome::Loads, 0, "", INT32_MAX, 1},
        {"byte-order mark", "\xEF\xBB\xBF" + preset(), Outcome::Loads, 0, "", 1, 1},
        {"Windows line ends", "{\r\n" + preset().substr(1) + "\r\n", Outcome::Loads, 0, "", 1, 1},
#ifdef _WIN32
        // Text mode ends the input at Ctrl-Z there, as Windows programs expect.
        {"Ctrl-Z and garbage after the value", preset() + "\x1A{ garbage", Outcome::Loads, 0, "", 1, 1},
#else
        {"Ctrl-Z and garbage after the value", preset() + "\x1A{ garbage", Outcome::ParseError, 101, "parse error"},
#endif
        {"members in another order with extras",
         R"({"audio": )" + stream("opus") + R"(, "extra": [1, {"deep": null}], "video": )" +
             stream("libx265") + R"(, "format": {"faststart": 0, "extra": 1, "container": "mkv"}, "version": 7})",
         Outcome::Loads, 0, "", 7, 0},
    };
}

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

// "the writer's form" becomes "TheWritersForm", a name GoogleTest takes.
std::string rowName(const std::string& words) {
    std::string name;
    bool startOfWord = true;
    for (const char c : words) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            startOfWord = c == ' ' || c == '-';
            continue;
        }
        name += startOfWord ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        startOfWord = false;
    }
    return name;
}

// One test per row, so that every row runs and any one can be picked.
class LoadPresetRow : public test::InTemporaryDirectory, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadPresetRow, AcceptsWhatItShouldAndFailsWithTheLibrarysErrors) {
    const LoadCase& c = GetParam();
    writeBytes("preset.json", c.text);
    EncoderConfig config = sentinelRecord();
    switch (c.outcome) {
    case Outcome::Loads:
        ASSERT_NO_THROW(loadPreset(config));
        EXPECT_EQ(c.version, config.version);
        EXPECT_EQ(c.faststart, config.format.faststart);
        EXPECT_EQ("mkv", fieldText(config.format.container));
        EXPECT_EQ("libx265", fieldText(config.video.encoder));
        EXPECT_EQ("opus", fieldText(config.audio.encoder));
        EXPECT_EQ("o", fieldText(config.audio.options));
        EXPECT_EQ("f", fieldText(config.video.filters));
        EXPECT_EQ("s", fieldText(config.audio.sidedata));
        break;
    case Outcome::ParseError:
    case Outcome::TypeError:
    case Outcome::OutOfRange:
        // The error's id tells its kind: 1xx parse, 3xx type, 4xx range.
        try {
            loadPreset(config);
            ADD_FAILURE() << "loaded";
        } catch (const Json::exception& e) {
            EXPECT_EQ(c.errorId, e.id);
            const std::string message = withoutPrefix(e.what());
            // Parse errors name the offending token after a fixed start.
            EXPECT_EQ(c.message, c.outcome == Outcome::ParseError
                                     ? message.substr(0, c.message.size())
                                     : message);
        }
        EXPECT_TRUE(sameRecord(sentinelRecord(), config));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadPresetRow, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& row) { return rowName(row.param.name); });

TEST_F(LoadPreset, CutsOverlongTextAndKeepsEmbeddedZeroBytes) {
    const std::string overlong(20, 'e');
    const std::string options = std::string(8190, 'o') + "\xC3\xA9";  // 8192 bytes, split by the cut
    writeBytes("preset.json",
               preset("1", format("1"),
                      R"({"encoder": ")" + overlong + R"(", "options": ")" + options +
                          R"(", "filters": "a\u0000b", "sidedata": ""})"));
    EncoderConfig config = sentinelRecord();
    ASSERT_NO_THROW(loadPreset(config));
    EXPECT_EQ(std::string(15, 'e') + '\0', std::string(config.video.encoder, 16));
    EXPECT_EQ(std::string(8190, 'o'), fieldText(config.video.options));
    EXPECT_EQ('\0', config.video.options[8191]);
    EXPECT_EQ(std::string("a\0b", 3) + std::string(8189, '\0'),
              std::string(config.video.filters, sizeof config.video.filters));

    // Only the text before the zero byte goes back into the file.
    savePreset(config);
    EXPECT_EQ("a", Json::parse(readBytes("preset.json"))["video"]["filters"]);
}

// The record's layout is the one contract with the real component that the
// stand-in cannot check, since it reads the same field table as the tool.
// So here the layout is the one written out below, offsets as numbers, the
// one source of the tests' record: every leaf of the preset has a value of
// its own, so a leaf read from or written to another's place shows.
struct Placed {
    std::size_t offset;
    std::string bytes;  // what the record holds there, the text's terminator included
};

const Placed kDistinctLeaves[] = {
    {0, std::string("\x65\x29\x35\x01", 4)},  // version 20261221, little-endian
    {4, std::string("libsvtav1\0", 10)},
    {20, std::string("preset=6|crf=30\0", 16)},
    {8212, std::string("scale=1920:-2\0", 14)},
    {16404, std::string("mastering=bt2020\0", 17)},
    {24596, std::string("libfdk_aac\0", 11)},
    {24612, std::string("vbr=4\0", 6)},
    {32804, std::string("loudnorm=I=-16\0", 15)},
    {40996, std::string("downmix=stereo\0", 15)},
    {49188, std::string("matroska\0", 9)},
    {49204, std::string("\x01\0\0\0", 4)},  // faststart
};

// The whole record the table describes: zero wherever it places nothing.
std::string distinctRecord() {
    std::string bytes(49208, '\0');
    for (const Placed& leaf : kDistinctLeaves)
        bytes.replace(leaf.offset, leaf.bytes.size(), leaf.bytes);
    return bytes;
}

std::string recordBytes(const EncoderConfig& config) {
    return std::string(reinterpret_cast<const char*>(&config), sizeof config);
}

// The first offset where two records differ, or "none": the whole of two
// 48 KiB records would drown the message.
std::string firstDifference(const std::string& a, const std::string& b) {
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at.first == a.end() && at.second == b.end() ? "none" : std::to_string(at.first - a.begin());
}

TEST(RecordLayout, LoadPutsEveryLeafAtItsOffset) {
    const EncoderConfig loaded = parsePreset(fixture("distinct_preset.json"));
    EXPECT_EQ("none", firstDifference(distinctRecord(), recordBytes(loaded)));
}

TEST(RecordLayout, SaveTakesEveryLeafFromItsOffset) {
    const std::string bytes = distinctRecord();
    ASSERT_EQ(sizeof(EncoderConfig), bytes.size());
    EncoderConfig config;
    std::memcpy(&config, bytes.data(), sizeof config);
    EXPECT_EQ(fixture("distinct_preset.json"), dumpPreset(config));
}

class SavePreset : public test::InTemporaryDirectory {};

TEST_F(SavePreset, WritesTheDefaultsExactly) {
    const std::string expected = fixture("default_preset.json");
    EXPECT_EQ(expected, dumpPreset(defaultEncoderConfig()));
    savePreset(defaultEncoderConfig());
    EXPECT_EQ(toStoredText(expected), readBytes("preset.json"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// A killed save leaves its new file and its lock's file; what an earlier
// version left (its backup's copy, here) is no name of today's, and stays.
TEST_F(SavePreset, ClearsWhatKilledSavesLeftAndNothingElse) {
    writeBytes("preset.json.lock", "");
    writeBytes(test::cutOffTemporaryOf("preset.json"), "{ half");
    writeBytes("preset.json.bak.1234-0.tmp", "{ half a backup");
    savePreset(defaultEncoderConfig());
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak.1234-0.tmp"}), entries());
}

// Every text byte a control character, written as a six-byte escape: the
// largest preset a save can write, which the read limit was set by.
TEST(LargestPreset, IsWhatASaveOfTheLargestRecordWrites) {
    EncoderConfig config{};
    config.version = INT32_MIN;
    for (const Field& field : kFields)
        if (field.kind == FieldKind::Text)
            setFieldText(config, field, std::string(field.width - 1, '\x01'));
    const std::size_t largest = toCrLfText(dumpPreset(config)).size();
    EXPECT_EQ(kLargestPreset, largest);
}

TEST_F(SavePreset, ReplacesAnOlderFileAndSortsAndDropsExtras) {
    writeBytes("preset.json", R"({"zzz": 1, )" + preset().substr(1) + std::string(5000, ' '));
    EncoderConfig config = sentinelRecord();
    loadPreset(config);
    savePreset(config);
    const std::string text = readBytes("preset.json");
    EXPECT_EQ(std::string::npos, text.find("zzz"));
    EXPECT_LT(text.find("\"audio\""), text.find("\"format\""));
    EXPECT_LT(text.find("\"format\""), text.find("\"version\""));
    EXPECT_LT(text.find("\"version\""), text.find("\"video\""));
    EXPECT_EQ('}', text.back());
}

TEST_F(SavePreset, EscapesControlCharactersAndKeepsOtherBytes) {
    EncoderConfig config = defaultEncoderConfig();
    setFieldText(config.video.filters, "\x1A\x01\b\f\n\r\t\"\\/\x7F" "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(R"("\u001a\u0001\b\f\n\r\t\"\\/)" "\x7F\xC3\xA9\xE2\x82\xAC\"",
              Json::parse(dumpPreset(config))["video"]["filters"].dump(-1, ' ', false));
    const std::string text = dumpPreset(config);
    EXPECT_EQ(std::string::npos, text.find('\x1A'));
    EXPECT_NE(std::string::npos, text.find(R"("filters": "\u001a\u0001\b\f\n\r\t\"\\/)"));
}

TEST_F(SavePreset, NeverReadsPastAFullWidthField) {
    EncoderConfig config = defaultEncoderConfig();
    std::memset(config.format.container, 'c', sizeof config.format.container);
    config.format.faststart = 0x64636261;  // "abcd" right behind the container, if over-read
    savePreset(config);
    const Json saved = Json::parse(readBytes("preset.json"));
    EXPECT_EQ(std::string(16, 'c'), saved["format"]["container"]);
    EXPECT_EQ(true, saved["format"]["faststart"]);
}

// Random records of valid UTF-8 text, shorter than each field and followed
// only by zero bytes, come back unchanged from the text a save writes.
class RoundTrip : public test::InTemporaryDirectory {
protected:
    std::mt19937 random_{20261220};

    std::string randomText(std::size_t width) {
        static const char* const pieces[] = {
            "a", "Z", "0", "=", "|", ":", " ", "\"", "\\", "/", "\t", "\n", "\r", "\x1A",
            "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAC", "\xEF\xBF\xBF",
        };
        std::uniform_int_distribution<std::size_t> length(0, width - 1);
        std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
        const std::size_t target = length(random_);
        std::string text;
        while (true) {
            const char* piece = pieces[pick(random_)];
            if (text.size() + std::strlen(piece) > target)
                break;
            text += piece;
        }
        return text;
    }
};

TEST_F(RoundTrip, RandomRecordsComeBackUnchanged) {
    std::uniform_int_distribution<std::int32_t> anyInt(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EncoderConfig saved{};
        for (const Field& field : kFields) {
            switch (field.kind) {
            case FieldKind::Number:
                setFieldNumber(saved, field, anyInt(random_));
                break;
            case FieldKind::Flag:
                setFieldNumber(saved, field, i % 2);
                break;
            case FieldKind::Text:
                setFieldText(saved, field, randomText(field.width));
                break;
            }
        }
        // The text as Windows stores and reads it, wherever this runs.
        const EncoderConfig loaded = parsePreset(fromCrLfText(toCrLfText(dumpPreset(saved))));
        ASSERT_TRUE(sameRecord(saved, loaded));
    }
}

TEST_F(RoundTrip, AnyNonzeroFastStartComesBackAsOne) {
    for (const std::int32_t flag : {2, -1, INT32_MIN}) {
        SCOPED_TRACE(flag);
        EncoderConfig config = defaultEncoderConfig();
        config.format.faststart = flag;
        savePreset(config);
        loadPreset(config);
        EXPECT_EQ(1, config.format.faststart);
    }
}

// Whatever makes a save fail, the previous preset stays byte for byte and no
// temporary file is left behind.
class FailedSave : public test::InTemporaryDirectory {
protected:
    const std::string previous_ = "{ \"hand\": \"edited\" }\r\n";
};

TEST_F(FailedSave, InvalidUtf8KeepsThePreviousFile) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"stray byte", "ok\xFFok", "invalid UTF-8 byte at index 2: 0xFF"},
        {"text ending inside a character", "ok\xE2\x82", "incomplete UTF-8 string; last byte: 0x82"},
        {"lone continuation byte", "\x80", "invalid UTF-8 byte at index 0: 0x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes("preset.json", previous_);
        EncoderConfig config = defaultEncoderConfig();
        setFieldText(config.audio.sidedata, c.text);
        try {
            savePreset(config);
            ADD_FAILURE() << "saved";
        } catch (const Json::type_error& e) {
            EXPECT_EQ(316, e.id);
            EXPECT_EQ(c.message, withoutPrefix(e.what()));
        }
        EXPECT_EQ(previous_, readBytes("preset.json"));
        EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
    }
}

TEST_F(FailedSave, PresetPathIsADirectory) {
    fs::create_directory("preset.json");
    writeBytes("preset.json/inside", previous_);
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::exception);
    EXPECT_TRUE(fs::is_directory("preset.json"));
    EXPECT_EQ(previous_, readBytes("preset.json/inside"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

TEST_F(FailedSave, WorkingDirectoryNoLongerExists) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not let a process's working directory be removed";
#endif
    const fs::path gone = directory() / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    fs::remove(gone);
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::exception);
}

// After a failed load, what reaches "preset.json.bak" is exactly what failed,
// and only while "preset.json" still holds it.
struct KeepingSourceCase {
    const char* name;
    files::ReadOutcome outcome;  // what the failed load found
    std::optional<std::string> presetNow;  // "preset.json" at save time
    bool saves;
    std::string backupAfter;
};

class SavePresetKeepingSource : public test::InTemporaryDirectory {};

TEST_F(SavePresetKeepingSource, KeepsOnlyWhatFailedToLoad) {
    const std::string failed = std::string("{ broken \r\n\x1A\xFF", 14) + std::string(3, '\0');
    const std::string otherInstance = "{ \"saved\": \"meanwhile\" }";
    const std::string olderBackup = "older backup";
    const KeepingSourceCase cases[] = {
        {"still holding the failed bytes", files::ReadOutcome::Read, failed, true, failed},
        {"saved by another instance since", files::ReadOutcome::Read, otherInstance, true, olderBackup},
        {"removed since", files::ReadOutcome::Read, std::nullopt, true, olderBackup},
        {"missing at load", files::ReadOutcome::Missing, std::nullopt, true, olderBackup},
        {"missing at load, saved by another instance since", files::ReadOutcome::Missing, otherInstance,
         true, olderBackup},
        {"not read in full", files::ReadOutcome::Unreadable, failed, false, olderBackup},
        // It may or may not still hold what failed: it is kept.
        {"grown past the read limit since", files::ReadOutcome::Read, std::string(kPresetSizeLimit + 1, ' '), false,
         olderBackup},
    };
    const std::string saved = toStoredText(dumpPreset(defaultEncoderConfig()));
    for (const KeepingSourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("preset.json");
        if (c.presetNow)
            writeBytes("preset.json", *c.presetNow);
        writeBytes("preset.json.bak", olderBackup);
        const PresetSource source{c.outcome, c.outcome == files::ReadOutcome::Read ? failed : ""};
        if (c.saves) {
            EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), source));
            EXPECT_EQ(saved, readBytes("preset.json"));
        } else {
            EXPECT_THROW(savePresetKeepingSource(defaultEncoderConfig(), source), std::runtime_error);
            EXPECT_EQ(*c.presetNow, readBytes("preset.json"));
        }
        EXPECT_EQ(c.backupAfter, readBytes("preset.json.bak"));
        EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
    }
}

// A read-only backup is refused before anything changes.
TEST_F(SavePresetKeepingSource, AReadOnlyBackupLeavesThePresetAlone) {
    writeBytes("preset.json", "{ broken");
    writeBytes("preset.json.bak", "older backup");
    fs::permissions("preset.json.bak", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    EXPECT_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, "{ broken"}),
                 std::runtime_error);
    EXPECT_EQ("{ broken", readBytes("preset.json"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
    fs::permissions("preset.json.bak", fs::perms::owner_all, fs::perm_options::add);
}

// A folder in the backup's place costs the save nothing: the old text
// waits beside it under a name of its own, and becomes the backup once
// the folder goes.
TEST_F(SavePresetKeepingSource, AFolderInTheBackupsPlaceHasTheOldTextWait) {
    writeBytes("preset.json", "{ broken");
    fs::create_directory("preset.json.bak");
    writeBytes("preset.json.bak/inside", "older backup");
    EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, "{ broken"}));
    EXPECT_EQ(toStoredText(dumpPreset(defaultEncoderConfig())), readBytes("preset.json"));
    EXPECT_EQ("{ broken", readBytes("preset.json.save0.old"));
    EXPECT_EQ("older backup", readBytes("preset.json.bak/inside"));
    fs::remove_all("preset.json.bak");
    savePreset(defaultEncoderConfig());
    EXPECT_EQ("{ broken", readBytes("preset.json.bak"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
}

TEST_F(SavePresetKeepingSource, RecordThatCannotBeSavedCostsNoBackup) {
    writeBytes("preset.json", "{ broken");
    EncoderConfig config = defaultEncoderConfig();
    setFieldText(config.video.filters, "bad\xFF");
    EXPECT_THROW(savePresetKeepingSource(config, {files::ReadOutcome::Read, "{ broken"}),
                 Json::type_error);
    EXPECT_EQ("{ broken", readBytes("preset.json"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

TEST_F(LoadPreset, ReportsWhatItFoundEvenWhenItFails) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        files::ReadOutcome outcome;
    };
    const Case cases[] = {
        {"missing", std::nullopt, files::ReadOutcome::Missing},
        {"malformed", std::string("{ broken\r\n", 10), files::ReadOutcome::Read},
        {"at the size limit", std::string(kPresetSizeLimit, ' '), files::ReadOutcome::Read},
        {"past the size limit", std::string(kPresetSizeLimit + 1, ' '), files::ReadOutcome::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("preset.json");
        if (c.bytes)
            writeBytes("preset.json", *c.bytes);
        EncoderConfig config = sentinelRecord();
        PresetSource source{files::ReadOutcome::Read, "stale"};
        EXPECT_THROW(loadPreset(config, source), Json::parse_error);
        EXPECT_EQ(c.outcome, source.outcome);
        EXPECT_EQ(c.outcome == files::ReadOutcome::Read ? *c.bytes : "", source.bytes);
        EXPECT_TRUE(sameRecord(sentinelRecord(), config));
    }
}

// A hand-edited preset may say more than the record holds; the run's save
// then keeps its bytes as the backup, as it does for one that failed to
// load. How a preset is laid out is no part of what it says.
TEST_F(LoadPreset, SaysWhetherItsRecordHoldsThePresetWholeAndTheSaveKeepsWhatItDoesNot) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        bool heldWhole;
    };
    const std::string whole = preset();
    const std::string fifteen(15, 'e');
    const Case cases[] = {
        {"whole", whole, true, true},
        {"laid out otherwise, with a byte-order mark and CR LF",
         "\xEF\xBB\xBF{\r\n\"audio\": " + stream("opus") + ",\r\n\"video\": " + stream("libx265") +
             ",\r\n\"format\": {\"faststart\": true, \"container\": \"mkv\"}, \"version\": 1}\r\n",
         true, true},
        {"a text at its field's width", preset("1", format("true"), stream(fifteen)), true, true},
        {"a whole number written with a point", preset("2.0"), true, true},
        {"a member the record has no place for", "{\"notes\": \"mine\", " + whole.substr(1), true, false},
        {"a member of a group the record has no place for",
         preset("1", R"({"container": "mkv", "faststart": true, "tune": "film"})"), true, false},
        {"a text longer than its field", preset("1", format("true"), stream(fifteen + "-with-more")), true, false},
        {"a text with a zero inside", preset("1", format("true"), stream("x265\\u0000note")), true, false},
        {"a number that is not whole", preset("1.9"), true, false},
        {"a number out of range", preset("5000000000"), true, false},
        {"a number that is -1 in its low bits", preset("18446744073709551615"), true, false},
        {"a flag written as a number", preset("1", format("1")), true, false},
        {"a number written as a flag", preset("true"), true, false},
        {"a member missing", R"({"version": 1})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            fs::remove(name);
        writeBytes("preset.json", c.text);
        EncoderConfig config{};
        PresetSource source;
        bool loaded = true;
        try {
            loadPreset(config, source);
        } catch (const Json::exception&) {
            loaded = false;
        }
        EXPECT_EQ(c.loads, loaded);
        EXPECT_EQ(c.heldWhole, source.heldWhole);
        // As the run decides.
        if (!loaded || !source.heldWhole)
            savePresetKeepingSource(defaultEncoderConfig(), source);
        else
            savePreset(defaultEncoderConfig());
        EXPECT_EQ(c.heldWhole ? std::optional<std::string>() : std::optional<std::string>(c.text),
                  fs::exists("preset.json.bak") ? std::optional<std::string>(readBytes("preset.json.bak"))
                                                : std::nullopt);
    }
}

// A save cut off between the replace's two steps (a power cut, or on FAT a
// replacing move's delete and rename) left its new file and the old one it
// set aside. The new one is the preset, as the replace would have made it,
// on any computer and however long after; the role in the name tells the
// two apart, since a rename keeps the old file's time. An old file that was
// to become the backup becomes it, and once the name holds a preset the
// rest goes.
TEST_F(LoadPreset, PutsBackTheNewFileOfACutOffSave) {
    EncoderConfig older = defaultEncoderConfig();
    setFieldText(older.video.options, "crf=30");
    EncoderConfig newer = defaultEncoderConfig();
    setFieldText(newer.video.options, "crf=20");
    const std::string olderBytes = toStoredText(dumpPreset(older));
    const std::string newerBytes = toStoredText(dumpPreset(newer));
    const std::string cutOff = test::cutOffTemporaryOf("preset.json");
    const std::string sign = "preset.json.lock";
    struct Case {
        const char* name;
        bool signLeft;  // the lock's file that a cut-off save leaves
        std::vector<std::pair<std::string, std::string>> before;  // written oldest first
        std::optional<std::string> loaded;  // the bytes that load, if any
        std::vector<std::pair<std::string, std::string>> after;  // besides the preset
    };
    std::vector<Case> cases = {
        {"the new file, not the old one set aside", true,
         {{"preset.json.save0.tmp", newerBytes}, {"preset.json.save0.aside", olderBytes}}, newerBytes, {}},
        // Written first, the higher number is still the later save: a time
        // on FAT, across a change of daylight saving time or after the
        // clock was set back says nothing.
        {"of two new files the higher number, whatever their times", true,
         {{"preset.json.save7.tmp", newerBytes}, {"preset.json.save3.tmp", olderBytes}}, newerBytes, {}},
        {"the old file set aside, with no new one", true, {{"preset.json.save0.aside", olderBytes}}, olderBytes, {}},
        {"the new file, and the old one becomes the backup", true,
         {{"preset.json.save0.old", "{ broken"}, {"preset.json.save0.tmp", newerBytes}}, newerBytes,
         {{"preset.json.bak", "{ broken"}}},
        {"of two backups to be the higher number ends as the backup, whatever their times", true,
         {{"preset.json.save7.old", "{ newer"}, {"preset.json.save3.old", "{ older"}}, std::nullopt,
         {{"preset.json.bak", "{ newer"}}},
        {"a cut-off one is no preset, and stays with the sign", true, {{cutOff, "{ \"vers"}}, std::nullopt,
         {{cutOff, "{ \"vers"}, {sign, ""}}},
        // Deleted by the user, or by a sync client replaying another
        // device's delete: a first start, not a cut-off save.
        {"without the sign nothing is put back", false,
         {{"preset.json.save0.aside", olderBytes}, {"preset.json.save0.tmp", newerBytes}}, std::nullopt,
         {{"preset.json.save0.aside", olderBytes}, {"preset.json.save0.tmp", newerBytes}}},
    };
    // A user's own dated copies and earlier versions' names are nobody's
    // leftovers, beside the sign as at a first start; the backup stays.
    for (const bool signLeft : {true, false}) {
        Case keep{signLeft ? "other names beside the sign" : "other names at a first start", signLeft,
                  {{"preset.json.bak", "the backup"}}, std::nullopt, {{"preset.json.bak", "the backup"}}};
        for (const char* other : test::kNotLeftovers) {
            keep.before.emplace_back(std::string("preset.json") + other, newerBytes);
            keep.after.emplace_back(std::string("preset.json") + other, newerBytes);
        }
        cases.push_back(keep);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            fs::remove(name);
        if (c.signLeft)
            writeBytes(sign, "");
        // Two days ago: no time rule may take a save for one in progress.
        auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
        for (const auto& [name, bytes] : c.before) {
            writeBytes(name, bytes);
            fs::last_write_time(name, when);
            when += std::chrono::minutes(1);
        }
        EncoderConfig config{};
        PresetSource source;
        std::vector<std::string> expected;
        if (c.loaded) {
            EXPECT_NO_THROW(loadPreset(config, source));
            EXPECT_EQ(*c.loaded, source.bytes);
            expected.push_back("preset.json");
        } else {
            EXPECT_THROW(loadPreset(config, source), Json::parse_error);
            EXPECT_EQ(files::ReadOutcome::Missing, source.outcome);
        }
        for (const auto& [name, bytes] : c.after) {
            expected.push_back(name);
            EXPECT_EQ(bytes, readBytes(name));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, entries());
    }
}

// A preset that is there is never replaced by a restore: what a cut-off
// save left waits for the next save, which clears it.
TEST_F(LoadPreset, RestoresNothingOverAPreset) {
    writeBytes("preset.json", "{ mine");
    writeBytes("preset.json.save0.tmp", toStoredText(dumpPreset(defaultEncoderConfig())));
    EncoderConfig config{};
    PresetSource source;
    EXPECT_THROW(loadPreset(config, source), Json::parse_error);
    EXPECT_EQ("{ mine", source.bytes);
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.save0.tmp"}), entries());
}

// What the dialog handed back outlives a failed save beside the preset,
// replacing what an earlier failure kept, and never touches the preset; a
// preset with no full path has nowhere to keep it.
TEST_F(SavePreset, KeepsTheChoicesOfAFailedSaveBesideThePreset) {
    writeBytes("preset.json", "{ mine");
    writeBytes("preset.json.unsaved", "an earlier failure's");
    EncoderConfig chosen = defaultEncoderConfig();
    setFieldText(chosen.video.options, "crf=19");
    EXPECT_TRUE(keepUnsavedChoices(chosen, presetPathInWorkingFolder()));
    EXPECT_EQ(toStoredText(dumpPreset(chosen)), readBytes("preset.json.unsaved"));
    EXPECT_EQ("{ mine", readBytes("preset.json"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.unsaved"}), entries());
    EXPECT_FALSE(keepUnsavedChoices(chosen, ""));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.unsaved"}), entries());
}

// The preset is where the run fixed it, whatever folder is current when it
// is loaded and saved: a component's file dialog may have changed it.
TEST_F(LoadPreset, AndSaveUseThePathFixedAtTheStart) {
    const std::string started = presetPathInWorkingFolder();
#ifdef _WIN32
    // In the form no MAX_PATH limits, so that the save's longer names
    // beside it hold in a deep folder too.
    EXPECT_EQ("\\\\?\\" + (fs::current_path() / "preset.json").string(), started);
#else
    EXPECT_EQ((fs::current_path() / "preset.json").string(), started);
#endif
    writeBytes("preset.json", "{ broken");
    fs::create_directory("elsewhere");
    fs::current_path("elsewhere");
    EncoderConfig config{};
    PresetSource source;
    EXPECT_THROW(loadPreset(config, source, started), Json::parse_error);
    EXPECT_EQ("{ broken", source.bytes);
    savePresetKeepingSource(defaultEncoderConfig(), source, started);
    fs::current_path("..");
    EXPECT_EQ(toStoredText(dumpPreset(defaultEncoderConfig())), readBytes("preset.json"));
    EXPECT_EQ("{ broken", readBytes("preset.json.bak"));
    EXPECT_TRUE(fs::is_empty("elsewhere"));
}

}  // namespace
}  // namespace pellnor
