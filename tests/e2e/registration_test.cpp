// The component's registration as the stand-in and the kit's component
// check handle it: another component's registration left alone, a missing
// component reported, and the check's answer for each kind of component.

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_config.h"
#include "file_store.h"
#include "flow_support.h"
#include "folder_files.h"
#include "messages.h"
#include "pellnor_version.h"
#include "preset_file.h"
#include "stand_in_controls.h"
#include "stand_in_registration.h"
#include "windows_name.h"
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

// The process that started the process `id`, or 0.
DWORD parentOf(DWORD id) {
    const windows::ObjectHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (snapshot.get() == INVALID_HANDLE_VALUE || !Process32FirstW(snapshot.get(), &entry))
        return 0;
    do {
        if (entry.th32ProcessID == id)
            return entry.th32ParentProcessID;
    } while (Process32NextW(snapshot.get(), &entry));
    return 0;
}

// The kit's component check, run against the stand-in: it never registers,
// saves or changes anything, and its exit status says how the component
// answered.
class ComponentCheck {
public:
    // What the person answers to "Did any box show another field's name,
    // or broken text?", after pressing OK in the component's dialog.
    // PressedCancel closes the dialog with its Cancel and says so; Enter
    // answers the question with its default button.
    enum class Answer { None, SawOneWrong, AllTheirOwn, CannotTell, PressedCancel, Enter };

    // Runs component_check.exe in a fresh folder with `arguments`, the
    // stand-in seeing `environment`; with an answer, accepts the
    // component's dialog and answers the question.
    ComponentCheck(const std::string& name, const std::string& arguments, Answer answer,
                   const std::vector<std::pair<const wchar_t*, std::wstring>>& environment = {},
                   const std::vector<std::string>& leftBefore = {}) {
        folder_ = freshWorkFolder(name);
        for (const std::string& file : leftBefore) {
            CreateDirectoryW(wide(folder_ + "\\results").c_str(), nullptr);
            EXPECT_TRUE(writeFile(folder_ + "\\results\\" + file, "from an earlier run"));
        }
        // The stand-in plays the user's component, unless a row says otherwise.
        EXPECT_TRUE(SetEnvironmentVariableW(L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", L"1"));
        for (const auto& [variable, value] : environment)
            EXPECT_TRUE(SetEnvironmentVariableW(variable, value.c_str()));
        run(arguments, answer);
        for (const auto& [variable, value] : environment)
            SetEnvironmentVariableW(variable, nullptr);
        SetEnvironmentVariableW(L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", nullptr);
        report_ = fileBytes(folder_ + "\\results\\component.txt").value_or("");
        // Nothing a row leaves is beyond removing, and a first run in a
        // fresh folder has nothing to remove: a warning here would be in
        // every user's first report.
        EXPECT_EQ(std::string::npos, report_.find("COULD NOT BE REMOVED")) << report_;
    }

    DWORD exitCode() const { return exitCode_; }
    const std::string& report() const { return report_; }
    const std::string& folder() const { return folder_; }

private:
    void run(const std::string& arguments, Answer answer) {
        const ToolProcess check(moduleFolder() + "\\component_check.exe", folder_, nullptr, arguments);
        if (!check.started()) {
            ADD_FAILURE() << "component_check.exe did not start: " << check.startError();
            return;
        }
        // The component runs in a child process of the check: its windows,
        // and the check's questions, are that child's.
        const DWORD id = check.id();
        const auto ofTheCheck = [id](HWND window) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            return owner == id || parentOf(owner) == id;
        };
        const auto isQuestion = [ofTheCheck](HWND window) {
            return ofTheCheck(window) && windowText(window) == "pellnor-config component check";
        };
        if (answer != Answer::None) {
            HWND dialog = waitForDialog(
                kWindowTimeoutMs,
                [ofTheCheck](HWND window) { return ofTheCheck(window) && windowText(window) == stand_in::kDialogTitle; },
                check.handle());
            EXPECT_NE(nullptr, dialog) << "the component's dialog did not show";
            if (dialog != nullptr) {
                // A person looks for longer than it takes to draw the picture.
                const std::string picture = folder_ + "\\results\\dialog.png";
                const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
                while (!fileBytes(picture) && GetTickCount64() < deadline)
                    Sleep(20);
                pressButton(dialog, answer == Answer::PressedCancel ? IDCANCEL : IDOK);
                // Gone, or only hidden, as some components leave it.
                const ULONGLONG closing = GetTickCount64() + kWindowTimeoutMs;
                while (IsWindow(dialog) && IsWindowVisible(dialog) && GetTickCount64() < closing)
                    Sleep(10);
                EXPECT_FALSE(IsWindow(dialog) && IsWindowVisible(dialog)) << "the dialog did not close";
                HWND question = waitForDialog(kWindowTimeoutMs, isQuestion, check.handle());
                EXPECT_NE(nullptr, question) << "no question after the dialog";
                // A dialog that came back not accepted: first, whether OK was pressed.
                if (question != nullptr && controlText(question, 0xFFFF).find("Did you press its OK button?") !=
                                               std::string::npos) {
                    pressButton(question, answer == Answer::PressedCancel ? IDNO : IDYES);
                    EXPECT_TRUE(waitUntilGone(question, kWindowTimeoutMs));
                    question = answer == Answer::PressedCancel
                                   ? nullptr
                                   : waitForDialog(kWindowTimeoutMs, isQuestion, check.handle());
                    if (answer == Answer::PressedCancel) {
                        EXPECT_TRUE(check.waitForExit(kWindowTimeoutMs, exitCode_)) << "the check did not end";
                        return;
                    }
                }
                if (question != nullptr) {
                    EXPECT_NE(std::string::npos,
                              controlText(question, 0xFFFF).find("Did any box show another field's name, or broken text?"))
                        << controlText(question, 0xFFFF);
                    // Enter presses the default button, whichever it is: the
                    // one drawn as the default.
                    int byDefault = 0;
                    for (const int button : {IDYES, IDNO, IDCANCEL}) {
                        const HWND control = GetDlgItem(question, button);
                        if (control != nullptr &&
                            (GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                            byDefault = button;
                    }
                    pressButton(question, answer == Answer::SawOneWrong  ? IDYES
                                          : answer == Answer::AllTheirOwn ? IDNO
                                          : answer == Answer::Enter       ? byDefault
                                                                          : IDCANCEL);
                    EXPECT_TRUE(waitUntilGone(question, kWindowTimeoutMs));
                }
            }
        }
        EXPECT_TRUE(check.waitForExit(kWindowTimeoutMs, exitCode_)) << "the check did not end";
    }

    std::string folder_;
    DWORD exitCode_ = 0xFFFFFFFF;
    std::string report_;
};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The report's first line, after its byte-order mark.
std::string firstLine(const std::string& text) {
    const std::string_view mark = "\xEF\xBB\xBF";
    const std::size_t start = text.rfind(mark, 0) == 0 ? mark.size() : 0;
    return text.substr(start, text.find("\r\n") - start);
}

// component_check.exe run in `folder` by cmd with `arguments`, its console
// caught in console.txt as cmd catches it: the exit status and what it
// showed.
std::pair<DWORD, std::string> checkThroughCmd(const std::string& folder, const std::string& arguments) {
    wchar_t system[MAX_PATH] = {};
    if (GetSystemDirectoryW(system, MAX_PATH) == 0) {
        ADD_FAILURE() << "no system folder";
        return {0xFFFFFFFF, ""};
    }
    const ToolProcess check(utf8(system) + "\\cmd.exe", folder, nullptr,
                            "/c \"\"" + moduleFolder() + "\\component_check.exe\" " + arguments + " >console.txt 2>&1\"");
    DWORD exitCode = 0xFFFFFFFF;
    EXPECT_TRUE(check.started()) << check.startError();
    EXPECT_TRUE(check.started() && check.waitForExit(kWindowTimeoutMs, exitCode)) << "the check did not end";
    return {exitCode, fileBytes(folder + "\\console.txt").value_or("")};
}

// Every Notepad shows it right: UTF-8 with its byte-order mark, and CR LF
// at the end of every line.
void expectNotepadReadsIt(const std::string& report) {
    EXPECT_EQ(0u, report.rfind("\xEF\xBB\xBF", 0)) << "no byte-order mark";
    for (std::size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at + 1)) {
        ASSERT_TRUE(at > 0 && report[at - 1] == '\r') << "a line ends with LF alone: "
                                                       << report.substr(at > 60 ? at - 60 : 0, 60);
    }
}

// What the stand-in is given, kept in a file of the test's: the record
// the check leaves in the component, or nothing when it never gave one.
class LastRecordGiven {
public:
    LastRecordGiven() : path_(moduleFolder() + "\\last-record-given.bin") { DeleteFileW(wide(path_).c_str()); }
    ~LastRecordGiven() { DeleteFileW(wide(path_).c_str()); }
    std::pair<const wchar_t*, std::wstring> variable() const { return {L"PELLNOR_STAND_IN_LAST_RECORD", wide(path_)}; }
    std::optional<std::string> bytes() const { return fileBytes(path_); }

private:
    std::string path_;
};

std::string recordBytes(const EncoderConfig& config) {
    return std::string(reinterpret_cast<const char*>(&config), sizeof config);
}

TEST(ComponentCheckRow, AgreesWithTheStandInAndChangesNothing) {
    const std::string registered = registeredPath();
    const LastRecordGiven lastGiven;
    // An earlier run's picture must not be sent with this report.
    const ComponentCheck check("CheckAgrees", "--no-dialog", ComponentCheck::Answer::None, {lastGiven.variable()},
                               {"dialog.png", "component.txt"});
    EXPECT_EQ(recordBytes(stand_in::startingConfig()), lastGiven.bytes().value_or(""))
        << "the component was not left with its own configuration";
    EXPECT_EQ(4u, check.exitCode()) << check.report();
    EXPECT_EQ("Result: NOT CHECKED: the dialog, the check of the record's layout, was not shown (--no-dialog). "
              "Every call answered as pellnor-config needs.",
              firstLine(check.report()));
    expectNotepadReadsIt(check.report());
    for (const std::string& part : {
             std::string("component_check of the pellnor-config test kit " PELLNOR_VERSION_STRING),
             std::string("Checked against pellnor-config " PELLNOR_VERSION_STRING ", the kit's version"),
             std::string("Date: "),
             std::string("Windows: "),
             std::string("file description: Stand-in encoder component for tests and demos"),
             std::string("THIS IS THE TEST KIT'S OWN STAND-IN"),
             std::string("ThreadingModel: Both"),
             std::string("CoCreateInstance(CLSCTX_INPROC_SERVER): 0x00000000"),
             std::string("\"libvpx-vp9\""),
             std::string("video.encoder    \"video.encoder\""),
             std::string("video.options    \"video.options J\xC3\xBCrgen\""),
             std::string("as pellnor-config would save them, what came back is what was given"),
             std::string("do not close this window before \"Result:\""),
         }) {
        EXPECT_TRUE(holds(check.report(), part)) << part << "\n" << check.report();
    }
    EXPECT_FALSE(holds(check.report(), "NOT WRITTEN")) << check.report();
    EXPECT_EQ(std::vector<std::string>{"results"}, folderEntries(check.folder()));
    EXPECT_EQ(std::vector<std::string>{"component.txt"}, folderEntries(check.folder() + "\\results"));
    EXPECT_EQ(registered, registeredPath());
}

// Only the person can tell whether each box shows its own field; the
// dialog's own answer to OK is the tool's to rely on.
TEST(ComponentCheckRow, ShowsTheDialogAndTakesThePersonsWord) {
    struct Case {
        const char* name;
        ComponentCheck::Answer answer;
        const wchar_t* variable;  // of the stand-in's, set to "1" or to `value`
        const wchar_t* value;
        DWORD exitCode;
        const char* result;
    };
    const Case cases[] = {
        // The stand-in, played as the component on request, never passes
        // for one: its own verdict and status.
        {"CheckAllTheirOwn", ComponentCheck::Answer::AllTheirOwn, nullptr, nullptr, 7,
         "Result: NOT CHECKED: the kit's own stand-in, checked on request: every call answered as pellnor-config "
         "needs, and every box of the dialog showed its own field."},
        {"CheckSawOneWrong", ComponentCheck::Answer::SawOneWrong, nullptr, nullptr, 1,
         "Result: DISAGREE: the person saw a box"},
        {"CheckCannotTell", ComponentCheck::Answer::CannotTell, nullptr, nullptr, 4,
         "Result: NOT CHECKED: the dialog, the check of the record's layout: the person could not tell"},
        // No default answer is a verdict: Enter is "cannot tell".
        {"CheckEnterAnswers", ComponentCheck::Answer::Enter, nullptr, nullptr, 4,
         "Result: NOT CHECKED: the dialog, the check of the record's layout: the person could not tell"},
        // The dialog closed with Cancel (a first Enter on a dialog whose
        // default is Cancel): not the component's fault.
        {"CheckCancelPressed", ComponentCheck::Answer::PressedCancel, nullptr, nullptr, 4,
         "Result: NOT CHECKED: the dialog, the check of the record's layout: the person could not tell"},
        {"CheckNeverConfirms", ComponentCheck::Answer::AllTheirOwn, L"PELLNOR_STAND_IN_FAULT", L"never-confirms", 1,
         "Result: DISAGREE: the dialog reported \"accepted: no\" after OK"},
        // Its picture is taken while the dialog is only hidden after OK:
        // no thread may wait on one that the drawing's message waits on.
        {"CheckHidesItsDialog", ComponentCheck::Answer::AllTheirOwn, L"PELLNOR_STAND_IN_HIDES_DIALOG", L"1", 7,
         "Result: NOT CHECKED: the kit's own stand-in, checked on request: every call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<const wchar_t*, std::wstring>> environment;
        if (c.variable != nullptr)
            environment.emplace_back(c.variable, c.value);
        const ComponentCheck check(c.name, "", c.answer, environment);
        EXPECT_EQ(c.exitCode, check.exitCode()) << check.report();
        EXPECT_EQ(0u, firstLine(check.report()).rfind(c.result, 0)) << check.report();
        const bool neverConfirms = (c.value != nullptr && std::wstring(c.value) == L"never-confirms") ||
                                   c.answer == ComponentCheck::Answer::PressedCancel;
        EXPECT_TRUE(holds(check.report(), neverConfirms ? "accepted: no" : "accepted: yes")) << check.report();
        EXPECT_EQ("\x89PNG", fileBytes(check.folder() + "\\results\\dialog.png").value_or("").substr(0, 4))
            << "a picture of the dialog, as PNG";
        EXPECT_FALSE(fileBytes(check.folder() + "\\preset.json").has_value());
    }
}

// Each fault of a component is a disagreement with its reason. A first
// read that is not whole cannot be given back, so the check then hands
// the component nothing at all: never the marker, never a text without
// its ending zero.
TEST(ComponentCheckRow, EachFaultOfTheComponentIsADisagreement) {
    struct Case {
        const char* name;
        const wchar_t* variable;
        const wchar_t* value;
        const char* shown;
        bool givesBack;
    };
    const Case cases[] = {
        {"CheckReadFails", L"PELLNOR_STAND_IN_FAULT", L"read-fails", "readConfig: 0x80004005 (", false},
        // A failure with the record filled in: the tool would save what it
        // loaded, and the check changes nothing in the component.
        {"CheckFillsAndFails", L"PELLNOR_STAND_IN_FAULT", L"fills-and-fails", "pellnor-config would save", false},
        {"CheckLeavesUnwritten", L"PELLNOR_STAND_IN_FAULT", L"leaves-unwritten", "audio.sidedata   NOT WRITTEN", false},
        {"CheckUnterminated", L"PELLNOR_STAND_IN_FAULT", L"unterminated", "WITH NO ENDING ZERO", false},
        {"CheckRefusesAll", L"PELLNOR_STAND_IN_REFUSES", L"1", "refused its own configuration back", true},
        // Takes the check's values, and then keeps them as its settings.
        {"CheckRefusesItsOwnBack", L"PELLNOR_STAND_IN_REFUSES", L"its-own", "refused its own configuration back",
         true},
        {"CheckAlters", L"PELLNOR_STAND_IN_ALTERS", L"1", "format.faststart sent 2, came back 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LastRecordGiven lastGiven;
        const ComponentCheck check(c.name, "--no-dialog", ComponentCheck::Answer::None,
                                   {{c.variable, c.value}, lastGiven.variable()});
        EXPECT_EQ(1u, check.exitCode()) << check.report();
        EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: DISAGREE: ", 0)) << check.report();
        EXPECT_TRUE(holds(check.report(), c.shown)) << check.report();
        if (c.givesBack) {
            EXPECT_TRUE(holds(check.report(), "6. Giving back")) << check.report();
        } else {
            EXPECT_TRUE(holds(check.report(), "4. to 6. Not made")) << check.report();
            EXPECT_FALSE(lastGiven.bytes().has_value()) << "the check handed the component a record";
        }
    }
}

// Judged as pellnor-config would save each record: a component that keeps
// the flag 2 as 1 agrees, since the tool saves true either way. One that
// refuses the check's made-up values, and takes its own back, is not
// checked, with a status of its own: that is no disagreement.
TEST(ComponentCheckRow, TheRoundTripIsJudgedAsTheToolWouldSaveIt) {
    struct Case {
        const char* name;
        const wchar_t* variable;
        const wchar_t* value;
        DWORD exitCode;
        const char* result;
        const char* shown;
    };
    const Case cases[] = {
        {"CheckNormalises", L"PELLNOR_STAND_IN_NORMALISES", L"1", 4, "Result: NOT CHECKED: the dialog",
         "format.faststart sent 2, came back 1"},
        {"CheckRefusesMadeUpValues", L"PELLNOR_STAND_IN_REFUSES", L"others", 5,
         "Result: NOT CHECKED: the component refuses the check's made-up values",
         "not checked: the component refuses the check's made-up values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LastRecordGiven lastGiven;
        const ComponentCheck check(c.name, "--no-dialog", ComponentCheck::Answer::None,
                                   {{c.variable, c.value}, lastGiven.variable()});
        EXPECT_EQ(c.exitCode, check.exitCode()) << check.report();
        EXPECT_EQ(0u, firstLine(check.report()).rfind(c.result, 0)) << check.report();
        EXPECT_TRUE(holds(check.report(), c.shown)) << check.report();
        EXPECT_FALSE(holds(check.report(), "DISAGREE")) << check.report();
        EXPECT_EQ(recordBytes(stand_in::startingConfig()), lastGiven.bytes().value_or(""))
            << "the component was not left with its own configuration";
    }
}

// The Result line whole: the first fault, and how many more follow below.
TEST(ComponentCheckRow, TheResultNamesTheFirstFaultAndCountsTheRest) {
    struct Case {
        const char* name;
        std::vector<std::pair<const wchar_t*, std::wstring>> environment;
        const char* result;
    };
    const Case cases[] = {
        {"CheckOneFault", {{L"PELLNOR_STAND_IN_ALTERS", L"1"}},
         "Result: DISAGREE: a preset pellnor-config saves would not be what the component was given."},
        {"CheckTwoFaults", {{L"PELLNOR_STAND_IN_ALTERS", L"1"}, {L"PELLNOR_STAND_IN_REFUSES", L"its-own"}},
         "Result: DISAGREE: a preset pellnor-config saves would not be what the component was given (and 1 more "
         "below)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ComponentCheck check(c.name, "--no-dialog", ComponentCheck::Answer::None, c.environment);
        EXPECT_EQ(1u, check.exitCode()) << check.report();
        EXPECT_EQ(c.result, firstLine(check.report())) << check.report();
    }
}

// A component that answers S_FALSE to the check's record is taken to have
// refused it, as the tool takes only S_OK: not checked, and no
// disagreement.
TEST(ComponentCheckRow, AnApplyThatAnswersSFalseIsARefusal) {
    const ComponentCheck check("CheckApplyAnswersFalse", "--no-dialog", ComponentCheck::Answer::None,
                               {{L"PELLNOR_STAND_IN_FAULT", L"false-for-others"}});
    EXPECT_EQ(5u, check.exitCode()) << check.report();
    EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: NOT CHECKED: the component refuses the check's made-up values", 0))
        << check.report();
    EXPECT_FALSE(holds(check.report(), "DISAGREE")) << check.report();
}

// A component that hands its texts back in the system's code page is
// judged by what the tool would read of them: it agrees, with a note.
TEST(ComponentCheckRow, TextsHandedBackInTheCodePageAreReadAsTheToolReadsThem) {
    BOOL lost = FALSE;
    char ansi[8] = {};
    if (WideCharToMultiByte(CP_ACP, 0, L"\u00FC", -1, ansi, sizeof ansi, nullptr, &lost) == 0 || lost)
        GTEST_SKIP() << "the system's code page " << GetACP() << " has no \"\u00FC\" for the check's text to keep";
    const ComponentCheck check("CheckHandsBackAnsi", "--no-dialog", ComponentCheck::Answer::None,
                               {{L"PELLNOR_STAND_IN_FAULT", L"hands-back-ansi"}});
    EXPECT_EQ(4u, check.exitCode()) << check.report();
    EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: NOT CHECKED: the dialog", 0)) << check.report();
    EXPECT_FALSE(holds(check.report(), "DISAGREE")) << check.report();
    EXPECT_TRUE(holds(check.report(), "its texts are not all UTF-8: pellnor-config reads them in the code page"))
        << check.report();
}

// A component that ends the process at any step where its code runs,
// from its creation to the giving back, with any status (0 included),
// ends the component's own process, the check's child: the check's verdict is that the component ended it, with a
// status of its own, and the report is kept as far as it got, which
// Notepad still reads right.
TEST(ComponentCheckRow, AComponentThatEndsTheCheckHasAVerdictOfItsOwn) {
    struct Case {
        const wchar_t* fault;
        const char* arguments;
        const char* lastStep;
    };
    const Case cases[] = {
        {L"exits-at-create", "--no-dialog", "2. Creation"},
        {L"exits-at-read", "--no-dialog", "3. What it has"},
        {L"exits-at-apply", "--no-dialog", "4. Round trip"},
        {L"exits-at-dialog", "", "5. The dialog"},
        {L"exits-at-give-back", "--no-dialog", "6. Giving back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.fault));
        const ComponentCheck check("CheckComponentExits", c.arguments, ComponentCheck::Answer::None,
                                   {{L"PELLNOR_STAND_IN_FAULT", c.fault}});
        EXPECT_EQ(8u, check.exitCode()) << check.report();
        EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: THE COMPONENT ENDED THE CHECK: during the step last "
                                                      "named below",
                                                      0))
            << check.report();
        EXPECT_TRUE(holds(check.report(), c.lastStep)) << check.report();
        expectNotepadReadsIt(check.report());
    }
}

// Every argument that begins with "-" or "/" is an option, and only the
// read-me's spellings are known; a named exe that is no file, and a second
// path, are usage errors too. None writes a report, and each removes the
// one an earlier run left, with its picture: nothing may pass for this
// run's.
TEST(ComponentCheckRow, AWrongArgumentIsAUsageErrorWithNoReport) {
    // Another program's exe, or a text file, is no pellnor-config: its
    // version resource says so.
    const auto quoted = [](const std::string& path) {
        std::string line(1, '"');
        line.append(path).push_back('"');
        return line;
    };
    const std::string text = freshWorkFolder("CheckUsageText") + "\\notes.txt";
    ASSERT_TRUE(writeFile(text, "not a program"));
    for (const std::string& arguments : {std::string("--no-dialogue"), std::string("/no-dialog"), std::string("-no-dialog"),
                                         std::string("C:\\path\\to\\pellnor-config.exe"), std::string("a.exe b.exe"),
                                         std::string("--no-dialog ."),
                                         quoted(moduleFolder() + "\\kit_check.exe"), quoted(text)}) {
        SCOPED_TRACE(arguments);
        const ComponentCheck check("CheckUsage", arguments, ComponentCheck::Answer::None, {},
                                   {"component.txt", "dialog.png"});
        EXPECT_EQ(3u, check.exitCode());
        EXPECT_EQ(std::vector<std::string>{"results"}, folderEntries(check.folder()));
        EXPECT_EQ(std::vector<std::string>{}, folderEntries(check.folder() + "\\results"));
    }
}

// The console names what was wrong: an option is known by '-' or '/', and
// a second path is refused, never taken in place of the first.
TEST(ComponentCheckRow, AUsageErrorNamesWhatWasWrong) {
    const std::string folder = freshWorkFolder("CheckUsageNamed");
    // Appended, not added: GCC 12 warns falsely of an overlap in the sum.
    std::string twoPaths(1, '"');
    twoPaths.append(toolPath()).append("\" \"C:\\no such folder\\pellnor-config.exe\"");
    struct Case {
        std::string arguments;
        std::string named;
    };
    const Case cases[] = {
        {"/no-dialog", "unknown option /no-dialog"},
        {"-no-dialog", "unknown option -no-dialog"},
        {twoPaths, "a second path C:\\no such folder\\pellnor-config.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto [exitCode, console] = checkThroughCmd(folder, c.arguments);
        EXPECT_EQ(3u, exitCode);
        EXPECT_NE(std::string::npos, console.find(c.named)) << console;
    }
    removeWorkFolder(folder);
}

// A relative path is taken from the folder the script was started in,
// before the script changed to its own.
TEST(ComponentCheckRow, ARelativePathIsTakenFromWhereTheScriptStarted) {
    const std::string tool = toolPath();
    const std::size_t slash = tool.find_last_of('\\');
    ASSERT_NE(std::string::npos, slash);
    const ComponentCheck check("CheckRelative",
                               "--no-dialog \"--started-in=" + tool.substr(0, slash) + "\" " + tool.substr(slash + 1),
                               ComponentCheck::Answer::None);
    EXPECT_EQ(4u, check.exitCode()) << check.report();
    EXPECT_TRUE(holds(check.report(), "The user's pellnor-config.exe: " + tool + ", version")) << check.report();
}

// Where the kit's own stand-in holds the class, nothing of the user's
// component was checked: a verdict and a status of its own, and a hint
// that names the registered copy as step 1 does, wherever it lies.
TEST(ComponentCheckRow, TheKitsOwnStandInHasAVerdictOfItsOwn) {
    const ComponentCheck check("CheckStandIn", "--no-dialog", ComponentCheck::Answer::None,
                               {{L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", L"0"}});
    EXPECT_EQ(7u, check.exitCode()) << check.report();
    EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: NOT CHECKED: the kit's own stand-in holds the class", 0))
        << check.report();
    const std::string& report = check.report();
    const std::size_t at = report.find("   DLL: ");
    ASSERT_NE(std::string::npos, at) << report;
    EXPECT_TRUE(holds(report, "kit_check.exe\" remove-stand-in")) << report;
}

// A copy of the stand-in under another name, registered with another
// threading model, is known by its version resource all the same: verdict
// 7 before any call. kit_check.exe's mode removes that registration, and
// refuses to remove anyone else's.
TEST(ComponentCheckRow, ACopyOfTheStandInUnderAnyNameIsTheStandIn) {
    const stand_in::Registration registered = stand_in::currentRegistration();
    ASSERT_EQ(stand_in::Holder::Registered, registered.holder);
    const std::string original = utf8(registered.server.c_str());
    const std::string folder = freshWorkFolder("CheckStandInCopy");
    const std::string copy = folder + "\\encoder-of-mine.dll";
    ASSERT_TRUE(CopyFileW(wide(original).c_str(), wide(copy).c_str(), FALSE));
    const std::wstring key = wide(stand_in::serverKey());
    const auto setServer = [&](const std::string& dll, const wchar_t* model) {
        const std::wstring path = wide(dll);
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, path.c_str(),
                               static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
               RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, model,
                               static_cast<DWORD>((std::wcslen(model) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    };
    ASSERT_TRUE(setServer(copy, L"Apartment"));
    struct Back {
        std::function<void()> put;
        ~Back() { put(); }
    } back{[&] {
        // The stand-in of the tests, registered again as it was.
        const ToolProcess again(moduleFolder() + "\\kit_check.exe", folder, nullptr, "register \"" + original + "\"");
        DWORD ignored = 0;
        static_cast<void>(again.waitForExit(kWindowTimeoutMs, ignored));
        static_cast<void>(setServer(original, L"Both"));
    }};
    const ComponentCheck check("CheckStandInCopyRun", "--no-dialog", ComponentCheck::Answer::None,
                               {{L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", L"0"}});
    EXPECT_EQ(7u, check.exitCode()) << check.report();
    EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: NOT CHECKED: the kit's own stand-in holds the class", 0))
        << check.report();
    EXPECT_FALSE(holds(check.report(), "CoCreateInstance")) << "no call is made of the stand-in";
    const ToolProcess remove(moduleFolder() + "\\kit_check.exe", folder, nullptr, "remove-stand-in");
    DWORD removed = 1;
    ASSERT_TRUE(remove.waitForExit(kWindowTimeoutMs, removed));
    EXPECT_EQ(0u, removed);
    EXPECT_EQ("<not registered>", registeredPath()) << "the copy's registration is gone";
}

// A run that could not write its report (another run still holds it open)
// names no report: not the one the other run is writing.
TEST(ComponentCheckRow, ARunNamesOnlyAReportItWrote) {
    const std::string folder = freshWorkFolder("CheckSecondRun");
    ASSERT_TRUE(CreateDirectoryW(wide(folder + "\\results").c_str(), nullptr));
    ASSERT_TRUE(writeFile(folder + "\\results\\component.txt", "the first run's"));
    const windows::FileHandle firstRun(CreateFileW(wide(folder + "\\results\\component.txt").c_str(), GENERIC_READ,
                                                   0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(firstRun.valid());
    const auto [exitCode, shown] = checkThroughCmd(folder, "--no-dialog");
    EXPECT_EQ(6u, exitCode);
    EXPECT_FALSE(holds(shown, "The report is")) << shown;
}

// The report is sent on: the profile folder of whoever ran it is written
// as %USERPROFILE%, which names no user.
TEST(ComponentCheckRow, TheProfileFolderIsWrittenAsAVariable) {
    wchar_t profile[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    const std::string folder = utf8(profile) + "\\pellnor-check-profile";
    removeWorkFolder(folder);
    ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(wide(toolPath()).c_str(), wide(folder + "\\pellnor-config.exe").c_str(), FALSE));
    const ComponentCheck check("CheckProfile", "--no-dialog \"" + folder + "\\pellnor-config.exe\"",
                               ComponentCheck::Answer::None);
    removeWorkFolder(folder);
    EXPECT_TRUE(holds(check.report(), "The user's pellnor-config.exe: %USERPROFILE%\\pellnor-check-profile\\pellnor-config.exe"))
        << check.report();
    EXPECT_FALSE(holds(check.report(), utf8(profile) + "\\")) << check.report();
}

// Under Wine, with no Windows version set for the prefix, RtlGetVersion
// answers what the registry's CurrentVersion and CurrentBuildNumber say:
// so the check's head can be shown a Windows 11, which keeps "Windows 10"
// in its ProductName.
TEST(ComponentCheckRow, TheHeadNamesWindows11ByItsBuild) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr)
        GTEST_SKIP() << "only Wine takes its version from the registry's values";
    constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        GTEST_SKIP() << "the Windows version's key may not be changed here";
    struct Played {
        HKEY key;
        std::vector<std::pair<std::wstring, std::optional<std::wstring>>> before;
        void set(const wchar_t* name, const wchar_t* value) {
            wchar_t old[256] = {};
            DWORD size = sizeof old;
            const bool had = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS;
            before.emplace_back(name, had ? std::optional<std::wstring>(old) : std::nullopt);
            static_cast<void>(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                             static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t))));
        }
        // The prefix's own Windows again, for every later row.
        ~Played() {
            for (const auto& [name, value] : before) {
                if (value)
                    static_cast<void>(RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                                     reinterpret_cast<const BYTE*>(value->c_str()),
                                                     static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t))));
                else
                    static_cast<void>(RegDeleteValueW(key, name.c_str()));
            }
            static_cast<void>(RegCloseKey(key));
        }
    } played{key, {}};
    played.set(L"CurrentVersion", L"10.0");
    played.set(L"CurrentBuildNumber", L"22631");
    played.set(L"ProductName", L"Windows 10 Pro");
    played.set(L"InstallationType", L"Client");
    const ComponentCheck check("CheckWindows11", "--no-dialog", ComponentCheck::Answer::None);
    EXPECT_TRUE(holds(check.report(), "Windows: Windows 11 Pro")) << check.report();
    EXPECT_TRUE(holds(check.report(), ", build 10.0.22631")) << check.report();
}

// Windows 11 keeps "Windows 10" in ProductName: the build tells a client
// apart; a server keeps its own name.
TEST(WindowsName, IsToldByTheBuild) {
    const struct {
        const char* product;
        unsigned build;
        bool server;
        const char* name;
    } cases[] = {
        {"Windows 10 Pro", 19045, false, "Windows 10 Pro"},
        {"Windows 10 Pro", 22000, false, "Windows 11 Pro"},
        {"Windows 10 Home", 22631, false, "Windows 11 Home"},
        {"Windows 10 Enterprise LTSC 2021", 19044, false, "Windows 10 Enterprise LTSC 2021"},
        {"Windows Server 2025 Datacenter", 26100, true, "Windows Server 2025 Datacenter"},
        {"Windows 10 Pro", 26100, true, "Windows 10 Pro"},
        {"Microsoft Windows 7", 7601, false, "Microsoft Windows 7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, kit::windowsName(c.product, c.build, c.server)) << c.product << ", build " << c.build;
}

// A folder the report cannot be written to has a status of its own, not
// that of a missing component.
TEST(ComponentCheckRow, AnUnwritableReportFolderHasItsOwnStatus) {
    const std::string folder = freshWorkFolder("CheckUnwritable");
    ASSERT_TRUE(writeFile(folder + "\\results", "a file where the folder would be"));
    const ToolProcess check(moduleFolder() + "\\component_check.exe", folder, nullptr, "--no-dialog");
    ASSERT_TRUE(check.started()) << check.startError();
    DWORD exitCode = 0;
    ASSERT_TRUE(check.waitForExit(kWindowTimeoutMs, exitCode));
    EXPECT_EQ(6u, exitCode);
    removeWorkFolder(folder);
}

// Started from a prompt, with a console as its input and no double-click,
// the check ends by itself: only the window a double-click opened closes
// before it can be read, and waits for a key. With the double-click's
// mark, the same console keeps it waiting once its report is written,
// which shows that the input is one.
TEST(ComponentCheckRow, FromAPromptTheCheckEndsByItself) {
    const std::string folder = freshWorkFolder("CheckFromAPrompt");
    const std::string report = folder + "\\results\\component.txt";
    // The stand-in played as the component: a check that runs to its end.
    ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", L"1"));
    for (const bool clicked : {false, true}) {
        SCOPED_TRACE(clicked ? "double-clicked" : "from a prompt");
        static_cast<void>(DeleteFileW(wide(report).c_str()));  // an earlier case's
        // The check and the child it runs the component in end together
        // with the job, whatever the row finds.
        const windows::ObjectHandle job(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ASSERT_TRUE(job.valid() &&
                    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));
        const std::wstring exe = wide(moduleFolder() + "\\component_check.exe");
        std::wstring command = L"\"" + exe + L"\" --no-dialog" + (clicked ? L" --double-clicked" : L"");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // Its own console, shown without taking the focus from the rows' windows.
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWMINNOACTIVE;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                                   CREATE_NEW_CONSOLE | CREATE_SUSPENDED, nullptr, wide(folder).c_str(), &startup,
                                   &info))
            << GetLastError();
        const windows::ObjectHandle thread(info.hThread);
        const windows::ObjectHandle process(info.hProcess);
        if (!AssignProcessToJobObject(job.get(), process.get())) {
            ADD_FAILURE() << "AssignProcessToJobObject: " << GetLastError();
            static_cast<void>(TerminateProcess(process.get(), 1));  // still suspended, outside the job
            break;
        }
        ASSERT_NE(static_cast<DWORD>(-1), ResumeThread(thread.get()));
        if (!clicked) {
            EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(process.get(), kWindowTimeoutMs))
                << "it waited for a key";
            DWORD exitCode = 0;
            EXPECT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
            EXPECT_EQ(4u, exitCode) << "not checked: the dialog was not shown";
            continue;
        }
        // Its verdict written (the report's head until then says the check
        // is under way), the check has only the key left to wait for.
        const std::string verdict = "Result: NOT CHECKED: the dialog";
        const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
        while (fileBytes(report).value_or("").find(verdict) == std::string::npos && GetTickCount64() < deadline &&
               WaitForSingleObject(process.get(), 20) == WAIT_TIMEOUT) {
        }
        EXPECT_NE(std::string::npos, fileBytes(report).value_or("").find(verdict)) << "the check did not end";
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(process.get(), 1000))
            << "no console was its input";
    }
    SetEnvironmentVariableW(L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", nullptr);
    removeWorkFolder(folder);
}

// The results folder is fixed as a full path before the component exists:
// one that changes the working folder as it is created sends the report
// nowhere else, and the report ends with its result at its head.
TEST(ComponentCheckRow, AComponentThatChangesTheFolderSendsTheReportNowhereElse) {
    const std::string elsewhere = freshWorkFolder("CheckElsewhere");
    const ComponentCheck check("CheckFolderChanged", "--no-dialog", ComponentCheck::Answer::None,
                               {{L"PELLNOR_STAND_IN_CHANGES_FOLDER", wide(elsewhere)}});
    EXPECT_EQ(4u, check.exitCode()) << check.report();
    EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: NOT CHECKED: the dialog", 0)) << check.report();
    EXPECT_EQ(std::vector<std::string>{}, folderEntries(elsewhere));
    removeWorkFolder(elsewhere);
}

// The head says what a supporter must know: Windows as the registry names
// it, and the version of the user's pellnor-config.exe; the console shows
// "Result:" once, at its end.
TEST(ComponentCheckRow, TheHeadNamesWindowsAndTheUsersPellnorConfig) {
    const auto currentVersion = [](const wchar_t* name) {
        wchar_t value[256] = {};
        DWORD size = sizeof value;
        return RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                            RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS
                   ? utf8(value)
                   : std::string();
    };
    const std::string tool = toolPath();
    const ComponentCheck check("CheckHead", "--no-dialog \"" + tool + "\"", ComponentCheck::Answer::None);
    const std::string product = currentVersion(L"ProductName");
    EXPECT_TRUE(holds(check.report(), "Windows: " + (product.empty() ? "(no ProductName)" : product)))
        << check.report();
    const std::string edition = currentVersion(L"EditionID");
    if (!edition.empty()) {
        EXPECT_TRUE(holds(check.report(), ", edition " + edition)) << check.report();
    }
    EXPECT_TRUE(holds(check.report(), ", build ")) << check.report();
    EXPECT_TRUE(holds(check.report(), "The user's pellnor-config.exe: " + tool + ", version " PELLNOR_VERSION_STRING))
        << check.report();

    // The console, caught as cmd catches it: UTF-8, "Result:" once, at the
    // end of the check, and then the report's name.
    const std::string folder = freshWorkFolder("CheckConsole");
    ASSERT_TRUE(SetEnvironmentVariableW(L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", L"1"));
    const auto [exitCode, shown] = checkThroughCmd(folder, "--no-dialog");
    SetEnvironmentVariableW(L"PELLNOR_CHECK_STAND_IN_AS_COMPONENT", nullptr);
    EXPECT_EQ(4u, exitCode);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < shown.size();) {
        const std::size_t end = shown.find('\n', at);
        std::string line = shown.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        at = end == std::string::npos ? shown.size() : end + 1;
    }
    ASSERT_LE(2u, lines.size());
    EXPECT_EQ(0u, lines[lines.size() - 2].rfind("Result: NOT CHECKED: ", 0)) << shown;
    EXPECT_EQ("The report is \"" + folder + "\\results\\component.txt\".", lines.back()) << shown;
    EXPECT_TRUE(holds(shown, "video.options J\xC3\xBCrgen")) << "not UTF-8: " << shown;
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.rfind("Result:", 0) == 0;
              })) << shown;
    removeWorkFolder(folder);
}

// Where no component can be created, the report names the likely cause.
class ComponentCheckWithoutTheStandIn : public StandInUnregistered {
protected:
    void TearDown() override {
        for (const auto& [root, view] : {std::pair{HKEY_LOCAL_MACHINE, REGSAM{KEY_WOW64_32KEY}},
                                         std::pair{HKEY_LOCAL_MACHINE, REGSAM{0}},
                                         std::pair{HKEY_CURRENT_USER, REGSAM{0}}})
            deleteClassInView(root, view);
        StandInUnregistered::TearDown();
    }

    static void deleteClassInView(HKEY root, REGSAM view) {
        HKEY classes = nullptr;
        std::wstring key;
        if (!windows::toWide("Software\\Classes\\CLSID", key) ||
            RegOpenKeyExW(root, key.c_str(), 0, KEY_ALL_ACCESS | view, &classes) != ERROR_SUCCESS)
            return;
        std::wstring guid;
        if (windows::toWide(stand_in::guidText(kEncoderComponentClsid), guid))
            RegDeleteTreeW(classes, guid.c_str());
        RegCloseKey(classes);
    }

    static void registerServer(HKEY root, REGSAM view, const std::string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root, stand_in::serverKey().c_str(), 0, nullptr, 0,
                                                 KEY_SET_VALUE | view, nullptr, &key, nullptr));
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                                static_cast<DWORD>(path.size() + 1)));
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "ThreadingModel", 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>("Both"), 5));
        RegCloseKey(key);
    }
};

TEST_F(ComponentCheckWithoutTheStandIn, NamesTheLikelyCause) {
    const std::string standIn = moduleFolder() + "\\pellnor-stand-in-encoder.dll";
    struct Case {
        const char* name;
        HKEY root;
        REGSAM view;
        std::string server;  // none registered when empty
        const char* cause;
    };
    const Case cases[] = {
        {"CheckMissing", HKEY_LOCAL_MACHINE, 0, "", "not registered for 64-bit programs"},
        {"CheckThirtyTwoBitOnly", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, standIn,
         "registered for 32-bit programs only: "},
        {"CheckFileGone", HKEY_LOCAL_MACHINE, 0, moduleFolder() + "\\no-such-encoder.dll", "FILE NOT FOUND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.server.empty())
            registerServer(c.root, c.view, c.server);
        const ComponentCheck check(c.name, "--no-dialog", ComponentCheck::Answer::None);
        deleteClassInView(c.root, c.view);
        EXPECT_EQ(2u, check.exitCode()) << check.report();
        EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: NO COMPONENT: no encoder component could be created (0x", 0))
            << check.report();
        EXPECT_TRUE(holds(check.report(), c.cause)) << check.report();
        // Nothing holds a configuration of the check's where nothing exists.
        EXPECT_FALSE(holds(check.report(), "do not close this window")) << check.report();
    }
}

// Whether the component can then be created depends on whether COM reads
// the user's half of the registry, which Wine does not: only the note is
// certain.
TEST_F(ComponentCheckWithoutTheStandIn, NamesARegistrationForThisUserOnly) {
    registerServer(HKEY_CURRENT_USER, 0, moduleFolder() + "\\pellnor-stand-in-encoder.dll");
    const ComponentCheck check("CheckPerUser", "--no-dialog", ComponentCheck::Answer::None);
    EXPECT_TRUE(holds(check.report(), "registered for this user only (HKEY_CURRENT_USER)")) << check.report();
    EXPECT_EQ(0u, firstLine(check.report()).rfind("Result: ", 0)) << check.report();
}

// A class registered for the single-threaded apartment cannot be reached
// from the tool's multithreaded one without a proxy, which this interface
// lacks: the check says so, and the creation fails as the tool's would. A
// free-threaded one lives in the tool's apartment, as one for both does.
TEST(ComponentCheckRow, TheThreadingModelSaysWhetherTheToolReachesTheComponent) {
    struct Case {
        const wchar_t* model;
        DWORD exitCode;
        bool reachable;
    };
    const Case cases[] = {
        {L"Apartment", 2, false},
        {L"Free", 4, true},
    };
    std::wstring key;
    ASSERT_TRUE(windows::toWide(stand_in::serverKey(), key));
    const auto setModel = [&](const wchar_t* model) {
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, model,
                               static_cast<DWORD>((wcslen(model) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    };
    for (const Case& c : cases) {
        const std::string model = utf8(c.model);
        SCOPED_TRACE(model);
        ASSERT_TRUE(setModel(c.model)) << "the stand-in's registration cannot be changed here";
        const ComponentCheck check("CheckModel" + model, "--no-dialog", ComponentCheck::Answer::None);
        EXPECT_TRUE(setModel(L"Both"));
        EXPECT_TRUE(holds(check.report(), "ThreadingModel: " + model)) << check.report();
        EXPECT_EQ(!c.reachable, holds(check.report(), "only through a proxy")) << check.report();
        EXPECT_EQ(c.exitCode, check.exitCode()) << check.report();
    }
}

}  // namespace
}  // namespace pellnor::e2e
