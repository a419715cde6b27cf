#include "component_text.h"

#include <algorithm>

#include "windows_text_and_handles.h"

namespace pellnor::windows {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

unsigned char byteAt(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// One character of `codePage` at `at`, appended as UTF-8; returns how many
// bytes it took.
std::size_t appendCodePageCharacter(std::string_view bytes, std::size_t at, UINT codePage, std::string& out) {
    const bool lead = IsDBCSLeadByteEx(codePage, byteAt(bytes, at)) != 0;
    const std::size_t length = lead && bytes.size() - at >= 2 ? 2 : 1;
    wchar_t wide[2] = {};
    const int converted = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data() + at,
                                              static_cast<int>(length), wide, 2);
    // The tables give a byte that a single-byte code page leaves undefined,
    // such as 0x81 in 1252, a C1 control of the same number as a stand-in;
    // no ANSI code page has a character there.
    const bool placeholder = converted == 1 && wide[0] >= 0x80 && wide[0] <= 0x9F;
    std::string utf8;
    if (converted <= 0 || placeholder || (lead && length == 1) ||
        !toUtf8(std::wstring_view(wide, static_cast<std::size_t>(converted)), utf8)) {
        out += kReplacement;
        // The byte after a lead byte that made no character with it is read
        // again on its own: it may be an ASCII letter of the text.
        return 1;
    }
    out += utf8;
    return length;
}

}  // namespace

std::string utf8FromCodePage(std::string_view bytes, UINT codePage) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t sequence = utf8SequenceAt(bytes, at);
        if (sequence != 0) {
            out.append(bytes.substr(at, sequence));
            at += sequence;
        } else {
            at += appendCodePageCharacter(bytes, at, codePage, out);
        }
    }
    return out;
}

HandedBackTexts textsToUtf8(EncoderConfig& config, UINT codePage, const EncoderConfig& handedOver) {
    HandedBackTexts texts;
    for (const Field& field : kFields) {
        if (field.kind != FieldKind::Text)
            continue;
        const std::string_view text = fieldText(config, field);
        std::string converted = utf8FromCodePage(text, codePage);
        if (converted == text)
            continue;
        const std::string_view before = fieldText(handedOver, field);
        texts.guessed = texts.guessed || std::any_of(before.begin(), before.end(), [](char c) {
                            return static_cast<unsigned char>(c) >= 0x80;
                        });
        setFieldText(config, field, converted);
        texts.changed = true;
    }
    return texts;
}

}  // namespace pellnor::windows
