// Times process starts from inside the system: for each of RUNS rounds it
// starts every PROGRAM once, in an order shuffled each round, waits for it
// to end and prints "round index milliseconds exit-code" for each start.
//     launch_timer RUNS PROGRAM...
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: launch_timer RUNS PROGRAM...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const int count = argc - 2;
    int order[16];
    if (count > 16) {
        return 2;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    unsigned seed = 12345;
    for (int round = 0; round < runs; ++round) {
        for (int i = 0; i < count; ++i) {
            order[i] = i;
        }
        for (int i = count - 1; i > 0; --i) {
            seed = seed * 1103515245u + 12345u;
            const int j = static_cast<int>((seed >> 16) % static_cast<unsigned>(i + 1));
            const int swap = order[i];
            order[i] = order[j];
            order[j] = swap;
        }
        for (int k = 0; k < count; ++k) {
            const int index = order[k];
            STARTUPINFOA startup = {};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process = {};
            LARGE_INTEGER started, ended;
            QueryPerformanceCounter(&started);
            if (!CreateProcessA(argv[2 + index], nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process)) {
                std::fprintf(stderr, "cannot start %s\n", argv[2 + index]);
                return 1;
            }
            WaitForSingleObject(process.hProcess, INFINITE);
            QueryPerformanceCounter(&ended);
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            const double ms = 1000.0 * static_cast<double>(ended.QuadPart - started.QuadPart)
                / static_cast<double>(frequency.QuadPart);
            std::printf("%d %d %.3f %lu\n", round, index, ms, static_cast<unsigned long>(code));
        }
    }
    return 0;
}
