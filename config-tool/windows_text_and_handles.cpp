#include "windows_text_and_handles.h"

#include <climits>

namespace pellnor::windows {

namespace {

bool widen(std::string_view utf8, DWORD flags, std::wstring& wide) {
    wide.clear();
    if (utf8.empty())
        return true;
    if (utf8.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
    if (length == 0)
        return false;
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, wide.data(), length) == length;
}

}  // namespace

bool toWide(std::string_view utf8, std::wstring& wide) {
    return widen(utf8, MB_ERR_INVALID_CHARS, wide);
}

std::wstring toWideReplacing(std::string_view bytes) {
    // Without MB_ERR_INVALID_CHARS the system puts U+FFFD in the place of
    // what is not well-formed (Windows Vista on), rather than failing.
    std::wstring wide;
    if (!widen(bytes, 0, wide))
        wide.clear();
    return wide;
}

bool toUtf8(std::wstring_view wide, std::string& utf8) {
    utf8.clear();
    if (wide.empty())
        return true;
    if (wide.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length == 0)
        return false;
    utf8.resize(static_cast<std::size_t>(length));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, utf8.data(), length,
                               nullptr, nullptr) == length;
}

std::wstring extendedPath(const std::wstring& full) {
    const auto startsWith = [&](const wchar_t* start) { return full.rfind(start, 0) == 0; };
    if (startsWith(kExtendedPrefix) || startsWith(L"\\\\.\\"))
        return full;
    if (startsWith(L"\\\\"))
        return std::wstring(kExtendedPrefix) + L"UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return kExtendedPrefix + full;
    return full;
}

}  // namespace pellnor::windows
