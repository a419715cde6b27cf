#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "flow_support.h"
#include "windows_text_and_handles.h"

// GoogleTest takes its own flags; what is left names the tool and the host's
// folders. The wide command line, since Windows hands the narrow one over in
// the ANSI code page, which need not hold the letters of a user's folder.
int wmain(int argc, wchar_t** argv) {
    // Each line as it is printed: a case its time limit ends still shows
    // how far it got.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    // The kit's run-tests.cmd takes no arguments of its own, so variables
    // name the folders there.
    for (const auto& [variable, option] :
         {std::pair<const wchar_t*, std::string*>{L"PELLNOR_FULL_DISK", &pellnor::e2e::g_options.fullDisk},
          {L"PELLNOR_WORK_ROOT", &pellnor::e2e::g_options.workRoot}}) {
        const wchar_t* given = _wgetenv(variable);
        if (given != nullptr && *given != L'\0' && !pellnor::windows::toUtf8(given, *option)) {
            std::fprintf(stderr, "e2e_tests: %ls is not Unicode\n", variable);
            return 2;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string argument;
        if (!pellnor::windows::toUtf8(argv[i], argument)) {
            std::fprintf(stderr, "e2e_tests: argument %d is not Unicode\n", i);
            return 2;
        }
        const auto value = [&](const char* flag) { return argument.substr(std::strlen(flag)); };
        if (argument.rfind("--tool=", 0) == 0) {
            pellnor::e2e::g_options.tool = value("--tool=");
        } else if (argument.rfind("--host-folders=", 0) == 0) {
            pellnor::e2e::g_options.hostFolders = value("--host-folders=");
        } else if (argument.rfind("--full-disk=", 0) == 0) {
            pellnor::e2e::g_options.fullDisk = value("--full-disk=");
        } else if (argument.rfind("--work-root=", 0) == 0) {
            pellnor::e2e::g_options.workRoot = value("--work-root=");
        } else {
            std::fprintf(stderr, "e2e_tests: unknown argument %s\n"
                                 "usage: e2e_tests [GoogleTest flags] [--tool=PATH] [--host-folders=PATH] "
                                 "[--full-disk=PATH] [--work-root=PATH]\n",
                         argument.c_str());
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
