#pragma once

#include <string>

namespace pellnor::test {

// What a Windows text-mode write makes of `text`.
inline std::string withCrLf(const std::string& text) {
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    return converted;
}

}  // namespace pellnor::test
