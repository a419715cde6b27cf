#pragma once

// The texts a component hands back, made fit for the preset. A component
// that makes its Windows calls in their ANSI forms fills the record in the
// system's ANSI code page, which for any letter outside ASCII is not UTF-8;
// the preset holds UTF-8 only.

#include <windows.h>

#include <string>
#include <string_view>

#include "encoder_config.h"

namespace pellnor::windows {

// Runs of `bytes` that are UTF-8 stay byte for byte; every other character
// is read in `codePage`, a double-byte one's two bytes together. A byte the
// code page has no character for, or a lead byte whose second byte is
// missing or wrong, becomes U+FFFD.
[[nodiscard]] std::string utf8FromCodePage(std::string_view bytes, UINT codePage);

// What textsToUtf8 did to a record.
struct HandedBackTexts {
    bool changed = false;  // a text was read in the code page
    // One of them in a field that held letters outside ASCII in the record
    // as it was handed over: there the code page may be a guess over what
    // the field said, as when a component showed UTF-8 in the code page
    // and handed it back so.
    bool guessed = false;
};

// Every text field of `config` so converted, each cut to its field's width
// at a character boundary; `handedOver` is the record as it was before the
// component filled it. A record whose texts are all UTF-8 is left as it
// is, byte for byte.
HandedBackTexts textsToUtf8(EncoderConfig& config, UINT codePage, const EncoderConfig& handedOver);

}  // namespace pellnor::windows
