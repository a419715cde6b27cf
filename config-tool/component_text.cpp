#include "component_text.h"

#include <algorithm>

#include "windows_text_and_handles.h"

namespace pellnor::windows {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

unsigned char byteAt(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// The well-formed UTF-8 sequences, by their first byte: how long each is,
// and the range its second byte must lie in (every later byte lies in
// 80..BF). Overlong forms and surrogates fall outside, as they do for the
// preset's writer, which must never meet one after this conversion. From
// the Unicode Standard, table 3-7.
struct SequenceForm {
    unsigned char firstFrom, firstTo;
    std::size_t length;
    unsigned char secondFrom, secondTo;
};
constexpr SequenceForm kSequenceForms[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8SequenceAt(std::string_view bytes, std::size_t at) {
    const unsigned char first = byteAt(bytes, at);
    if (first < 0x80)
        return 1;
    for (const SequenceForm& form : kSequenceForms) {
        if (first < form.firstFrom || first > form.firstTo)
            continue;
        if (bytes.size() - at < form.length)
            return 0;
        for (std::size_t i = 1; i < form.length; ++i) {
            const unsigned char next = byteAt(bytes, at + i);
            if (next < (i == 1 ? form.secondFrom : 0x80) || next > (i == 1 ? form.secondTo : 0xBF))
                return 0;
        }
        return form.length;
    }
    return 0;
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

bool readsOverTextOutsideAscii(const EncoderConfig& config, UINT codePage, const EncoderConfig& handedOver) {
    for (const Field& field : kFields) {
        if (field.kind != FieldKind::Text)
            continue;
        const std::string_view before = fieldText(handedOver, field);
        const bool outsideAscii =
            std::any_of(before.begin(), before.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        const std::string_view text = fieldText(config, field);
        if (outsideAscii && utf8FromCodePage(text, codePage) != text)
            return true;
    }
    return false;
}

}  // namespace pellnor::windows
