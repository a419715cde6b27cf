#pragma once

#include <string>

namespace pellnor {

// Moves `source` over `target` in one step, so a reader sees either the old
// file or the new one, never a partial one. Returns false on failure.
bool replaceFile(const std::string& source, const std::string& target);

// A number that no other running process shares, for temporary file names.
unsigned long currentProcessId();

}  // namespace pellnor
