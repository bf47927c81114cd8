/*
 * Checks the in-place rewriting of a module path into the setup command line, on success and on
 * refusal. Paths go into a Buffer whose remaining bytes hold a known filler; where bytes must
 * survive, a copy taken before the call is compared with the result. A success must give the exact
 * text and leave what lies behind its NUL alone, while a refusal must leave all 512 bytes alone.
 * The length cases sit on both sides of the 484-byte folder limit.
 */
#include "setup_command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Not NUL, so the filler can't pass for a terminator that the composition failed to write.
constexpr char untouched = '\xA5';

struct Buffer {
    char bytes[command_line_buffer_size];

    // The path, its NUL, then a recognisable filler up to the end.
    explicit Buffer(const std::string& module_path)
    {
        // The filler goes in first, since the path then overwrites its start. The path may have at
        // most 511 characters, as the copy adds a NUL and checks no bound.
        std::memset(bytes, untouched, sizeof bytes);
        std::memcpy(bytes, module_path.c_str(), module_path.size() + 1);
    }

    std::string text() const { return std::string(bytes); }
};

// Every byte past the first NUL of `after` still holds what `before` held.
void expect_nothing_touched_past_nul(const Buffer& before, const Buffer& after)
{
    const std::size_t nul = std::strlen(after.bytes);
    for (std::size_t i = nul + 1; i < command_line_buffer_size; ++i) {
        ASSERT_EQ(before.bytes[i], after.bytes[i]) << "byte " << i << " was touched";
    }
}

// Needs a length of at least 4, the three bytes of the drive root and the final backslash; a
// smaller one would wrap around in the subtraction.
std::string folder_of_length(std::size_t length)
{
    // "C:\" + name + "\" is the whole folder, final backslash included.
    return "C:\\" + std::string(length - 4, 'f') + "\\";
}

struct Composed {
    const char* what;
    std::string module_path;
    std::string command_line;
};

TEST(SetupCommandLine, ComposesFromTheLaunchersFolder)
{
    const Composed cases[] = {
        {"drive root", "E:\\START.EXE", "\"E:\\SETUP32\\setup.exe\" -SMS -r"},
        {"spaces stay inside the quotes", "C:\\Program Files\\Some Folder\\go.exe",
         "\"C:\\Program Files\\Some Folder\\SETUP32\\setup.exe\" -SMS -r"},
        {"network path", "\\\\server\\share\\disk 1\\start.exe",
         "\"\\\\server\\share\\disk 1\\SETUP32\\setup.exe\" -SMS -r"},
        {"short names and case kept", "c:\\PROGRA~1\\Vendor\\start.exe",
         "\"c:\\PROGRA~1\\Vendor\\SETUP32\\setup.exe\" -SMS -r"},
        {"long name with several dots, longer than the new tail",
         "D:\\m\\my.setup.launcher.for.the.first.disk.exe",
         "\"D:\\m\\SETUP32\\setup.exe\" -SMS -r"},
        {"no extension", "D:\\m\\launch", "\"D:\\m\\SETUP32\\setup.exe\" -SMS -r"},
        {"forward slash is no separator", "C:\\media/disk/start.exe",
         "\"C:\\SETUP32\\setup.exe\" -SMS -r"},
        {"empty file name", "C:\\media\\", "\"C:\\media\\SETUP32\\setup.exe\" -SMS -r"},
        {"relative parts are not resolved", "C:\\a\\..\\.\\b\\start.exe",
         "\"C:\\a\\..\\.\\b\\SETUP32\\setup.exe\" -SMS -r"},
        // A double-byte character whose trail byte is a backslash counts as
        // one: the search compares bytes only.
        {"trail byte equal to a backslash", "C:\\d\\\x83\\x.exe",
         "\"C:\\d\\\x83\\SETUP32\\setup.exe\" -SMS -r"},
        {"high bytes copied unchanged", "C:\\\xC4\xD6\xDC\\start.exe",
         "\"C:\\\xC4\xD6\xDC\\SETUP32\\setup.exe\" -SMS -r"},
    };
    for (const Composed& c : cases) {
        SCOPED_TRACE(c.what);
        const Buffer before(c.module_path);
        // Copies the whole array, so the call can't alter the snapshot in `before`.
        Buffer after = before;
        ASSERT_TRUE(compose_setup_command_line(after.bytes));
        EXPECT_EQ(c.command_line, after.text());
        expect_nothing_touched_past_nul(before, after);
    }
}

TEST(SetupCommandLine, LongestFolderFillsTheBufferExactly)
{
    const std::string folder = folder_of_length(484);
    Buffer buffer(folder + "start.exe");
    ASSERT_TRUE(compose_setup_command_line(buffer.bytes));
    // Opening quote 1, folder 484, program 17, closing quote 1, space 1 and arguments 7 make 511,
    // which leaves the last byte for the NUL.
    EXPECT_EQ(511u, buffer.text().size());
    EXPECT_EQ('\0', buffer.bytes[command_line_buffer_size - 1]);
    EXPECT_EQ("\"" + folder + "SETUP32\\setup.exe\" -SMS -r", buffer.text());
}

TEST(SetupCommandLine, RefusesAndLeavesTheBufferAsItWas)
{
    const struct {
        const char* what;
        std::string module_path;
    } cases[] = {
        {"no backslash", "start.exe"},
        {"drive-relative name", "C:start.exe"},
        {"forward slashes only", "C:/media/start.exe"},
        {"empty path", ""},
        {"folder one byte too long", folder_of_length(485) + "start.exe"},
        {"folder far too long", folder_of_length(508)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Buffer before(c.module_path);
        Buffer after = before;
        EXPECT_FALSE(compose_setup_command_line(after.bytes));
        // Compares the full buffer, because a text comparison would stop at the NUL and miss a
        // stray write behind it.
        EXPECT_EQ(0, std::memcmp(before.bytes, after.bytes, command_line_buffer_size));
    }
}

TEST(SetupCommandLine, RefusesTextWithNoNulInTheBuffer)
{
    // A cut path: short folders are there, but the end of the name is not.
    char before[command_line_buffer_size];
    // Filled by hand because a Buffer always receives its path's NUL. Backslashes fall at 2, 10
    // and so on up to 506.
    for (std::size_t i = 0; i < command_line_buffer_size; ++i) {
        before[i] = (i % 8 == 2) ? '\\' : 'n';
    }
    char after[command_line_buffer_size];
    std::memcpy(after, before, sizeof after);
    EXPECT_FALSE(compose_setup_command_line(after));
    EXPECT_EQ(0, std::memcmp(before, after, sizeof after));
}

TEST(SetupCommandLine, CarriesNothingFromOneCallToTheNext)
{
    Buffer first("\\\\a\\very\\long\\network\\folder\\name\\start.exe");
    Buffer other("E:\\START.EXE");
    Buffer again("\\\\a\\very\\long\\network\\folder\\name\\start.exe");
    ASSERT_TRUE(compose_setup_command_line(first.bytes));
    ASSERT_TRUE(compose_setup_command_line(other.bytes));
    ASSERT_TRUE(compose_setup_command_line(again.bytes));
    EXPECT_EQ(first.text(), again.text());
    // Equal paths over equal filler must match beyond the NUL too, whatever the shorter path
    // composed in between.
    EXPECT_EQ(0, std::memcmp(first.bytes, again.bytes, command_line_buffer_size));
}

} // namespace
