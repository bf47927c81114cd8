#include <windows.h>

#include "setup_command_line.h"

namespace {

// Three bytes short of the buffer, so the path is at most 508 characters.
constexpr DWORD module_path_limit = 509;

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    char buffer[command_line_buffer_size];
    DWORD length = GetModuleFileNameA(instance, buffer, module_path_limit);
    // 0 is a failure, and the limit means the path was cut (older systems
    // then leave it unterminated): either way the launcher's folder is
    // unknown, and any program found from it would be the wrong one.
    if (length == 0 || length >= module_path_limit) {
        return 0;
    }
    // The reported length is what counts, whatever lies past it.
    buffer[length] = '\0';
    if (compose_setup_command_line(buffer)) {
        WinExec(buffer, SW_SHOW);
    }
    return 0;
}
