#include "fault_matrix.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "encoder_config.h"
#include "file_store.h"
#include "preset_file.h"

namespace pellnor::test {

void FaultMatrix::expectSave(SaveOutcome outcome, Leftover leftover, const std::function<void()>& arm,
                             const std::function<void()>& disarm) {
    const std::string old = "{ \"old\": \"preset\" }\r\n";
    writeBytes("preset.json", old);
    const std::string leftoverName = endedTemporaryOf("preset.json");
    if (leftover != Leftover::None)
        writeBytes(leftoverName, "stale");
    arm();
    if (outcome == SaveOutcome::Saves) {
        EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
        EXPECT_EQ(files::toTextMode(dumpPreset(defaultEncoderConfig())), readBytes("preset.json"));
    } else {
        EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
        EXPECT_EQ(old, readBytes("preset.json"));
    }
    disarm();
    std::vector<std::string> expected = {"preset.json"};
    if (leftover == Leftover::Stays)
        expected.push_back(leftoverName);
    EXPECT_EQ(expected, entries());
    std::filesystem::remove(leftoverName);
}

}  // namespace pellnor::test
