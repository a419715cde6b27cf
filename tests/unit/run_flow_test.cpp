#include "run_flow.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_store.h"
#include "temporary_directory.h"

namespace pellnor {
namespace {

using test::readBytes;
using test::writeBytes;

class RunFlow : public test::InTemporaryDirectory {};

// Whatever the preset is, opening it never throws: the defaults stand in
// where it cannot be used, and the reason names the path.
TEST_F(RunFlow, OpeningThePresetGivesTheRecordOrTheDefaultsWithTheReason) {
    struct Case {
        const char* name;
        const char* bytes;  // null: no preset
        bool usable;
        const char* reason;
    };
    const Case cases[] = {
        {"a preset that loads", nullptr, true, ""},
        {"no preset", nullptr, false, "no preset at "},
        {"a malformed preset", "{ broken", false, " does not load: "},
    };
    const std::string path = files::fullPathOf("preset.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("preset.json");
        EncoderConfig stored = defaultEncoderConfig();
        setFieldText(stored.video.options, "crf=20");
        if (c.usable)
            writeBytes("preset.json", toStoredText(dumpPreset(stored)));
        else if (c.bytes != nullptr)
            writeBytes("preset.json", c.bytes);
        static OpenedPreset opened;
        openPreset(path, opened);
        EXPECT_EQ(c.usable, opened.usable);
        const EncoderConfig expected = c.usable ? stored : defaultEncoderConfig();
        EXPECT_EQ(0, std::memcmp(&expected, &opened.record, sizeof expected));
        EXPECT_NE(std::string::npos, opened.failure.find(c.reason)) << opened.failure;
        if (!c.usable) {
            EXPECT_NE(std::string::npos, opened.failure.find(path)) << opened.failure;
        }
    }
}

// One rule for every caller: S_FALSE is a success; a failure code that
// changed nothing hands back nothing, one that changed the record hands
// it back as a failure's.
TEST(ReadBackRule, GoesByTheCodeAndTheRecord) {
    constexpr std::int32_t kOk = 0;
    constexpr std::int32_t kFalse = 1;
    constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);
    const EncoderConfig handed = defaultEncoderConfig();
    EncoderConfig changed = handed;
    setFieldText(changed.video.options, "crf=22");
    struct Case {
        std::int32_t result;
        const EncoderConfig* back;
        ReadBack verdict;
    };
    const Case cases[] = {
        {kOk, &handed, ReadBack::Record},           {kFalse, &handed, ReadBack::Record},
        {kOk, &changed, ReadBack::Record},          {kFail, &handed, ReadBack::Nothing},
        {kFail, &changed, ReadBack::RecordAfterFailure},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(c.verdict), static_cast<int>(judgeReadBack(c.result, *c.back, handed)))
            << "result " << c.result;
}

// The old preset is kept where the user's work may say more than the
// record; a save that fails keeps the choices beside the preset and says
// what failed, with the path.
TEST_F(RunFlow, SavingTheChoicesKeepsWhatMaySayMore) {
    struct Case {
        const char* name;
        ReadBack readBack;
        bool guessed;
        bool backup;
    };
    const Case cases[] = {
        {"a plain save", ReadBack::Record, false, false},
        {"a read-back that answered a failure", ReadBack::RecordAfterFailure, false, true},
        {"a code page guessed", ReadBack::Record, true, true},
    };
    const std::string path = files::fullPathOf("preset.json");
    const std::string old = toStoredText(dumpPreset(defaultEncoderConfig()));
    EncoderConfig mine = defaultEncoderConfig();
    setFieldText(mine.video.options, "crf=22");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            std::filesystem::remove(name);
        writeBytes("preset.json", old);
        static OpenedPreset opened;
        openPreset(path, opened);
        ASSERT_TRUE(opened.usable);
        EXPECT_EQ("", saveChoices(mine, opened, c.readBack, c.guessed, path));
        EXPECT_EQ(toStoredText(dumpPreset(mine)), readBytes("preset.json"));
        EXPECT_EQ(c.backup ? (std::vector<std::string>{"preset.json", "preset.json.bak"})
                           : std::vector<std::string>{"preset.json"},
                  entries());
    }
    // A text that is not UTF-8 cannot be saved: the message names why.
    static OpenedPreset opened;
    openPreset(path, opened);
    EncoderConfig broken = mine;
    setFieldText(broken.video.options, "\xFF");
    const std::string failure = saveChoices(broken, opened, ReadBack::Record, false, path);
    EXPECT_NE("", failure);
}

// A failed save says what became of the choices: kept beside the preset
// where the folder takes a file, or lost too where nothing can be kept
// (no path at all).
TEST_F(RunFlow, AFailedSaveNamesTheFateOfTheChoices) {
    std::filesystem::create_directory("preset.json");
    const std::string path = files::fullPathOf("preset.json");
    static OpenedPreset opened;
    openPreset(path, opened);
    const std::string kept = saveChoices(defaultEncoderConfig(), opened, ReadBack::Record, false, path);
    EXPECT_NE(std::string::npos, kept.find("; the choices are kept in " + path + ".unsaved")) << kept;
    const std::string lost = saveChoices(defaultEncoderConfig(), opened, ReadBack::Record, false, "");
    EXPECT_NE(std::string::npos, lost.find("; the choices could not be kept either")) << lost;
}

}  // namespace
}  // namespace pellnor
