#pragma once

// What the end-to-end tests share: the command line's options, the tool
// under test, the preset a case starts from, working folders, and playing
// the user's part in the tool's message boxes and the component's dialog.

#include <windows.h>

#include <string>

#include "encoder_config.h"
#include "file_store.h"
#include "preset_file.h"
#include "window_driver.h"

namespace pellnor::e2e {

inline constexpr DWORD kWindowTimeoutMs = 20000;
inline constexpr DWORD kCancelled = 1;  // the stand-in's S_FALSE, passed on as the exit status
inline constexpr DWORD kMessageBoxOk = IDOK;

// What the command line names; wmain() fills it in.
struct Options {
    std::string tool;         // --tool=PATH: the pellnor-config.exe to test
    std::string hostFolders;  // --host-folders=PATH: what the host made under Wine
    // --full-disk=PATH, or else PELLNOR_FULL_DISK: a folder on a small disk
    // of its own that the full-disk case may fill up, such as the root of a
    // virtual disk of a few MB.
    std::string fullDisk;
    // --work-root=PATH, or else PELLNOR_WORK_ROOT: the folder in which each
    // case makes its working folder, such as one on a FAT32 or exFAT disk
    // or on a network share; beside this program when not given.
    std::string workRoot;
};

extern Options g_options;

// The folder holding this program, where the tool, the stand-in and the
// planted library lie beside it.
std::string moduleFolder();
// A path as given on the command line: one that starts with '/' is the
// host's, as the test command under Wine names it.
std::string givenPath(const std::string& path);
// The tool under test: the one named, such as the release archive's, or
// else the one beside the tests.
std::string toolPath();

// The preset as the tool itself writes it under Windows.
std::string presetBytes(const EncoderConfig& config);
// A preset that loads and that the stand-in takes, unlike its own
// configuration and the tool's defaults.
EncoderConfig cleanPreset();
inline const std::string kClean = presetBytes(cleanPreset());

// A folder of the test's own under e2e-work in the work root, empty.
std::string freshWorkFolder(const std::string& name);
void removeWorkFolder(const std::string& folder);

// Whose a box is: the tool's owner window's, or, where a component
// destroyed that, nobody's.
enum class Owner { ToolsWindow, None };
void expectErrorBox(HWND box, const std::string& text, Owner owner = Owner::ToolsWindow);
// Answers one message box of the tool, which must show `text`.
void answerMessage(const ToolProcess& tool, const std::string& text, Owner owner = Owner::ToolsWindow);
// The component's dialog; null, with a failure, when a message came instead.
HWND waitForSettings(const ToolProcess& tool);
// Types `text` into the dialog's field and into `expected`, as the
// component will store it.
void edit(HWND dialog, int id, const std::string& text, EncoderConfig& expected);
// How a tool that showed no window ended, for the failure message.
std::string howItEnded(const ToolProcess& tool);

extern const char kNoLinkHere[];
// A file symbolic link at `link`, where the system lets this user make one.
bool makeSymbolicLink(const std::string& link, const wchar_t* target);

}  // namespace pellnor::e2e
