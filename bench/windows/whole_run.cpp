// Times whole runs of the tool and of the floor program in a folder, the
// floor both as it moves its file in and as it replaces it with
// ReplaceFileW, each started, its dialog accepted as soon as it shows, and
// waited for until it ends, in turns:
//   whole_run [--holder] RUNS FOLDER TOOL FLOOR [BASELINE [LABEL]]
// prints each one's median, split at the dialog, and the ratio of each
// tool's median to each floor's. A second tool, BASELINE (named LABEL,
// "baseline" unless given), takes its turns beside the first, the two
// trading places each round, so that neither always runs after the same
// program. With --holder another handle keeps "preset.json" open through
// each run of a tool, sharing reading and writing but not deletion, as a
// scanner or an editor may: a tool then cannot replace the file and writes
// it in place. Each such run turns the dialog's fast-start box before OK,
// so that the text saved differs from the one the file holds: a text that
// is there already needs no write at all. The floors replace a file of
// their own and run without it.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "stand_in_dialog.h"
#include "window_driver.h"

namespace {

using namespace pellnor::e2e;

// How many times a start that Wine ended before the program ran is made.
constexpr int kStartAttempts = 3;

// What a run that went wrong returns instead of its time, printed with the error.
constexpr double kNotStarted = -1;
constexpr double kEndedBeforeDialog = -2;
constexpr double kFailed = -3;
constexpr double kNoDialog = -4;
constexpr double kNotHeld = -5;

// Milliseconds from the start to the end, or one of the numbers above when
// the run went wrong; `toDialog` gets those up to the dialog. A plain start, unlike the
// tests' driver, which holds the tool at its entry point first. With
// `held`, the preset is opened before the clock starts and closed after it
// stops.
double timeOneRun(const std::wstring& program, const wchar_t* arguments, const std::wstring& folder, bool held,
                  double& toDialog) {
    pellnor::windows::FileHandle holder;
    if (held) {
        holder = pellnor::windows::FileHandle(CreateFileW((folder + L"\\preset.json").c_str(), GENERIC_READ,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!holder.valid())
            return kNotHeld;
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::wstring commandLine = L"\"" + program + L"\"" + arguments;
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &info))
        return kNotStarted;
    const pellnor::windows::ObjectHandle process(info.hProcess);
    const pellnor::windows::ObjectHandle thread(info.hThread);
    const DWORD id = info.dwProcessId;
    HWND dialog = waitForDialog(30000, [id](HWND window) { return belongsTo(window, id); }, process.get());
    if (dialog == nullptr) {
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0)
            return kEndedBeforeDialog;
        // Left running, it would hold the folder's files through every later run.
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 5000);
        return kNoDialog;
    }
    LARGE_INTEGER shown;
    QueryPerformanceCounter(&shown);
    toDialog = static_cast<double>(shown.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
    if (held)
        SendMessageW(GetDlgItem(dialog, IDC_FASTSTART), BM_CLICK, 0, 0);
    pressButton(dialog, IDOK);
    DWORD code = 1;
    if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code) ||
        code != 0)
        return kFailed;
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Program {
    std::string name;
    std::wstring path;
    const wchar_t* arguments;
    bool tool;  // held with --holder
    std::vector<double> times;
    std::vector<double> toDialog;
};

}  // namespace

// The wide command line: the folders' names need not fit the ANSI code page.
int wmain(int argc, wchar_t** argv) {
    const bool holder = argc > 1 && std::wcscmp(argv[1], L"--holder") == 0;
    wchar_t** const args = argv + (holder ? 2 : 1);
    const int count = argc - (holder ? 2 : 1);
    const int runs = count >= 4 && count <= 6 ? std::wcstol(args[0], nullptr, 10) : 0;
    // A median of no runs is none.
    if (runs < 1) {
        std::fprintf(stderr, "usage: whole_run [--holder] RUNS FOLDER TOOL FLOOR [BASELINE [LABEL]]"
                             "   (RUNS at least 1)\n");
        return 2;
    }
    const std::wstring folder = args[1];
    std::vector<Program> programs;
    programs.push_back({"pellnor-config", args[2], L"", true, {}, {}});
    if (count >= 5)
        programs.push_back({count == 6 ? utf8(args[5]) : "baseline", args[4], L"", true, {}, {}});
    const std::size_t tools = programs.size();
    programs.push_back({"floor (move)", args[3], L"", false, {}, {}});
    programs.push_back({"floor (replace)", args[3], L" replace", false, {}, {}});

    int restarts = 0;
    for (int i = 0; i < runs; ++i) {
        for (std::size_t turn = 0; turn < programs.size(); ++turn) {
            // scripts/bench.sh tells the scan pass's processes apart by this order.
            Program& program = programs[turn < tools && i % 2 == 1 ? tools - 1 - turn : turn];
            for (int attempt = 1;; ++attempt) {
                double untilDialog = 0;
                const double ms = timeOneRun(program.path, program.arguments, folder, holder && program.tool,
                                             untilDialog);
                if (ms >= 0) {
                    program.times.push_back(ms);
                    program.toDialog.push_back(untilDialog);
                    break;
                }
                // Such a start tells nothing of the program: it is made again.
                if ((ms == kNotStarted || ms == kEndedBeforeDialog) && attempt < kStartAttempts) {
                    std::fprintf(stderr, "%s: run %d, start %d of %d ended before the program ran (%g)\n",
                                 program.name.c_str(), i, attempt, kStartAttempts, ms);
                    ++restarts;
                    continue;
                }
                std::fprintf(stderr, "%s: run %d went wrong (%g)\n", program.name.c_str(), i, ms);
                return 1;
            }
        }
    }

    std::size_t width = 0;
    for (const Program& program : programs)
        width = std::max(width, program.name.size());
    const int column = static_cast<int>(width);
    for (const Program& program : programs)
        std::printf("%-*s median of %d runs: %7.1f ms (%.1f ms to the dialog)\n", column, program.name.c_str(), runs,
                    median(program.times), median(program.toDialog));
    const double moving = median(programs[tools].times);
    const double replacing = median(programs[tools + 1].times);
    for (std::size_t which = 0; which < tools; ++which)
        std::printf("%-*s ratio to the moving floor: %.2f, to the replacing floor: %.2f\n", column,
                    programs[which].name.c_str(), median(programs[which].times) / moving,
                    median(programs[which].times) / replacing);
    if (tools == 2)
        std::printf("ratio of %s to %s: %.2f\n", programs[0].name.c_str(), programs[1].name.c_str(),
                    median(programs[0].times) / median(programs[1].times));
    if (holder)
        std::printf("preset.json held open through each run of a tool (sharing reading and writing, not deletion); "
                    "the floors ran without the holder, replacing their own file as ever\n");
    if (restarts > 0)
        std::printf("%d starts ended before the program ran and were made again\n", restarts);
    return 0;
}
