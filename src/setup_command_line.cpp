#include "setup_command_line.h"

namespace {

constexpr char setup_program[] = "SETUP32\\setup.exe";
constexpr char setup_arguments[] = "-SMS -r";

constexpr std::size_t length_of(const char* text)
{
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

constexpr std::size_t setup_program_length = length_of(setup_program);
constexpr std::size_t setup_arguments_length = length_of(setup_arguments);

// Quote, folder, program, quote, space, arguments, NUL.
constexpr std::size_t longest_launcher_folder =
    command_line_buffer_size - (1 + setup_program_length + 1 + 1 + setup_arguments_length + 1);
static_assert(longest_launcher_folder == 484);

std::size_t append(char* buffer, std::size_t at, const char* text)
{
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        buffer[at++] = text[i];
    }
    return at;
}

} // namespace

bool compose_setup_command_line(char (&buffer)[command_line_buffer_size])
{
    // Byte by byte on purpose: a double-byte code page's trail byte may equal
    // a backslash, and the platform reported the path in those same bytes.
    std::size_t folder_length = 0;
    std::size_t end = 0;
    while (end < command_line_buffer_size && buffer[end] != '\0') {
        if (buffer[end] == '\\') {
            folder_length = end + 1;
        }
        ++end;
    }
    if (end == command_line_buffer_size || folder_length == 0
        || folder_length > longest_launcher_folder) {
        return false;
    }

    // The folder moves one byte up to make room for the opening quote; the
    // ranges overlap, so copy from the last byte down.
    for (std::size_t i = folder_length; i > 0; --i) {
        buffer[i] = buffer[i - 1];
    }
    buffer[0] = '"';
    std::size_t at = append(buffer, folder_length + 1, setup_program);
    buffer[at++] = '"';
    buffer[at++] = ' ';
    at = append(buffer, at, setup_arguments);
    buffer[at] = '\0';
    return true;
}
