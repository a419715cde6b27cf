#include "fault_matrix.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder_config.h"
#include "file_store.h"
#include "preset_file.h"

namespace pellnor::test {

std::string expectSaveFails(files::EndState left, const std::function<void()>& save) {
    try {
        save();
        ADD_FAILURE() << "the save did not fail";
    } catch (const files::SaveFailed& failed) {
        EXPECT_EQ(static_cast<int>(left), static_cast<int>(failed.state())) << failed.what();
        return failed.what();
    }
    return "";
}

void FaultMatrix::expectSave(SaveOutcome outcome, Leftover leftover, const std::function<void()>& arm,
                             const std::function<void()>& disarm, const SaveSetting& setting) {
    const std::string old = "{ \"old\": \"preset\" }\r\n";
    const std::string saved = toStoredText(dumpPreset(defaultEncoderConfig()));
    if (setting.oldPreset)
        writeBytes("preset.json", old);
    const std::string leftoverName = cutOffTemporaryOf("preset.json");
    // A save cut off leaves its new file and its lock's file, the sign that
    // sends the next save looking.
    if (leftover != Leftover::None) {
        writeBytes(leftoverName, "stale");
        writeBytes("preset.json.lock", "");
    }
    arm();
    // Every failure is a SaveFailed that names what it left.
    const auto expectFailure = [](files::EndState left) {
        static_cast<void>(expectSaveFails(left, [] { savePreset(defaultEncoderConfig()); }));  // the state says it
    };
    std::vector<std::string> expected;
    switch (outcome) {
    case SaveOutcome::Saves:
        EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
        EXPECT_EQ(saved, readBytes("preset.json"));
        expected.push_back("preset.json");
        break;
    case SaveOutcome::Throws:
        expectFailure(files::EndState::OldFile);
        if (setting.oldPreset) {
            EXPECT_EQ(old, readBytes("preset.json"));
            expected.push_back("preset.json");
        }
        break;
    case SaveOutcome::ThrowsWithTheNewTextBeside:
    case SaveOutcome::ThrowsWithTheNewFileBeside: {
        const bool torn = outcome == SaveOutcome::ThrowsWithTheNewTextBeside;
        expectFailure(torn ? files::EndState::TornWithNewBeside : files::EndState::NewBesideOld);
        if (torn) {
            // Torn, the file never parses: it starts with a NUL.
            const std::string now = readBytes("preset.json");
            EXPECT_TRUE(!now.empty() && now.front() == '\0') << now;
        } else {
            EXPECT_EQ(old, readBytes("preset.json"));
        }
        disarm();
        std::vector<std::string> beside;
        for (const std::string& name : entries()) {
            if (name != "preset.json" && name != leftoverName && name != "preset.json.lock")
                beside.push_back(name);
        }
        ASSERT_EQ(1u, beside.size());
        EXPECT_EQ(saved, readBytes(beside.front()));
        EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
        expected.push_back("preset.json");
        break;
    }
    case SaveOutcome::ThrowsAndRestores: {
        expectFailure(files::EndState::NewForTheNextLoad);
        disarm();
        // The name is empty; the next run's load finds the whole new file.
        EncoderConfig config{};
        PresetSource source;
        EXPECT_NO_THROW(loadPreset(config, source));
        EXPECT_EQ(saved, source.bytes);
        EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
        expected.push_back("preset.json");
        break;
    }
    }
    disarm();
    // One that would not go stays, and so does the sign.
    if (leftover == Leftover::Stays)
        expected.push_back(leftoverName);
    if (leftover == Leftover::Stays || leftover == Leftover::SignStays)
        expected.push_back("preset.json.lock");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, entries());
    for (const std::string& name : entries())
        std::filesystem::remove(name);
}

}  // namespace pellnor::test
