// Stands in for the setup program in tests and in the demo. It appends one
// record of how it was started to the file that SETUP_STAND_IN_REPORT names,
// so that a test can see every program the launcher started, in order:
//
//     command_line=<its whole command line, as the system holds it>
//     argv[N]=<each argument, as the C run-time splits them>
//     current_directory=<...>
//     startup_flags=<STARTUPINFO dwFlags, hex>
//     show_window=<STARTUPINFO wShowWindow>
//     windows_version=<major.minor, platform id, as GetVersionEx tells>
//     started
//
// With SETUP_STAND_IN_LINGER_MS set it then sleeps that long and appends
// "finished", so a test can see that its starter did not wait for it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool append_to_report(const char* report, const char* text)
{
    std::FILE* file = std::fopen(report, "ab");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fputs(text, file) >= 0;
    return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char** argv)
{
    const char* report = std::getenv("SETUP_STAND_IN_REPORT");
    if (report == nullptr) {
        return 2;
    }

    static char record[16384];
    std::size_t used = 0;
    auto add = [&](const char* format, auto... values) {
        const int n = std::snprintf(record + used, sizeof record - used, format, values...);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
            if (used >= sizeof record) {
                used = sizeof record - 1;
            }
        }
    };

    add("command_line=%s\n", GetCommandLineA());
    for (int i = 0; i < argc; ++i) {
        add("argv[%d]=%s\n", i, argv[i]);
    }
    char directory[MAX_PATH * 2];
    GetCurrentDirectoryA(sizeof directory, directory);
    add("current_directory=%s\n", directory);
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    add("startup_flags=0x%lx\n", static_cast<unsigned long>(startup.dwFlags));
    add("show_window=%u\n", static_cast<unsigned>(startup.wShowWindow));
    OSVERSIONINFOA version;
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    add("windows_version=%lu.%lu, platform %lu\n", static_cast<unsigned long>(version.dwMajorVersion),
        static_cast<unsigned long>(version.dwMinorVersion), static_cast<unsigned long>(version.dwPlatformId));
    add("started\n");
    if (!append_to_report(report, record)) {
        return 3;
    }

    if (const char* linger = std::getenv("SETUP_STAND_IN_LINGER_MS")) {
        Sleep(static_cast<DWORD>(std::strtoul(linger, nullptr, 10)));
        if (!append_to_report(report, "finished\n")) {
            return 3;
        }
    }
    return 0;
}
