#include "flow_support.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folder_files.h"
#include "messages.h"
#include "stand_in_controls.h"
#include "temporary_directory.h"

namespace pellnor::e2e {

std::string moduleFolder() {
    return utf8(test::programFolder().wstring().c_str());
}

Options g_options;

std::string givenPath(const std::string& path) {
    return !path.empty() && path.front() == '/' ? fromHostPath(path) : path;
}

std::string toolPath() {
    return g_options.tool.empty() ? moduleFolder() + "\\pellnor-config.exe" : givenPath(g_options.tool);
}

std::string presetBytes(const EncoderConfig& config) {
    return toCrLfText(dumpPreset(config));
}

EncoderConfig cleanPreset() {
    EncoderConfig config{};
    config.version = 1;
    setFieldText(config.video.encoder, "libx264");
    setFieldText(config.video.options, "crf=18|preset=slow");
    setFieldText(config.video.filters, "scale=1280:-2");
    setFieldText(config.video.sidedata, "rotate=90");
    setFieldText(config.audio.encoder, "aac");
    setFieldText(config.audio.options, "b=192000");
    setFieldText(config.audio.filters, "volume=0.8");
    setFieldText(config.audio.sidedata, "");
    setFieldText(config.format.container, "mov");
    config.format.faststart = 1;
    return config;
}

void expectErrorBox(HWND box, const std::string& text, Owner expectedOwner) {
    EXPECT_EQ(messages::kCaption, windowText(box));
    EXPECT_EQ(text, controlText(box, kMessageTextId));
    // A single OK button.
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(box, IDOK)));
    for (const int other : {IDCANCEL, IDYES, IDNO, IDRETRY, IDABORT, IDIGNORE}) {
        HWND button = GetDlgItem(box, other);
        EXPECT_TRUE(button == nullptr || !IsWindowVisible(button)) << "button " << other;
    }
    // Owned by the tool's 10-by-10 "Config" window (Windows may have grown it
    // to the smallest size an overlapped window can have).
    HWND owner = GetWindow(box, GW_OWNER);
    if (expectedOwner == Owner::None) {
        EXPECT_EQ(nullptr, owner);
        return;
    }
    ASSERT_NE(nullptr, owner);
    EXPECT_EQ(0, lstrcmpiA("Static", windowClass(owner).c_str())) << windowClass(owner);
    EXPECT_EQ("Config", windowText(owner));
    DWORD boxProcess = 0;
    DWORD ownerProcess = 0;
    GetWindowThreadProcessId(box, &boxProcess);
    GetWindowThreadProcessId(owner, &ownerProcess);
    EXPECT_EQ(boxProcess, ownerProcess);
}

void answerMessage(const ToolProcess& tool, const std::string& text, Owner owner) {
    HWND box = tool.waitForDialog(kWindowTimeoutMs);
    ASSERT_NE(nullptr, box) << "expected: " << text;
    expectErrorBox(box, text, owner);
    pressButton(box, IDOK);
    ASSERT_TRUE(waitUntilGone(box, kWindowTimeoutMs));
}

HWND waitForSettings(const ToolProcess& tool) {
    HWND dialog = tool.waitForDialog(kWindowTimeoutMs);
    if (dialog != nullptr && windowText(dialog) != stand_in::kDialogTitle) {
        ADD_FAILURE() << "unexpected message: " << controlText(dialog, kMessageTextId);
        return nullptr;
    }
    return dialog;
}

void edit(HWND dialog, int id, const std::string& text, EncoderConfig& expected) {
    const Field* field = stand_in::fieldOfControl(id);
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(FieldKind::Text, field->kind);
    ASSERT_LT(text.size(), field->width);
    setControlText(dialog, id, text);
    setFieldText(expected, *field, text);
}

std::string freshWorkFolder(const std::string& name) {
    std::string root = g_options.workRoot.empty() ? moduleFolder() : givenPath(g_options.workRoot);
    // "R:\" names a disk's root as a user types it.
    while (!root.empty() && (root.back() == '\\' || root.back() == '/'))
        root.pop_back();
    const std::string base = root + "\\e2e-work";
    CreateDirectoryW(wide(base).c_str(), nullptr);
    const std::string folder = base + "\\" + name;
    // Of folders too: a case that failed leaves what it made, such as a
    // deep folder, and the next run must not meet it.
    emptyFolder(folder);
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::vector<std::string> left = folderEntries(folder);
    if (!left.empty())
        ADD_FAILURE() << folder << " could not be emptied: it still holds " << left.front();
    return folder;
}

void removeWorkFolder(const std::string& folder) {
    emptyFolder(folder);
    RemoveDirectoryW(widePath(folder).c_str());
}

std::string howItEnded(const ToolProcess& tool) {
    DWORD code = 0;
    if (!tool.waitForExit(0, code))
        return "it is still running";
    char text[64];
    std::snprintf(text, sizeof text, "it ended with exit code 0x%08lX", static_cast<unsigned long>(code));
    return text;
}

extern const char kNoLinkHere[];
const char kNoLinkHere[] =
    "this system made no symbolic link: Windows needs an elevated prompt or Developer Mode, and Wine makes "
    "none, so under Wine the host makes it";

bool makeSymbolicLink(const std::string& link, const wchar_t* target) {
    const bool made =
        CreateSymbolicLinkW(wide(link).c_str(), target, SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    // Wine answers TRUE and makes nothing.
    const DWORD attributes = GetFileAttributesW(wide(link).c_str());
    return made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace pellnor::e2e
