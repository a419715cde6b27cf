#pragma once

// What the native and the Windows fault matrix share: one save under
// faults, and what it must leave behind.

#include <functional>

#include "temporary_directory.h"

namespace pellnor::test {

enum class SaveOutcome { Saves, Throws };

// A temporary file of an ended process beside the preset, for the rows about
// listing and removing files: none, one the save clears, or one that stays.
enum class Leftover { None, Cleared, Stays };

class FaultMatrix : public InTemporaryDirectory {
protected:
    // Saves the defaults over an old preset with the faults that `arm` sets
    // in place until `disarm`. Then "preset.json" holds the new text, or the
    // old bytes when the save threw, and the folder nothing else but a
    // leftover that would not go.
    void expectSave(SaveOutcome outcome, Leftover leftover, const std::function<void()>& arm,
                    const std::function<void()>& disarm);
};

}  // namespace pellnor::test
