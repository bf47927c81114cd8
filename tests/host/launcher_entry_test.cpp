// Drives the launcher's real entry against recording stand-ins of the two
// platform calls it makes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class ModulePathReport {
    whole,           // the path and its NUL, length returned
    cut_terminated,  // newer systems: size - 1 characters, a NUL, size returned
    cut_unterminated,// older systems: size characters, no NUL, size returned
    failure,         // 0 returned, the buffer left as the stack had it
};

struct Platform {
    std::string module_path;
    ModulePathReport report = ModulePathReport::whole;

    std::vector<HMODULE> modules_asked_for;
    std::vector<DWORD> sizes_given;
    struct Start {
        std::string command_line;
        UINT show;
    };
    std::vector<Start> starts;
    // What WinExec returns: above 31 is a start, below it an error.
    UINT start_result = 33;
};

Platform platform;

// What a stack buffer can hold before the call: the path of an earlier
// run, terminated, with more of the same behind it. Composing from it would
// start a program the launcher never meant to.
const char stale_stack[] = "C:\\STALE\\OTHER.EXE";

} // namespace

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size)
{
    platform.modules_asked_for.push_back(module);
    platform.sizes_given.push_back(size);
    for (DWORD i = 0; i < size; ++i) {
        file_name[i] = stale_stack[i % sizeof stale_stack];
    }
    const std::string& path = platform.module_path;
    // As the system does: the whole path when it fits SIZE with its NUL,
    // else cut, and never more than SIZE characters.
    ModulePathReport report = platform.report;
    if (report != ModulePathReport::failure) {
        if (path.size() < size) {
            report = ModulePathReport::whole;
        } else if (report == ModulePathReport::whole) {
            report = ModulePathReport::cut_terminated;
        }
    }
    const std::size_t cut = std::min<std::size_t>(path.size(), size);
    switch (report) {
    case ModulePathReport::whole:
        std::memcpy(file_name, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    case ModulePathReport::cut_terminated:
        std::memcpy(file_name, path.data(), cut - 1);
        file_name[cut - 1] = '\0';
        return size;
    case ModulePathReport::cut_unterminated:
        std::memcpy(file_name, path.data(), cut);
        return size;
    case ModulePathReport::failure:
        return 0;
    }
    return 0;
}

extern "C" UINT WinExec(LPCSTR command_line, UINT show)
{
    platform.starts.push_back({command_line, show});
    return platform.start_result;
}

namespace {

HINSTANCE const launcher_instance = reinterpret_cast<HINSTANCE>(0x400000);

struct LauncherRun {
    int exit_code;
    Platform seen;
};

LauncherRun run_launcher(const std::string& module_path, ModulePathReport report,
                 LPSTR own_arguments = const_cast<LPSTR>(""), int own_show = 1, UINT start_result = 33)
{
    platform = Platform{};
    platform.module_path = module_path;
    platform.report = report;
    platform.start_result = start_result;
    const int exit_code = WinMain(launcher_instance, nullptr, own_arguments, own_show);
    return {exit_code, platform};
}

void expect_asked_for_own_path(const Platform& seen)
{
    ASSERT_EQ(1u, seen.modules_asked_for.size());
    EXPECT_EQ(launcher_instance, seen.modules_asked_for[0]);
    EXPECT_EQ(509u, seen.sizes_given[0]);
}

std::string path_of_length(std::size_t length)
{
    return "C:\\media\\" + std::string(length - 9, 'n');
}

TEST(LauncherEntry, StartsTheSetupProgramOnceShownAndEndsWithZero)
{
    const struct {
        const char* what;
        std::string module_path;
        std::string command_line;
    } cases[] = {
        {"drive root", "E:\\START.EXE", "\"E:\\SETUP32\\setup.exe\" -SMS -r"},
        {"spaces", "C:\\Program Files\\Some Folder\\go.exe",
         "\"C:\\Program Files\\Some Folder\\SETUP32\\setup.exe\" -SMS -r"},
        {"network path", "\\\\server\\share\\start.exe",
         "\"\\\\server\\share\\SETUP32\\setup.exe\" -SMS -r"},
        {"longest whole path", "C:\\" + std::string(470, 'f') + "\\" + std::string(34, 'n'),
         "\"C:\\" + std::string(470, 'f') + "\\SETUP32\\setup.exe\" -SMS -r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.module_path.size(), 508u);
        const LauncherRun run = run_launcher(c.module_path, ModulePathReport::whole);
        EXPECT_EQ(0, run.exit_code);
        expect_asked_for_own_path(run.seen);
        ASSERT_EQ(1u, run.seen.starts.size());
        EXPECT_EQ(c.command_line, run.seen.starts[0].command_line);
        EXPECT_EQ(5u, run.seen.starts[0].show);
    }
}

TEST(LauncherEntry, IgnoresItsOwnArgumentsAndShowState)
{
    char arguments[] = "/x \"SETUP32\\other.exe\" -SMS -r extra";
    for (int own_show : {0, 2, 3, 7, 10}) {
        SCOPED_TRACE(own_show);
        const LauncherRun run = run_launcher("E:\\START.EXE", ModulePathReport::whole, arguments, own_show);
        EXPECT_EQ(0, run.exit_code);
        ASSERT_EQ(1u, run.seen.starts.size());
        EXPECT_EQ("\"E:\\SETUP32\\setup.exe\" -SMS -r", run.seen.starts[0].command_line);
        EXPECT_EQ(5u, run.seen.starts[0].show);
    }
}

TEST(LauncherEntry, AStartThatFailsIsNotRetriedAndStillEndsWithZero)
{
    // Out of resources, file not found, path not found, not a program.
    for (UINT result : {0u, 2u, 3u, 11u}) {
        SCOPED_TRACE(result);
        const LauncherRun run = run_launcher("E:\\START.EXE", ModulePathReport::whole,
                                             const_cast<LPSTR>(""), 1, result);
        EXPECT_EQ(0, run.exit_code);
        ASSERT_EQ(1u, run.seen.starts.size());
        EXPECT_EQ("\"E:\\SETUP32\\setup.exe\" -SMS -r", run.seen.starts[0].command_line);
    }
}

TEST(LauncherEntry, StartsNothingWhenItsFolderIsUnknown)
{
    const struct {
        const char* what;
        std::string module_path;
        ModulePathReport report;
    } cases[] = {
        {"module path not reported", "E:\\START.EXE", ModulePathReport::failure},
        {"path cut, terminated", path_of_length(600), ModulePathReport::cut_terminated},
        {"path cut, unterminated", path_of_length(600), ModulePathReport::cut_unterminated},
        // Exactly 509 characters does not fit with its NUL either.
        {"one too long, terminated", path_of_length(509), ModulePathReport::cut_terminated},
        {"one too long, unterminated", path_of_length(509), ModulePathReport::cut_unterminated},
        {"no backslash", "START.EXE", ModulePathReport::whole},
        {"folder too long for the command line",
         "C:\\" + std::string(481, 'f') + "\\start.exe", ModulePathReport::whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LauncherRun run = run_launcher(c.module_path, c.report);
        EXPECT_EQ(0, run.exit_code);
        expect_asked_for_own_path(run.seen);
        EXPECT_TRUE(run.seen.starts.empty()) << "started " << run.seen.starts[0].command_line;
    }
}

} // namespace
