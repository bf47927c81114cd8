#pragma once

#include <cstddef>

// The one buffer the launcher owns: it holds first its own module path,
// then the command line that starts the setup program.
inline constexpr std::size_t command_line_buffer_size = 512;

// Rewrites, in place, the NUL-terminated module path in `buffer` into
//     "<launcher folder>SETUP32\setup.exe" -SMS -r
// where the launcher folder is the path up to and including its last
// backslash. Returns true when it did so. Returns false, and leaves every
// byte of `buffer` as it was, when the path holds no backslash, when its
// folder is too long for the result to fit, or when no NUL ends it within
// the buffer. Reads and writes nothing outside `buffer`, and no byte past
// the new NUL; calls nothing.
bool compose_setup_command_line(char (&buffer)[command_line_buffer_size]);
