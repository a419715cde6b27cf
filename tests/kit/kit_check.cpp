// The steps of run-tests.cmd that plain cmd cannot take itself:
//   kit_check elevated            exit 0 when this prompt is elevated
//   kit_check registration DLL    exit 0 when the component's class is free
//                                 or already the stand-in DLL's, 1 when
//                                 another DLL holds it
//   kit_check register DLL        calls the DLL's DllRegisterServer; exit 0
//   kit_check unregister DLL      on S_OK. In this x64 process, so that the
//                                 registration lands in the view the x64
//                                 tool reads, on an ARM64 Windows too,
//                                 whose System32 regsvr32 is ARM64 and
//                                 cannot load an x64 DLL
//   kit_check remove-stand-in     removes the registration of the class
//                                 where the DLL it names is this kit's
//                                 stand-in by its version resource, under
//                                 whatever name: exit 0 when removed or
//                                 when nothing holds the class, 1 when
//                                 another DLL holds it or removing fails.
//                                 In this x64 process, as above
//   kit_check hash FILE SUMFILE   exit 0 when FILE's SHA-256 is the one in
//                                 SUMFILE ("<hex>  <name>")
//   kit_check summary XML...      prints every failed and skipped case, then
//                                 "N passed, N failed, N skipped"; exit 0
//                                 when nothing failed and every file is there
//   kit_check sandbox FOLDER WSB  writes WSB, a Windows Sandbox
//                                 configuration that maps FOLDER, writable,
//                                 into the sandbox and runs its
//                                 run-tests.cmd there at logon; exit 0 when
//                                 written

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "windows_text_and_handles.h"
#include "stand_in_registration.h"
#include "version_resource.h"

namespace {

using pellnor::windows::toUtf8;
using pellnor::windows::toWide;

int checkElevated() {
    pellnor::windows::ObjectHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return 1;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
        return 1;
    return elevation.TokenIsElevated != 0 ? 0 : 1;
}

std::wstring fullPath(const std::wstring& path) {
    std::wstring full(32768, L'\0');
    full.resize(GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
    return full;
}

int checkRegistration(const std::wstring& ours) {
    using pellnor::stand_in::Holder;
    const pellnor::stand_in::Registration registration = pellnor::stand_in::currentRegistration();
    std::string server;
    switch (registration.holder) {
    case Holder::Nobody:
        return 0;
    case Holder::Registered:
        if (lstrcmpiW(registration.server.c_str(), fullPath(ours).c_str()) == 0) {
            std::printf("The stand-in of this kit is registered already, from an earlier run; it is used.\n");
            return 0;
        }
        if (!toUtf8(registration.server, server))
            server = "a DLL whose name is not Unicode";
        std::printf("The encoder component's class is registered to %s.\n", server.c_str());
        return 1;
    case Holder::Unknown:
        break;
    }
    std::printf("The encoder component's class is registered, to a DLL that cannot be read.\n");
    return 1;
}

std::string readAll(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool sha256Hex(const std::wstring& path, std::string& hex) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    const std::string bytes = readAll(path);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {};
    const bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                     static_cast<ULONG>(bytes.size()), 0) == 0 &&
                      BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    // Nothing is left to lose by then.
    if (hash != nullptr)
        static_cast<void>(BCryptDestroyHash(hash));
    static_cast<void>(BCryptCloseAlgorithmProvider(algorithm, 0));
    if (!done)
        return false;
    char text[3];
    hex.clear();
    for (const unsigned char byte : digest) {
        std::snprintf(text, sizeof text, "%02x", byte);
        hex += text;
    }
    return true;
}

int checkHash(const std::wstring& file, const std::wstring& sums) {
    std::string actual;
    const std::string listed = readAll(sums);
    const std::string expected = listed.substr(0, listed.find_first_of(" \r\n"));
    if (!sha256Hex(file, actual) || expected.empty()) {
        std::printf("Cannot read the executable or its SHA-256.\n");
        return 1;
    }
    if (actual != expected) {
        std::printf("pellnor-config.exe is not the release's: its SHA-256 is %s, the release's %s.\n",
                    actual.c_str(), expected.c_str());
        return 1;
    }
    return 0;
}

std::string attribute(const std::string& tag, const char* name) {
    const std::string key = std::string(" ") + name + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string::npos)
        return std::string();
    const std::size_t start = at + key.size();
    std::string value = tag.substr(start, tag.find('"', start) - start);
    // The entities GoogleTest writes.
    const std::pair<const char*, const char*> entities[] = {
        {"&#x0A;", " "}, {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, text] : entities)
        for (std::size_t found; (found = value.find(entity)) != std::string::npos;)
            value.replace(found, std::strlen(entity), text);
    return value;
}

int summarise(int count, wchar_t** files) {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (!toUtf8(files[i], name))
            name = "?";
        const std::string xml = readAll(files[i]);
        if (xml.find("<testsuites") == std::string::npos) {
            std::printf("FAILED: %s holds no results: its test program did not finish\n", name.c_str());
            ++failed;
            continue;
        }
        for (std::size_t at = xml.find("<testcase "); at != std::string::npos;) {
            const std::size_t next = xml.find("<testcase ", at + 1);
            const std::string item = xml.substr(at, next == std::string::npos ? std::string::npos : next - at);
            const std::string tag = item.substr(0, item.find('>'));
            const std::string test = attribute(tag, "classname") + "." + attribute(tag, "name");
            const std::size_t skip = item.find("<skipped");
            if (item.find("<failure") != std::string::npos) {
                std::printf("FAILED: %s\n", test.c_str());
                ++failed;
            } else if (skip != std::string::npos || attribute(tag, "result") == "skipped") {
                const std::string why =
                    skip != std::string::npos ? attribute(item.substr(skip), "message") : std::string();
                std::printf("skipped: %s: %s\n", test.c_str(), why.c_str());
                ++skipped;
            } else {
                ++passed;
            }
            at = next;
        }
    }
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    return failed == 0 ? 0 : 1;
}

// Inside the sandbox, on the desktop of its one account, as Windows
// Sandbox maps a folder by default.
constexpr char kSandboxFolder[] = "C:\\Users\\WDAGUtilityAccount\\Desktop\\pellnor-tests";

std::string xmlText(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// UTF-8 without a byte-order mark, the XML default: the kit's folder may
// have any name, which no code page of cmd's would carry.
int writeSandboxConfiguration(const std::wstring& folder, const std::wstring& wsb) {
    std::string host;
    if (!pellnor::windows::toUtf8(fullPath(folder), host)) {
        std::fprintf(stderr, "the folder's name is not Unicode\n");
        return 1;
    }
    while (host.size() > 3 && (host.back() == '\\' || host.back() == '.'))
        host.pop_back();
    const std::string inside = kSandboxFolder;
    const std::string configuration =
        "<Configuration>\r\n"
        "  <MappedFolders>\r\n"
        "    <MappedFolder>\r\n"
        "      <HostFolder>" + xmlText(host) + "</HostFolder>\r\n"
        "      <SandboxFolder>" + inside + "</SandboxFolder>\r\n"
        "      <ReadOnly>false</ReadOnly>\r\n"
        "    </MappedFolder>\r\n"
        "  </MappedFolders>\r\n"
        "  <LogonCommand>\r\n"
        "    <Command>cmd.exe /k " + inside + "\\run-tests.cmd</Command>\r\n"
        "  </LogonCommand>\r\n"
        "</Configuration>\r\n";
    std::ofstream out(std::filesystem::path(wsb), std::ios::binary | std::ios::trunc);
    out << configuration;
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write the sandbox's configuration\n");
        return 1;
    }
    return 0;
}

}  // namespace

int callServer(const std::wstring& dll, const char* function) {
    HMODULE server = LoadLibraryExW(fullPath(dll).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (server == nullptr) {
        std::fprintf(stderr, "cannot load the DLL (error %lu)\n", GetLastError());
        return 1;
    }
    using ServerCall = HRESULT(STDAPICALLTYPE*)();
    const auto call = reinterpret_cast<ServerCall>(reinterpret_cast<void*>(GetProcAddress(server, function)));
    const HRESULT result = call != nullptr ? call() : E_NOTIMPL;
    if (result != S_OK)
        std::fprintf(stderr, "%s answered 0x%08lX\n", function, static_cast<unsigned long>(result));
    static_cast<void>(FreeLibrary(server));  // the process ends right after
    return result == S_OK ? 0 : 1;
}

// The way out of the component check's verdict 7: the stand-in's own
// DllUnregisterServer, which removes only a registration of itself.
int removeStandIn() {
    using pellnor::stand_in::Holder;
    const pellnor::stand_in::Registration registration = pellnor::stand_in::currentRegistration();
    if (registration.holder == Holder::Nobody) {
        std::printf("The encoder component's class is not registered: nothing to remove.\n");
        return 0;
    }
    std::string server;
    if (registration.holder == Holder::Unknown || !toUtf8(registration.server, server)) {
        std::printf("The encoder component's class is registered, to a DLL that cannot be read: nothing removed.\n");
        return 1;
    }
    if (!pellnor::kit::isStandIn(registration.server)) {
        std::printf("The encoder component's class is registered to %s, which is not this kit's stand-in: nothing "
                    "removed.\n",
                    server.c_str());
        return 1;
    }
    const int removed = callServer(registration.server, "DllUnregisterServer");
    if (removed == 0)
        std::printf("The kit's stand-in at %s is no longer registered.\n", server.c_str());
    return removed;
}

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"elevated" && argc == 2)
        return checkElevated();
    if (command == L"registration" && argc == 3)
        return checkRegistration(argv[2]);
    if (command == L"register" && argc == 3)
        return callServer(argv[2], "DllRegisterServer");
    if (command == L"unregister" && argc == 3)
        return callServer(argv[2], "DllUnregisterServer");
    if (command == L"remove-stand-in" && argc == 2)
        return removeStandIn();
    if (command == L"hash" && argc == 4)
        return checkHash(argv[2], argv[3]);
    if (command == L"summary" && argc >= 3)
        return summarise(argc - 2, argv + 2);
    if (command == L"sandbox" && argc == 4)
        return writeSandboxConfiguration(argv[2], argv[3]);
    std::fprintf(stderr, "usage: kit_check elevated | registration DLL | register DLL | unregister DLL | remove-stand-in | "
                         "hash FILE SUMFILE | "
                         "summary XML... | sandbox FOLDER WSB\n");
    return 2;
}
