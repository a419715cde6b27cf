#include "windows_text_and_handles.h"

#include <climits>

namespace pellnor::windows {

bool toWide(std::string_view utf8, std::wstring& wide) {
    wide.clear();
    if (utf8.empty())
        return true;
    if (utf8.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length == 0)
        return false;
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length) ==
           length;
}

std::wstring toWideReplacing(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX))
        return std::wstring();
    // Without MB_ERR_INVALID_CHARS the system puts U+FFFD in the place of
    // what is not well-formed (Windows Vista on), rather than failing.
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0 && MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, wide.data(), length) != length)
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
