// Times whole runs of the tool and of the floor program in a folder, the
// floor both as it moves its file in and as it replaces it with
// ReplaceFileW, each started, its dialog accepted as soon as it shows, and
// waited for until it ends, in turns:
//   whole_run RUNS FOLDER TOOL FLOOR
// prints each one's median, split at the dialog, and the ratio of the
// tool's median to each floor's.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "window_driver.h"

namespace {

using namespace pellnor::e2e;


// Milliseconds from the start to the end, or a negative number when the
// run went wrong; `toDialog` gets those up to the dialog. A plain start,
// unlike the tests' driver, which holds the tool at its entry point first.
double timeOneRun(const std::wstring& program, const wchar_t* arguments, const std::wstring& folder,
                  double& toDialog) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::wstring commandLine = L"\"" + program + L"\"" + arguments;
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &info))
        return -1;
    const pellnor::windows::ObjectHandle process(info.hProcess);
    const pellnor::windows::ObjectHandle thread(info.hThread);
    const DWORD id = info.dwProcessId;
    HWND dialog = waitForDialog(30000, [id](HWND window) { return belongsTo(window, id); }, process.get());
    if (dialog == nullptr)
        return -2;
    LARGE_INTEGER shown;
    QueryPerformanceCounter(&shown);
    toDialog = static_cast<double>(shown.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
    pressButton(dialog, IDOK);
    DWORD code = 1;
    if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code) ||
        code != 0)
        return -3;
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// The wide command line: the folders' names need not fit the ANSI code page.
int wmain(int argc, wchar_t** argv) {
    const int runs = argc == 5 ? std::wcstol(argv[1], nullptr, 10) : 0;
    // A median of no runs is none.
    if (runs < 1) {
        std::fprintf(stderr, "usage: whole_run RUNS FOLDER TOOL FLOOR   (RUNS at least 1)\n");
        return 2;
    }
    const char* const names[3] = {"pellnor-config", "floor (move)", "floor (replace)"};
    const wchar_t* const programs[3] = {argv[3], argv[4], argv[4]};
    const wchar_t* const arguments[3] = {L"", L"", L" replace"};
    std::vector<double> times[3];
    std::vector<double> toDialog[3];
    for (int i = 0; i < runs; ++i) {
        for (int which = 0; which < 3; ++which) {
            double untilDialog = 0;
            const double ms = timeOneRun(programs[which], arguments[which], argv[2], untilDialog);
            if (ms < 0) {
                std::fprintf(stderr, "%s: run %d went wrong (%g)\n", names[which], i, ms);
                return 1;
            }
            times[which].push_back(ms);
            toDialog[which].push_back(untilDialog);
        }
    }
    for (int which = 0; which < 3; ++which)
        std::printf("%-16s median of %d runs: %7.1f ms (%.1f ms to the dialog)\n", names[which], runs,
                    median(times[which]), median(toDialog[which]));
    std::printf("ratio to the moving floor: %.2f\n", median(times[0]) / median(times[1]));
    std::printf("ratio to the replacing floor: %.2f\n", median(times[0]) / median(times[2]));
    return 0;
}
