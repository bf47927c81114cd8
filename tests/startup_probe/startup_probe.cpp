// A test image on the launcher's own start-up, whose WinMain writes what it
// was given to the file that STARTUP_PROBE_REPORT names:
//
//     instance_is_image_base=<1 or 0>
//     previous_instance=<1 when not null, else 0>
//     arguments=<the command line as WinMain got it>
//     show=<the show state as WinMain got it>
//
// It links no run-time library either, so it writes with KERNEL32 alone.
#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

char report[2048];
DWORD used = 0;

void add(const char* text)
{
    while (*text != '\0' && used < sizeof report) {
        report[used++] = *text++;
    }
}

void add_number(unsigned value)
{
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && used < sizeof report) {
        report[used++] = digits[--count];
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR arguments, int show)
{
    add("instance_is_image_base=");
    add_number(reinterpret_cast<HINSTANCE>(&__ImageBase) == instance ? 1 : 0);
    add("\nprevious_instance=");
    add_number(previous != nullptr ? 1 : 0);
    add("\narguments=");
    add(arguments);
    add("\nshow=");
    add_number(static_cast<unsigned>(show));
    add("\n");

    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("STARTUP_PROBE_REPORT", path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return 2;
    }
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD written = 0;
    WriteFile(file, report, used, &written, nullptr);
    CloseHandle(file);
    // A result the process must end with, to show that it is passed on.
    return 42;
}
