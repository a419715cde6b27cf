// The component's registration as the stand-in and the kit's component
// check handle it: another component's registration left alone, a missing
// component reported, and the check's answer for each kind of component.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "file_store.h"
#include "flow_support.h"
#include "folder_files.h"
#include "messages.h"
#include "preset_file.h"
#include "stand_in_controls.h"
#include "stand_in_registration.h"
#include "temporary_directory.h"
#include "window_driver.h"

namespace pellnor::e2e {
namespace {

// Runs the stand-in's own unregistration for the test's duration, as on a
// machine where the component was never installed.
class StandInUnregistered : public ::testing::Test {
protected:
    using ServerCall = HRESULT(STDAPICALLTYPE*)();

    void SetUp() override {
        stand_in_ = LoadLibraryW(wide(moduleFolder() + "\\pellnor-stand-in-encoder.dll").c_str());
        ASSERT_NE(nullptr, stand_in_);
        ASSERT_EQ(S_OK, call("DllUnregisterServer"));
    }

    void TearDown() override {
        if (stand_in_ != nullptr) {
            EXPECT_EQ(S_OK, call("DllRegisterServer"));
            FreeLibrary(stand_in_);
        }
    }

    HRESULT call(const char* name) {
        auto function = reinterpret_cast<ServerCall>(
            reinterpret_cast<void*>(GetProcAddress(stand_in_, name)));
        return function ? function() : E_NOTIMPL;
    }

    HMODULE stand_in_ = nullptr;
};

// The server path as registered, however long; "<not registered>" when the
// value is not there.
std::string registeredPath() {
    std::string value(32768, '\0');
    DWORD size = static_cast<DWORD>(value.size());
    if (RegGetValueA(HKEY_LOCAL_MACHINE, stand_in::serverKey().c_str(), nullptr, RRF_RT_REG_SZ,
                     nullptr, value.data(), &size) != ERROR_SUCCESS)
        return "<not registered>";
    return value.c_str();
}

// On a machine with the real component, the stand-in must neither take over
// nor remove its registration, even one it cannot read in full.
TEST_F(StandInUnregistered, LeavesAnotherComponentsRegistrationAlone) {
    const std::string paths[] = {
        "C:\\Program Files\\Encoder\\encoder.dll",
        "C:\\Program Files\\Encoder\\" + std::string(300, 'd') + "\\encoder.dll",
    };
    for (const std::string& other : paths) {
        SCOPED_TRACE(std::to_string(other.size()) + "-byte path");
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, stand_in::serverKey().c_str(), 0,
                                                 nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, nullptr, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(other.c_str()),
                                                static_cast<DWORD>(other.size() + 1)));
        RegCloseKey(key);

        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), call("DllRegisterServer"));
        EXPECT_EQ(other, registeredPath());
        EXPECT_EQ(S_FALSE, call("DllUnregisterServer"));
        EXPECT_EQ(other, registeredPath());
        // The kit's helper passes those answers on: run-tests.cmd would go
        // on to test against the real component otherwise.
        for (const char* command : {"register", "unregister"}) {
            SCOPED_TRACE(std::string("kit_check ") + command);
            const ToolProcess helper(moduleFolder() + "\\kit_check.exe", moduleFolder(), nullptr,
                                     std::string(command) + " \"" + moduleFolder() + "\\pellnor-stand-in-encoder.dll\"");
            ASSERT_TRUE(helper.started()) << helper.startError();
            DWORD exitCode = 0;
            ASSERT_TRUE(helper.waitForExit(kWindowTimeoutMs, exitCode));
            EXPECT_EQ(1u, exitCode);
            EXPECT_EQ(other, registeredPath());
        }

        RegDeleteKeyA(HKEY_LOCAL_MACHINE, stand_in::serverKey().c_str());
        EXPECT_EQ("<not registered>", registeredPath());
    }
}

TEST_F(StandInUnregistered, ToolOnlySaysTheComponentIsMissing) {
    const std::string folder = freshWorkFolder("ComponentMissing");
    ASSERT_TRUE(writeFile(folder + "\\preset.json", kClean));

    ToolProcess tool(toolPath(), folder);
    ASSERT_TRUE(tool.started()) << tool.startError();
    answerMessage(tool, messages::kComponentMissing);

    DWORD exitCode = 0;
    ASSERT_TRUE(tool.waitForExit(kWindowTimeoutMs, exitCode));
    EXPECT_EQ(kMessageBoxOk, exitCode);
    EXPECT_EQ(kClean, fileBytes(folder + "\\preset.json"));
    EXPECT_EQ(std::vector<std::string>{"preset.json"}, folderEntries(folder));
}

// The kit's component check, run against the stand-in: it never registers,
// saves or changes anything, and its exit status says how the component
// answered.
class ComponentCheck {
public:
    enum class Answer { None, Yes, No };

    // Runs component_check.exe in a fresh folder with `arguments`; with an
    // answer, accepts the component's dialog and answers the question.
    ComponentCheck(const std::string& name, const std::string& arguments, Answer answer) {
        folder_ = freshWorkFolder(name);
        const ToolProcess check(moduleFolder() + "\\component_check.exe", folder_, nullptr, arguments);
        if (!check.started()) {
            ADD_FAILURE() << "component_check.exe did not start: " << check.startError();
            return;
        }
        const DWORD id = check.id();
        if (answer != Answer::None) {
            HWND dialog = waitForDialog(
                kWindowTimeoutMs,
                [id](HWND window) { return belongsTo(window, id) && windowText(window) == stand_in::kDialogTitle; },
                check.handle());
            EXPECT_NE(nullptr, dialog) << "the component's dialog did not show";
            if (dialog != nullptr) {
                // A person looks for longer than it takes to draw the picture.
                const std::string picture = folder_ + "\\results\\dialog.bmp";
                const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
                while (!fileBytes(picture) && GetTickCount64() < deadline)
                    Sleep(20);
                pressButton(dialog, IDOK);
                EXPECT_TRUE(waitUntilGone(dialog, kWindowTimeoutMs));
                HWND question = waitForDialog(
                    kWindowTimeoutMs, [id](HWND window) { return belongsTo(window, id); }, check.handle());
                EXPECT_NE(nullptr, question) << "no question after the dialog";
                if (question != nullptr) {
                    pressButton(question, answer == Answer::Yes ? IDYES : IDNO);
                    EXPECT_TRUE(waitUntilGone(question, kWindowTimeoutMs));
                }
            }
        }
        EXPECT_TRUE(check.waitForExit(kWindowTimeoutMs, exitCode_)) << "the check did not end";
        report_ = fileBytes(folder_ + "\\results\\component.txt").value_or("");
    }

    DWORD exitCode() const { return exitCode_; }
    const std::string& report() const { return report_; }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    DWORD exitCode_ = 0xFFFFFFFF;
    std::string report_;
};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ComponentCheckRow, AgreesWithTheStandInAndChangesNothing) {
    const std::string registered = registeredPath();
    // What the check leaves in the component: its own configuration, given back.
    const std::string lastGiven = moduleFolder() + "\\last-record-given.bin";
    DeleteFileW(wide(lastGiven).c_str());
    ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_LAST_RECORD", wide(lastGiven).c_str()));
    const ComponentCheck check("CheckAgrees", "--no-dialog", ComponentCheck::Answer::None);
    SetEnvironmentVariableW(L"PELLNOR_STAND_IN_LAST_RECORD", nullptr);
    const EncoderConfig own = stand_in::startingConfig();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&own), sizeof own), fileBytes(lastGiven).value_or(""))
        << "the component was not left with its own configuration";
    DeleteFileW(wide(lastGiven).c_str());
    EXPECT_EQ(0u, check.exitCode()) << check.report();
    EXPECT_TRUE(holds(check.report(), "ThreadingModel: Both")) << check.report();
    EXPECT_TRUE(holds(check.report(), "\"libvpx-vp9\"")) << "the component's own configuration, as a preset";
    EXPECT_TRUE(holds(check.report(), "video.encoder    \"video.encoder\"")) << check.report();
    EXPECT_FALSE(holds(check.report(), "NOT WRITTEN")) << check.report();
    EXPECT_EQ(std::vector<std::string>{"results"}, folderEntries(check.folder()));
    EXPECT_EQ(std::vector<std::string>{"component.txt"}, folderEntries(check.folder() + "\\results"));
    EXPECT_EQ(registered, registeredPath());
}

// Only the person can tell whether each box shows its own field.
TEST(ComponentCheckRow, ShowsTheDialogAndTakesThePersonsWord) {
    struct Case {
        ComponentCheck::Answer answer;
        DWORD exitCode;
    };
    for (const Case& c : {Case{ComponentCheck::Answer::Yes, 0}, Case{ComponentCheck::Answer::No, 1}}) {
        SCOPED_TRACE(c.answer == ComponentCheck::Answer::Yes ? "yes" : "no");
        const ComponentCheck check(c.answer == ComponentCheck::Answer::Yes ? "CheckYes" : "CheckNo", "",
                                   c.answer);
        EXPECT_EQ(c.exitCode, check.exitCode()) << check.report();
        EXPECT_TRUE(holds(check.report(), "accepted: yes")) << check.report();
        EXPECT_EQ("BM", fileBytes(check.folder() + "\\results\\dialog.bmp").value_or("").substr(0, 2))
            << "a picture of the dialog";
        EXPECT_FALSE(fileBytes(check.folder() + "\\preset.json").has_value());
    }
}

// A component that refuses is one the tool disagrees with, not a missing
// one: refusing everything, or only what is not its own configuration.
TEST(ComponentCheckRow, AComponentThatRefusesIsReported) {
    for (const wchar_t* mode : {L"1", L"others"}) {
        SCOPED_TRACE(utf8(mode));
        ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_REFUSES", mode));
        const ComponentCheck check(std::string("CheckRefused") + utf8(mode), "--no-dialog",
                                   ComponentCheck::Answer::None);
        SetEnvironmentVariableW(L"PELLNOR_STAND_IN_REFUSES", nullptr);
        EXPECT_EQ(1u, check.exitCode()) << check.report();
        EXPECT_TRUE(holds(check.report(), "REFUSED")) << check.report();
        EXPECT_TRUE(holds(check.report(), "Result: the component and pellnor-config disagree")) << check.report();
    }
}

// A component that takes a record but hands back another would have the
// tool save what the user did not choose: a disagreement, not a pass.
TEST(ComponentCheckRow, ARoundTripThatChangesTheRecordIsReported) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_STAND_IN_ALTERS", L"1"));
    const ComponentCheck check("CheckAlters", "--no-dialog", ComponentCheck::Answer::None);
    SetEnvironmentVariableW(L"PELLNOR_STAND_IN_ALTERS", nullptr);
    EXPECT_EQ(1u, check.exitCode()) << check.report();
    EXPECT_TRUE(holds(check.report(), "came back")) << check.report();
    EXPECT_TRUE(holds(check.report(), "Result: the component and pellnor-config disagree")) << check.report();
}

TEST_F(StandInUnregistered, ComponentCheckFindsNoComponent) {
    const ComponentCheck check("CheckMissing", "--no-dialog", ComponentCheck::Answer::None);
    EXPECT_EQ(2u, check.exitCode()) << check.report();
    EXPECT_TRUE(holds(check.report(), "not registered")) << check.report();
    EXPECT_EQ(registeredPath(), "<not registered>");
}

// A class registered for the single-threaded apartment cannot be reached
// from the tool's multithreaded one without a proxy, which this interface
// lacks: the check says so, and the creation fails as the tool's would.
TEST(ComponentCheckRow, AnApartmentModelIsNamedAsTheCause) {
    std::wstring key;
    ASSERT_TRUE(windows::toWide(stand_in::serverKey(), key));
    const auto setModel = [&](const wchar_t* model) {
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, model,
                               static_cast<DWORD>((wcslen(model) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    };
    ASSERT_TRUE(setModel(L"Apartment")) << "the stand-in's registration cannot be changed here";
    const ComponentCheck check("CheckApartment", "--no-dialog", ComponentCheck::Answer::None);
    EXPECT_TRUE(setModel(L"Both"));
    EXPECT_TRUE(holds(check.report(), "ThreadingModel: Apartment")) << check.report();
    EXPECT_TRUE(holds(check.report(), "only through a proxy")) << check.report();
    EXPECT_EQ(2u, check.exitCode()) << check.report();
}

}  // namespace
}  // namespace pellnor::e2e
