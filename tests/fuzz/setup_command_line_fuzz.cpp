// Compares the in-place composition with a plain string model on arbitrary
// buffers: same result, a refusal leaves every byte alone, and nothing past
// the new NUL is touched.
#include "setup_command_line.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<std::string> model(const char* buffer)
{
    const void* nul = std::memchr(buffer, '\0', command_line_buffer_size);
    if (nul == nullptr) {
        return std::nullopt;
    }
    const std::string path(buffer, static_cast<const char*>(nul));
    const std::size_t last = path.rfind('\\');
    if (last == std::string::npos || last + 1 > 484) {
        return std::nullopt;
    }
    return "\"" + path.substr(0, last + 1) + "SETUP32\\setup.exe\" -SMS -r";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input fills the buffer from the start; what it leaves is a filler
    // that holds no NUL, as a stack buffer might.
    char before[command_line_buffer_size];
    std::memset(before, 'x', sizeof before);
    std::memcpy(before, data, size < sizeof before ? size : sizeof before);
    char buffer[command_line_buffer_size];
    std::memcpy(buffer, before, sizeof buffer);

    const std::optional<std::string> expected = model(before);
    const bool composed = compose_setup_command_line(buffer);
    if (composed != expected.has_value()) {
        std::abort();
    }
    if (!composed) {
        if (std::memcmp(before, buffer, sizeof buffer) != 0) {
            std::abort();
        }
        return 0;
    }
    const std::size_t length = expected->size();
    if (std::memcmp(buffer, expected->c_str(), length + 1) != 0) {
        std::abort();
    }
    if (std::memcmp(before + length + 1, buffer + length + 1, sizeof buffer - length - 1) != 0) {
        std::abort();
    }
    return 0;
}
