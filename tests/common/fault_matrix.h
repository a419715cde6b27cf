#pragma once

// What the native and the Windows fault matrix share: one save under
// faults, and what it must leave behind.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_store.h"
#include "temporary_directory.h"

namespace pellnor::test {

// One fault of a row: the next `times` calls of `step` fail with `error`.
template <typename Step, typename Error>
struct Fault {
    Step step;
    Error error;
    int times;
};

inline constexpr int kForGood = 1000;

// The faults a row has armed, which the wrappers of the calls meet.
template <typename Step, typename Error>
class Faults {
public:
    using Armed = Fault<Step, Error>;

    void arm(std::vector<Armed> faults) {
        asked_ = faults;
        left_ = std::move(faults);
    }
    void clear() {
        asked_.clear();
        left_.clear();
    }
    // The fault that a call of `step` meets now, if any.
    const Armed* meet(Step step) {
        for (Armed& fault : left_) {
            if (fault.step == step && fault.times > 0) {
                --fault.times;
                return &fault;
            }
        }
        return nullptr;
    }
    // A row whose fault was never met would pass for nothing.
    template <typename Name>
    void expectEveryOneMet(Name name) const {
        for (std::size_t i = 0; i < asked_.size(); ++i)
            EXPECT_LT(left_[i].times, asked_[i].times) << name(asked_[i]) << " was never met";
    }

private:
    std::vector<Armed> asked_;
    std::vector<Armed> left_;
};

enum class SaveOutcome {
    Saves,
    Throws,
    // Throws with the name empty; the next load puts the whole new file in
    // its place, and the next save clears what else is left.
    ThrowsAndRestores,
    // Throws after writing in place was cut short: the name may hold
    // neither text, and the new one lies whole beside it until the next
    // save, which clears it.
    ThrowsWithTheNewTextBeside,
    // Throws with the old file under the name and the whole new file
    // beside it (the lock lost): the next save clears it.
    ThrowsWithTheNewFileBeside,
};

// What a cut-off save left beside the preset, its new file and its lock's
// file, for the rows about listing and removing files: none, what the save
// clears, or a new file that stays, and the lock's file with it.
// SignStays: the new file went, but its name may outlive the delete while
// another program holds it, so the lock's file stays for the next save.
enum class Leftover { None, Cleared, Stays, SignStays };

// What a row starts from besides its faults.
struct SaveSetting {
    bool oldPreset = true;  // an old preset to replace, or the first one
};

// Runs `save`, which must throw SaveFailed that names `left` as its end
// state; its message, or "" where it did not throw one.
std::string expectSaveFails(files::EndState left, const std::function<void()>& save);

class FaultMatrix : public InTemporaryDirectory {
protected:
    // Saves the defaults over an old preset (or as the first one) with the
    // faults that `arm` sets in place until `disarm`. Then "preset.json"
    // holds the new text, or the old bytes when the save threw, and the
    // folder nothing else but a leftover that would not go. The folder is
    // emptied after.
    void expectSave(SaveOutcome outcome, Leftover leftover, const std::function<void()>& arm,
                    const std::function<void()>& disarm, const SaveSetting& setting = {});
};

}  // namespace pellnor::test
