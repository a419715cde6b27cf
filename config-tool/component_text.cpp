#include "component_text.h"

#include "windows_text_and_handles.h"

namespace pellnor::windows {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

unsigned char byteAt(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// The length of the well-formed UTF-8 sequence at `at`, or 0. Overlong
// forms and surrogates count as malformed, as they do for the preset's
// writer, which must never meet one after this conversion.
std::size_t utf8SequenceAt(std::string_view bytes, std::size_t at) {
    const unsigned char lead = byteAt(bytes, at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(bytes, at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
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

bool textsToUtf8(EncoderConfig& config, UINT codePage) {
    bool changed = false;
    for (const Field& field : kFields) {
        if (field.kind != FieldKind::Text)
            continue;
        const std::string_view text = fieldText(config, field);
        std::string converted = utf8FromCodePage(text, codePage);
        if (converted == text)
            continue;
        setFieldText(config, field, converted);
        changed = true;
    }
    return changed;
}

}  // namespace pellnor::windows
