#pragma once

// A value of a file's version resource (its first translation), for the
// kit's programs, which know the stand-in and pellnor-config by what their
// build wrote there rather than by a file name any copy may change.

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "pellnor_version.h"
#include "stand_in_registration.h"

namespace pellnor::kit {

// Nothing where the file has no version resource or no such value.
inline std::optional<std::wstring> versionValue(const std::wstring& file, const wchar_t* name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data()))
        return std::nullopt;
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
        length < sizeof(Translation))
        return std::nullopt;
    wchar_t path[64];
    std::swprintf(path, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].codePage,
                  name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &length) || length == 0)
        return std::nullopt;
    return std::wstring(value);
}

// Whether `file`'s version resource says it is `originalFilename` of the
// product `product` (both compared without case).
inline bool isBuildOf(const std::wstring& file, const wchar_t* product, const wchar_t* originalFilename) {
    const std::optional<std::wstring> name = versionValue(file, L"ProductName");
    const std::optional<std::wstring> original = versionValue(file, L"OriginalFilename");
    return name && original && lstrcmpiW(name->c_str(), product) == 0 &&
           lstrcmpiW(original->c_str(), originalFilename) == 0;
}

// The kit's stand-in, whatever name a copy of it has.
inline bool isStandIn(const std::wstring& dll) {
    return isBuildOf(dll, L"" PELLNOR_PRODUCT, stand_in::kFileName);
}

// pellnor-config.exe of any release: every one has carried these two
// (its CompanyName changed in 1.5.0).
inline bool isPellnorConfig(const std::wstring& exe) {
    return isBuildOf(exe, L"" PELLNOR_PRODUCT, L"pellnor-config.exe");
}

}  // namespace pellnor::kit
