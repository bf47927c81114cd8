#include "program_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProgramName, SkipsTheProgramNameAsTheSystemsStartUpDoes)
{
    const struct {
        const char* command_line;
        const char* arguments;
    } cases[] = {
        {"start.exe", ""},
        {"start.exe -a b", "-a b"},
        {"start.exe   \t -a", "-a"},
        {"\"E:\\START.EXE\"", ""},
        {"\"E:\\START.EXE\" -a", "-a"},
        {"\"C:\\Program Files\\go.exe\" \"x y\" z", "\"x y\" z"},
        // A quoted name ends at its closing quote, even with no blank after it.
        {"\"C:\\a b\\go.exe\"-x", "-x"},
        // An unquoted name ends at the first blank, even inside a path.
        {"C:\\Program Files\\go.exe -x", "Files\\go.exe -x"},
        // A quote inside an unquoted name does not start a quoted part.
        {"go\"x y\" z", "y\" z"},
        {"\"unclosed quote -x", ""},
        {"\"\" -x", "-x"},
        {"", ""},
        {"   -x", "-x"},
        {"go.exe\t\r\n-x", "-x"},
        // Upper-half bytes of the code page are part of the name, not blanks.
        {"g\xE9\xA0.exe -x", "-x"},
        {"go.exe \xA0-x", "\xA0-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line);
        std::string command_line = c.command_line;
        char* result = skip_program_name(command_line.data());
        ASSERT_GE(result, command_line.data());
        ASSERT_LE(result, command_line.data() + command_line.size());
        EXPECT_EQ(std::string(c.arguments), std::string(result));
        EXPECT_EQ(std::string(c.command_line), command_line) << "the command line was changed";
    }
}

} // namespace
