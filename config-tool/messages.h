#pragma once

// What the tool says to the user: the caption and the texts of its message
// boxes. The end-to-end tests check the boxes against these.

namespace pellnor::messages {

inline constexpr char kCaption[] = "Error";
inline constexpr char kComInit[] = "Failed to initialize COM.";
inline constexpr char kComponentMissing[] =
    "Failed to initialize the encoder component. Make sure that it is installed.";
inline constexpr char kLoadFailed[] = "Failed to load configuration, using default values.";
inline constexpr char kSaveFailed[] = "Failed to save configuration.";

}  // namespace pellnor::messages
