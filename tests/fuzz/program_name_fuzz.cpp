// Compares the start-up's program-name skipping with a plain string model on
// arbitrary command lines, and checks that it writes nothing.
#include "program_name.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool blank(char c)
{
    return static_cast<unsigned char>(c) <= static_cast<unsigned char>(' ');
}

std::size_t model(const std::string& line)
{
    std::size_t at;
    if (!line.empty() && line[0] == '"') {
        const std::size_t closing = line.find('"', 1);
        at = closing == std::string::npos ? line.size() : closing + 1;
    } else {
        at = 0;
        while (at < line.size() && !blank(line[at])) {
            ++at;
        }
    }
    while (at < line.size() && blank(line[at])) {
        ++at;
    }
    return at;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A command line ends at its first NUL.
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.c_str();
    std::string buffer = line;

    const char* result = skip_program_name(buffer.data());
    if (static_cast<std::size_t>(result - buffer.data()) != model(line)) {
        std::abort();
    }
    if (buffer != line) {
        std::abort();
    }
    return 0;
}
