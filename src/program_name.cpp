#include "program_name.h"

namespace {

// Unsigned, so that the bytes of the code page's upper half are no blanks.
bool is_blank(char c)
{
    return static_cast<unsigned char>(c) <= static_cast<unsigned char>(' ');
}

} // namespace

char* skip_program_name(char* command_line)
{
    char* p = command_line;
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') {
            ++p;
        }
        if (*p == '"') {
            ++p;
        }
    } else {
        while (*p != '\0' && !is_blank(*p)) {
            ++p;
        }
    }
    while (*p != '\0' && is_blank(*p)) {
        ++p;
    }
    return p;
}
