#pragma once

// Where the encoder component's class is registered, derived from its one
// CLSID, and who holds that registration. Shared by the stand-in and the
// tests that check it leaves other components alone.

#include <windows.h>

#include <cstdio>
#include <string>

#include "encoder_component.h"
#include "windows_text_and_handles.h"

namespace pellnor::stand_in {

// The stand-in's file, as its build names it.
inline constexpr wchar_t kFileName[] = L"pellnor-stand-in-encoder.dll";

inline std::string guidText(const GUID& guid) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

// Under HKEY_LOCAL_MACHINE: Wine's CoCreateInstance looks nowhere else.
inline std::string classKey() {
    return "Software\\Classes\\CLSID\\" + guidText(kEncoderComponentClsid);
}

inline std::string serverKey() {
    return classKey() + "\\InprocServer32";
}

enum class Holder { Nobody, Registered, Unknown };

struct Registration {
    Holder holder = Holder::Nobody;
    std::wstring server;  // the registered DLL's path, when Registered
};

// Only "not found" means that nobody holds the class. Any other failure to
// read the path (a path longer than MAX_PATH, access denied, a value of
// another type) means someone does, and we cannot tell who. Wide, since
// the DLL's folder need not fit the ANSI code page.
[[nodiscard]] inline Registration currentRegistration() {
    wchar_t path[MAX_PATH] = {};
    DWORD size = sizeof path;
    std::wstring key;
    if (!windows::toWide(serverKey(), key))
        return {Holder::Unknown, {}};
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size);
    if (status == ERROR_FILE_NOT_FOUND)
        return {Holder::Nobody, {}};
    if (status != ERROR_SUCCESS)
        return {Holder::Unknown, {}};
    return {Holder::Registered, path};
}

}  // namespace pellnor::stand_in
