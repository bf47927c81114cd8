// The process entry. The launcher carries no run-time library, so this does
// the one thing a GUI program's standard start-up does for it: call WinMain
// as the system would, then end the process with its result.
#include <windows.h>

#include "program_name.h"

extern "C" [[noreturn]] void launcher_start()
{
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    const int show = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
    const int result = WinMain(GetModuleHandleA(nullptr), nullptr, skip_program_name(GetCommandLineA()), show);
    ExitProcess(static_cast<UINT>(result));
}
