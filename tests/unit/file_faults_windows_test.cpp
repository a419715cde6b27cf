// Each Windows call of a load and a save made to fail, for good and once.
// The file module is linked into this program, so its calls go through
// this program's own import table; the test points the entries it needs at
// the wrappers below, which fail on demand and otherwise pass the call on.
// Most wrappers fail only calls about the preset's files. Those whose
// arguments name no file (the token, process, volume and handle queries)
// fail whichever call meets an armed fault, and no other code of this
// program makes them while a row runs.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "file_store.h"
#include "preset_file.h"
#include "fault_matrix.h"

namespace pellnor {
namespace {

enum class Step {
    Open,        // CreateFileW of the preset, to read it
    Size,        // GetFileSizeEx
    Read,        // ReadFile
    Find,        // FindFirstFileExW of the preset, to see whether it is a link
    FinalPath,   // GetFinalPathNameByHandleW
    Attributes,  // GetFileAttributesW, for the read-only flag
    List,        // FindFirstFileExW of the leftover pattern
    Create,      // CreateFileW of the temporary file
    Write,       // WriteFile
    Flush,       // FlushFileBuffers
    Close,       // CloseHandle
    Move,        // MoveFileExW
    Remove,      // DeleteFileW
    Rules,       // GetSecurityInfo: the preset's access rules, or a link's owner
    SetRules,    // SetSecurityInfo: the rules put on the temporary file
    Access,      // AccessCheck: whether the rules let this user write the preset
    Created,     // GetFileTime: the preset's creation time
    BackupCreate,  // CreateFileW of the backup's temporary file
    NewRules,    // GetSecurityInfo of the temporary file: its rules read back differ from the kept ones
    ExactRules,  // SetKernelObjectSecurity: the kept rules set exactly on the temporary file
    Remote,      // GetDriveTypeW: the preset's volume says it is remote
    Encrypt,     // DuplicateEncryptionInfoFile: the temporary file made with the preset's encryption users
    Volume,      // GetVolumeInformationByHandleW: whether the file system keeps rules
    FileInfo,    // GetFileInformationByHandle: whether two folders are one
    Token,       // DuplicateToken: the token the access check weighs
    SetCreated,  // SetFileTime: the creation time put on the temporary file
    Process,     // OpenProcess: whether a leftover's process still runs
};

const char* stepName(Step step) {
    static const char* const names[] = {"open",   "size",  "read",      "find",      "final path",
                                        "attributes", "list", "create", "write",   "flush",
                                        "close",  "move",  "remove",    "rules",     "set rules",
                                        "access check", "creation time", "create the backup",
                                        "rules read back", "set the rules exactly", "remote volume",
                                        "duplicate the encryption", "volume information", "file information",
                                        "duplicate the token", "set the creation time", "open the process"};
    return names[static_cast<int>(step)];
}

// Besides an error code, a write may take fewer bytes than asked, or none at
// all while it reports success.
constexpr DWORD kShortWrite = 0xFFFF0001;
constexpr DWORD kNoProgress = 0xFFFF0002;
// An access check that works and finds that this user may not write.
constexpr DWORD kDenied = 0xFFFF0003;
// A call that works and answers something else than the file system had:
// rules read back that differ, a volume that is remote.
constexpr DWORD kOtherAnswer = 0xFFFF0004;

// The error is a Windows error code, or kShortWrite, kNoProgress or kDenied.
using Fault = test::Fault<Step, DWORD>;
using test::kForGood;

std::string faultName(const Fault& fault) {
    std::string error = fault.error == kShortWrite   ? "a short write"
                        : fault.error == kNoProgress ? "a write that takes nothing"
                        : fault.error == kDenied     ? "writing denied"
                        : fault.error == kOtherAnswer ? "another answer"
                                                     : "error " + std::to_string(fault.error);
    const std::string times = fault.times == kForGood ? " for good"
                              : fault.times == 1      ? " once"
                                                      : " " + std::to_string(fault.times) + " times";
    return std::string(stepName(fault.step)) + ": " + error + times;
}

test::Faults<Step, DWORD> g_faults;
std::set<HANDLE> g_presetReads;
// The temporary files being written, and their paths.
std::map<HANDLE, std::wstring> g_temporaries;
// How often a reader, as a scanner would, could and could not open a
// temporary file while it was being written.
int g_readerOpened = 0;
int g_readerRefused = 0;
// Makes the search for the preset report it as a symbolic link.
bool g_presetIsLink = false;
// When set, the owner that asking for an owner alone reports, in SDDL
// ("BG" for Guests): Wine shows no owner of a link of its own.
const wchar_t* g_reportedOwner = nullptr;
// Makes the preset and its temporary files show rules that name only
// another machine's accounts, as a Samba server or a NAS reports them.
bool g_foreignRules = false;
const wchar_t kForeignRules[] =
    L"O:S-1-5-21-7-8-9-1001G:S-1-5-21-7-8-9-513D:(A;;FA;;;S-1-5-21-7-8-9-1001)(A;;FR;;;S-1-5-21-7-8-9-513)";
// Handles of the preset opened to read its rules.
std::set<HANDLE> g_presetInspections;
// Makes the preset report itself as encrypted, and the encryption helper
// as missing from advapi32, as Wine's is.
bool g_presetEncrypted = false;
bool g_noDuplicateEncryption = false;
// What the encryption helper was last asked to copy, from and to.
std::wstring g_encryptedFrom;
std::wstring g_encryptedTo;
// How often the kept rules were set exactly.
int g_exactRulesSet = 0;
// The folder searches that list leftovers, and how many names they handed
// to the file module.
std::set<HANDLE> g_listings;
int g_namesListed = 0;

// The fault the call meets now, if any.
const Fault* injected(Step step) {
    return g_faults.meet(step);
}

// True, with the error set, when the call is to fail now.
bool fails(Step step) {
    const Fault* fault = injected(step);
    if (fault == nullptr)
        return false;
    SetLastError(fault->error);
    return true;
}

bool endsWith(std::wstring_view text, std::wstring_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isTemporary(const wchar_t* path) {
    return endsWith(path, L".tmp");
}

bool isPreset(const wchar_t* path) {
    return endsWith(path, L"preset.json");
}

// This program's import of `function`, from whichever system library,
// now leads to `replacement`; the original is returned, or null when the
// program has no such import or its slot cannot be written.
void* redirectImport(const char* function, void* replacement) {
    auto* image = reinterpret_cast<char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(image + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(image + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(image + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0)
                continue;
            DWORD protection = 0;
            // Without write access to the slot, writing it would crash the
            // program instead of failing the test.
            if (!VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &protection))
                return nullptr;
            void* original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            DWORD unused = 0;
            // The slot holds the wrapper either way; left writable is only untidy.
            static_cast<void>(VirtualProtect(&slots->u1.Function, sizeof(void*), protection, &unused));
            return original;
        }
    }
    return nullptr;
}

// The wrappers and the calls they pass on to.
#define PELLNOR_REAL(function) decltype(&function) real##function = nullptr

PELLNOR_REAL(CreateFileW);
PELLNOR_REAL(GetFileSizeEx);
PELLNOR_REAL(ReadFile);
PELLNOR_REAL(FindFirstFileExW);
PELLNOR_REAL(FindNextFileW);
PELLNOR_REAL(FindClose);
PELLNOR_REAL(GetFinalPathNameByHandleW);
PELLNOR_REAL(GetFileAttributesW);
PELLNOR_REAL(WriteFile);
PELLNOR_REAL(FlushFileBuffers);
PELLNOR_REAL(CloseHandle);
PELLNOR_REAL(MoveFileExW);
PELLNOR_REAL(DeleteFileW);
PELLNOR_REAL(GetSecurityInfo);
PELLNOR_REAL(SetSecurityInfo);
PELLNOR_REAL(AccessCheck);
PELLNOR_REAL(GetFileTime);
PELLNOR_REAL(SetKernelObjectSecurity);
PELLNOR_REAL(GetDriveTypeW);
PELLNOR_REAL(GetProcAddress);
PELLNOR_REAL(GetVolumeInformationByHandleW);
PELLNOR_REAL(GetFileInformationByHandle);
PELLNOR_REAL(DuplicateToken);
PELLNOR_REAL(SetFileTime);
PELLNOR_REAL(OpenProcess);

HANDLE WINAPI fakeCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE from) {
    // Made new, or opened once the encryption helper has made it.
    const bool temporary = isTemporary(path) && (disposition == CREATE_NEW || (access & GENERIC_WRITE) != 0);
    const bool backup = temporary && disposition == CREATE_NEW && std::wcsstr(path, L"preset.json.bak.") != nullptr;
    const bool presetRead = isPreset(path) && (access & GENERIC_READ) != 0;
    const bool inspection = isPreset(path) && (access & READ_CONTROL) != 0;
    if ((backup && fails(Step::BackupCreate)) || (temporary && disposition == CREATE_NEW && fails(Step::Create)) ||
        (presetRead && fails(Step::Open)))
        return INVALID_HANDLE_VALUE;
    const HANDLE file = realCreateFileW(path, access, share, security, disposition, flags, from);
    if (file != INVALID_HANDLE_VALUE && temporary)
        g_temporaries[file] = path;
    if (file != INVALID_HANDLE_VALUE && presetRead)
        g_presetReads.insert(file);
    if (file != INVALID_HANDLE_VALUE && inspection)
        g_presetInspections.insert(file);
    return file;
}

BOOL WINAPI fakeGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    if (g_presetReads.count(file) != 0 && fails(Step::Size))
        return FALSE;
    return realGetFileSizeEx(file, size);
}

BOOL WINAPI fakeReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    if (g_presetReads.count(file) != 0 && fails(Step::Read))
        return FALSE;
    return realReadFile(file, data, size, got, overlapped);
}

HANDLE WINAPI fakeFindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                                   FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
    const bool listing = std::wcschr(pattern, L'*') != nullptr;
    if ((listing && endsWith(pattern, L"preset.json.*.tmp") && fails(Step::List)) ||
        (!listing && isPreset(pattern) && fails(Step::Find)))
        return INVALID_HANDLE_VALUE;
    const HANDLE found = realFindFirstFileExW(pattern, level, data, search, filter, flags);
    if (found != INVALID_HANDLE_VALUE && listing) {
        g_listings.insert(found);
        ++g_namesListed;
    }
    if (found != INVALID_HANDLE_VALUE && !listing && g_presetIsLink && isPreset(pattern)) {
        auto* entry = static_cast<WIN32_FIND_DATAW*>(data);
        entry->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        entry->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    }
    return found;
}

BOOL WINAPI fakeFindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
    const BOOL found = realFindNextFileW(search, data);
    if (found && g_listings.count(search) != 0)
        ++g_namesListed;
    return found;
}

BOOL WINAPI fakeFindClose(HANDLE search) {
    g_listings.erase(search);
    return realFindClose(search);
}

DWORD WINAPI fakeGetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
    if (fails(Step::FinalPath))
        return 0;
    return realGetFinalPathNameByHandleW(file, path, size, flags);
}

DWORD WINAPI fakeGetFileAttributesW(LPCWSTR path) {
    if (isPreset(path) && fails(Step::Attributes))
        return INVALID_FILE_ATTRIBUTES;
    const DWORD attributes = realGetFileAttributesW(path);
    if (isPreset(path) && g_presetEncrypted && attributes != INVALID_FILE_ATTRIBUTES)
        return attributes | FILE_ATTRIBUTE_ENCRYPTED;
    return attributes;
}

// A scanner or an indexer may open a new file while it is written; that
// must cost the save nothing, so the file shares reading.
void openAsAReaderWould(const std::wstring& path) {
    const HANDLE reader = realCreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) {
        ++g_readerRefused;
        return;
    }
    ++g_readerOpened;
    static_cast<void>(realCloseHandle(reader));  // nothing was read through it
}

BOOL WINAPI fakeWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD put, LPOVERLAPPED overlapped) {
    const auto temporary = g_temporaries.find(file);
    if (temporary != g_temporaries.end()) {
        openAsAReaderWould(temporary->second);
        if (const Fault* fault = injected(Step::Write)) {
            if (fault->error == kNoProgress) {
                *put = 0;
                return TRUE;
            }
            if (fault->error == kShortWrite)
                return realWriteFile(file, data, size > 1 ? size / 2 : size, put, overlapped);
            SetLastError(fault->error);
            return FALSE;
        }
    }
    return realWriteFile(file, data, size, put, overlapped);
}

BOOL WINAPI fakeFlushFileBuffers(HANDLE file) {
    if (g_temporaries.count(file) != 0 && fails(Step::Flush))
        return FALSE;
    return realFlushFileBuffers(file);
}

BOOL WINAPI fakeCloseHandle(HANDLE handle) {
    const bool temporary = g_temporaries.erase(handle) != 0;
    g_presetReads.erase(handle);
    g_presetInspections.erase(handle);
    const BOOL closed = realCloseHandle(handle);
    // As on a network drive: the handle is gone, and the data may be too.
    if (temporary && fails(Step::Close))
        return FALSE;
    return closed;
}

BOOL WINAPI fakeMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (isTemporary(from) && fails(Step::Move))
        return FALSE;
    return realMoveFileExW(from, to, flags);
}

BOOL WINAPI fakeDeleteFileW(LPCWSTR path) {
    if (isTemporary(path) && fails(Step::Remove))
        return FALSE;
    return realDeleteFileW(path);
}

// Answers as GetSecurityInfo does, from rules given in SDDL. The caller
// frees the descriptor with LocalFree, as this one is made.
DWORD answerRules(const wchar_t* sddl, PSID* owner, PSID* group, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor, nullptr))
        return GetLastError();
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    if ((owner != nullptr && !GetSecurityDescriptorOwner(*descriptor, owner, &defaulted)) ||
        (group != nullptr && !GetSecurityDescriptorGroup(*descriptor, group, &defaulted)) ||
        (dacl != nullptr && !GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted)))
        return GetLastError();
    return ERROR_SUCCESS;
}

// The security calls answer their error rather than setting it.
DWORD WINAPI fakeGetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                                 PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (const Fault* fault = injected(Step::Rules))
        return fault->error;
    const bool temporary = g_temporaries.count(handle) != 0;
    if (temporary && (what & DACL_SECURITY_INFORMATION) != 0) {
        if (const Fault* fault = injected(Step::NewRules)) {
            if (fault->error != kOtherAnswer)
                return fault->error;
            // Everyone may change it: looser than any rules a row keeps.
            return answerRules(L"D:(A;;FA;;;WD)", owner, group, dacl, descriptor);
        }
    }
    if (g_foreignRules && (temporary || g_presetInspections.count(handle) != 0))
        return answerRules(kForeignRules, owner, group, dacl, descriptor);
    if (g_reportedOwner != nullptr && what == OWNER_SECURITY_INFORMATION && owner != nullptr)
        return answerRules((std::wstring(L"O:") + g_reportedOwner).c_str(), owner, nullptr, nullptr, descriptor);
    return realGetSecurityInfo(handle, type, what, owner, group, dacl, sacl, descriptor);
}

DWORD WINAPI fakeSetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner,
                                 PSID group, PACL dacl, PACL sacl) {
    if (const Fault* fault = injected(Step::SetRules))
        return fault->error;
    return realSetSecurityInfo(handle, type, what, owner, group, dacl, sacl);
}

BOOL WINAPI fakeAccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desired, PGENERIC_MAPPING mapping,
                            PPRIVILEGE_SET privileges, LPDWORD privilegesSize, LPDWORD granted, LPBOOL allowed) {
    if (const Fault* fault = injected(Step::Access)) {
        if (fault->error != kDenied) {
            SetLastError(fault->error);
            return FALSE;
        }
        *granted = 0;
        *allowed = FALSE;
        return TRUE;
    }
    return realAccessCheck(descriptor, token, desired, mapping, privileges, privilegesSize, granted, allowed);
}

BOOL WINAPI fakeGetFileTime(HANDLE file, LPFILETIME created, LPFILETIME accessed, LPFILETIME written) {
    if (fails(Step::Created))
        return FALSE;
    return realGetFileTime(file, created, accessed, written);
}

BOOL WINAPI fakeSetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor) {
    if (fails(Step::ExactRules))
        return FALSE;
    ++g_exactRulesSet;
    return realSetKernelObjectSecurity(handle, what, descriptor);
}

UINT WINAPI fakeGetDriveTypeW(LPCWSTR root) {
    if (injected(Step::Remote) != nullptr)
        return DRIVE_REMOTE;
    return realGetDriveTypeW(root);
}

// What advapi32 does on Windows, as far as a test under Wine can see it:
// the new file is made, with the attributes and rules asked for.
DWORD WINAPI fakeDuplicateEncryptionInfoFile(LPCWSTR from, LPCWSTR to, DWORD disposition, DWORD attributes,
                                             LPSECURITY_ATTRIBUTES security) {
    g_encryptedFrom = from;
    g_encryptedTo = to;
    if (const Fault* fault = injected(Step::Encrypt))
        return fault->error;
    const HANDLE made = realCreateFileW(to, GENERIC_WRITE, 0, security, disposition,
                                        attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_ENCRYPTED), nullptr);
    if (made == INVALID_HANDLE_VALUE)
        return GetLastError();
    static_cast<void>(realCloseHandle(made));  // nothing was written through it
    return ERROR_SUCCESS;
}

FARPROC WINAPI fakeGetProcAddress(HMODULE module, LPCSTR name) {
    // A name rather than an ordinal, and the one the file module looks up.
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "DuplicateEncryptionInfoFile") == 0) {
        if (g_noDuplicateEncryption) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fakeDuplicateEncryptionInfoFile));
    }
    return realGetProcAddress(module, name);
}

BOOL WINAPI fakeGetVolumeInformationByHandleW(HANDLE file, LPWSTR name, DWORD nameSize, LPDWORD serial,
                                              LPDWORD longest, LPDWORD flags, LPWSTR system, DWORD systemSize) {
    if (fails(Step::Volume))
        return FALSE;
    return realGetVolumeInformationByHandleW(file, name, nameSize, serial, longest, flags, system, systemSize);
}

BOOL WINAPI fakeGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (fails(Step::FileInfo))
        return FALSE;
    return realGetFileInformationByHandle(file, info);
}

BOOL WINAPI fakeDuplicateToken(HANDLE token, SECURITY_IMPERSONATION_LEVEL level, PHANDLE duplicated) {
    if (fails(Step::Token))
        return FALSE;
    return realDuplicateToken(token, level, duplicated);
}

BOOL WINAPI fakeSetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed, const FILETIME* written) {
    if (g_temporaries.count(file) != 0 && fails(Step::SetCreated))
        return FALSE;
    return realSetFileTime(file, created, accessed, written);
}

HANDLE WINAPI fakeOpenProcess(DWORD access, BOOL inherit, DWORD id) {
    if (fails(Step::Process))
        return nullptr;
    return realOpenProcess(access, inherit, id);
}

#define PELLNOR_REDIRECT(function) \
    real##function = reinterpret_cast<decltype(&function)>( \
        redirectImport(#function, reinterpret_cast<void*>(&fake##function)))

void redirectEveryImport() {
    PELLNOR_REDIRECT(CreateFileW);
    PELLNOR_REDIRECT(GetFileSizeEx);
    PELLNOR_REDIRECT(ReadFile);
    PELLNOR_REDIRECT(FindFirstFileExW);
    PELLNOR_REDIRECT(FindNextFileW);
    PELLNOR_REDIRECT(FindClose);
    PELLNOR_REDIRECT(GetFinalPathNameByHandleW);
    PELLNOR_REDIRECT(GetFileAttributesW);
    PELLNOR_REDIRECT(WriteFile);
    PELLNOR_REDIRECT(FlushFileBuffers);
    PELLNOR_REDIRECT(CloseHandle);
    PELLNOR_REDIRECT(MoveFileExW);
    PELLNOR_REDIRECT(DeleteFileW);
    PELLNOR_REDIRECT(GetSecurityInfo);
    PELLNOR_REDIRECT(SetSecurityInfo);
    PELLNOR_REDIRECT(AccessCheck);
    PELLNOR_REDIRECT(GetFileTime);
    PELLNOR_REDIRECT(SetKernelObjectSecurity);
    PELLNOR_REDIRECT(GetDriveTypeW);
    PELLNOR_REDIRECT(GetProcAddress);
    PELLNOR_REDIRECT(GetVolumeInformationByHandleW);
    PELLNOR_REDIRECT(GetFileInformationByHandle);
    PELLNOR_REDIRECT(DuplicateToken);
    PELLNOR_REDIRECT(SetFileTime);
    PELLNOR_REDIRECT(OpenProcess);
}

void noPause(unsigned) {}

using test::readBytes;
using test::writeBytes;

using test::Leftover;
using test::SaveOutcome;

// What the preset is, besides a plain local file of this user's.
enum class Preset {
    Plain,
    Link,            // the search reports it as a symbolic link
    ForeignLocal,    // its rules name only another machine's accounts
    ForeignRemote,   // the same, on a volume that says it is remote
    Encrypted,       // it reports itself as encrypted
    EncryptedNoHelper,  // the same, where advapi32 has no DuplicateEncryptionInfoFile
};

struct SaveCase {
    std::vector<Fault> faults;
    SaveOutcome outcome;
    Leftover leftover = Leftover::None;
    Preset preset = Preset::Plain;
    int exactRulesSet = 0;  // how often the kept rules must be set exactly
};

std::string presetName(Preset preset) {
    switch (preset) {
    case Preset::Plain: return "";
    case Preset::Link: return "the preset is a link; ";
    case Preset::ForeignLocal: return "another machine's rules, local; ";
    case Preset::ForeignRemote: return "another machine's rules, remote; ";
    case Preset::Encrypted: return "encrypted; ";
    case Preset::EncryptedNoHelper: return "encrypted, no helper; ";
    }
    return "";
}

std::string caseName(const SaveCase& c) {
    std::string name = presetName(c.preset);
    for (const Fault& fault : c.faults)
        name += faultName(fault) + "; ";
    return name.empty() ? "nothing fails" : name;
}

void PrintTo(const SaveCase& c, std::ostream* out) {
    *out << caseName(c);
}

class WindowsCallFaults : public test::FaultMatrix {
protected:
    // Once for the program, whichever suite comes first: a second time
    // would take the wrappers for the real calls.
    static void SetUpTestSuite() {
        static const bool redirected = (redirectEveryImport(), true);
        static_cast<void>(redirected);
    }

    void SetUp() override {
        test::FaultMatrix::SetUp();
        // Null when the program lacks the import or its slot could not be written.
        for (const void* real : {reinterpret_cast<const void*>(realCreateFileW),
                                 reinterpret_cast<const void*>(realGetSecurityInfo),
                                 reinterpret_cast<const void*>(realAccessCheck),
                                 reinterpret_cast<const void*>(realFindNextFileW),
                                 reinterpret_cast<const void*>(realSetKernelObjectSecurity),
                                 reinterpret_cast<const void*>(realGetDriveTypeW),
                                 reinterpret_cast<const void*>(realGetProcAddress),
                                 reinterpret_cast<const void*>(realOpenProcess)})
            ASSERT_NE(nullptr, real) << "an import was not redirected";
        previousPause_ = files::setPause(&noPause);
    }
    void TearDown() override {
        g_faults.clear();
        setPreset(Preset::Plain);
        g_reportedOwner = nullptr;
        files::setPause(previousPause_);
        test::FaultMatrix::TearDown();
    }

    static void setPreset(Preset preset) {
        g_presetIsLink = preset == Preset::Link;
        g_foreignRules = preset == Preset::ForeignLocal || preset == Preset::ForeignRemote;
        g_presetEncrypted = preset == Preset::Encrypted || preset == Preset::EncryptedNoHelper;
        g_noDuplicateEncryption = preset == Preset::EncryptedNoHelper;
    }

private:
    files::Pause previousPause_ = nullptr;
};

// What other programs, disks and file systems answer.
constexpr DWORD kLasting[] = {ERROR_DISK_FULL, ERROR_IO_DEVICE, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                              ERROR_LOCK_VIOLATION};
// What another program's handle or lock answers for a moment.
constexpr DWORD kBrief[] = {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION};
// What file systems answer that cannot name a file's final path.
constexpr DWORD kUnnamed[] = {ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED, ERROR_PATH_NOT_FOUND};

std::vector<SaveCase> saveCases() {
    std::vector<SaveCase> cases;
    for (const Step step : {Step::Find, Step::Attributes, Step::Create, Step::Write, Step::Flush, Step::Close,
                            Step::Move}) {
        for (const DWORD error : kLasting)
            cases.push_back({{{step, error, kForGood}}, SaveOutcome::Throws});
        for (const DWORD error : kBrief)
            cases.push_back({{{step, error, 1}}, SaveOutcome::Saves});
    }
    // A plain file is replaced under its name, whatever its final path.
    for (const DWORD error : kUnnamed) {
        cases.push_back({{{Step::FinalPath, error, kForGood}}, SaveOutcome::Saves});
        cases.push_back({{{Step::FinalPath, error, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::Link});
    }
    cases.push_back({{{Step::FinalPath, ERROR_SHARING_VIOLATION, 1}}, SaveOutcome::Saves, Leftover::None, Preset::Link});
    cases.push_back({{}, SaveOutcome::Saves, Leftover::None, Preset::Link});
    // Folders that cannot be told apart are taken for one: the name is
    // replaced as it is.
    cases.push_back({{{Step::FileInfo, ERROR_INVALID_FUNCTION, kForGood}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Write, kNoProgress, kForGood}}, SaveOutcome::Throws});
    cases.push_back({{{Step::Write, kNoProgress, 1}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Write, kShortWrite, kForGood}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Create, ERROR_FILE_EXISTS, 3}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Create, ERROR_FILE_EXISTS, kForGood}}, SaveOutcome::Throws});
    // Leftovers that cannot be found or removed wait for the next save.
    for (const DWORD error : kLasting) {
        cases.push_back({{{Step::List, error, kForGood}}, SaveOutcome::Saves, Leftover::Stays});
        cases.push_back({{{Step::Remove, error, kForGood}}, SaveOutcome::Saves, Leftover::Stays});
    }
    for (const DWORD error : kBrief)
        cases.push_back({{{Step::Remove, error, 1}}, SaveOutcome::Saves, Leftover::Cleared});
    // A process this user may not open (another user's instance, an
    // elevated one) is still running; only an id that names no process
    // has ended.
    cases.push_back({{{Step::Process, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Saves, Leftover::Stays});
    cases.push_back({{{Step::Process, ERROR_INVALID_PARAMETER, kForGood}}, SaveOutcome::Saves, Leftover::Cleared});
    // Rules that cannot be read or put on the replacement refuse the save:
    // it must never loosen who may read or change the preset. So does a
    // check that cannot tell whether this user may write it, or that says
    // no. A creation time that cannot be read or set is only not kept.
    for (const DWORD error : kLasting) {
        cases.push_back({{{Step::Rules, error, kForGood}}, SaveOutcome::Throws});
        cases.push_back({{{Step::SetRules, error, kForGood}}, SaveOutcome::Throws});
    }
    for (const DWORD error : kBrief)
        cases.push_back({{{Step::Rules, error, 1}}, SaveOutcome::Saves});
    cases.push_back({{{Step::SetRules, ERROR_ACCESS_DENIED, 1}}, SaveOutcome::Throws});
    cases.push_back({{{Step::Rules, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::Link});
    cases.push_back({{{Step::Access, kDenied, kForGood}}, SaveOutcome::Throws});
    cases.push_back({{{Step::Access, ERROR_INVALID_SECURITY_DESCR, kForGood}}, SaveOutcome::Throws});
    cases.push_back({{{Step::Token, ERROR_NOT_ENOUGH_MEMORY, kForGood}}, SaveOutcome::Throws});
    cases.push_back({{{Step::Created, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Created, ERROR_INVALID_FUNCTION, kForGood}}, SaveOutcome::Saves});
    cases.push_back({{{Step::SetCreated, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Saves});
    // A file system that does not say whether it keeps rules is given them.
    cases.push_back({{{Step::Volume, ERROR_INVALID_FUNCTION, kForGood}}, SaveOutcome::Saves});
    // Rules that name another machine's accounts are that machine's to
    // weigh: on a remote volume the server decides; locally this
    // machine's check refuses, as the file system would.
    cases.push_back({{}, SaveOutcome::Throws, Leftover::None, Preset::ForeignLocal});
    cases.push_back({{{Step::Remote, kOtherAnswer, kForGood}}, SaveOutcome::Saves, Leftover::None, Preset::ForeignRemote});
    // Rules that come back other than kept: the file is made again with
    // the kept ones exactly, and refused when even they do not hold.
    cases.push_back({{{Step::NewRules, kOtherAnswer, 1}}, SaveOutcome::Saves, Leftover::None, Preset::Plain, 1});
    cases.push_back({{{Step::NewRules, kOtherAnswer, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::Plain, 1});
    cases.push_back({{{Step::NewRules, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Throws});
    cases.push_back({{{Step::NewRules, kOtherAnswer, 1}, {Step::ExactRules, ERROR_ACCESS_DENIED, kForGood}},
                     SaveOutcome::Throws});
    // An encrypted preset's replacement gets its users, or is not made.
    cases.push_back({{}, SaveOutcome::Saves, Leftover::None, Preset::Encrypted});
    cases.push_back({{{Step::Encrypt, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Throws, Leftover::None,
                     Preset::Encrypted});
    cases.push_back({{}, SaveOutcome::Throws, Leftover::None, Preset::EncryptedNoHelper});
    return cases;
}

class WindowsSaveRow : public WindowsCallFaults, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(WindowsSaveRow, LeavesTheOldPresetOrTheNew) {
    const SaveCase& c = GetParam();
    g_exactRulesSet = 0;
    g_encryptedFrom.clear();
    g_encryptedTo.clear();
    expectSave(
        c.outcome, c.leftover,
        [&] {
            g_faults.arm(c.faults);
            setPreset(c.preset);
        },
        [&] {
            g_faults.expectEveryOneMet(faultName);
            g_faults.clear();
            setPreset(Preset::Plain);
        });
    EXPECT_EQ(c.exactRulesSet, g_exactRulesSet) << "how often the kept rules were set exactly";
    if (c.preset == Preset::Encrypted) {
        EXPECT_TRUE(isPreset(g_encryptedFrom.c_str())) << "the users come from the preset";
        EXPECT_TRUE(isTemporary(g_encryptedTo.c_str())) << "and go to the temporary file";
    }
}

// Each row named for what it does: letters and digits only, as test names go.
std::string rowName(const ::testing::TestParamInfo<SaveCase>& info) {
    std::string name;
    bool upper = true;
    for (const char c : caseName(info.param)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsSaveRow, ::testing::ValuesIn(saveCases()), rowName);

// A link is followed only when this user or the system made it: another
// account's link could name any file this user may write.
TEST_F(WindowsCallFaults, FollowsOnlyLinksOfTrustedOwners) {
    struct Case {
        const wchar_t* owner;  // SDDL
        SaveOutcome outcome;
    };
    const Case cases[] = {
        {L"BA", SaveOutcome::Saves},   // Administrators
        {L"SY", SaveOutcome::Saves},   // SYSTEM
        {L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", SaveOutcome::Saves},  // TrustedInstaller
        {L"BG", SaveOutcome::Throws},  // Guests
        {L"BU", SaveOutcome::Throws},  // Users
        {L"WD", SaveOutcome::Throws},  // Everyone
        {L"S-1-5-21-1-2-3-1001", SaveOutcome::Throws},  // another user
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.owner, c.owner + std::wcslen(c.owner)));
        expectSave(
            c.outcome, Leftover::None,
            [&] {
                g_presetIsLink = true;
                g_reportedOwner = c.owner;
            },
            [&] {
                g_presetIsLink = false;
                g_reportedOwner = nullptr;
            });
    }
}

// The folder may hold an image sequence of 100,000 frames: the save's
// listing hands back only the names that can be leftovers.
TEST_F(WindowsCallFaults, ListsOnlyWhatCanBeLeftovers) {
    writeBytes("preset.json", "{}");
    for (int frame = 0; frame < 2000; ++frame)
        writeBytes("frame-" + std::to_string(frame) + ".png", "");
    for (const std::string& name : {std::string("preset.json.old"), std::string("preset.json.tmp"),
                                    test::endedTemporaryOf("preset.json") + ".part", test::endedTemporaryOf("other")})
        writeBytes(name, "not a leftover");
    writeBytes(test::endedTemporaryOf("preset.json"), "stale");
    writeBytes(test::endedTemporaryOf("preset.json.bak"), "stale");
    g_namesListed = 0;
    savePreset(defaultEncoderConfig());
    EXPECT_EQ(2, g_namesListed) << "only the two leftovers";
    // The preset, the frames and what only looks like a leftover stay.
    EXPECT_EQ(2005u, entries().size());
}

// A reader, such as a scanner, may open the temporary file while it is
// written; then the save only waits a moment at the move.
TEST_F(WindowsCallFaults, AReaderMayOpenTheTemporaryWhileItIsWritten) {
    g_readerOpened = 0;
    g_readerRefused = 0;
    writeBytes("preset.json", "{ broken");
    savePresetOverUnusable(defaultEncoderConfig(), {files::ReadOutcome::Read, "{ broken"});
    EXPECT_EQ(2, g_readerOpened) << "the backup's and the preset's temporary files";
    EXPECT_EQ(0, g_readerRefused);
}

// The backup comes first: one that cannot be written leaves the preset it
// was to keep as it was, and no temporary file.
TEST_F(WindowsCallFaults, BackupThatCannotBeWrittenLeavesThePreset) {
    for (const DWORD error : kLasting) {
        const Fault fault = {Step::BackupCreate, error, kForGood};
        SCOPED_TRACE(faultName(fault));
        writeBytes("preset.json", "{ broken");
        writeBytes("preset.json.bak", "older backup");
        g_faults.arm({fault});
        EXPECT_THROW(savePresetOverUnusable(defaultEncoderConfig(), {files::ReadOutcome::Read, "{ broken"}),
                     std::runtime_error);
        g_faults.expectEveryOneMet(faultName);
        g_faults.clear();
        EXPECT_EQ("{ broken", readBytes("preset.json"));
        EXPECT_EQ("older backup", readBytes("preset.json.bak"));
        EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
    }
}

TEST_F(WindowsCallFaults, EveryLoadStepAndError) {
    struct LoadCase {
        Fault fault;
        files::ReadOutcome outcome;
    };
    std::vector<LoadCase> cases;
    for (const Step step : {Step::Open, Step::Size, Step::Read}) {
        for (const DWORD error : kLasting)
            cases.push_back({{step, error, kForGood}, files::ReadOutcome::Unreadable});
        for (const DWORD error : kBrief)
            cases.push_back({{step, error, 1}, files::ReadOutcome::Read});
    }

    EncoderConfig stored = defaultEncoderConfig();
    setFieldText(stored.video.options, "crf=20");
    const std::string bytes = files::toTextMode(dumpPreset(stored));
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(faultName(c.fault));
        writeBytes("preset.json", bytes);
        g_faults.arm({c.fault});
        EncoderConfig config{};
        PresetSource source;
        if (c.outcome == files::ReadOutcome::Read) {
            EXPECT_NO_THROW(loadPreset(config, source));
            EXPECT_EQ(0, std::memcmp(&stored, &config, sizeof config));
        } else {
            EXPECT_ANY_THROW(loadPreset(config, source));
            // Never a part of what is stored: bytes hold the file whole or nothing.
            EXPECT_EQ("", source.bytes);
        }
        EXPECT_EQ(c.outcome, source.outcome);
        g_faults.expectEveryOneMet(faultName);
        g_faults.clear();
        EXPECT_EQ(bytes, readBytes("preset.json"));
    }
}

}  // namespace
}  // namespace pellnor
