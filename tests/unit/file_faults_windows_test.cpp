// Each Windows call of a load and a save made to fail, for good and once.
// The file module is linked into this program, so its calls go through
// this program's own import table; the test points the entries it needs at
// the wrappers below, which fail on demand and otherwise pass the call on.
// Most wrappers fail only calls about the preset's files. Those whose
// arguments name no file (the process, volume and handle queries) fail
// whichever call meets an armed fault, and no other code of this program
// makes them while a row runs.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "file_store.h"
#include "preset_file.h"
#include "run_flow.h"
#include "windows_text_and_handles.h"
#include "fault_matrix.h"

namespace pellnor {
namespace {

enum class Step {
    Open,        // CreateFileW of the preset, to read it
    Size,        // GetFileSizeEx
    Read,        // ReadFile
    Entry,       // CreateFileW of the preset's own entry, to see whether it is a link
    Tag,         // GetFileInformationByHandleEx of that entry: its kind
    Follow,      // CreateFileW of the preset, followed as Windows follows a link
    FinalPath,   // GetFinalPathNameByHandleW: where a link, or under Wine any file, leads
    Attributes,  // GetFileAttributesW, for the read-only flag
    Probe,       // CreateFileW of the preset for writing, to ask whether this user may change it
    List,        // FindFirstFileExW of the leftover pattern
    Create,      // CreateFileW of the temporary file
    Write,       // WriteFile
    Flush,       // FlushFileBuffers
    Close,       // CloseHandle
    Replace,     // ReplaceFileW
    Move,        // MoveFileExW: the first preset moved in, or the replaced one to the backup
    Remove,      // CreateFileW of a cut-off save's file alone, to delete it through the open
    Rules,       // GetSecurityInfo: a link's owner
    Encrypt,     // DuplicateEncryptionInfoFile: the temporary file made with the preset's encryption users
    Reopened,    // GetFileInformationByHandleEx: the encrypted temporary file, opened again
    Volume,      // GetVolumeInformationByHandleW: whether the file system keeps rules
    FileInfo,    // GetFileInformationByHandle: whether two folders are one
    FileType,    // GetFileType of the preset being read
    Lock,        // CreateFileW of the lock beside the preset
    InPlace,     // CreateFileW of the preset, to write it in place
    InPlaceWrite,  // WriteFile through that handle
    Rename,      // SetFileInformationByHandle(FileRenameInfo): a new file renamed in, a leftover put back
    Hold,        // CreateFileW of the preset for DELETE alone: whether it could be replaced
    Truncate,    // SetEndOfFile of the preset written in place
    InPlaceFlush,  // FlushFileBuffers of the preset written in place
    CopyWrite,   // WriteFile of the old file's copy that is to become the backup
    LockCheck,   // GetFileInformationByHandleEx(FileStandardInfo) of the lock: whether it is still held
    FullPath,    // GetFullPathNameW of a name of the preset's
};

// Each step with its name, in one table.
constexpr std::pair<Step, const char*> kStepNames[] = {
    {Step::Open, "open"},
    {Step::Size, "size"},
    {Step::Read, "read"},
    {Step::Entry, "entry"},
    {Step::Tag, "tag"},
    {Step::Follow, "follow"},
    {Step::FinalPath, "final path"},
    {Step::Attributes, "attributes"},
    {Step::Probe, "probe"},
    {Step::List, "list"},
    {Step::Create, "create"},
    {Step::Write, "write"},
    {Step::Flush, "flush"},
    {Step::Close, "close"},
    {Step::Replace, "replace"},
    {Step::Move, "move"},
    {Step::Remove, "remove"},
    {Step::Rules, "rules"},
    {Step::Encrypt, "duplicate the encryption"},
    {Step::Reopened, "the reopened file"},
    {Step::Volume, "volume information"},
    {Step::FileInfo, "file information"},
    {Step::FileType, "file type"},
    {Step::Lock, "lock"},
    {Step::InPlace, "open to write in place"},
    {Step::InPlaceWrite, "write in place"},
    {Step::Rename, "rename through the open"},
    {Step::Hold, "the look at deleting"},
    {Step::Truncate, "truncate in place"},
    {Step::InPlaceFlush, "flush in place"},
    {Step::CopyWrite, "write the backup's copy"},
    {Step::LockCheck, "the lock's check"},
    {Step::FullPath, "full path"},
};

const char* stepName(Step step) {
    for (const auto& [named, name] : kStepNames) {
        if (named == step)
            return name;
    }
    return "a step without a name";
}

// Besides an error code, a write may take fewer bytes than asked, or none at
// all while it reports success.
constexpr DWORD kShortWrite = 0xFFFF0001;
constexpr DWORD kNoProgress = 0xFFFF0002;
// A call that works and answers something else than the file system had:
// a reopened file that is not encrypted, a volume that keeps no rules.
constexpr DWORD kOtherAnswer = 0xFFFF0004;
// A reopened file that is a reparse point.
constexpr DWORD kReparsePoint = 0xFFFF0005;
// ERROR_ACCESS_DENIED as an open of a file whose delete is pending meets
// it, STATUS_DELETE_PENDING underneath; any other 5 here is a refused
// right, STATUS_ACCESS_DENIED.
constexpr DWORD kDeletePending = 0xFFFF0006;
// A write that takes half of what it is given, then fails with 1117: the
// file is torn.
constexpr DWORD kCutShort = 0xFFFF0007;
// A replace that finds the replaced file gone, as when another program
// deleted it just then: it answers 2, and nothing has moved.
constexpr DWORD kVanished = 0xFFFF0008;
// A call that takes effect and then answers an error, as one whose reply
// a share loses as its connection drops: ERROR_NETNAME_DELETED, or
// ERROR_UNEXP_NET_ERR.
constexpr DWORD kLostReply = 0xFFFF0009;
constexpr DWORD kLostReplyUnexpected = 0xFFFF000A;
constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);

// The error is a Windows error code, or one of the answers above.
using Fault = test::Fault<Step, DWORD>;
using test::kForGood;

std::string faultName(const Fault& fault) {
    std::string error = fault.error == kShortWrite    ? "a short write"
                        : fault.error == kNoProgress  ? "a write that takes nothing"
                        : fault.error == kOtherAnswer ? "another answer"
                        : fault.error == kReparsePoint ? "a reparse point"
                        : fault.error == kDeletePending ? "a pending delete"
                        : fault.error == kCutShort     ? "a write cut short"
                        : fault.error == kVanished     ? "the replaced file gone"
                        : fault.error == kLostReply    ? "done, and its reply lost (64)"
                        : fault.error == kLostReplyUnexpected ? "done, and its reply lost (59)"
                                                      : "error " + std::to_string(fault.error);
    const std::string times = fault.times == kForGood ? " for good"
                              : fault.times == 1      ? " once"
                                                      : " " + std::to_string(fault.times) + " times";
    return std::string(stepName(fault.step)) + ": " + error + times;
}

test::Faults<Step, DWORD> g_faults;

// The handles the wrappers track, by what they were opened as. Set anew
// before every row.
struct Handles {
    std::set<HANDLE> presetReads;
    // The temporary files being written, and their paths.
    std::map<HANDLE, std::wstring> temporaries;
    // The preset opened to be written in place.
    std::set<HANDLE> inPlace;
    // The copies of the old file, being written to become the backup.
    std::set<HANDLE> copies;
    // The entries of the preset opened, and which of them are such links.
    std::set<HANDLE> presetEntries;
    std::set<HANDLE> linkHandles;
    // What each open of the preset's files was opened by.
    std::map<HANDLE, std::wstring> openedAs;
    // The folder searches that list leftovers.
    std::set<HANDLE> listings;
    // Opens that a dropped connection ended: every later call on one of
    // them fails as on a share.
    std::set<HANDLE> dead;
};
Handles g_handles;

// The NT status of the last failure a wrapper made, for the file module's
// RtlGetLastNtStatus; 0 when a real call failed last.
LONG g_ntStatus = 0;

// Whether the faulty call takes effect first, and then answers that the
// connection was lost, as a reply lost on a share does.
bool takesEffectThenLost(DWORD fault) {
    return fault == kLostReply || fault == kLostReplyUnexpected;
}

// Fails the call now with `error`, as the system would set it.
void failWith(DWORD error) {
    if (takesEffectThenLost(error))
        error = error == kLostReply ? ERROR_NETNAME_DELETED : ERROR_UNEXP_NET_ERR;
    g_ntStatus = error == kDeletePending ? kStatusDeletePending
                 : error == ERROR_ACCESS_DENIED ? kStatusAccessDenied
                                                : 0;
    SetLastError(error == kDeletePending ? ERROR_ACCESS_DENIED : error);
}

// What a row sets: each of them plays a system, a file system or another
// program. Set anew, all at once, before every row.
struct Knobs {
    // Makes the preset's own entry a symbolic link that points at the
    // preset's own full path: the first entry open of a look is the link, and
    // the open Windows follows it with, made while the link is still open,
    // finds the file.
    bool presetIsLink = false;
    // Makes the link lie on a share, as the file system would say.
    bool linkOnShare = false;
    // Makes the replace refuse, as a share that cannot carry the old file's
    // attributes or rules over to the new one does, unless told to go on
    // without them: Wine's ReplaceFileW ignores its flags.
    bool shareRefusesToMerge = false;
    bool shareRefusesRules = false;
    // Makes the preset report itself without the archive mark, as after a
    // backup program cleared it.
    bool presetLacksArchive = false;
    // The name of the save's own (its ending) that the file system reports
    // as a symbolic link, as Windows shows one opened as itself.
    std::wstring linkAt;
    // Opens that another program keeps of the old file the replace set aside,
    // sharing everything: its name lingers after the save deletes it.
    bool holdAside = false;
    // Makes the look for Wine find none, as on Windows.
    bool pretendWindows = false;
    // Makes the path the system gives for the preset's entry another folder's
    // file, as Wine gives for a Unix link: its full path.
    std::wstring finalPathElsewhere;
    // The same for a name of the save's own (its ending): its final path is
    // the file of that name in the folder "elsewhere", as Wine gives for a
    // Unix link there.
    std::wstring ownNameElsewhere;
    // When set, the owner that asking for an owner alone reports, in SDDL
    // ("BG" for Guests): Wine shows no owner of a link of its own.
    const wchar_t* reportedOwner = nullptr;
    // Makes the preset report itself as encrypted, and the encryption helper
    // as missing from advapi32, as Wine's is.
    bool presetEncrypted = false;
    bool noDuplicateEncryption = false;
    // Attributes the preset reports on top of its own, which Wine drops.
    DWORD presetAlsoHas = 0;
    // Written to "preset.json" when the leftovers are listed, as another
    // instance saving just then would.
    std::string savedWhileListing;
    // A folder whose DACL lets files be made and written, not deleted ("Write"
    // without "Modify"): every open of an existing file for DELETE, every move,
    // replace and rename over a name that is taken answers 5. The handle that
    // created a file may still rename or delete it.
    bool noDelete = false;
    // Where a write in place is cut off, as a power cut or a dropped share
    // would cut it: the first write that reaches this byte of the file
    // writes up to it and fails. 0: none.
    std::size_t cutInPlaceAt = 0;
    // How many replaces find the preset written by another program just
    // before them, which then hold it a moment (answering 32): a program
    // that takes no lock saving meanwhile.
    int changedAtReplace = 0;
    // A folder whose DACL lets its files be written but no file be made
    // (no "Create files"): every CREATE_NEW of the preset's names is denied.
    bool noCreate = false;
    // A lock file left behind whose own DACL grants this user no DELETE, as
    // one another user's save left on a share: it is taken without, and is
    // the sign by its record alone.
    bool lockNoDelete = false;
};
Knobs g_knobs;

// What the wrappers saw the file module do. Set anew before every row.
struct Seen {
    // How often a reader, as a scanner would, could and could not open a
    // temporary file while it was being written.
    int readerOpened = 0;
    int readerRefused = 0;
    // What SetFileAttributesW was asked of the preset.
    std::vector<DWORD> attributesAsked;
    // The flags of every move of the save's files.
    std::vector<DWORD> moveFlags;
    // Whether the link stayed open, without delete sharing, until the replace.
    bool linkHeldAtReplace = false;
    DWORD linkSharing = 0;
    // Every CreateFileW of the preset's files, and those of them that could
    // let a pipe's server act as this user.
    int opens = 0;
    std::vector<std::wstring> impersonable;
    // Every create or open of a name of the save's own (the lock, a
    // ".save<n>." file, the backup) made without FILE_FLAG_OPEN_REPARSE_POINT,
    // which on Windows would follow a link there, a dangling one included.
    std::vector<std::wstring> ownNamesFollowed;
    // What each write to the lock file put there: the records, in order.
    std::vector<std::string> lockWrites;
    // How often a leftover's final path was answered as another folder's.
    int elsewhereAnswered = 0;
    // What the look at the preset's name asked of which handle, in order.
    std::vector<std::string> entryCalls;
    // Whether another program could rename the held link during the save.
    DWORD renameOfTheLink = ERROR_SUCCESS;
    // The opens that holdAside keeps, closed after each row.
    std::vector<HANDLE> holders;
    // What the encryption helper was last asked to copy, from and to.
    std::wstring encryptedFrom;
    std::wstring encryptedTo;
    // How many names the folder searches handed to the file module.
    int namesListed = 0;
    // What the save did to its files, in order: "create", "write", "flush",
    // "close", "replace", "move in" and the like.
    std::vector<std::string> calls;
    // The rules each temporary file was born with, as SDDL ("" for the
    // folder's), and the attributes set on it before its first byte.
    std::vector<std::wstring> birthRules;
    DWORD attributesSet = 0;
    // How often the preset was read from.
    int presetReadCalls = 0;
};
Seen g_seen;

// The generated sweep: every call that could meet a fault is a point, and
// from the point `at` on (or at it alone) each fails with `error`.
struct Sweep {
    bool armed = false;
    int at = 0;
    bool forGood = false;
    DWORD error = ERROR_SUCCESS;
    // The process ends at `at` instead, as a kill or a power cut ends it:
    // no destructor or close runs, and the system lets go of its handles.
    bool cut = false;
    int points = 0;  // how many points the save passed
    Fault fault{Step::Open, ERROR_SUCCESS, 1};
};
Sweep g_sweep;

// The status of a process that a cut ended.
constexpr UINT kCutOff = 99;

// The fault the call meets now, if any.
const Fault* injected(Step step) {
    if (g_sweep.armed) {
        const int point = ++g_sweep.points;
        if (g_sweep.cut && point == g_sweep.at)
            TerminateProcess(GetCurrentProcess(), kCutOff);
        if (point == g_sweep.at || (g_sweep.forGood && point > g_sweep.at)) {
            g_sweep.fault = {step, g_sweep.error, 1};
            return &g_sweep.fault;
        }
    }
    return g_faults.meet(step);
}

// True, with the error set, when the call is to fail now.
bool fails(Step step) {
    const Fault* fault = injected(step);
    if (fault == nullptr)
        return false;
    failWith(fault->error);
    return true;
}

// Whether a file, a link included, is at `path`.
bool existsAt(const wchar_t* path);

bool endsWith(std::wstring_view text, std::wstring_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isTemporary(const wchar_t* path) {
    return endsWith(path, L".tmp");
}

bool isPreset(const wchar_t* path) {
    return endsWith(path, L"preset.json");
}

// Windows without long-path support refuses a path of MAX_PATH characters
// or more, once made full, that lacks the "\\?\" prefix, with "path not
// found"; Wine takes any. Every wrapper that names a file says so first.
bool refusedAsTooLong(const wchar_t* path) {
    if (path == nullptr || std::wcsncmp(path, windows::kExtendedPrefix, std::wcslen(windows::kExtendedPrefix)) == 0)
        return false;
    std::vector<wchar_t> full(32768);
    const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length < MAX_PATH)
        return false;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return true;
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
PELLNOR_REAL(ReplaceFileW);
PELLNOR_REAL(MoveFileExW);
PELLNOR_REAL(GetSecurityInfo);
PELLNOR_REAL(GetProcAddress);
PELLNOR_REAL(GetFileInformationByHandleEx);
PELLNOR_REAL(SetFileInformationByHandle);
PELLNOR_REAL(GetVolumeInformationByHandleW);
PELLNOR_REAL(GetFileInformationByHandle);
PELLNOR_REAL(GetFileType);
PELLNOR_REAL(SetEndOfFile);
PELLNOR_REAL(SetFileAttributesW);
PELLNOR_REAL(GetFullPathNameW);

bool existsAt(const wchar_t* path) {
    return realGetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// The rules a new file is asked to be born with, as SDDL; "" for none.
std::wstring birthRulesOf(const SECURITY_ATTRIBUTES* security) {
    if (security == nullptr || security->lpSecurityDescriptor == nullptr)
        return L"";
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(security->lpSecurityDescriptor, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
        return L"(unreadable)";
    std::wstring rules = text;
    LocalFree(text);
    return rules;
}

HANDLE WINAPI fakeCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE from) {
    if (refusedAsTooLong(path))
        return INVALID_HANDLE_VALUE;
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0 &&
        (endsWith(path, L"preset.json.lock") || endsWith(path, L"preset.json.bak") ||
         std::wcsstr(path, L"preset.json.save") != nullptr))
        g_seen.ownNamesFollowed.push_back(path);
    if (std::wcsstr(path, L"preset.json") != nullptr) {
        ++g_seen.opens;
        if ((flags & SECURITY_SQOS_PRESENT) == 0 || (flags & SECURITY_IDENTIFICATION) != SECURITY_IDENTIFICATION)
            g_seen.impersonable.push_back(path);
    }
    // Made new, or opened once the encryption helper has made it.
    const bool temporary = isTemporary(path) && (disposition == CREATE_NEW || (access & FILE_WRITE_DATA) != 0);
    const bool presetRead = isPreset(path) && (access & GENERIC_READ) != 0;
    const bool probe = isPreset(path) && access == FILE_WRITE_DATA;
    const bool inPlace = isPreset(path) && access == GENERIC_WRITE;
    const bool entry = isPreset(path) && (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 && (access & READ_CONTROL) != 0;
    // A save's own file opened alone to be deleted through the open.
    const bool removal = access == (DELETE | FILE_READ_ATTRIBUTES) && !endsWith(path, L".lock");
    const std::wstring cutOff = L".save" + std::wstring(test::kCutOffNumber, test::kCutOffNumber + std::strlen(test::kCutOffNumber)) + L".";
    const bool follow = isPreset(path) && access == FILE_READ_ATTRIBUTES && (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    const bool lock = endsWith(path, L"preset.json.lock");
    const bool hold = isPreset(path) && access == DELETE;
    if (g_knobs.noDelete && std::wcsstr(path, L"preset.json") != nullptr && (access & DELETE) != 0 &&
        disposition != CREATE_NEW && existsAt(path)) {
        failWith(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (g_knobs.lockNoDelete && lock && (access & DELETE) != 0 && disposition != CREATE_NEW && existsAt(path)) {
        failWith(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (g_knobs.noCreate && std::wcsstr(path, L"preset.json") != nullptr && disposition == CREATE_NEW) {
        failWith(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if ((hold && fails(Step::Hold)) || (temporary && disposition == CREATE_NEW && fails(Step::Create)) || (presetRead && fails(Step::Open)) ||
        (probe && fails(Step::Probe)) || (entry && fails(Step::Entry)) || (follow && fails(Step::Follow)) ||
        (lock && fails(Step::Lock)) || (inPlace && fails(Step::InPlace)) ||
        (removal && std::wcsstr(path, cutOff.c_str()) != nullptr && fails(Step::Remove)))
        return INVALID_HANDLE_VALUE;
    // CREATE_NEW of a name that holds a link, opened as itself, finds it taken.
    if (!g_knobs.linkAt.empty() && endsWith(path, g_knobs.linkAt) && disposition == CREATE_NEW &&
        (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    // On Windows the held link and the file it leads to are two files, and
    // the replace of the one meets no open of the other. The open as the
    // module asks for it is tried here against another program's rename.
    const bool linkEntry = entry && g_knobs.presetIsLink && g_handles.presetEntries.empty();
    if (linkEntry) {
        const HANDLE asAsked = realCreateFileW(path, access, share, security, disposition, flags, from);
        if (asAsked != INVALID_HANDLE_VALUE) {
            const std::wstring moved = std::wstring(path) + L".moved";
            g_seen.renameOfTheLink = realMoveFileExW(path, moved.c_str(), 0) ? ERROR_SUCCESS : GetLastError();
            if (g_seen.renameOfTheLink == ERROR_SUCCESS)
                static_cast<void>(realMoveFileExW(moved.c_str(), path, 0));  // the row fails on the answer above
            static_cast<void>(realCloseHandle(asAsked));  // only held
        }
    }
    // The link itself is then played by the preset's folder, an open of
    // which neither the replace nor the removal of the old file meets.
    const std::wstring linkItself = std::wstring(path).substr(0, std::wstring(path).find_last_of(L"\\/") + 1);
    const HANDLE file = realCreateFileW(linkEntry ? linkItself.c_str() : path, access, share, security, disposition,
                                        flags, from);
    if (file != INVALID_HANDLE_VALUE && entry) {
        if (g_knobs.presetIsLink && g_handles.presetEntries.empty()) {
            g_handles.linkHandles.insert(file);
            g_seen.linkSharing = share;
        }
        g_handles.presetEntries.insert(file);
        g_seen.entryCalls.push_back(g_handles.linkHandles.count(file) != 0 ? "open the link" : "open the file");
    }
    if (file != INVALID_HANDLE_VALUE && follow) {
        g_handles.presetEntries.insert(file);
        g_seen.entryCalls.push_back("follow it");
    }
    if (file != INVALID_HANDLE_VALUE && inPlace)
        g_handles.inPlace.insert(file);
    if (file != INVALID_HANDLE_VALUE && endsWith(path, L".copy") && disposition == CREATE_NEW)
        g_handles.copies.insert(file);
    if (file != INVALID_HANDLE_VALUE && temporary) {
        g_handles.temporaries[file] = path;
        if (disposition == CREATE_NEW) {
            g_seen.calls.push_back("create");
            g_seen.birthRules.push_back(birthRulesOf(security));
        }
    }
    if (file != INVALID_HANDLE_VALUE && presetRead)
        g_handles.presetReads.insert(file);
    if (file != INVALID_HANDLE_VALUE && std::wcsstr(path, L"preset.json") != nullptr)
        g_handles.openedAs[file] = path;
    return file;
}

BOOL WINAPI fakeGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    if (g_handles.presetReads.count(file) != 0 && fails(Step::Size))
        return FALSE;
    return realGetFileSizeEx(file, size);
}


BOOL WINAPI fakeReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    if (g_handles.presetReads.count(file) != 0)
        ++g_seen.presetReadCalls;
    if (g_handles.presetReads.count(file) != 0 && fails(Step::Read))
        return FALSE;
    return realReadFile(file, data, size, got, overlapped);
}

// Another instance's save, with calls that pass the wrappers by.
void saveAsAnotherInstance(const std::string& bytes) {
    const HANDLE file = realCreateFileW(L"preset.json", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    static_cast<void>(realWriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
    static_cast<void>(realCloseHandle(file));  // the row compares what it finds
}

HANDLE WINAPI fakeFindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                                   FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
    if (refusedAsTooLong(pattern))
        return INVALID_HANDLE_VALUE;
    const bool listing = std::wcschr(pattern, L'*') != nullptr;
    if (listing && endsWith(pattern, L"preset.json.*") && fails(Step::List))
        return INVALID_HANDLE_VALUE;
    if (listing && !g_knobs.savedWhileListing.empty()) {
        saveAsAnotherInstance(g_knobs.savedWhileListing);
        g_knobs.savedWhileListing.clear();
    }
    const HANDLE found = realFindFirstFileExW(pattern, level, data, search, filter, flags);
    if (found != INVALID_HANDLE_VALUE && listing) {
        g_handles.listings.insert(found);
        ++g_seen.namesListed;
    }
    return found;
}

BOOL WINAPI fakeFindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
    const BOOL found = realFindNextFileW(search, data);
    if (found && g_handles.listings.count(search) != 0)
        ++g_seen.namesListed;
    return found;
}

BOOL WINAPI fakeFindClose(HANDLE search) {
    g_handles.listings.erase(search);
    return realFindClose(search);
}

// Answers `answer` as GetFinalPathNameByHandleW does, into `path` of `size`.
DWORD answerPath(const std::wstring& answer, LPWSTR path, DWORD size) {
    if (size <= answer.size())
        return static_cast<DWORD>(answer.size() + 1);
    std::wcscpy(path, answer.c_str());
    return static_cast<DWORD>(answer.size());
}

DWORD WINAPI fakeGetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
    if (g_handles.presetEntries.count(file) != 0)
        g_seen.entryCalls.push_back("its path");
    if (fails(Step::FinalPath))
        return 0;
    if (!g_knobs.finalPathElsewhere.empty() && g_handles.presetEntries.count(file) != 0)
        return answerPath(g_knobs.finalPathElsewhere, path, size);
    if (!g_knobs.ownNameElsewhere.empty()) {
        const auto opened = g_handles.openedAs.find(file);
        if (opened != g_handles.openedAs.end() && endsWith(opened->second, g_knobs.ownNameElsewhere)) {
            ++g_seen.elsewhereAnswered;
            return answerPath(windows::extendedPath(std::filesystem::absolute(L"elsewhere").wstring() + L"\\" +
                                                    g_knobs.ownNameElsewhere),
                              path, size);
        }
    }
    return realGetFinalPathNameByHandleW(file, path, size, flags);
}

DWORD WINAPI fakeGetFileAttributesW(LPCWSTR path) {
    if (refusedAsTooLong(path))
        return INVALID_FILE_ATTRIBUTES;
    if (isPreset(path) && fails(Step::Attributes))
        return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = realGetFileAttributesW(path);
    if (isPreset(path) && attributes != INVALID_FILE_ATTRIBUTES) {
        attributes |= g_knobs.presetAlsoHas;
        if (g_knobs.presetLacksArchive)
            attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE);
        if (g_knobs.presetEncrypted)
            attributes |= FILE_ATTRIBUTE_ENCRYPTED;
    }
    return attributes;
}

// A scanner or an indexer may open a new file while it is written; that
// must cost the save nothing, so the file shares reading.
void openAsAReaderWould(const std::wstring& path) {
    const HANDLE reader = realCreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) {
        ++g_seen.readerRefused;
        return;
    }
    ++g_seen.readerOpened;
    static_cast<void>(realCloseHandle(reader));  // nothing was read through it
}

BOOL WINAPI fakeWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD put, LPOVERLAPPED overlapped) {
    if (const auto opened = g_handles.openedAs.find(file);
        opened != g_handles.openedAs.end() && endsWith(opened->second, L"preset.json.lock"))
        g_seen.lockWrites.emplace_back(static_cast<const char*>(data), size);
    if (g_handles.inPlace.count(file) != 0 || g_handles.copies.count(file) != 0) {
        const bool inPlace = g_handles.inPlace.count(file) != 0;
        g_seen.calls.push_back(inPlace ? "write in place" : "write the copy");
        LARGE_INTEGER at{};
        const LARGE_INTEGER none{};
        if (inPlace && g_knobs.cutInPlaceAt != 0 && SetFilePointerEx(file, none, &at, FILE_CURRENT) &&
            static_cast<std::size_t>(at.QuadPart) < g_knobs.cutInPlaceAt &&
            static_cast<std::size_t>(at.QuadPart) + size > g_knobs.cutInPlaceAt) {
            DWORD part = 0;
            static_cast<void>(realWriteFile(file, data, static_cast<DWORD>(g_knobs.cutInPlaceAt - at.QuadPart), &part,
                                            overlapped));
            g_knobs.cutInPlaceAt = 0;
            failWith(ERROR_IO_DEVICE);
            return FALSE;
        }
        if (const Fault* fault = injected(inPlace ? Step::InPlaceWrite : Step::CopyWrite)) {
            if (fault->error == kCutShort) {
                DWORD half = 0;
                static_cast<void>(realWriteFile(file, data, size / 2, &half, overlapped));
                failWith(ERROR_IO_DEVICE);
                return FALSE;
            }
            failWith(fault->error);
            return FALSE;
        }
    }
    const auto temporary = g_handles.temporaries.find(file);
    if (temporary != g_handles.temporaries.end()) {
        g_seen.calls.push_back("write");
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
    if (g_handles.inPlace.count(file) != 0) {
        g_seen.calls.push_back("flush in place");
        if (fails(Step::InPlaceFlush))
            return FALSE;
    }
    if (g_handles.temporaries.count(file) != 0) {
        g_seen.calls.push_back("flush");
        if (fails(Step::Flush))
            return FALSE;
    }
    return realFlushFileBuffers(file);
}

BOOL WINAPI fakeCloseHandle(HANDLE handle) {
    const bool temporary = g_handles.temporaries.erase(handle) != 0;
    g_handles.presetReads.erase(handle);
    g_handles.presetEntries.erase(handle);
    g_handles.linkHandles.erase(handle);
    g_handles.inPlace.erase(handle);
    g_handles.copies.erase(handle);
    g_handles.openedAs.erase(handle);
    g_handles.dead.erase(handle);
    const BOOL closed = realCloseHandle(handle);
    if (temporary) {
        g_seen.calls.push_back("close");
        // As on a network drive: the handle is gone, and the data may be too.
        if (fails(Step::Close))
            return FALSE;
    }
    return closed;
}

// What ReplaceFileW's page says each of its errors leaves under which name,
// with the backup name the file module always gives. kOtherAnswer is an
// answer that contradicts the page: 1176 ("unable to move the replacement
// file to the file to be replaced"), with the old file set aside all the
// same; the save judges it by the names.
BOOL WINAPI fakeReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                             LPVOID reserved) {
    if (refusedAsTooLong(replaced) || refusedAsTooLong(replacement) || refusedAsTooLong(backup))
        return FALSE;
    g_seen.calls.push_back("replace");
    g_seen.linkHeldAtReplace = !g_handles.linkHandles.empty();
    // It needs DELETE on the replaced file.
    if (g_knobs.noDelete) {
        failWith(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // "if you ... do not have WRITE_DAC access", as the page of the flag
    // says; nothing has moved yet.
    if ((g_knobs.shareRefusesToMerge && (flags & REPLACEFILE_IGNORE_MERGE_ERRORS) == 0) ||
        (g_knobs.shareRefusesRules && (flags & REPLACEFILE_IGNORE_ACL_ERRORS) == 0)) {
        failWith(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (g_knobs.changedAtReplace > 0) {
        saveAsAnotherInstance("saved meanwhile " + std::to_string(g_knobs.changedAtReplace--));
        failWith(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (const Fault* fault = injected(Step::Replace)) {
        DWORD error = fault->error;
        if (takesEffectThenLost(error)) {
            static_cast<void>(realReplaceFileW(replaced, replacement, backup, flags, exclude, reserved));
            failWith(error);
            return FALSE;
        }
        if (error == kVanished) {
            static_cast<void>(DeleteFileW(replaced));
            error = ERROR_FILE_NOT_FOUND;
        }
        if (error == kOtherAnswer)
            error = ERROR_UNABLE_TO_MOVE_REPLACEMENT;
        // "The replaced file no longer exists" (1176 without a backup name).
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT && backup == nullptr)
            static_cast<void>(DeleteFileW(replaced));
        // "It will be the name of the replaced file" (1177).
        if ((fault->error == kOtherAnswer || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) && backup != nullptr)
            static_cast<void>(realMoveFileExW(replaced, backup, 0));
        SetLastError(error);
        return FALSE;
    }
    const BOOL replacedNow = realReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
    if (replacedNow && g_knobs.holdAside && backup != nullptr)
        g_seen.holders.push_back(realCreateFileW(backup, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    return replacedNow;
}

BOOL WINAPI fakeMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (refusedAsTooLong(from) || refusedAsTooLong(to))
        return FALSE;
    const bool ours = isTemporary(from) || endsWith(from, L".old") || endsWith(from, L".aside");
    if (ours) {
        g_seen.moveFlags.push_back(flags);
        g_seen.calls.push_back(isTemporary(from) ? "move in" : "move to the backup");
        if (const Fault* fault = injected(Step::Move)) {
            if (takesEffectThenLost(fault->error))
                static_cast<void>(realMoveFileExW(from, to, flags));
            failWith(fault->error);
            return FALSE;
        }
    }
    if (g_knobs.noDelete) {
        failWith(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return realMoveFileExW(from, to, flags);
}

// Answers as GetSecurityInfo does, from rules given in SDDL. The caller
// frees the descriptor with LocalFree, as this one is made.
DWORD answerRules(const wchar_t* sddl, PSID* owner, PSECURITY_DESCRIPTOR* descriptor) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor, nullptr))
        return GetLastError();
    BOOL defaulted = FALSE;
    if (owner != nullptr && !GetSecurityDescriptorOwner(*descriptor, owner, &defaulted))
        return GetLastError();
    return ERROR_SUCCESS;
}

// The security calls answer their error rather than setting it.
DWORD WINAPI fakeGetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                                 PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (g_handles.linkHandles.count(handle) != 0)
        g_seen.entryCalls.push_back("the link's owner");
    if (const Fault* fault = injected(Step::Rules))
        return fault->error;
    if (g_knobs.reportedOwner != nullptr && what == OWNER_SECURITY_INFORMATION && owner != nullptr)
        return answerRules((std::wstring(L"O:") + g_knobs.reportedOwner).c_str(), owner, descriptor);
    return realGetSecurityInfo(handle, type, what, owner, group, dacl, sacl, descriptor);
}

// What advapi32 does on Windows, as far as a test under Wine can see it:
// the new file is made, with the attributes and rules asked for.
DWORD WINAPI fakeDuplicateEncryptionInfoFile(LPCWSTR from, LPCWSTR to, DWORD disposition, DWORD attributes,
                                             LPSECURITY_ATTRIBUTES security) {
    g_seen.encryptedFrom = from;
    g_seen.encryptedTo = to;
    if (refusedAsTooLong(from) || refusedAsTooLong(to))
        return ERROR_PATH_NOT_FOUND;
    if (const Fault* fault = injected(Step::Encrypt))
        return fault->error;
    g_seen.calls.push_back("create");
    g_seen.birthRules.push_back(birthRulesOf(security));
    const HANDLE made = realCreateFileW(to, GENERIC_WRITE, 0, security, disposition,
                                        attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_ENCRYPTED), nullptr);
    if (made == INVALID_HANDLE_VALUE)
        return GetLastError();
    static_cast<void>(realCloseHandle(made));  // nothing was written through it
    return ERROR_SUCCESS;
}

// The NT status a wrapper's failure had, or else the system's own.
LONG NTAPI fakeRtlGetLastNtStatus() {
    if (g_ntStatus != 0)
        return std::exchange(g_ntStatus, 0);
    using Query = LONG(NTAPI*)();
    static const auto real = reinterpret_cast<Query>(
        reinterpret_cast<void*>(realGetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
    return real != nullptr ? real() : 0;
}

FARPROC WINAPI fakeGetProcAddress(HMODULE module, LPCSTR name) {
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "RtlGetLastNtStatus") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fakeRtlGetLastNtStatus));
    // A name rather than an ordinal, and one the file module looks up.
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && g_knobs.pretendWindows && std::strcmp(name, "wine_get_version") == 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "DuplicateEncryptionInfoFile") == 0) {
        if (g_knobs.noDuplicateEncryption) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fakeDuplicateEncryptionInfoFile));
    }
    return realGetProcAddress(module, name);
}

// Of a temporary file of an encrypted preset, reopened: encrypted, as EFS
// would have made it, unless a row says otherwise.
BOOL WINAPI fakeGetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (kind == FileStandardInfo) {
        const auto opened = g_handles.openedAs.find(file);
        if (opened != g_handles.openedAs.end() && endsWith(opened->second, L".lock") && fails(Step::LockCheck))
            return FALSE;
    }
    // As the redirector answers for a file on a share.
    if (kind == FileRemoteProtocolInfo && g_knobs.linkOnShare && g_handles.linkHandles.count(file) != 0) {
        *static_cast<FILE_REMOTE_PROTOCOL_INFO*>(info) = {};
        return TRUE;
    }
    if (g_handles.presetEntries.count(file) != 0 && kind == FileAttributeTagInfo) {
        g_seen.entryCalls.push_back(g_handles.linkHandles.count(file) != 0 ? "the link's kind" : "the file's kind");
        if (fails(Step::Tag))
            return FALSE;
        if (!realGetFileInformationByHandleEx(file, kind, info, size))
            return FALSE;
        if (g_handles.linkHandles.count(file) != 0) {
            auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
            tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            tag->ReparseTag = IO_REPARSE_TAG_SYMLINK;
        }
        return TRUE;
    }
    if (kind == FileAttributeTagInfo && !g_knobs.linkAt.empty()) {
        const auto opened = g_handles.openedAs.find(file);
        if (opened != g_handles.openedAs.end() && endsWith(opened->second, g_knobs.linkAt)) {
            if (!realGetFileInformationByHandleEx(file, kind, info, size))
                return FALSE;
            auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
            tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            tag->ReparseTag = IO_REPARSE_TAG_SYMLINK;
            return TRUE;
        }
    }
    const bool reopened = g_handles.temporaries.count(file) != 0 && kind == FileAttributeTagInfo;
    const Fault* fault = reopened ? injected(Step::Reopened) : nullptr;
    if (fault != nullptr && fault->error != kOtherAnswer && fault->error != kReparsePoint) {
        SetLastError(fault->error);
        return FALSE;
    }
    if (!realGetFileInformationByHandleEx(file, kind, info, size))
        return FALSE;
    if (reopened) {
        auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
        if (g_knobs.presetEncrypted && (fault == nullptr || fault->error == kReparsePoint))
            tag->FileAttributes |= FILE_ATTRIBUTE_ENCRYPTED;
        if (fault != nullptr && fault->error == kReparsePoint) {
            tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            tag->ReparseTag = IO_REPARSE_TAG_SYMLINK;
        }
    }
    return TRUE;
}

BOOL WINAPI fakeSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
    if (kind == FileRenameInfo && g_handles.openedAs.count(file) != 0) {
        g_seen.calls.push_back("rename");
        if (g_handles.dead.count(file) != 0) {
            failWith(ERROR_NETNAME_DELETED);
            return FALSE;
        }
        if (const Fault* fault = injected(Step::Rename)) {
            if (takesEffectThenLost(fault->error))
                static_cast<void>(realSetFileInformationByHandle(file, kind, info, size));
            failWith(fault->error);
            // The connection took the open with it.
            if (fault->error == ERROR_NETNAME_DELETED || fault->error == ERROR_UNEXP_NET_ERR)
                g_handles.dead.insert(file);
            return FALSE;
        }
        const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
        const std::wstring to(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
        if (g_knobs.noDelete && rename->ReplaceIfExists && existsAt(to.c_str())) {
            failWith(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    if (g_handles.temporaries.count(file) != 0 && kind == FileBasicInfo) {
        g_seen.calls.push_back("set attributes");
        g_seen.attributesSet = static_cast<const FILE_BASIC_INFO*>(info)->FileAttributes;
    }
    return realSetFileInformationByHandle(file, kind, info, size);
}

BOOL WINAPI fakeSetFileAttributesW(LPCWSTR path, DWORD attributes) {
    if (isPreset(path))
        g_seen.attributesAsked.push_back(attributes);
    return realSetFileAttributesW(path, attributes);
}

DWORD WINAPI fakeGetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR full, LPWSTR* part) {
    if (std::wcsstr(name, L"preset.json") != nullptr && fails(Step::FullPath))
        return 0;
    return realGetFullPathNameW(name, size, full, part);
}

BOOL WINAPI fakeSetEndOfFile(HANDLE file) {
    if (g_handles.inPlace.count(file) != 0) {
        g_seen.calls.push_back("truncate in place");
        if (fails(Step::Truncate))
            return FALSE;
    }
    return realSetEndOfFile(file);
}

BOOL WINAPI fakeGetVolumeInformationByHandleW(HANDLE file, LPWSTR name, DWORD nameSize, LPDWORD serial,
                                              LPDWORD longest, LPDWORD flags, LPWSTR system, DWORD systemSize) {
    const Fault* fault = injected(Step::Volume);
    if (fault != nullptr && fault->error != kOtherAnswer) {
        SetLastError(fault->error);
        return FALSE;
    }
    if (!realGetVolumeInformationByHandleW(file, name, nameSize, serial, longest, flags, system, systemSize))
        return FALSE;
    // As FAT and exFAT answer.
    if (fault != nullptr && flags != nullptr)
        *flags &= ~static_cast<DWORD>(FILE_PERSISTENT_ACLS);
    return TRUE;
}

BOOL WINAPI fakeGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (fails(Step::FileInfo))
        return FALSE;
    return realGetFileInformationByHandle(file, info);
}

// kOtherAnswer: the preset's handle is a character device, as a link to
// NUL or a COM port would give.
DWORD WINAPI fakeGetFileType(HANDLE file) {
    if (g_handles.presetReads.count(file) != 0) {
        if (const Fault* fault = injected(Step::FileType); fault != nullptr && fault->error == kOtherAnswer)
            return FILE_TYPE_CHAR;
    }
    return realGetFileType(file);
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
    PELLNOR_REDIRECT(ReplaceFileW);
    PELLNOR_REDIRECT(MoveFileExW);
    PELLNOR_REDIRECT(GetSecurityInfo);
    PELLNOR_REDIRECT(GetProcAddress);
    PELLNOR_REDIRECT(GetFileInformationByHandleEx);
    PELLNOR_REDIRECT(SetFileInformationByHandle);
    PELLNOR_REDIRECT(GetVolumeInformationByHandleW);
    PELLNOR_REDIRECT(GetFileInformationByHandle);
    PELLNOR_REDIRECT(GetFileType);
    PELLNOR_REDIRECT(SetEndOfFile);
    PELLNOR_REDIRECT(SetFileAttributesW);
    PELLNOR_REDIRECT(GetFullPathNameW);
}

void noPause(unsigned) {}

using test::readBytes;
using test::writeBytes;

using test::Leftover;
using test::SaveOutcome;

// What the preset is, besides a plain local file of this user's.
enum class Preset {
    Plain,
    None,               // there is none yet: the save makes the first
    Link,               // its entry is a symbolic link to its own full path
    Encrypted,          // it reports itself as encrypted
    EncryptedNoHelper,  // the same, where advapi32 has no DuplicateEncryptionInfoFile
};

struct SaveCase {
    std::vector<Fault> faults;
    SaveOutcome outcome;
    Leftover leftover = Leftover::None;
    Preset preset = Preset::Plain;
    std::size_t cutInPlaceAt = 0;  // Knobs::cutInPlaceAt
};

std::string presetName(Preset preset) {
    switch (preset) {
    case Preset::Plain: return "";
    case Preset::None: return "the first preset; ";
    case Preset::Link: return "the preset is a link; ";
    case Preset::Encrypted: return "encrypted; ";
    case Preset::EncryptedNoHelper: return "encrypted, no helper; ";
    }
    return "";
}

std::string caseName(const SaveCase& c) {
    std::string name = presetName(c.preset);
    for (const Fault& fault : c.faults)
        name += faultName(fault) + "; ";
    if (c.cutInPlaceAt != 0)
        name += "written in place cut at byte " + std::to_string(c.cutInPlaceAt) + "; ";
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
                                 reinterpret_cast<const void*>(realFindNextFileW),
                                 reinterpret_cast<const void*>(realReplaceFileW),
                                 reinterpret_cast<const void*>(realGetProcAddress),
                                 reinterpret_cast<const void*>(realGetFileInformationByHandleEx),
                                 reinterpret_cast<const void*>(realSetFileInformationByHandle),
                                 reinterpret_cast<const void*>(realGetFileType),
                                 reinterpret_cast<const void*>(realSetEndOfFile),
                                 reinterpret_cast<const void*>(realSetFileAttributesW),
                                 reinterpret_cast<const void*>(realGetFullPathNameW)})
            ASSERT_NE(nullptr, real) << "an import was not redirected";
        timing_.emplace(&noPause);
        g_knobs = Knobs{};
        g_seen = Seen{};
        g_handles = Handles{};
        g_ntStatus = 0;
    }
    void TearDown() override {
        g_faults.clear();
        // In every row, however it went: no open of a name of the save's own
        // follows a link there.
        EXPECT_EQ(std::vector<std::wstring>{}, g_seen.ownNamesFollowed);
        for (const HANDLE holder : g_seen.holders)
            static_cast<void>(realCloseHandle(holder));  // only held, never written
        // The knobs play nothing between rows: the clean-up is the system's own.
        g_knobs = Knobs{};
        g_seen = Seen{};
        g_handles = Handles{};
        timing_.reset();
        test::FaultMatrix::TearDown();
    }

    // expectSave of a preset of that kind, with those faults, every one of
    // which must be met.
    void expectSaveOf(Preset preset, const std::vector<Fault>& faults, SaveOutcome outcome, Leftover leftover) {
        test::SaveSetting setting;
        setting.oldPreset = preset != Preset::None;
        expectSave(
            outcome, leftover,
            [&] {
                g_faults.arm(faults);
                setPreset(preset);
            },
            [&] {
                g_faults.expectEveryOneMet(faultName);
                g_faults.clear();
                setPreset(Preset::Plain);
            },
            setting);
    }

    static void setPreset(Preset preset) {
        g_knobs.presetIsLink = preset == Preset::Link;
        g_knobs.presetEncrypted = preset == Preset::Encrypted || preset == Preset::EncryptedNoHelper;
        g_knobs.noDuplicateEncryption = preset == Preset::EncryptedNoHelper;
    }

private:
    std::optional<test::PausesOnly> timing_;
};

// A holder of the preset that does not share deletion outlasts the wait:
// the text is written in place.
const Fault kHeldForGood{Step::Replace, ERROR_SHARING_VIOLATION, kForGood};

// What other programs, disks, file systems and shares answer.
constexpr DWORD kLasting[] = {ERROR_DISK_FULL, ERROR_IO_DEVICE, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                              ERROR_LOCK_VIOLATION, ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT,
                              ERROR_NETWORK_UNREACHABLE, ERROR_DEV_NOT_EXIST};
// What another program's handle or lock, or a share whose connection
// drops, answers for a moment.
constexpr DWORD kBrief[] = {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT,
                            ERROR_NETWORK_UNREACHABLE, ERROR_DEV_NOT_EXIST};
// What file systems answer that cannot name a file's final path.
constexpr DWORD kUnnamed[] = {ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED, ERROR_PATH_NOT_FOUND};

std::vector<SaveCase> saveCases() {
    std::vector<SaveCase> cases;
    for (const Step step : {Step::Entry, Step::Tag, Step::Attributes, Step::Probe, Step::Create, Step::Write,
                            Step::Flush, Step::Close, Step::Replace}) {
        // A holder that does not share writing is no refusal to write: the
        // access check comes before the sharing check.
        // A replace refused for good by a holder, or by something passing
        // (the look at deleting is granted), is written in place once the
        // wait is over, as a plain program would.
        for (const DWORD error : kLasting) {
            // A new file refused with access denied is a folder that lets no
            // file be made: the text is written in place through its own open.
            const bool saves = (step == Step::Probe && error == ERROR_SHARING_VIOLATION) ||
                               (step == Step::Replace && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)) ||
                               (step == Step::Create && error == ERROR_ACCESS_DENIED);
            cases.push_back({{{step, error, kForGood}}, saves ? SaveOutcome::Saves : SaveOutcome::Throws});
        }
        for (const DWORD error : kBrief)
            cases.push_back({{{step, error, 1}}, SaveOutcome::Saves});
    }
    // Another instance's save holds the lock: waited for, and after the
    // wait the save fails; a lock file whose delete is pending is brief, a
    // refused right is not.
    for (const DWORD error : {static_cast<DWORD>(ERROR_SHARING_VIOLATION), kDeletePending}) {
        cases.push_back({{{Step::Lock, error, kForGood}}, SaveOutcome::Throws});
        cases.push_back({{{Step::Lock, error, 3}}, SaveOutcome::Saves});
    }
    // The lock file refused to be made, and none there: a folder that lets
    // no file be made, where the preset is written through its own open.
    cases.push_back({{{Step::Lock, ERROR_ACCESS_DENIED, 1}}, SaveOutcome::Saves});
    // The preset deleted while another program holds it, for a moment.
    cases.push_back({{{Step::Probe, kDeletePending, 2}}, SaveOutcome::Saves});
    // After a replace refused with access denied, the look at deleting:
    // anything but a refused right is something passing, waited out.
    const Fault deniedReplace{Step::Replace, ERROR_ACCESS_DENIED, kForGood};
    cases.push_back({{deniedReplace, {Step::Hold, kDeletePending, 2}}, SaveOutcome::Saves});
    for (const DWORD error : kBrief)
        cases.push_back({{deniedReplace, {Step::Hold, error, 1}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Lock, ERROR_DISK_FULL, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::None});
    // Written in place where a holder that does not share deletion
    // outlasts the wait, or at once where the DACLs grant no DELETE:
    // refused before a byte changes, the old file stays; cut short, the new
    // text stays whole beside it, and the torn file starts with a NUL. The
    // first write is that NUL alone: a full disk there leaves the old text
    // whole, and the names say so.
    const std::vector<Fault> refusals[] = {
        {kHeldForGood},
        {deniedReplace, {Step::Hold, ERROR_ACCESS_DENIED, kForGood}},
    };
    for (const std::vector<Fault>& refusal : refusals) {
        const auto with = [&](const Fault& fault) {
            std::vector<Fault> faults = refusal;
            faults.push_back(fault);
            return faults;
        };
        cases.push_back({refusal, SaveOutcome::Saves});
        cases.push_back({with({Step::InPlace, ERROR_SHARING_VIOLATION, kForGood}), SaveOutcome::Throws});
        cases.push_back({with({Step::InPlace, ERROR_SHARING_VIOLATION, 2}), SaveOutcome::Saves});
        cases.push_back({with({Step::InPlaceWrite, ERROR_DISK_FULL, kForGood}), SaveOutcome::Throws});
        cases.push_back({refusal, SaveOutcome::ThrowsWithTheNewTextBeside, Leftover::None, Preset::Plain, 40});
    }
    cases.push_back({{{Step::Replace, ERROR_UNABLE_TO_REMOVE_REPLACED, kForGood}}, SaveOutcome::Saves});
    // A longer text takes its room first: a disk that has none refuses it
    // with the old bytes whole.
    cases.push_back({{refusals[0].front(), {Step::Truncate, ERROR_DISK_FULL, kForGood}}, SaveOutcome::Throws});
    // The lock lost with its share's connection, as the look after a
    // dropped connection shows: nothing more changes, and the new file
    // stays beside the old one for the next save.
    cases.push_back({{{Step::Replace, ERROR_NETNAME_DELETED, 1}, {Step::LockCheck, ERROR_NETNAME_DELETED, kForGood}},
                     SaveOutcome::ThrowsWithTheNewFileBeside,
                     Leftover::Cleared});
    // A call that took effect, and whose reply the share lost: judged by
    // what the name holds, the save went through.
    for (const DWORD lost : {kLostReply, kLostReplyUnexpected}) {
        cases.push_back({{{Step::Replace, lost, 1}}, SaveOutcome::Saves});
        cases.push_back({{{Step::Rename, lost, 1}}, SaveOutcome::Saves, Leftover::None, Preset::None});
    }
    // The first preset is moved in; so is one whose old file went missing
    // meanwhile.
    for (const DWORD error : kLasting)
        cases.push_back({{{Step::Rename, error, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::None});
    for (const DWORD error : kBrief)
        cases.push_back({{{Step::Rename, error, 1}}, SaveOutcome::Saves, Leftover::None, Preset::None});
    cases.push_back({{}, SaveOutcome::Saves, Leftover::None, Preset::None});
    // Each documented error of the replace leaves what its page says, and
    // the save goes by the names that are left. 1175: both names as they
    // were, a holder not sharing deletion, waited out.
    cases.push_back({{{Step::Replace, ERROR_UNABLE_TO_REMOVE_REPLACED, 1}}, SaveOutcome::Saves});
    // 1176 with a backup name: both names as they were.
    cases.push_back({{{Step::Replace, ERROR_UNABLE_TO_MOVE_REPLACEMENT, kForGood}}, SaveOutcome::Throws});
    // An answer that contradicts its page (1176 that sets the old file
    // aside all the same, kOtherAnswer) and 1177, judged by the names: the
    // old file set aside, the new one under its own name, which is then
    // moved in; if that fails, the old one goes back by a move, and if
    // even that fails, the next load puts the new one there. The name never
    // stays empty.
    for (const DWORD aside : {kOtherAnswer, static_cast<DWORD>(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)}) {
        cases.push_back({{{Step::Replace, aside, kForGood}}, SaveOutcome::Saves});
        cases.push_back({{{Step::Replace, aside, kForGood}, {Step::Move, kLostReply, 1}}, SaveOutcome::Saves});
        cases.push_back({{{Step::Replace, aside, kForGood}, {Step::Move, ERROR_DISK_FULL, 1}}, SaveOutcome::Throws});
        cases.push_back({{{Step::Replace, aside, kForGood}, {Step::Move, ERROR_ACCESS_DENIED, kForGood}},
                         SaveOutcome::ThrowsAndRestores});
    }
    cases.push_back({{{Step::Replace, ERROR_INVALID_PARAMETER, kForGood}}, SaveOutcome::Throws});
    // Under Wine a plain file is replaced under its name, whatever its
    // final path.
    for (const DWORD error : kUnnamed)
        cases.push_back({{{Step::FinalPath, error, kForGood}}, SaveOutcome::Saves});
    // A link that Windows will not follow, or whose target has no path to
    // name, is not followed, and not replaced.
    for (const DWORD error : {static_cast<DWORD>(ERROR_FILE_NOT_FOUND), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE)})
        cases.push_back({{{Step::Follow, error, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::Link});
    for (const DWORD error : kUnnamed)
        cases.push_back({{{Step::FinalPath, error, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::Link});
    cases.push_back({{}, SaveOutcome::Saves, Leftover::None, Preset::Link});
    cases.push_back({{{Step::Rules, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::Link});
    // Folders that cannot be told apart are taken for one: the name is
    // replaced as it is.
    cases.push_back({{{Step::FileInfo, ERROR_INVALID_FUNCTION, kForGood}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Write, kNoProgress, kForGood}}, SaveOutcome::Throws});
    cases.push_back({{{Step::Write, kNoProgress, 1}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Write, kShortWrite, kForGood}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Create, ERROR_FILE_EXISTS, 3}}, SaveOutcome::Saves});
    // A name whose delete waits for its holder is taken too: the next
    // number serves.
    cases.push_back({{{Step::Create, kDeletePending, 1}}, SaveOutcome::Saves});
    cases.push_back({{{Step::Create, ERROR_FILE_EXISTS, kForGood}}, SaveOutcome::Throws});
    // Leftovers that cannot be found or removed wait for the next save.
    for (const DWORD error : kLasting) {
        cases.push_back({{{Step::List, error, kForGood}}, SaveOutcome::Saves, Leftover::Stays});
        cases.push_back({{{Step::Remove, error, kForGood}}, SaveOutcome::Saves, Leftover::Stays});
    }
    // Held for a moment, a leftover is deleted all the same; its name may
    // outlive the delete while its holder has it, so the sign stays.
    for (const DWORD error : kBrief)
        cases.push_back({{{Step::Remove, error, 1}}, SaveOutcome::Saves,
                         error == ERROR_SHARING_VIOLATION ? Leftover::SignStays : Leftover::Cleared});
    // A file system that does not say whether it keeps rules is given them.
    cases.push_back({{{Step::Volume, ERROR_INVALID_FUNCTION, kForGood}}, SaveOutcome::Saves});
    // An encrypted preset's replacement gets its users, and must be the
    // encrypted file just made, or is not written.
    cases.push_back({{}, SaveOutcome::Saves, Leftover::None, Preset::Encrypted});
    cases.push_back({{{Step::Encrypt, ERROR_ACCESS_DENIED, kForGood}}, SaveOutcome::Throws, Leftover::None,
                     Preset::Encrypted});
    cases.push_back({{{Step::Reopened, kOtherAnswer, kForGood}}, SaveOutcome::Throws, Leftover::None, Preset::Encrypted});
    cases.push_back({{{Step::Reopened, kReparsePoint, kForGood}}, SaveOutcome::Throws, Leftover::None,
                     Preset::Encrypted});
    cases.push_back({{{Step::Reopened, ERROR_INVALID_FUNCTION, kForGood}}, SaveOutcome::Throws, Leftover::None,
                     Preset::Encrypted});
    cases.push_back({{}, SaveOutcome::Throws, Leftover::None, Preset::EncryptedNoHelper});
    return cases;
}

class WindowsSaveRow : public WindowsCallFaults, public ::testing::WithParamInterface<SaveCase> {};

// Whether this is Wine, which the wrappers cannot hide from this program.
bool onWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && realGetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_P(WindowsSaveRow, LeavesTheOldPresetOrTheNew) {
    const SaveCase& c = GetParam();
    for (const Fault& fault : c.faults) {
        if ((fault.step == Step::FinalPath || fault.step == Step::FileInfo) && !onWine())
            GTEST_SKIP() << "the final path of a plain file is asked only under Wine";
    }
    g_seen.encryptedFrom.clear();
    g_seen.encryptedTo.clear();
    g_knobs.cutInPlaceAt = c.cutInPlaceAt;
    expectSaveOf(c.preset, c.faults, c.outcome, c.leftover);
    if (c.preset == Preset::Encrypted) {
        EXPECT_TRUE(isPreset(g_seen.encryptedFrom.c_str())) << "the users come from the preset";
        EXPECT_TRUE(isTemporary(g_seen.encryptedTo.c_str())) << "and go to the temporary file";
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

// This process's user, as SDDL.
std::wstring thisUserSddl() {
    HANDLE token = nullptr;
    std::vector<unsigned char> buffer(256);
    DWORD size = 0;
    wchar_t* text = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return L"";
    const bool named = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size) &&
                       ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    static_cast<void>(realCloseHandle(token));  // only queried
    if (!named)
        return L"";
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// While it is written, the replacement lets in only this user: the old
// file's rules may have kept others out, and the replace gives it those.
// The first preset takes the folder's, which it keeps; a file system that
// keeps no rules is given none.
TEST_F(WindowsCallFaults, TheReplacementIsBornPrivateWhereRulesAreKept) {
    struct Case {
        const char* name;
        Preset preset;
        std::vector<Fault> faults;
        bool isPrivate;
    };
    const Case cases[] = {
        {"replacing a preset", Preset::Plain, {}, true},
        {"replacing an encrypted preset", Preset::Encrypted, {}, true},
        {"the first preset", Preset::None, {}, false},
        {"a volume that keeps no rules", Preset::Plain, {{Step::Volume, kOtherAnswer, kForGood}}, false},
    };
    const std::wstring onlyMe = L"D:P(A;;FA;;;" + thisUserSddl() + L")";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.birthRules.clear();
        expectSaveOf(c.preset, c.faults, SaveOutcome::Saves, Leftover::None);
        EXPECT_EQ(std::vector<std::wstring>{c.isPrivate ? onlyMe : L""}, g_seen.birthRules);
    }
}

// The attributes a user set are on the replacement before its first byte
// (an indexer or OneDrive sees the new file as it saw the old), and its
// data is on the disk before it takes the old one's place, or the place
// of none in a folder's first save.
TEST_F(WindowsCallFaults, KeptAttributesComeFirstAndTheFlushBeforeTheReplace) {
    writeBytes("preset.json", "{}");
    g_knobs.presetAlsoHas = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | 0x00080000;  // pinned
    savePreset(defaultEncoderConfig());
    EXPECT_EQ((std::vector<std::string>{"create", "set attributes", "write", "flush", "close", "replace"}), g_seen.calls);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | 0x00080000 |
                                 FILE_ATTRIBUTE_ARCHIVE),
              g_seen.attributesSet);
}

TEST_F(WindowsCallFaults, TheFirstSaveInAFolderFlushesBeforeTheMove) {
    savePreset(defaultEncoderConfig());
    EXPECT_EQ((std::vector<std::string>{"create", "write", "flush", "rename", "close"}), g_seen.calls);
}

// The backup of a preset that failed to load is the old file itself, set
// aside by the replace; each way that can fail leaves the preset it was to
// keep, byte for byte, under the preset's name or the backup's.
TEST_F(WindowsCallFaults, BackupOfAnUnusablePreset) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool saves;
        std::string backupAfter;
        std::vector<std::string> after;
    };
    const std::string broken = "{ broken";
    const std::string older = "older backup";
    const Case cases[] = {
        {"nothing fails", {}, true, broken, {"preset.json", "preset.json.bak"}},
        {"the replace sets the old file aside and stops (1177), the new one is moved in",
         {{Step::Replace, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, kForGood}}, true, broken,
         {"preset.json", "preset.json.bak"}},
        {"the replace fails", {{Step::Replace, ERROR_DISK_FULL, kForGood}}, false, older,
         {"preset.json", "preset.json.bak"}},
        // The save stands; the old text waits under its own name, with the
        // sign, and the next save makes it the backup.
        {"the backup cannot be put in place", {{Step::Rename, ERROR_DISK_FULL, kForGood}}, true, older,
         {"preset.json", "preset.json.bak", "preset.json.lock", "preset.json.save0.old"}},
        {"the backup's rename done, its reply lost", {{Step::Rename, kLostReply, 1}}, true, broken,
         {"preset.json", "preset.json.bak"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            std::filesystem::remove(name);
        writeBytes("preset.json", broken);
        writeBytes("preset.json.bak", older);
        g_faults.arm(c.faults);
        if (c.saves) {
            EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken}));
            EXPECT_EQ(toStoredText(dumpPreset(defaultEncoderConfig())), readBytes("preset.json"));
        } else {
            EXPECT_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken}),
                         std::runtime_error);
            EXPECT_EQ(broken, readBytes("preset.json"));
        }
        g_faults.expectEveryOneMet(faultName);
        g_faults.clear();
        EXPECT_EQ(c.backupAfter, readBytes("preset.json.bak"));
        EXPECT_EQ(c.after, entries());
        if (c.saves && c.backupAfter != broken) {
            savePreset(defaultEncoderConfig());
            EXPECT_EQ(broken, readBytes("preset.json.bak")) << "the waiting backup becomes it";
        }
    }
}

// Two instances that failed to load the same preset save one after the
// other: the one whose replace set the broken file aside keeps it, and
// the other's bytes are no backup.
TEST_F(WindowsCallFaults, OnlyTheFailedBytesBecomeTheBackup) {
    const std::string broken = "{ broken";
    writeBytes("preset.json", broken);
    // The other instance saved between this one's look and its replace.
    savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken});
    EncoderConfig mine = defaultEncoderConfig();
    setFieldText(mine.video.options, "crf=23");
    files::replaceKeepingBackup("preset.json", toStoredText(dumpPreset(mine)), broken, kPresetSizeLimit);
    EXPECT_EQ(toStoredText(dumpPreset(mine)), readBytes("preset.json"));
    EXPECT_EQ(broken, readBytes("preset.json.bak"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
}

// Another instance saves while this one's load is about to put back an
// interrupted save's file: that preset stays byte for byte, the leftover
// stays for a later save, and the load reads what the other instance wrote
// rather than failing.
TEST_F(WindowsCallFaults, ARestoreNeverOverwritesAPresetSavedMeanwhile) {
    EncoderConfig theirs = defaultEncoderConfig();
    setFieldText(theirs.video.options, "crf=18");
    const std::string theirBytes = toStoredText(dumpPreset(theirs));
    const std::string leftover = toStoredText(dumpPreset(defaultEncoderConfig()));
    writeBytes(test::cutOffTemporaryOf("preset.json"), leftover);
    writeBytes("preset.json.lock", "");
    g_knobs.savedWhileListing = theirBytes;
    EncoderConfig config{};
    PresetSource source;
    EXPECT_NO_THROW(loadPreset(config, source));
    EXPECT_EQ(theirBytes, source.bytes);
    EXPECT_EQ(theirBytes, readBytes("preset.json"));
    EXPECT_EQ(leftover, readBytes(test::cutOffTemporaryOf("preset.json")));
}

// A link is followed only when this user or, on this computer's own disk,
// the system made it: another account's link could name any file this
// user may write, and on a share the system's SIDs are the server's.
TEST_F(WindowsCallFaults, FollowsOnlyLinksOfTrustedOwners) {
    struct Case {
        const wchar_t* owner;  // SDDL
        SaveOutcome local;
        SaveOutcome onShare;
    };
    const std::wstring me = thisUserSddl();
    const Case cases[] = {
        {me.c_str(), SaveOutcome::Saves, SaveOutcome::Saves},
        {L"BA", SaveOutcome::Saves, SaveOutcome::Throws},   // Administrators
        {L"SY", SaveOutcome::Saves, SaveOutcome::Throws},   // SYSTEM
        {L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", SaveOutcome::Saves,
         SaveOutcome::Throws},  // TrustedInstaller
        {L"BG", SaveOutcome::Throws, SaveOutcome::Throws},  // Guests
        {L"BU", SaveOutcome::Throws, SaveOutcome::Throws},  // Users
        {L"WD", SaveOutcome::Throws, SaveOutcome::Throws},  // Everyone
        {L"S-1-5-21-1-2-3-1001", SaveOutcome::Throws, SaveOutcome::Throws},  // another user
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.owner, c.owner + std::wcslen(c.owner)));
        for (const bool share : {false, true}) {
            SCOPED_TRACE(share ? "on a share" : "on this computer's disk");
            expectSave(
                share ? c.onShare : c.local, Leftover::None,
                [&] {
                    g_knobs.presetIsLink = true;
                    g_knobs.linkOnShare = share;
                    g_knobs.reportedOwner = c.owner;
                },
                [&] {
                    g_knobs.presetIsLink = false;
                    g_knobs.linkOnShare = false;
                    g_knobs.reportedOwner = nullptr;
                });
        }
    }
}

// A share that cannot carry the old file's attributes or rules over to
// the new one still takes the save: the new file keeps those it was born
// with.
TEST_F(WindowsCallFaults, AShareThatCannotCarryTheOldFilesRulesOverIsSavedTo) {
    for (bool* refuses : {&g_knobs.shareRefusesToMerge, &g_knobs.shareRefusesRules}) {
        SCOPED_TRACE(refuses == &g_knobs.shareRefusesToMerge ? "the attributes" : "the access rules");
        g_seen.calls.clear();
        expectSave(
            SaveOutcome::Saves, Leftover::None, [&] { *refuses = true; }, [&] { *refuses = false; });
        EXPECT_NE(g_seen.calls.end(), std::find(g_seen.calls.begin(), g_seen.calls.end(), "replace")) << "nothing was replaced";
    }
}

// A link's kind and owner come from an open of the link itself, which
// stays open without delete sharing until the save is done, so that no
// other link can take its place; Windows follows it by an open of its own,
// under its own rules for links, and the path is of what that reached.
TEST_F(WindowsCallFaults, ALinkIsHeldInItsPlaceWhileWindowsFollowsIt) {
    writeBytes("preset.json", "{}");
    g_knobs.presetIsLink = true;
    g_seen.linkHeldAtReplace = false;
    g_seen.renameOfTheLink = ERROR_SUCCESS;
    savePreset(defaultEncoderConfig());
    g_knobs.presetIsLink = false;
    EXPECT_EQ((std::vector<std::string>{"open the link", "the link's kind", "the link's owner", "follow it",
                                        "its path"}),
              g_seen.entryCalls);
    EXPECT_TRUE(g_seen.linkHeldAtReplace) << "the link was let go of before the replace";
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), g_seen.renameOfTheLink) << "another program renamed the link";
    EXPECT_EQ(0u, g_seen.linkSharing & FILE_SHARE_DELETE) << "the link could be renamed meanwhile";
    EXPECT_EQ(toStoredText(dumpPreset(defaultEncoderConfig())), readBytes("preset.json"));
}

// Someone who may write in the folder puts a link at a name of the save's
// own, to a file of the user's elsewhere. The file system shows it opened
// as itself (the wrappers play that): it is never taken as the lock, read
// as a leftover, moved over the backup or removed, and a temporary name
// that holds one is taken.
TEST_F(WindowsCallFaults, ALinkAtANameOfTheSavesOwnIsLeftAlone) {
    const std::string whole = toStoredText(dumpPreset(defaultEncoderConfig()));
    struct Case {
        const char* name;
        const wchar_t* linkAt;
        std::vector<std::pair<std::string, std::string>> before;
        bool saves;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"the lock's name", L"preset.json.lock", {{"preset.json.lock", "the user's"}}, false,
         {"preset.json", "preset.json.lock"}},
        {"the first temporary name", L"preset.json.save0.tmp", {{"preset.json.save0.tmp", "the user's"}}, true,
         {"preset.json", "preset.json.save0.tmp"}},
        {"a leftover's name under the sign", L"preset.json.save3.tmp",
         {{"preset.json.lock", ""}, {"preset.json.save3.tmp", "the user's"}}, true,
         {"preset.json", "preset.json.save3.tmp"}},
        {"a backup to be's name under the sign", L"preset.json.save3.old",
         {{"preset.json.lock", ""}, {"preset.json.save3.old", "the user's"}}, true,
         {"preset.json", "preset.json.save3.old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            std::filesystem::remove(name);
        writeBytes("preset.json", "{}");
        for (const auto& [name, bytes] : c.before)
            writeBytes(name, bytes);
        g_knobs.linkAt = c.linkAt;
        if (c.saves) {
            EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
        } else {
            EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
        }
        g_knobs.linkAt.clear();
        EXPECT_EQ(c.saves ? whole : "{}", readBytes("preset.json"));
        EXPECT_EQ(c.after, entries());
        EXPECT_EQ("the user's", readBytes(c.before.back().first));
    }
    // Nor is one put back in a missing preset's place.
    for (const std::string& name : entries())
        std::filesystem::remove(name);
    writeBytes("preset.json.lock", "");
    writeBytes("preset.json.save3.tmp", whole);
    g_knobs.linkAt = L"preset.json.save3.tmp";
    EncoderConfig config{};
    PresetSource source;
    EXPECT_ANY_THROW(loadPreset(config, source));
    g_knobs.linkAt.clear();
    EXPECT_EQ((std::vector<std::string>{"preset.json.lock", "preset.json.save3.tmp"}), entries());
}

// A restore whose move fails keeps the sign, and the file it could not
// put back: the next start tries again, and puts it back.
TEST_F(WindowsCallFaults, ARestoreWhoseMoveFailsKeepsTheSign) {
    const std::string whole = toStoredText(dumpPreset(defaultEncoderConfig()));
    writeBytes("preset.json.lock", "");
    writeBytes("preset.json.save0.tmp", whole);
    g_faults.arm({{Step::Rename, ERROR_ACCESS_DENIED, kForGood}});
    EncoderConfig config{};
    PresetSource source;
    EXPECT_ANY_THROW(loadPreset(config, source));
    g_faults.expectEveryOneMet(faultName);
    g_faults.clear();
    EXPECT_EQ((std::vector<std::string>{"preset.json.lock", "preset.json.save0.tmp"}), entries());
    EXPECT_NO_THROW(loadPreset(config, source));
    EXPECT_EQ(whole, source.bytes);
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// Sets the file's "Date modified" `minutes` from now.
void setWritten(const std::string& name, int minutes) {
    std::filesystem::last_write_time(name, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::minutes(minutes));
}

// Of two whole new files of cut-off saves, the higher number is put back,
// though its time says it is the older: on FAT, across a change of daylight
// saving time or after the clock was set back, times say nothing.
TEST_F(WindowsCallFaults, TheRestoreGoesByNumberNotByTime) {
    EncoderConfig later = defaultEncoderConfig();
    setFieldText(later.video.options, "crf=21");
    const std::string laterBytes = toStoredText(dumpPreset(later));
    writeBytes("preset.json.lock", "");
    writeBytes("preset.json.save7.tmp", laterBytes);
    writeBytes("preset.json.save3.tmp", toStoredText(dumpPreset(defaultEncoderConfig())));
    setWritten("preset.json.save7.tmp", -120);
    setWritten("preset.json.save3.tmp", -1);
    EncoderConfig config{};
    PresetSource source;
    EXPECT_NO_THROW(loadPreset(config, source));
    EXPECT_EQ(laterBytes, source.bytes);
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// A save deletes the old file that its replace set aside while another
// program, sharing everything, still holds it: where the name outlives the
// delete (classic delete semantics: Wine, FAT, exFAT, ReFS, shares, Windows
// before 10 1903), the save leaves the sign, and the next one steps past
// every number still taken, never waiting for it. Once the holder lets go,
// a save leaves nothing but the preset.
TEST_F(WindowsCallFaults, ADeletedNameThatLingersNeverStopsASave) {
    writeBytes("preset.json", "{}");
    g_knobs.holdAside = true;
    EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
    const std::vector<std::string> lingering = entries();
    if (lingering.size() > 1) {
        EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.lock", "preset.json.save0.aside"}), lingering);
    }
    EncoderConfig second = defaultEncoderConfig();
    setFieldText(second.video.options, "crf=19");
    EXPECT_NO_THROW(savePreset(second));
    EXPECT_EQ(toStoredText(dumpPreset(second)), readBytes("preset.json"));
    g_knobs.holdAside = false;
    for (const HANDLE holder : g_seen.holders)
        static_cast<void>(realCloseHandle(holder));  // only held, never written
    g_seen.holders.clear();
    EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// No open of a name the user or a folder chose may let a named pipe's
// server act as this user: a load, a save of each kind, and a restore.
TEST_F(WindowsCallFaults, EveryOpenOfTheFilesAsksForIdentificationOnly) {
    g_seen.opens = 0;
    g_seen.impersonable.clear();
    writeBytes(test::cutOffTemporaryOf("preset.json"), toStoredText(dumpPreset(defaultEncoderConfig())));
    writeBytes("preset.json.lock", "");
    EncoderConfig config{};
    PresetSource source;
    EXPECT_NO_THROW(loadPreset(config, source));
    savePreset(config);
    writeBytes("preset.json", "{ broken");
    savePresetKeepingSource(config, {files::ReadOutcome::Read, "{ broken"});
    g_knobs.presetIsLink = true;
    savePreset(config);
    g_knobs.presetIsLink = false;
    g_faults.arm({{Step::Hold, ERROR_SHARING_VIOLATION, kForGood}});
    savePreset(config);
    g_faults.clear();
    EXPECT_LT(10, g_seen.opens);
    EXPECT_EQ(std::vector<std::wstring>{}, g_seen.impersonable);
}

// Wine shows a Unix link as the file it leads to, in another folder than
// its name says, with no owner to check. Only under Wine is that followed:
// on Windows it would follow a redirection of another kind unchecked.
TEST_F(WindowsCallFaults, AFileInAnotherFolderIsFollowedOnlyUnderWine) {
    std::filesystem::create_directory("elsewhere");
    struct Case {
        const char* name;
        bool pretendWindows;
        const char* saved;  // the file that gets the new preset
        const char* untouched;
    };
    const Case cases[] = {
        {"under Wine", false, "elsewhere/preset.json", "preset.json"},
        {"as on Windows", true, "preset.json", "elsewhere/preset.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.pretendWindows && !onWine()) {
            std::printf("skipped on Windows: %s\n", c.name);
            continue;
        }
        writeBytes("preset.json", "{}");
        writeBytes("elsewhere/preset.json", "{}");
        g_knobs.finalPathElsewhere = windows::extendedPath(std::filesystem::absolute("elsewhere/preset.json").wstring());
        g_knobs.pretendWindows = c.pretendWindows;
        savePreset(defaultEncoderConfig());
        g_knobs.pretendWindows = false;
        g_knobs.finalPathElsewhere.clear();
        EXPECT_EQ(toStoredText(dumpPreset(defaultEncoderConfig())), readBytes(c.saved));
        EXPECT_EQ("{}", readBytes(c.untouched));
    }
}

// A link at a name of the save's own is never followed: on Windows a
// dangling one would have a create make the file where it leads. Every
// create and open of those names, in each way a save, a restore and a mend
// go, is of the name itself.
TEST_F(WindowsCallFaults, EveryOpenOfANameOfTheSavesOwnIsOfTheNameItself) {
    const std::string broken = "{ broken";
    const std::string saved = toStoredText(dumpPreset(defaultEncoderConfig()));
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"replaced", [&] {
             writeBytes("preset.json", broken);
             writeBytes("preset.json.bak", "older backup");
             savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken});
         }},
        {"written in place, the backup a copy", [&] {
             writeBytes("preset.json", broken);
             writeBytes("preset.json.bak", "older backup");
             g_faults.arm({kHeldForGood});
             savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken});
         }},
        {"a cut-off save put back, its leftovers cleared", [&] {
             writeBytes("preset.json.lock", "");
             writeBytes("preset.json.save3.tmp", saved);
             writeBytes("preset.json.save3.old", "to be the backup");
             EncoderConfig loaded{};
             PresetSource source;
             loadPreset(loaded, source);
             savePreset(defaultEncoderConfig());
         }},
        {"a torn write mended", [&] {
             EncoderConfig before = defaultEncoderConfig();
             setFieldText(before.video.options, std::string(3000, 'x'));
             writeBytes("preset.json", toStoredText(dumpPreset(before)));
             g_faults.arm({kHeldForGood});
             g_knobs.cutInPlaceAt = 40;
             EXPECT_THROW(savePreset(defaultEncoderConfig()), files::SaveFailed);
             g_faults.clear();
             g_knobs.cutInPlaceAt = 0;
             EncoderConfig loaded{};
             PresetSource source;
             loadPreset(loaded, source);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            std::filesystem::remove(name);
        g_seen.ownNamesFollowed.clear();
        EXPECT_NO_THROW(c.run());
        g_faults.clear();
        EXPECT_EQ(saved, readBytes("preset.json"));
        EXPECT_EQ(std::vector<std::wstring>{}, g_seen.ownNamesFollowed);
    }
}

// Beside a lock file that cannot go, the record is the only sign. It
// names a save before its new file is made, never a name another save's
// file holds (a kill would have the next start mend a typo with that
// file's text), and a save whose new file was never made puts back what
// it found: the record is empty after each of these saves.
TEST_F(WindowsCallFaults, BesideALockFileThatCannotGoTheRecordNamesOnlyThisSavesFile) {
    const std::string broken = "{ broken";
    const std::string other = "another save's whole text";
    struct Case {
        const char* name;
        const char* otherSaves;  // the name another save's file holds
        std::vector<Fault> faults;
        bool noCreate;
        bool saves;
    };
    const Case cases[] = {
        {"a name another save's new file holds", "preset.json.save0.tmp", {}, false, true},
        // Written in place, keeping a backup: the copy takes the number too.
        {"a name another save's copy holds", "preset.json.save0.copy", {kHeldForGood}, false, true},
        // Refused there: it must keep the old bytes and finds no backup to
        // write over.
        {"no file may be made", "preset.json.save0.tmp", {}, true, false},
        {"the new file cannot be written", "preset.json.save0.tmp", {{Step::Create, ERROR_DISK_FULL, kForGood}}, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            std::filesystem::remove(name);
        writeBytes("preset.json", broken);
        writeBytes("preset.json.lock", "");
        writeBytes(c.otherSaves, other);
        g_seen.lockWrites.clear();
        g_knobs.lockNoDelete = true;
        g_knobs.noCreate = c.noCreate;
        g_faults.arm(c.faults);
        EncoderConfig mine = defaultEncoderConfig();
        setFieldText(mine.video.options, "crf=22");
        if (c.saves) {
            EXPECT_NO_THROW(savePresetKeepingSource(mine, {files::ReadOutcome::Read, broken}));
        } else {
            EXPECT_THROW(savePresetKeepingSource(mine, {files::ReadOutcome::Read, broken}), files::SaveFailed);
        }
        g_faults.clear();
        g_knobs.noCreate = false;
        g_knobs.lockNoDelete = false;
        EXPECT_EQ(std::find(g_seen.lockWrites.begin(), g_seen.lockWrites.end(), "0"), g_seen.lockWrites.end())
            << "the record named another save's file";
        EXPECT_NE(std::find(g_seen.lockWrites.begin(), g_seen.lockWrites.end(), "1"), g_seen.lockWrites.end())
            << "the save was never recorded";
        EXPECT_EQ("", readBytes("preset.json.lock"));
        EXPECT_EQ(other, readBytes(c.otherSaves));
        if (c.saves) {
            EXPECT_EQ(broken, readBytes("preset.json.bak"));
        }
    }
}

// Under Wine a Unix link at a leftover's name shows as the file it leads
// to, and only its final path tells: one with the same file name in
// another folder is not the save's own, and is left alone, never removed
// through the open.
TEST_F(WindowsCallFaults, ALeftoverWhoseFinalPathIsInAnotherFolderIsLeftAlone) {
    std::filesystem::create_directory("elsewhere");
    writeBytes("preset.json", toStoredText(dumpPreset(defaultEncoderConfig())));
    writeBytes("preset.json.lock", "");
    writeBytes("preset.json.save3.tmp", "another folder's file");
    writeBytes("elsewhere/preset.json.save3.tmp", "another folder's file");
    g_knobs.ownNameElsewhere = L"preset.json.save3.tmp";
    EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
    g_knobs.ownNameElsewhere.clear();
    EXPECT_LT(0, g_seen.elsewhereAnswered) << "the leftover was never looked at";
    EXPECT_EQ("another folder's file", readBytes("preset.json.save3.tmp"));
    EXPECT_EQ("another folder's file", readBytes("elsewhere/preset.json.save3.tmp"));
    // Not the save's own, it is no leftover, and keeps no sign.
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "preset.json", "preset.json.save3.tmp"}), entries());
}

// Written past MAX_PATH, as a test under Windows' own limits must.
void writeLongNamed(const std::string& name, const std::string& bytes) {
    const std::wstring path = windows::extendedPath(std::filesystem::absolute(name).wstring());
    const HANDLE file = realCreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << name;
    DWORD put = 0;
    EXPECT_TRUE(realWriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
    static_cast<void>(realCloseHandle(file));  // what was written is read back by the row
}

// A folder may be named up to 247 characters deep, as CreateDirectoryW and
// Explorer allow; beside a preset in a folder of 240, the save's own names
// pass 260, which Windows refuses without the extended prefix (the
// wrappers hold every call to that rule).
TEST_F(WindowsCallFaults, APresetInADeepFolderLoadsAndSaves) {
    const std::filesystem::path base = std::filesystem::current_path();
    const std::size_t baseLength = base.wstring().size();
    ASSERT_LT(baseLength + 20, 240u) << "the test's folder is too deep already";
    const std::filesystem::path deep = base / std::wstring(240 - baseLength - 1, L'd');
    ASSERT_EQ(240u, deep.wstring().size());
    std::filesystem::create_directory(deep);
    std::filesystem::current_path(deep);
    const std::string whole = toStoredText(dumpPreset(defaultEncoderConfig()));
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> leftovers;
        bool loads;
    };
    const Case cases[] = {
        {"a whole preset", whole, {}, true},
        {"a malformed one, kept as the backup", "{ broken", {}, false},
        {"beside a leftover, which is cleared", whole, {test::cutOffTemporaryOf("preset.json"), "preset.json.lock"}, true},
    };
    const auto here = [] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : here())
            std::filesystem::remove(name);
        writeBytes("preset.json", c.before);
        for (const std::string& leftover : c.leftovers)
            writeLongNamed(leftover, "stale");
        const std::string path = presetPathInWorkingFolder();
        EncoderConfig config{};
        PresetSource source;
        bool loaded = true;
        try {
            loadPreset(config, source, path);
        } catch (const std::exception&) {
            loaded = false;
        }
        EXPECT_EQ(c.loads, loaded);
        EXPECT_EQ(c.before, source.bytes);
        if (loaded) {
            EXPECT_NO_THROW(savePreset(config, path));
        } else {
            EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), source, path));
        }
        EXPECT_EQ(whole, readBytes("preset.json"));
        const std::vector<std::string> expected =
            loaded ? std::vector<std::string>{"preset.json"} : std::vector<std::string>{"preset.json", "preset.json.bak"};
        EXPECT_EQ(expected, here());
        if (!loaded) {
            EXPECT_EQ(c.before, readBytes("preset.json.bak"));
        }
    }
    std::filesystem::current_path(base);
}

// The folder may hold an image sequence of 100,000 frames: the save's
// listing hands back only the names that begin with the preset's.
TEST_F(WindowsCallFaults, ListsOnlyWhatCanBeLeftovers) {
    writeBytes("preset.json", "{}");
    for (int frame = 0; frame < 2000; ++frame)
        writeBytes("frame-" + std::to_string(frame) + ".png", "");
    for (const std::string& name : {std::string("preset.json.old"), std::string("preset.json.tmp"),
                                    test::cutOffTemporaryOf("preset.json") + ".part", test::cutOffTemporaryOf("other")})
        writeBytes(name, "not a leftover");
    writeBytes(test::cutOffTemporaryOf("preset.json"), "stale");
    writeBytes("preset.json.save901.aside", "stale");
    writeBytes("preset.json.lock", "");  // the sign a cut-off save left
    g_seen.namesListed = 0;
    savePreset(defaultEncoderConfig());
    // "preset.json.*" matches "preset.json" too, as Windows' patterns go.
    EXPECT_EQ(7, g_seen.namesListed) << "the five beside the preset, its lock and itself";
    // The preset, the frames and what only looks like a leftover stay.
    EXPECT_EQ(2005u, entries().size());
    // After a save that was done, no listing at all.
    g_seen.namesListed = 0;
    savePreset(defaultEncoderConfig());
    EXPECT_EQ(0, g_seen.namesListed);
}

// A reader, such as a scanner, may open the temporary file while it is
// written; then the save only waits a moment at the move.
TEST_F(WindowsCallFaults, AReaderMayOpenTheTemporaryWhileItIsWritten) {
    g_seen.readerOpened = 0;
    g_seen.readerRefused = 0;
    writeBytes("preset.json", "{ broken");
    savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, "{ broken"});
    EXPECT_EQ(1, g_seen.readerOpened) << "the preset's temporary file";
    EXPECT_EQ(0, g_seen.readerRefused);
}

// A device in the preset's place has no end to read up to: it is refused
// before a byte is read, not read until the size limit stops it.
TEST_F(WindowsCallFaults, ADeviceInThePresetsPlaceIsNeverRead) {
    writeBytes("preset.json", "{}");
    g_faults.arm({{Step::FileType, kOtherAnswer, kForGood}});
    g_seen.presetReadCalls = 0;
    EncoderConfig config{};
    PresetSource source;
    EXPECT_ANY_THROW(loadPreset(config, source));
    g_faults.expectEveryOneMet(faultName);
    EXPECT_EQ(files::ReadOutcome::Unreadable, source.outcome);
    EXPECT_EQ(0, g_seen.presetReadCalls);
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
    const std::string bytes = toStoredText(dumpPreset(stored));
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

// Where the folder's DACL lets files be made and written but not deleted
// ("Write" without "Modify": drop folders, team shares where only a file's
// creator may delete it), each start saves time after time, as a plain
// program writing in place would, and leaves nothing but what it keeps: a
// malformed preset's bytes as the backup (over one there already, which
// no rename may replace there), and a lock file that was there already,
// which no save may remove, empty.
enum class Start { FirstPreset, Plain, Malformed, MalformedBesideBackup, LockLeftBehind };

class NoDeleteFolder : public WindowsCallFaults, public ::testing::WithParamInterface<Start> {};

TEST_P(NoDeleteFolder, SavesEveryTimeAndLeavesNothingElse) {
    const Start start = GetParam();
    const std::string broken = "{ broken";
    if (start == Start::Plain || start == Start::LockLeftBehind)
        writeBytes("preset.json", toStoredText(dumpPreset(defaultEncoderConfig())));
    if (start == Start::Malformed || start == Start::MalformedBesideBackup)
        writeBytes("preset.json", broken);
    if (start == Start::MalformedBesideBackup)
        writeBytes("preset.json.bak", "older backup");
    if (start == Start::LockLeftBehind)
        writeBytes("preset.json.lock", "");
    g_knobs.noDelete = true;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("save " + std::to_string(run));
        // As the tool runs: the defaults where the preset did not load, and
        // what did not load kept.
        EncoderConfig config{};
        PresetSource source;
        bool unusable = false;
        try {
            loadPreset(config, source);
        } catch (const std::exception&) {
            config = defaultEncoderConfig();
            unusable = true;
        }
        setFieldText(config.video.options, "crf=" + std::to_string(20 + run));
        if (unusable || !source.heldWhole)
            EXPECT_NO_THROW(savePresetKeepingSource(config, source));
        else
            EXPECT_NO_THROW(savePreset(config));
        EXPECT_EQ(toStoredText(dumpPreset(config)), readBytes("preset.json"));
    }
    g_knobs.noDelete = false;
    std::vector<std::string> expected = {"preset.json"};
    if (start == Start::Malformed || start == Start::MalformedBesideBackup) {
        expected.push_back("preset.json.bak");
        EXPECT_EQ(broken, readBytes("preset.json.bak"));
    }
    if (start == Start::LockLeftBehind) {
        expected.push_back("preset.json.lock");
        EXPECT_EQ("", readBytes("preset.json.lock")) << "the sign of a cut-off save";
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, entries());
}

std::string startName(const ::testing::TestParamInfo<Start>& info) {
    const char* const names[] = {"FirstPreset", "Plain", "Malformed", "MalformedBesideBackup", "LockLeftBehind"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Starts, NoDeleteFolder,
                         ::testing::Values(Start::FirstPreset, Start::Plain, Start::Malformed,
                                           Start::MalformedBesideBackup, Start::LockLeftBehind),
                         startName);

// Written in place and cut short at each of its steps, the preset may hold
// neither text. The next load mends it from the whole new text that the
// save left beside it, and keeps the torn bytes as the backup; the save
// after clears the rest. A flush that fails leaves the new text whole, and
// nothing to mend.
TEST_F(WindowsCallFaults, ATornPresetIsMendedAtTheNextLoad) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::size_t cutAt;
    };
    // Held for good: written in place, which is then cut off.
    const Case cases[] = {
        {"the write cut off at a byte", {kHeldForGood}, 40},
        {"the first flush, after the NUL", {kHeldForGood, {Step::InPlaceFlush, ERROR_IO_DEVICE, kForGood}}, 0},
        {"the truncate", {kHeldForGood, {Step::Truncate, ERROR_IO_DEVICE, kForGood}}, 0},
    };
    // Longer than the new text, and unlike it from its first member on.
    EncoderConfig before = defaultEncoderConfig();
    setFieldText(before.audio.encoder, "flac");
    setFieldText(before.video.options, std::string(3000, 'x'));
    const std::string old = toStoredText(dumpPreset(before));
    EncoderConfig mine = defaultEncoderConfig();
    setFieldText(mine.video.options, "crf=22");
    const std::string text = toStoredText(dumpPreset(mine));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : entries())
            std::filesystem::remove(name);
        writeBytes("preset.json", old);
        g_faults.arm(c.faults);
        g_knobs.cutInPlaceAt = c.cutAt;
        EXPECT_THROW(savePreset(mine), std::runtime_error);
        g_faults.expectEveryOneMet(faultName);
        g_faults.clear();
        const std::string torn = readBytes("preset.json");
        ASSERT_FALSE(torn.empty());
        EXPECT_EQ('\0', torn.front()) << "a torn write starts with the NUL";
        EncoderConfig loaded{};
        PresetSource source;
        EXPECT_NO_THROW(loadPreset(loaded, source));
        EXPECT_EQ(text, readBytes("preset.json"));
        // The mended bytes under a name of their own, which no save removes.
        EXPECT_EQ(torn, readBytes("preset.json.save0.torn"));
        savePreset(loaded);
        EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.save0.torn"}), entries());
    }
}

// Two texts of the same length, where the new one's start and the old
// one's end would parse as a preset that is neither: cut off between two
// members, the file starts with the NUL and never loads as that mix; the
// next load mends it to the new text.
TEST_F(WindowsCallFaults, ATornWriteNeverParsesWhereTheMixWould) {
    EncoderConfig before = defaultEncoderConfig();
    setFieldText(before.audio.options, "old-audio");
    setFieldText(before.video.options, "old-video");
    EncoderConfig mine = defaultEncoderConfig();
    setFieldText(mine.audio.options, "new-audio");
    setFieldText(mine.video.options, "new-video");
    const std::string old = toStoredText(dumpPreset(before));
    const std::string text = toStoredText(dumpPreset(mine));
    ASSERT_EQ(old.size(), text.size());
    const std::size_t cut = text.find("\"format\"");
    const std::string mix = text.substr(0, cut) + old.substr(cut);
    ASSERT_NO_THROW(static_cast<void>(parsePreset(fromStoredText(mix)))) << "the fixture's mix would load";
    writeBytes("preset.json", old);
    g_knobs.cutInPlaceAt = cut;
    g_faults.arm({kHeldForGood});
    EXPECT_THROW(savePreset(mine), files::SaveFailed);
    g_faults.clear();
    const std::string torn = readBytes("preset.json");
    EXPECT_EQ(std::string(1, '\0') + mix.substr(1), torn);
    EXPECT_ANY_THROW(static_cast<void>(parsePreset(fromStoredText(torn))));
    EncoderConfig loaded{};
    PresetSource source;
    EXPECT_NO_THROW(loadPreset(loaded, source));
    EXPECT_EQ(text, readBytes("preset.json"));
    EXPECT_EQ(torn, readBytes("preset.json.save0.torn"));
}

// A file that a program has mapped cannot be shortened: the text written
// in place keeps the old length, the rest spaces, which JSON allows after
// the value, and it loads as the new text.
TEST_F(WindowsCallFaults, AMappedPresetIsPaddedWithSpaces) {
    EncoderConfig before = defaultEncoderConfig();
    setFieldText(before.video.options, std::string(3000, 'x'));
    const std::string old = toStoredText(dumpPreset(before));
    const std::string text = toStoredText(dumpPreset(defaultEncoderConfig()));
    writeBytes("preset.json", old);
    g_faults.arm({kHeldForGood, {Step::Truncate, ERROR_USER_MAPPED_FILE, kForGood}});
    EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
    g_faults.expectEveryOneMet(faultName);
    g_faults.clear();
    EXPECT_EQ(text + std::string(old.size() - text.size(), ' '), readBytes("preset.json"));
    EncoderConfig loaded{};
    PresetSource source;
    EXPECT_NO_THROW(loadPreset(loaded, source));
    const EncoderConfig defaults = defaultEncoderConfig();
    EXPECT_EQ(0, std::memcmp(&loaded, &defaults, sizeof loaded));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// In a folder that grants no delete, the lock file stays and its contents
// record the save: one cut short in place is mended at the next load all
// the same. The cut-off save's new file cannot be removed there by anyone,
// and stays beside it, forgotten once the record is emptied.
TEST_F(WindowsCallFaults, ATornPresetIsMendedInAFolderWithoutDeleteRights) {
    EncoderConfig before = defaultEncoderConfig();
    setFieldText(before.audio.encoder, "flac");
    setFieldText(before.video.options, std::string(3000, 'x'));
    writeBytes("preset.json", toStoredText(dumpPreset(before)));
    writeBytes("preset.json.lock", "");
    EncoderConfig mine = defaultEncoderConfig();
    setFieldText(mine.video.options, "crf=22");
    const std::string text = toStoredText(dumpPreset(mine));
    g_knobs.noDelete = true;
    g_knobs.cutInPlaceAt = 40;
    EXPECT_THROW(savePreset(mine), files::SaveFailed);
    const std::string torn = readBytes("preset.json");
    EXPECT_NE("", readBytes("preset.json.lock")) << "the save was not recorded";
    EncoderConfig loaded{};
    PresetSource source;
    EXPECT_NO_THROW(loadPreset(loaded, source));
    EXPECT_EQ(text, readBytes("preset.json"));
    EXPECT_EQ(torn, readBytes("preset.json.save0.torn"));
    EXPECT_EQ("", readBytes("preset.json.lock")) << "the record was not emptied";
    EXPECT_NO_THROW(savePreset(mine));
    g_knobs.noDelete = false;
    const std::vector<std::string> names = entries();
    for (const char* name : {"preset.json", "preset.json.save0.torn", "preset.json.lock"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name;
    EXPECT_EQ("", readBytes("preset.json.lock"));
}

// A preset with a typo beside a cut-off save's whole new file is the
// user's, and is never mended: only a save that recorded itself in the
// lock's file wrote in place.
TEST_F(WindowsCallFaults, APresetWithATypoIsNeverMended) {
    const std::string typo = "{ \"version\": 1,, }";
    writeBytes("preset.json", typo);
    writeBytes(test::cutOffTemporaryOf("preset.json"), toStoredText(dumpPreset(defaultEncoderConfig())));
    writeBytes("preset.json.lock", "");
    EncoderConfig loaded{};
    PresetSource source;
    EXPECT_ANY_THROW(loadPreset(loaded, source));
    EXPECT_EQ(typo, readBytes("preset.json"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.lock", test::cutOffTemporaryOf("preset.json")}),
              entries());
    // Nor does the save that keeps it delete the whole new file beside it.
    savePresetKeepingSource(defaultEncoderConfig(), source);
    EXPECT_EQ(typo, readBytes("preset.json.bak"));
}

// The old file's copy that is to become the backup is written under a
// name of its own: cut short, the backup stays as it was, then and after
// the next save.
TEST_F(WindowsCallFaults, ABackupCopyCutShortLeavesTheBackupAsItWas) {
    const std::string broken = "{ broken";
    writeBytes("preset.json", broken);
    writeBytes("preset.json.bak", "older backup");
    g_faults.arm({kHeldForGood, {Step::CopyWrite, kCutShort, kForGood}});
    EXPECT_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken}),
                 std::runtime_error);
    g_faults.expectEveryOneMet(faultName);
    g_faults.clear();
    EXPECT_EQ(broken, readBytes("preset.json"));
    EXPECT_EQ("older backup", readBytes("preset.json.bak"));
    savePreset(defaultEncoderConfig());
    EXPECT_EQ("older backup", readBytes("preset.json.bak"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
}

// A holder met at the replace (a scanner, an indexer, a program that
// holds the preset or the new file) is waited out; one that holds it for
// good has the text written in place, as a plain program would.
TEST_F(WindowsCallFaults, AFileHeldAtTheReplaceIsWaitedOutThenWrittenInPlace) {
    for (const DWORD error :
         {static_cast<DWORD>(ERROR_SHARING_VIOLATION), static_cast<DWORD>(ERROR_UNABLE_TO_REMOVE_REPLACED)}) {
        for (const int times : {2, kForGood}) {
            SCOPED_TRACE(std::to_string(error) + (times == kForGood ? " for good" : " for a moment"));
            writeBytes("preset.json", "{}");
            g_seen.calls.clear();
            g_faults.arm({{Step::Replace, error, times}});
            EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
            g_faults.clear();
            EXPECT_EQ(times == kForGood,
                      std::find(g_seen.calls.begin(), g_seen.calls.end(), "write in place") != g_seen.calls.end());
            EXPECT_EQ(toStoredText(dumpPreset(defaultEncoderConfig())), readBytes("preset.json"));
            EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
        }
    }
}

// GetFullPathNameW that fails leaves the preset without a full path: the
// save refuses, and nothing is written in whatever folder is current.
TEST_F(WindowsCallFaults, WithoutAFullPathNothingIsSaved) {
    g_faults.arm({{Step::FullPath, ERROR_INVALID_PARAMETER, kForGood}});
    const std::string path = presetPathInWorkingFolder();
    g_faults.expectEveryOneMet(faultName);
    g_faults.clear();
    EXPECT_EQ("", path);
    EXPECT_THROW(savePreset(defaultEncoderConfig(), path), std::runtime_error);
    EXPECT_EQ(std::vector<std::string>{}, entries());
}

// A preset that another program deleted just as the replace came finds
// the new one moved in: saved, with nothing to keep as the backup, and
// nothing left beside it.
TEST_F(WindowsCallFaults, APresetGoneAtTheReplaceIsSavedWithNoBackup) {
    const std::string old = toStoredText(dumpPreset(defaultEncoderConfig()));
    writeBytes("preset.json", old);
    EncoderConfig mine = defaultEncoderConfig();
    setFieldText(mine.video.options, "crf=22");
    g_faults.arm({{Step::Replace, kVanished, 1}});
    EXPECT_NO_THROW(savePresetKeepingSource(mine, {files::ReadOutcome::Read, old}));
    g_faults.expectEveryOneMet(faultName);
    g_faults.clear();
    EXPECT_EQ(toStoredText(dumpPreset(mine)), readBytes("preset.json"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// The replacement takes the old file's attributes, and a backup program
// may have cleared its archive mark: the new text gets it back.
TEST_F(WindowsCallFaults, TheReplacementHasTheArchiveMark) {
    writeBytes("preset.json", "{}");
    g_knobs.presetLacksArchive = true;
    g_seen.attributesAsked.clear();
    savePreset(defaultEncoderConfig());
    ASSERT_EQ(1u, g_seen.attributesAsked.size());
    EXPECT_NE(0u, g_seen.attributesAsked.front() & FILE_ATTRIBUTE_ARCHIVE);
}

// Every move of the save's files by name waits until a copy to another
// volume is flushed: the new file's where the replace set the old one
// aside and stopped. The backup is renamed through its open, within the
// folder, which never copies.
TEST_F(WindowsCallFaults, EveryMoveIsWriteThrough) {
    const std::string old = "{ broken";
    for (const DWORD fault : {static_cast<DWORD>(ERROR_SUCCESS), static_cast<DWORD>(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)}) {
        writeBytes("preset.json", old);
        g_seen.moveFlags.clear();
        if (fault != ERROR_SUCCESS)
            g_faults.arm({{Step::Replace, fault, 1}});
        EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, old}));
        g_faults.clear();
        ASSERT_EQ(fault == ERROR_SUCCESS, g_seen.moveFlags.empty());
        for (const DWORD flags : g_seen.moveFlags)
            EXPECT_NE(0u, flags & MOVEFILE_WRITE_THROUGH);
    }
}

// A lock file that a save leaves behind as the sign is hidden, as every
// lock file is.
TEST_F(WindowsCallFaults, ALockFileLeftBehindIsHidden) {
    writeBytes("preset.json", "{}");
    g_faults.arm({{Step::Replace, ERROR_NETNAME_DELETED, 1}, {Step::LockCheck, ERROR_NETNAME_DELETED, kForGood}});
    EXPECT_THROW(savePreset(defaultEncoderConfig()), std::runtime_error);
    g_faults.clear();
    const DWORD attributes = realGetFileAttributesW(L"preset.json.lock");
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
    EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_HIDDEN);
}

// A hard link at a name of the save's own shares its data with another
// file: as the lock it refuses the save, whose message says to delete it;
// as the backup in a folder without delete rights it is never written
// through, and a save that must keep the old text is refused there before
// anything changes: a name left there could never be renamed again.
TEST_F(WindowsCallFaults, AHardLinkAtANameOfTheSavesOwnIsNeverWrittenThrough) {
    const std::string broken = "{ broken";
    writeBytes("preset.json", broken);
    writeBytes("users-file", "the user's");
    ASSERT_TRUE(CreateHardLinkW(L"preset.json.lock", L"users-file", nullptr));
    const std::string refused =
        test::expectSaveFails(files::EndState::OldFile, [] { savePreset(defaultEncoderConfig()); });
    EXPECT_NE(std::string::npos, refused.find("hard links")) << refused;
    EXPECT_EQ("the user's", readBytes("users-file"));
    EXPECT_EQ(broken, readBytes("preset.json"));
    ASSERT_TRUE(DeleteFileW(L"preset.json.lock"));
    ASSERT_TRUE(CreateHardLinkW(L"preset.json.bak", L"users-file", nullptr));
    g_knobs.noDelete = true;
    static_cast<void>(test::expectSaveFails(files::EndState::OldFile, [&] {  // the state says it
        savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken});
    }));
    g_knobs.noDelete = false;
    EXPECT_EQ("the user's", readBytes("users-file"));
    EXPECT_EQ(broken, readBytes("preset.json"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak", "users-file"}), entries());
}

// Names are compared as Windows compares them, without case: a lock file
// spelled "PRESET.JSON.LOCK" is the lock's own, and the save beside a
// cut-off save's file takes it and clears what it left.
TEST_F(WindowsCallFaults, ALockFileSpelledInCapitalsIsTheLocksOwn) {
    writeBytes("preset.json", "{}");
    writeBytes("PRESET.JSON.LOCK", "");
    writeBytes("preset.json.save3.tmp", "stale");
    EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
    EXPECT_EQ(toStoredText(dumpPreset(defaultEncoderConfig())), readBytes("preset.json"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
}

// Another program, which takes no lock, wrote the preset just before the
// replace: the save starts over once from its checks, and saves; where it
// is written again, the save fails, and what that program wrote stays.
TEST_F(WindowsCallFaults, APresetChangedAtTheReplaceIsStartedOverOnce) {
    const std::string saved = toStoredText(dumpPreset(defaultEncoderConfig()));
    for (const int times : {1, 2}) {
        SCOPED_TRACE(std::to_string(times) + " times");
        writeBytes("preset.json", "{}");
        g_knobs.changedAtReplace = times;
        if (times == 1) {
            EXPECT_NO_THROW(savePreset(defaultEncoderConfig()));
            EXPECT_EQ(saved, readBytes("preset.json"));
        } else {
            static_cast<void>(test::expectSaveFails(files::EndState::OldFile,  // the state says it
                                                    [] { savePreset(defaultEncoderConfig()); }));
            EXPECT_EQ("saved meanwhile 1", readBytes("preset.json"));
        }
        EXPECT_EQ(0, g_knobs.changedAtReplace);
        EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
    }
}

// A folder where the preset may be written but no file made: written in
// place through the preset's own open, with nothing left beside it. A
// save that must keep the old bytes is refused there before anything
// changes unless a backup is there to write over; the choices cannot be
// kept beside it either.
TEST_F(WindowsCallFaults, AFolderWhereNoFileMayBeMadeSavesInPlace) {
    const std::string broken = "{ broken";
    const std::string saved = toStoredText(dumpPreset(defaultEncoderConfig()));
    const std::string path = files::fullPathOf("preset.json");
    writeBytes("preset.json", "{}");
    g_knobs.noCreate = true;
    std::string note;
    EXPECT_NO_THROW(savePreset(defaultEncoderConfig(), path, &note));
    EXPECT_EQ(saved, readBytes("preset.json"));
    EXPECT_NE(std::string::npos, note.find("no file can be made")) << note;
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
    writeBytes("preset.json", broken);
    const std::string refused = test::expectSaveFails(files::EndState::OldFile, [&] {
        savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken}, path);
    });
    EXPECT_NE(std::string::npos, refused.find("no file can be made")) << refused;
    EXPECT_EQ(broken, readBytes("preset.json"));
    EXPECT_FALSE(keepUnsavedChoices(defaultEncoderConfig(), path));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, entries());
    writeBytes("preset.json.bak", "older backup");
    EXPECT_NO_THROW(savePresetKeepingSource(defaultEncoderConfig(), {files::ReadOutcome::Read, broken}, path));
    EXPECT_EQ(saved, readBytes("preset.json"));
    EXPECT_EQ(broken, readBytes("preset.json.bak"));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), entries());
}

// What the sweeps save (the defaults with one choice changed), over a
// plain preset or a malformed one.
struct SweepTexts {
    static EncoderConfig chosen() {
        EncoderConfig config = defaultEncoderConfig();
        setFieldText(config.video.options, "crf=22");
        return config;
    }
    std::string old = toStoredText(dumpPreset(defaultEncoderConfig()));
    std::string broken = "{ broken";
    EncoderConfig mine = chosen();
    std::string text = toStoredText(dumpPreset(mine));
};

// The next run, as the tool makes it, after a save that failed or was cut
// off: it saves `mine`, leaves nothing but `allowed`, and the bytes of a
// preset that did not load (`broken`, where not empty) are never lost.
void expectTheNextRunHeals(const EncoderConfig& mine, const std::string& broken, const std::set<std::string>& allowed) {
    const std::string path = files::fullPathOf("preset.json");
    static OpenedPreset opened;
    openPreset(path, opened);
    EXPECT_EQ("", saveChoices(mine, opened, ReadBack::Record, false, path));
    EXPECT_EQ(toStoredText(dumpPreset(mine)), readBytes("preset.json"));
    // A mend, where one may run, may keep them under its own name instead:
    // a preset that did not load beside a recorded save's whole new text is
    // taken for one its write tore.
    if (!broken.empty()) {
        const char* const torn = "preset.json.save0.torn";
        const auto holds = [&](const char* name) { return std::filesystem::exists(name) && readBytes(name) == broken; };
        EXPECT_TRUE(holds("preset.json.bak") || (allowed.count(torn) != 0 && holds(torn)))
            << "the bytes that did not load are lost";
    }
    for (const auto& entry : std::filesystem::directory_iterator("."))
        EXPECT_EQ(1u, allowed.count(entry.path().filename().string())) << entry.path().filename().string();
}

// Beside the named rows, a sweep of every point: the k-th call of a save
// that could meet a fault fails, for every k, with a lasting error and a
// brief one, once and for good, from a plain and from a malformed preset.
// Each run ends saved or with SaveFailed, and leaves what its end state
// says; the next run, as the tool makes it, then saves the new preset with
// nothing beside it but the backup and the unsaved choices.
TEST_F(WindowsCallFaults, EverySaveCallFailingInTurnEndsInADefinedState) {
    const SweepTexts sweep;
    const auto& [old, broken, mine, text] = sweep;
    const std::string path = files::fullPathOf("preset.json");
    const std::set<std::string> allowed = {"preset.json", "preset.json.bak", "preset.json.unsaved"};
    int runs = 0;
    const auto started = std::chrono::steady_clock::now();
    for (const bool malformed : {false, true}) {
        // How many points a save passes with nothing failing.
        writeBytes("preset.json", malformed ? broken : old);
        static OpenedPreset opened;
        openPreset(path, opened);
        g_sweep = Sweep{};
        g_sweep.armed = true;
        if (malformed)
            savePresetKeepingSource(mine, opened.source, path);
        else
            savePreset(mine, path);
        g_sweep.armed = false;
        const int points = g_sweep.points;
        ASSERT_LT(10, points);
        // A share whose connection drops, for good, ends every handle of
        // the save, the lock's included: every call from there on answers
        // ERROR_NETNAME_DELETED.
        for (const DWORD error : {static_cast<DWORD>(ERROR_IO_DEVICE), static_cast<DWORD>(ERROR_SHARING_VIOLATION),
                                  static_cast<DWORD>(ERROR_NETNAME_DELETED)}) {
            for (const bool forGood : {false, true}) {
                for (int at = 1; at <= points; ++at) {
                    SCOPED_TRACE(std::string(malformed ? "malformed" : "plain") + ", point " + std::to_string(at) +
                                 ", error " + std::to_string(error) + (forGood ? " for good" : " once"));
                    for (const std::string& name : entries())
                        std::filesystem::remove(name);
                    const std::string before = malformed ? broken : old;
                    writeBytes("preset.json", before);
                    openPreset(path, opened);
                    g_sweep = Sweep{};
                    g_sweep.armed = true;
                    g_sweep.at = at;
                    g_sweep.forGood = forGood;
                    g_sweep.error = error;
                    std::optional<files::EndState> left;
                    try {
                        if (malformed)
                            savePresetKeepingSource(mine, opened.source, path);
                        else
                            savePreset(mine, path);
                    } catch (const files::SaveFailed& failed) {
                        left = failed.state();
                    }
                    g_sweep.armed = false;
                    ++runs;
                    const std::optional<std::string> now =
                        std::filesystem::exists("preset.json") ? std::optional<std::string>(readBytes("preset.json"))
                                                               : std::nullopt;
                    if (!left) {
                        EXPECT_EQ(text, now.value_or(""));
                    } else if (*left == files::EndState::OldFile || *left == files::EndState::NewBesideOld) {
                        EXPECT_EQ(before, now.value_or(""));
                    } else if (*left == files::EndState::NewForTheNextLoad) {
                        EXPECT_FALSE(now.has_value());
                    }
                    expectTheNextRunHeals(mine, malformed ? broken : std::string(), allowed);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("runs", runs);
    RecordProperty("milliseconds", static_cast<int>(took.count()));
    std::printf("the sweep: %d runs in %lld ms\n", runs, static_cast<long long>(took.count()));
}

// The save a cut ends, in a process of its own, as the sweep below starts
// it: the folder and the point come in its environment.
TEST_F(WindowsCallFaults, DISABLED_ASaveThatACutEnds) {
    wchar_t folder[MAX_PATH] = {};
    wchar_t at[16] = {};
    if (GetEnvironmentVariableW(L"PELLNOR_CUT_FOLDER", folder, MAX_PATH) == 0 ||
        GetEnvironmentVariableW(L"PELLNOR_CUT_AT", at, 16) == 0)
        GTEST_SKIP() << "started by the sweep of cuts only";
    ASSERT_TRUE(SetCurrentDirectoryW(folder));
    g_knobs.lockNoDelete = GetEnvironmentVariableW(L"PELLNOR_CUT_LOCK_NO_DELETE", nullptr, 0) != 0;
    const std::string path = files::fullPathOf("preset.json");
    const EncoderConfig mine = SweepTexts::chosen();
    static OpenedPreset opened;
    openPreset(path, opened);
    g_sweep = Sweep{};
    g_sweep.armed = true;
    g_sweep.cut = true;
    g_sweep.at = std::stoi(std::wstring(at));
    static_cast<void>(saveChoices(mine, opened, ReadBack::Record, false, path));
}

// Runs DISABLED_ASaveThatACutEnds in a new process; its exit status.
DWORD runCutSave(const std::filesystem::path& folder, int at, bool lockNoDelete) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(L"PELLNOR_CUT_FOLDER", folder.wstring().c_str());
    SetEnvironmentVariableW(L"PELLNOR_CUT_AT", std::to_wstring(at).c_str());
    SetEnvironmentVariableW(L"PELLNOR_CUT_LOCK_NO_DELETE", lockNoDelete ? L"1" : nullptr);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul = realCreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr);
    DWORD status = ERROR_SUCCESS;
    // The child's start marker (tests/common/start_marker.cpp), made before
    // any of its code runs. Under load Wine may end a start before the
    // program runs; a start that made none is made again, and any other
    // ending stands.
    const std::filesystem::path ran = folder / "preset.json-ran";
    wchar_t runners[MAX_PATH] = {};
    const DWORD runnersLength = GetEnvironmentVariableW(L"PELLNOR_START_MARKER", runners, MAX_PATH);
    SetEnvironmentVariableW(L"PELLNOR_START_MARKER", ran.wstring().c_str());
    for (int start = 0; start < 3 && !std::filesystem::exists(ran); ++start) {
        std::wstring command = L"\"" + std::wstring(self) +
                               L"\" --gtest_filter=WindowsCallFaults.DISABLED_ASaveThatACutEnds"
                               L" --gtest_also_run_disabled_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = nul;
        startup.hStdError = nul;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            status = GetLastError();
            continue;
        }
        if (WaitForSingleObject(info.hProcess, 60000) == WAIT_TIMEOUT)
            static_cast<void>(TerminateProcess(info.hProcess, ERROR_TIMEOUT));  // hung: no save outlives its row
        WaitForSingleObject(info.hProcess, 60000);
        GetExitCodeProcess(info.hProcess, &status);
        static_cast<void>(realCloseHandle(info.hThread));  // only waited for
        static_cast<void>(realCloseHandle(info.hProcess));
    }
    static_cast<void>(realCloseHandle(nul));
    std::error_code ignored;
    std::filesystem::remove(ran, ignored);
    for (const wchar_t* name : {L"PELLNOR_CUT_FOLDER", L"PELLNOR_CUT_AT", L"PELLNOR_CUT_LOCK_NO_DELETE"})
        SetEnvironmentVariableW(name, nullptr);
    // The runner's own marker, for this program, as it was.
    SetEnvironmentVariableW(L"PELLNOR_START_MARKER",
                            runnersLength > 0 && runnersLength < MAX_PATH ? runners : nullptr);
    return status;
}

// A cut at every call of a save: the process ends there, with no
// destructor or close run, as a kill or a power cut ends it. The next
// start, in a new process, loads what is there, and its save heals the
// folder: the new text under the name, nothing beside it but the backup
// (and, beside a lock file left behind that this user may not delete, which
// is the sign by its record alone and makes the save write in place, that
// lock file and the torn bytes a mend kept), and the bytes of a preset that
// did not load never lost.
TEST_F(WindowsCallFaults, ASaveCutAtEveryCallIsHealedByTheNextRun) {
    const SweepTexts sweep;
    const auto& [old, broken, mine, text] = sweep;
    const std::string path = files::fullPathOf("preset.json");
    struct Case {
        const char* name;
        bool presetThere;
        bool malformed;
        bool lockStays;  // a lock file left behind that this user may not delete
    };
    const Case cases[] = {{"plain", true, false, false},
                          {"malformed", true, true, false},
                          {"the first preset beside a lock file that cannot go", false, false, true},
                          {"malformed beside a lock file that cannot go", true, true, true}};
    int runs = 0;
    for (const Case& c : cases) {
        const bool malformed = c.malformed;
        const bool lockStays = c.lockStays;
        std::set<std::string> allowed = {"preset.json", "preset.json.bak"};
        // Written in place there, a cut in the write is mended at the next
        // load, which keeps the torn bytes under a name no save removes.
        if (lockStays)
            allowed.insert({"preset.json.lock", "preset.json.save0.torn"});
        const auto prepare = [&] {
            for (const std::string& name : entries())
                std::filesystem::remove(name);
            if (lockStays)
                writeBytes("preset.json.lock", "");
            if (c.presetThere)
                writeBytes("preset.json", malformed ? broken : old);
        };
        prepare();
        g_knobs.lockNoDelete = lockStays;
        static OpenedPreset opened;
        openPreset(path, opened);
        g_sweep = Sweep{};
        g_sweep.armed = true;
        EXPECT_EQ("", saveChoices(mine, opened, ReadBack::Record, false, path));
        g_sweep.armed = false;
        const int points = g_sweep.points;
        ASSERT_LT(c.presetThere ? 10 : 5, points);
        for (int at = 1; at <= points; ++at) {
            SCOPED_TRACE(std::string(c.name) + ", cut at point " + std::to_string(at));
            prepare();
            ASSERT_EQ(kCutOff, runCutSave(directory(), at, lockStays));
            ++runs;
            expectTheNextRunHeals(mine, malformed ? broken : std::string(), allowed);
            // There the record is the whole sign: spent once healed.
            if (lockStays) {
                EXPECT_EQ("", readBytes("preset.json.lock"));
            }
            if (HasFailure())
                break;
        }
    }
    RecordProperty("runs", runs);
}

}  // namespace
}  // namespace pellnor
