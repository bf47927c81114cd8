#pragma once

// Returns where the arguments start in a process's NUL-terminated command
// line: past the program name, which ends at its closing double quote when
// it opens with one and else at the first space or control character, and
// past the blanks that follow it. The result points into `command_line`, at
// its NUL when there are no arguments. Reads no further than that NUL,
// writes nothing, calls nothing.
char* skip_program_name(char* command_line);
