// What a save keeps of the preset that only Windows itself stores, run
// where the system keeps it: on real Windows, through the test kit.

#include <windows.h>
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
#include <winefs.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "folder_files.h"
#include "messages.h"
#include "stand_in_controls.h"
#include "stand_in_dialog.h"
#include "windows_text_and_handles.h"

namespace pellnor::e2e {
namespace {

// What a save keeps of the preset that only Windows itself stores: its
// access rules, its creation time, and the owner of a link. Each row first
// tries on a scratch file whether this system keeps what it sets (Wine
// keeps none of it) and is skipped, naming what it found, where it does not.
namespace kept {

using windows::LocalMemory;

// This process's user, as an SDDL SID string.
std::string thisUser() {
    windows::ObjectHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return "";
    std::vector<unsigned char> buffer(256);
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
        return "";
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return "";
    const LocalMemory owned(text);
    return utf8(text);
}

// The file's DACL as SDDL; empty when it cannot be read.
std::string rulesOf(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return "";
    const LocalMemory owned(descriptor);
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return "";
    const LocalMemory ownedText(text);
    return utf8(text);
}

// Gives the file the DACL of `sddl`: protected, or on top of what the
// folder hands down.
bool setRules(const std::string& path, const std::string& sddl, bool isProtected) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    const LocalMemory owned(descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return false;
    std::wstring name = wide(path);
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// The rules as they decide who may do what: whether they are protected, and
// their entries. "AI" and "AR" only record how inheritance was worked out,
// which differs with the call that set the rules.
std::string decisive(const std::string& sddl) {
    const std::size_t entries = sddl.find('(');
    std::string flags = sddl.substr(0, entries);
    for (const char* bookkeeping : {"AI", "AR"})
        if (const std::size_t at = flags.find(bookkeeping, 2); at != std::string::npos)
            flags.erase(at, 2);
    return flags + (entries == std::string::npos ? "" : sddl.substr(entries));
}

// The entries of an SDDL DACL, without its flags ("D:PAI(...)" gives "(...)").
std::string entriesOf(const std::string& sddl) {
    const std::size_t at = sddl.find('(');
    return at == std::string::npos ? "" : sddl.substr(at);
}

// Empty when this system keeps a protected DACL that a program sets on a
// file; otherwise what it did instead.
std::string rulesNotKept(const std::string& folder) {
    const std::string scratch = folder + "\\scratch";
    if (!writeFile(scratch, "scratch"))
        return "cannot make a scratch file";
    const std::string set = "(A;;FA;;;SY)(A;;FA;;;BA)";
    const bool done = setRules(scratch, "D:P" + set, true);
    const std::string back = rulesOf(scratch);
    DeleteFileW(wide(scratch).c_str());
    if (done && entriesOf(back) == set && back.rfind("D:P", 0) == 0)
        return "";
    return "this system does not keep a file's access rules (Wine stores none): set D:P" + set + ", read back " +
           (back.empty() ? "nothing" : back);
}

unsigned long long creationOf(const std::string& path) {
    const windows::FileHandle file(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILETIME created{};
    if (!file.valid() || !GetFileTime(file.get(), &created, nullptr, nullptr))
        return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool setCreation(const std::string& path, unsigned long long when) {
    const windows::FileHandle file(CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const FILETIME created = {static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    return file.valid() && SetFileTime(file.get(), &created, nullptr, nullptr);
}

// 2001-02-03 04:05:06 UTC, in 100 ns since 1601.
constexpr unsigned long long kLongAgo = 126257619060000000ull;

std::string creationNotKept(const std::string& folder) {
    const std::string scratch = folder + "\\scratch";
    if (!writeFile(scratch, "scratch"))
        return "cannot make a scratch file";
    const bool done = setCreation(scratch, kLongAgo);
    const unsigned long long back = creationOf(scratch);
    DeleteFileW(wide(scratch).c_str());
    if (done && back == kLongAgo)
        return "";
    return "this system does not keep a creation time a program sets: set " + std::to_string(kLongAgo) +
           ", read back " + std::to_string(back);
}

// The owner of the link itself, as SDDL; empty when it cannot be read.
std::string linkOwner(const std::string& link) {
    const windows::FileHandle file(CreateFileW(wide(link).c_str(), READ_CONTROL,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
    if (!file.valid())
        return "";
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return "";
    const LocalMemory owned(descriptor);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(owner, &text))
        return "";
    const LocalMemory ownedText(text);
    return utf8(text);
}

// Makes Guests the owner of the link itself, as only a process that may
// restore files can; empty when done, otherwise why not.
std::string giveLinkToGuests(const std::string& link) {
    windows::ObjectHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()))
        return "cannot open this process's token";
    TOKEN_PRIVILEGES restore{};
    restore.PrivilegeCount = 1;
    restore.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token.get(), FALSE, &restore, 0, nullptr, nullptr) ||
        GetLastError() == ERROR_NOT_ALL_ASSIGNED)
        return "giving a file another owner needs SeRestorePrivilege, which an elevated prompt has";
    PSID guests = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-32-546", &guests))
        return "no Guests group";
    const LocalMemory owned(guests);
    const windows::FileHandle file(CreateFileW(wide(link).c_str(), WRITE_OWNER | READ_CONTROL,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
    if (!file.valid())
        return "cannot open the link to change its owner (error " + std::to_string(GetLastError()) + ")";
    const DWORD error =
        SetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, guests, nullptr, nullptr, nullptr);
    if (error != ERROR_SUCCESS)
        return "setting the link's owner failed with error " + std::to_string(error);
    const std::string back = linkOwner(link);
    if (back != "S-1-5-32-546")
        return "this system does not keep a link's owner: set S-1-5-32-546, read back " + back;
    return "";
}

// Gives the file or folder the DACL of `sddl` exactly as written, inherited
// marks included, and hands nothing down to what a folder holds: how rules
// look after a file was moved in, or after a folder's rules were changed
// without being pushed down. Empty when the system kept them so.
std::string setRulesAsWritten(const std::string& path, const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return "cannot read " + sddl;
    const LocalMemory owned(descriptor);
    if (!SetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, descriptor))
        return "setting " + sddl + " failed with error " + std::to_string(GetLastError());
    const std::string back = rulesOf(path);
    if (decisive(back) != decisive(sddl))
        return "this system does not keep rules as a program writes them: set " + sddl + ", read back " + back;
    return "";
}

// A second local account, made for the test and removed after it: the
// co-user of a preset. Making one needs an elevated prompt, as the kit has.
class SecondAccount {
public:
    SecondAccount() {
        USER_INFO_1 user{};
        std::wstring name = kName;
        // Long, random enough and never used to log on.
        std::wstring password = L"Pn-" + std::to_wstring(GetTickCount64()) + L"-x9!Q";
        user.usri1_name = name.data();
        user.usri1_password = password.data();
        user.usri1_priv = USER_PRIV_USER;
        user.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD;
        const NET_API_STATUS made = NetUserAdd(nullptr, 1, reinterpret_cast<BYTE*>(&user), nullptr);
        if (made != NERR_Success) {
            why_ = "no second account could be made (NetUserAdd answered " + std::to_string(made) +
                   "; it needs an elevated prompt)";
            return;
        }
        made_ = true;
        unsigned char sid[SECURITY_MAX_SID_SIZE] = {};
        DWORD sidSize = sizeof sid;
        wchar_t domain[256] = {};
        DWORD domainSize = 256;
        SID_NAME_USE use{};
        wchar_t* text = nullptr;
        if (!LookupAccountNameW(nullptr, kName, sid, &sidSize, domain, &domainSize, &use) ||
            !ConvertSidToStringSidW(sid, &text)) {
            why_ = "the second account has no SID to name";
            return;
        }
        const LocalMemory ownedText(text);
        sid_ = utf8(text);
    }
    ~SecondAccount() {
        if (made_)
            static_cast<void>(NetUserDel(nullptr, kName));  // a test account left behind harms nothing
    }
    SecondAccount(const SecondAccount&) = delete;
    SecondAccount& operator=(const SecondAccount&) = delete;

    const std::string& sid() const { return sid_; }
    // Empty when the account exists.
    const std::string& whyNot() const { return why_; }

private:
    static constexpr const wchar_t* kName = L"pellnor-co-user";
    bool made_ = false;
    std::string sid_;
    std::string why_;
};

// The certificate hashes of the users an encrypted file is encrypted for,
// sorted; empty when they cannot be read. Through GetProcAddress, as the
// tool does: Wine's advapi32 has none of these calls.
std::vector<std::string> encryptionUsers(const std::string& path) {
    using Query = DWORD(WINAPI*)(LPCWSTR, PENCRYPTION_CERTIFICATE_HASH_LIST*);
    using Free = VOID(WINAPI*)(PENCRYPTION_CERTIFICATE_HASH_LIST);
    const HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "QueryUsersOnEncryptedFile")));
    const auto release = reinterpret_cast<Free>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "FreeEncryptionCertificateHashList")));
    std::vector<std::string> users;
    PENCRYPTION_CERTIFICATE_HASH_LIST list = nullptr;
    if (query == nullptr || release == nullptr || query(wide(path).c_str(), &list) != ERROR_SUCCESS)
        return users;
    for (DWORD i = 0; i < list->nCert_Hash; ++i) {
        const EFS_HASH_BLOB* hash = list->pUsers[i]->pHash;
        users.emplace_back(reinterpret_cast<const char*>(hash->pbData), hash->cbData);
    }
    release(list);
    std::sort(users.begin(), users.end());
    return users;
}

// Empty when the file is now encrypted with EFS; otherwise why not.
std::string encrypt(const std::string& path) {
    if (!EncryptFileW(wide(path).c_str()))
        return "EFS cannot encrypt here (error " + std::to_string(GetLastError()) +
               "): Home editions and FAT have none";
    if ((GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_ENCRYPTED) == 0)
        return "this system does not keep a file encrypted (Wine keeps no EFS)";
    if (encryptionUsers(path).empty())
        return "this system names no users of an encrypted file";
    return "";
}

// The entries of an SDDL DACL as (type, rights, trustee), without the flags
// that only say how they were inherited.
std::vector<std::string> grantsOf(const std::string& sddl, char type) {
    std::vector<std::string> grants;
    for (std::size_t at = sddl.find('('); at != std::string::npos; at = sddl.find('(', at + 1)) {
        const std::size_t end = sddl.find(')', at);
        std::vector<std::string> parts;
        std::size_t from = at + 1;
        for (std::size_t semicolon; (semicolon = sddl.find(';', from)) < end; from = semicolon + 1)
            parts.push_back(sddl.substr(from, semicolon - from));
        parts.push_back(sddl.substr(from, end - from));
        // Entries an inheriting child alone would use grant nothing here.
        if (parts.size() == 6 && parts[0].size() == 1 && parts[0][0] == type &&
            parts[1].find("IO") == std::string::npos)
            grants.push_back(parts[2] + ";" + parts[5]);
    }
    std::sort(grants.begin(), grants.end());
    return grants;
}

// Empty when the rules after let nobody in whom the rules before kept out:
// no allowing entry that was not there, no denying one gone.
std::string accessGained(const std::string& before, const std::string& after) {
    std::string gained;
    const auto missingFrom = [](const std::vector<std::string>& some, const std::vector<std::string>& all) {
        std::string missing;
        for (const std::string& entry : some)
            if (!std::binary_search(all.begin(), all.end(), entry))
                missing += " " + entry;
        return missing;
    };
    if (const std::string allowed = missingFrom(grantsOf(after, 'A'), grantsOf(before, 'A')); !allowed.empty())
        gained += "allowed now:" + allowed + ". ";
    if (const std::string undenied = missingFrom(grantsOf(before, 'D'), grantsOf(after, 'D')); !undenied.empty())
        gained += "no longer denied:" + undenied + ".";
    return gained;
}

// Runs icacls with `arguments`, as a user would at a command prompt; its
// exit status, or -1 when it could not be started.
int icacls(const std::string& arguments) {
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return -1;
    const std::wstring program = std::wstring(system) + L"\\icacls.exe";
    std::wstring line = L"icacls.exe " + wide(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return -1;
    const windows::ObjectHandle thread(process.hThread);
    const windows::ObjectHandle running(process.hProcess);
    DWORD status = 1;
    if (WaitForSingleObject(running.get(), 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(running.get(), &status))
        return -1;
    return static_cast<int>(status);
}

}  // namespace kept

class KeptOnSave : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = std::string("Kept") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A table's rows are named "Table/Row": one folder each, not one inside another.
        std::replace(name.begin(), name.end(), '/', '-');
        folder_ = freshWorkFolder(name);
        ASSERT_TRUE(writeFile(preset(), kClean));
    }
    void TearDown() override {
        // Rules that refused this user writing would refuse the clean-up too.
        static_cast<void>(kept::setRules(preset(), "D:P(A;;FA;;;" + kept::thisUser() + ")(A;;FA;;;BA)", true));
        if (!HasFailure())
            removeWorkFolder(folder_);
    }

    std::string preset() const { return folder_ + "\\preset.json"; }

    // Records the rules the save left, as Windows made them, and checks
    // only that nobody may now do what the rules before kept them from.
    void expectNoAccessGained(const std::string& before) {
        const std::string after = kept::rulesOf(preset());
        RecordProperty("rules_before", before);
        RecordProperty("rules_after", after);
        EXPECT_EQ("", kept::accessGained(before, after)) << "before: " << before << "\nafter: " << after;
    }

    // Runs the tool, edits the dialog and accepts it; `refused` when the
    // save is to be refused, `loadFails` when the preset does not load (the
    // dialog then shows the component's own). Returns what a save writes;
    // `toolId` gets the tool's process id.
    std::string acceptAnEdit(bool refused, bool loadFails = false, DWORD* toolId = nullptr) {
        ToolProcess tool(toolPath(), folder_);
        EXPECT_TRUE(tool.started()) << tool.startError();
        if (toolId != nullptr)
            *toolId = tool.id();
        if (loadFails)
            answerMessage(tool, messages::kLoadFailed);
        HWND dialog = waitForSettings(tool);
        EXPECT_NE(nullptr, dialog) << howItEnded(tool);
        if (dialog == nullptr)
            return "";
        EncoderConfig saved = loadFails ? stand_in::startingConfig() : cleanPreset();
        edit(dialog, IDC_VIDEO_OPTIONS, "crf=23", saved);
        pressButton(dialog, IDOK);
        EXPECT_TRUE(waitUntilGone(dialog, kWindowTimeoutMs));
        if (refused)
            answerMessage(tool, messages::kSaveFailed);
        DWORD exitCode = 1;
        EXPECT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode));
        EXPECT_EQ(refused ? kMessageBoxOk : 0u, exitCode);
        return presetBytes(saved);
    }

    std::string folder_;
};

TEST_F(KeptOnSave, CreationTime) {
    if (const std::string why = kept::creationNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(kept::setCreation(preset(), kept::kLongAgo));
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(kept::kLongAgo, kept::creationOf(preset()));
}

// Rules a user or an administrator set on the preset: the system's replace
// keeps them exactly, or, where they do not let this user write, the save
// is refused as a plain program's write in place would be.
struct KeptRulesCase {
    const char* name;
    const char* sddl;  // null: only what the folder hands down; "{me}" stands for this process's user
    bool isProtected;  // from the folder's rules
    bool refused;
};

void PrintTo(const KeptRulesCase& c, std::ostream* out) {
    *out << c.name;
}

class KeptRules : public KeptOnSave, public ::testing::WithParamInterface<KeptRulesCase> {};

TEST_P(KeptRules, AreKeptOrRefuseTheSave) {
    const KeptRulesCase& c = GetParam();
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    if (c.sddl != nullptr) {
        std::string sddl = c.sddl;
        if (const std::size_t at = sddl.find("{me}"); at != std::string::npos)
            sddl.replace(at, 4, kept::thisUser());
        ASSERT_TRUE(kept::setRules(preset(), sddl, c.isProtected));
    }
    const std::string before = kept::rulesOf(preset());
    ASSERT_NE("", before);
    if (!c.isProtected) {
        ASSERT_NE(std::string::npos, before.find(";ID;")) << before << " inherits nothing from the folder";
    }
    RecordProperty("rules_before", before);
    const std::string saved = acceptAnEdit(c.refused);
    const std::string after = kept::rulesOf(preset());
    RecordProperty("rules_after", after);
    if (c.refused) {
        EXPECT_EQ(kClean, fileBytes(preset()));
        EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder_));
    } else {
        EXPECT_EQ(saved, fileBytes(preset()));
    }
    // Every flag and entry, as SDDL writes them.
    EXPECT_EQ(before, after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KeptRules,
    ::testing::Values(KeptRulesCase{"InheritedOnly", nullptr, false, false},
                      KeptRulesCase{"ExplicitAllowAndDeny", "D:(D;;FW;;;BG)(A;;FR;;;BU)", false, false},
                      KeptRulesCase{"Protected", "D:P(A;;FA;;;SY)(A;;FA;;;{me})", true, false},
                      KeptRulesCase{"DenyingThisUserWriting", "D:P(A;;FR;;;{me})", true, true}),
    [](const ::testing::TestParamInfo<KeptRulesCase>& row) { return std::string(row.param.name); });

// Moved in from another folder on the same volume, a file keeps that
// folder's inherited entries, which a new file here would not get.
TEST_F(KeptOnSave, RulesOfAFileMovedInFromAnotherFolder) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const std::string other = folder_ + "-other";
    removeWorkFolder(other);
    ASSERT_TRUE(CreateDirectoryW(wide(other).c_str(), nullptr));
    // Backup Operators may read there: an entry no ordinary folder hands down.
    ASSERT_TRUE(kept::setRules(other, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kept::thisUser() +
                                          ")(A;OICI;FR;;;BO)", true));
    ASSERT_TRUE(DeleteFileW(wide(preset()).c_str()));
    ASSERT_TRUE(writeFile(other + "\\preset.json", kClean));
    ASSERT_TRUE(MoveFileExW(wide(other + "\\preset.json").c_str(), wide(preset()).c_str(), 0));
    removeWorkFolder(other);
    const std::string before = kept::rulesOf(preset());
    ASSERT_NE(std::string::npos, before.find("BO)")) << before << ": the move did not keep the other folder's rules";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    expectNoAccessGained(before);
}

// The folder's rules changed, and nothing pushed them down to the preset:
// a new file would take the folder's new ones.
TEST_F(KeptOnSave, RulesOfAFolderChangedWithoutPushingThemDown) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const std::string before = kept::rulesOf(preset());
    const std::string me = kept::thisUser();
    if (const std::string why = kept::setRulesAsWritten(
            folder_, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")(A;OICI;FR;;;WD)");
        !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(before, kept::rulesOf(preset())) << "the folder's new rules reached the preset";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    expectNoAccessGained(before);
}

// CREATOR OWNER names whoever makes a file: the co-user who made the preset
// would lose it to the user who saves it next.
TEST_F(KeptOnSave, CreatorOwnerEntryOfAnotherAccount) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const kept::SecondAccount coUser;
    if (!coUser.whyNot().empty())
        GTEST_SKIP() << coUser.whyNot();
    const std::string me = kept::thisUser();
    const std::string base = "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")";
    if (const std::string why = kept::setRulesAsWritten(folder_, "D:P" + base + "(A;OICIIO;FA;;;CO)"); !why.empty())
        GTEST_SKIP() << why;
    // What the folder handed down when the co-user made the preset.
    if (const std::string why = kept::setRulesAsWritten(
            preset(), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + me + ")(A;ID;FA;;;" + coUser.sid() + ")");
        !why.empty())
        GTEST_SKIP() << why;
    const std::string before = kept::rulesOf(preset());
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    expectNoAccessGained(before);
}

// EFS: the replacement is encrypted for the same users as the preset, not
// for the saver alone.
TEST_F(KeptOnSave, EncryptedForTheSameUsers) {
    if (const std::string why = kept::encrypt(preset()); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<std::string> users = kept::encryptionUsers(preset());
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_NE(0u, GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_ENCRYPTED);
    EXPECT_EQ(users, kept::encryptionUsers(preset()));
}

// NTFS compression a user turned on in the file's properties.
TEST_F(KeptOnSave, Compression) {
    {
        const windows::FileHandle file(CreateFileW(wide(preset()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file.valid());
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD returned = 0;
        if (!DeviceIoControl(file.get(), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                             nullptr))
            GTEST_SKIP() << "this file system cannot compress a file (error " << GetLastError()
                         << "; Wine, FAT and exFAT have no compression)";
    }
    if ((GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_COMPRESSED) == 0)
        GTEST_SKIP() << "this system does not keep a file compressed";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_NE(0u, GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_COMPRESSED);
}

// A named stream another program keeps beside the preset's data, such as
// a sync client's or the download zone mark.
TEST_F(KeptOnSave, AlternateDataStream) {
    const std::string stream = preset() + ":pellnor.note";
    const std::string note = "a note of another program's";
    // Wine takes the name for a file's of its own.
    if (!writeFile(stream, note) || fileBytes(stream) != note ||
        folderEntries(folder_) != std::vector<std::string>{"preset.json"})
        GTEST_SKIP() << "this file system keeps no named streams (Wine, FAT and exFAT have none)";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(note, fileBytes(stream));
}

// Another account's link may lead to any file this user may write; a link
// of this user's own is followed, as LinkedPresetStaysALink shows.
TEST_F(KeptOnSave, LinkOfAnotherOwnerIsNotFollowed) {
    const std::string target = folder_ + "\\link-target";
    ASSERT_TRUE(CreateDirectoryW(wide(target).c_str(), nullptr));
    ASSERT_TRUE(DeleteFileW(wide(preset()).c_str()));
    ASSERT_TRUE(writeFile(target + "\\preset.json", kClean));
    if (!makeSymbolicLink(preset(), L"link-target\\preset.json"))
        GTEST_SKIP() << kNoLinkHere;
    if (const std::string why = kept::giveLinkToGuests(preset()); !why.empty())
        GTEST_SKIP() << why;
    acceptAnEdit(true);
    EXPECT_EQ(kClean, fileBytes(target + "\\preset.json"));
    EXPECT_NE(0u, GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ("S-1-5-32-546", kept::linkOwner(preset()));
    EXPECT_EQ((std::vector<std::string>{"link-target", "preset.json"}), folderEntries(folder_));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(target));
}

// A link of this user's own on this computer's disk is followed by Windows
// itself: the file it leads to gets the text, the link stays a link, and a
// hand-edited preset's old bytes lie beside the file they were.
TEST_F(KeptOnSave, LinkOnTheLocalDiskIsFollowed) {
    const std::string target = folder_ + "\\link-target";
    ASSERT_TRUE(CreateDirectoryW(wide(target).c_str(), nullptr));
    ASSERT_TRUE(DeleteFileW(wide(preset()).c_str()));
    const std::string handEdited = "{\r\n    \"notes\": \"mine\"," + kClean.substr(1);
    ASSERT_TRUE(writeFile(target + "\\preset.json", handEdited));
    if (!makeSymbolicLink(preset(), L"link-target\\preset.json"))
        GTEST_SKIP() << kNoLinkHere;
    EXPECT_EQ(acceptAnEdit(false), fileBytes(target + "\\preset.json"));
    EXPECT_NE(0u, GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(handEdited, fileBytes(target + "\\preset.json.bak"));
    EXPECT_EQ((std::vector<std::string>{"link-target", "preset.json"}), folderEntries(folder_));
    EXPECT_EQ((std::vector<std::string>{"preset.json", "preset.json.bak"}), folderEntries(target));
}

// A backup program that goes by the archive attribute cleared it on the
// preset; the saved preset has it again, as any changed file has.
TEST_F(KeptOnSave, ArchiveAttribute) {
    ASSERT_TRUE(SetFileAttributesW(wide(preset()).c_str(), FILE_ATTRIBUTE_NORMAL));
    if ((GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_ARCHIVE) != 0)
        GTEST_SKIP() << "this file system keeps no archive attribute cleared";
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_NE(0u, GetFileAttributesW(wide(preset()).c_str()) & FILE_ATTRIBUTE_ARCHIVE);
}

// A folder where files may be made and written but not deleted, the
// Security tab's "Write" without "Modify", as a drop folder or a team share
// where only a file's creator may delete it has: the save writes the preset
// in place, as a plain program would, and makes and removes its own files
// through the handles that made them, which Windows grants DELETE. Three
// saves in a row leave only the preset.
TEST_F(KeptOnSave, AFolderWithoutDeleteRightsSavesEveryTime) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const std::string quoted = "\"" + folder_ + "\"";
    ASSERT_EQ(0, kept::icacls(quoted + " /inheritance:r /grant:r \"*" + kept::thisUser() + ":(OI)(CI)(RX,W)\""));
    struct Reset {
        std::string folder;
        // The folder's rules as they were handed down, so that it can be removed.
        ~Reset() { static_cast<void>(kept::icacls(folder + " /reset /T")); }
    } reset{quoted};
    // What the folder grants: an existing file is not opened for DELETE,
    // but the handle that makes a file may delete it.
    {
        const windows::FileHandle existing(CreateFileW(wide(preset()).c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0,
                                                       nullptr));
        EXPECT_FALSE(existing.valid()) << "the folder lets files be deleted";
        const std::string probe = folder_ + "\\made";
        const windows::FileHandle made(CreateFileW(wide(probe).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                                   CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(made.valid()) << GetLastError();
        FILE_DISPOSITION_INFO disposition{TRUE};
        EXPECT_TRUE(SetFileInformationByHandle(made.get(), FileDispositionInfo, &disposition, sizeof disposition))
            << "the creating handle may not delete its file: " << GetLastError();
    }
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("save " + std::to_string(run + 1));
        EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
        EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder_));
    }
}

// A folder whose DACL lets the preset be written but no file be made
// (this user denied "Create files / write data", WD, on the folder alone):
// the lock's file cannot be made, and the text is written in place
// through the preset's own open, which shares only reading. Nothing else
// is left, or could be.
TEST_F(KeptOnSave, AFolderWithWriteButNoCreateSavesInPlace) {
    if (const std::string why = kept::rulesNotKept(folder_); !why.empty())
        GTEST_SKIP() << why;
    const std::string quoted = "\"" + folder_ + "\"";
    const std::string user = kept::thisUser();
    ASSERT_EQ(0, kept::icacls(quoted + " /deny \"*" + user + ":(WD)\""));
    struct Restore {
        std::string folder;
        std::string user;
        ~Restore() { static_cast<void>(kept::icacls(folder + " /remove:d \"*" + user + "\"")); }
    } restore{quoted, user};
    {
        const windows::FileHandle made(CreateFileW(wide(folder_ + "\\made").c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (made.valid())
            GTEST_SKIP() << "the folder lets a file be made all the same";
    }
    EXPECT_EQ(acceptAnEdit(false), fileBytes(preset()));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder_));
}

// A backup that another program holds sharing everything (a sync client,
// a preview pane): where the classic rename over it is refused, POSIX
// semantics take its name (Windows 10 1607 on, NTFS), and where those are
// refused too, the old text waits under a name of its own and the save
// stands. Which ran is read from the trace, not from the Windows version.
TEST_F(KeptOnSave, ABackupHeldSharingEverythingTakesItsNameOrWaits) {
    const std::string broken = "{ broken";
    const std::string backup = folder_ + "\\preset.json.bak";
    ASSERT_TRUE(writeFile(preset(), broken));
    ASSERT_TRUE(writeFile(backup, "older backup"));
    DebugTrace trace;
    if (!trace.listening())
        GTEST_SKIP() << "another debug viewer holds OutputDebugString's buffer";
    HeldFile held;
    ASSERT_TRUE(held.open(backup, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    DWORD toolId = 0;
    const std::string saved = acceptAnEdit(false, true, &toolId);
    std::string note;
    for (const std::string& line : trace.linesOf(toolId)) {
        if (line.rfind("pellnor-config: saved ", 0) == 0)
            note = line;
    }
    held.close();
    RecordProperty("trace", note);
    EXPECT_EQ(saved, fileBytes(preset()));
    const std::size_t waits = note.find("the old text waits in ");
    if (waits == std::string::npos) {
        EXPECT_EQ(broken, fileBytes(backup)) << note;
        return;
    }
    EXPECT_NE(std::string::npos, note.find("preset.json.bak: the classic rename, refused")) << note;
    EXPECT_EQ("older backup", fileBytes(backup));
    // The debug output is in the ANSI code page, where a folder's name may
    // not fit: the waiting file is found by its name in the folder.
    std::vector<std::string> waiting;
    for (const std::string& name : folderEntries(folder_)) {
        if (name.rfind("preset.json.save", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0)
            waiting.push_back(name);
    }
    ASSERT_EQ(1u, waiting.size()) << note;
    EXPECT_NE(std::string::npos, note.find(waiting.front())) << note;
    EXPECT_EQ(broken, fileBytes(folder_ + "\\" + waiting.front())) << note;
}

}  // namespace
}  // namespace pellnor::e2e
