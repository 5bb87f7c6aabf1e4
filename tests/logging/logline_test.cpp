// The log line rule, checked as the bytes that reach the file.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "logging/dayfile.h"
#include "logging/daystamp.h"
#include "logging/logline.h"
#include "support/tempdir.h"

namespace {

using movra::DayFile;
using movra::LogLine;
using movra::LogLineWriter;

// The escape the log line rule gives for one byte of a text.
std::string ExpectedEscape(unsigned char byte)
{
    switch (byte) {
    case 0x22:
        return "\\\"";
    case 0x5C:
        return "\\\\";
    case 0x08:
        return "\\b";
    case 0x0C:
        return "\\f";
    case 0x0A:
        return "\\n";
    case 0x0D:
        return "\\r";
    case 0x09:
        return "\\t";
    default:
        break;
    }
    if (byte < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04X", byte);
        return buffer;
    }
    return std::string(1, static_cast<char>(byte));
}

// Writes the values through a day-named file and returns what the file holds.
class LogLineFile : public ::testing::Test {
protected:
    // All the texts go through one writer into one file, so the result is their lines joined in
    // order. Passing c_str() means a text ends at its first zero byte.
    std::string WriteTexts(const std::vector<std::string> &texts)
    {
        DayFile file;
        EXPECT_TRUE(file.Open("data_", ".log", kWhen));
        for (const std::string &text : texts)
            LogLine(file, m_writer, text.c_str());
        file.Close();
        // Open gets only a bare prefix, yet the file is read back from m_dir, so both must resolve
        // to the same directory.
        return movratest::ReadFileBytes(m_dir.file(FileName()));
    }
    std::string WriteInteger(int value)
    {
        DayFile file;
        EXPECT_TRUE(file.Open("data_", ".log", kWhen));
        LogLine(file, m_writer, value);
        file.Close();
        return movratest::ReadFileBytes(m_dir.file(FileName()));
    }
    // Taking the stamp from DayStamp with the same kWhen keeps this name in step with the one Open
    // builds.
    static std::string FileName() { return "data_" + movra::DayStamp(kWhen) + ".log"; }

    static constexpr std::time_t kWhen = 1488722585; // 2017-03-05 14:03:05 UTC
    movratest::TempDir m_dir;
    LogLineWriter m_writer;
};

TEST_F(LogLineFile, EveryByteFromOneTo255FollowsTheRule)
{
    // Zero is left out because it ends a C string. The counter is an int: an unsigned char could
    // never pass 0xFF, and the loop would not end.
    for (int byte = 0x01; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        const std::string text(1, static_cast<char>(byte));
        const std::string expected = "\"" + ExpectedEscape(static_cast<unsigned char>(byte)) + "\"\r\n";
        // One writer serves all 255 calls, so anything left over from an earlier line would show
        // up here.
        EXPECT_EQ(m_writer.Write(text.c_str()), expected);
    }
}

TEST_F(LogLineFile, AllBytesInOneTextReachTheFileUnchangedOrEscaped)
{
    // With every byte in one text, the CR and LF inside it must be escaped, leaving a single raw
    // line ending after the closing quote.
    std::string text;
    std::string expected = "\"";
    for (int byte = 0x01; byte <= 0xFF; ++byte) {
        text.push_back(static_cast<char>(byte));
        expected += ExpectedEscape(static_cast<unsigned char>(byte));
    }
    expected += "\"\r\n";
    EXPECT_EQ(WriteTexts({text}), expected);
}

struct TextCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char *name;
    // A std::string rather than a char pointer, so that a case can hold a zero byte: the five
    // bytes of "ab\0cd" must give only "ab" in quotes.
    std::string text;
    std::string line;
};

class LogLineTexts : public LogLineFile, public ::testing::WithParamInterface<TextCase> {};

TEST_P(LogLineTexts, LineInFile)
{
    EXPECT_EQ(WriteTexts({GetParam().text}), GetParam().line);
}

// GbkUnchanged gives its text as characters and its line as bytes, so it passes only if the
// compiler stores that literal as GBK.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineTexts,
    ::testing::Values(
        TextCase{"Empty", "", "\"\"\r\n"},
        TextCase{"Plain", "************* program start!", "\"************* program start!\"\r\n"},
        TextCase{"GbkUnchanged", "报警主机连接号为：", "\"\xB1\xA8\xBE\xAF\xD6\xF7\xBB\xFA\xC1\xAC\xBD\xD3\xBA\xC5\xCE\xAA\xA3\xBA\"\r\n"},
        // 0x5C as the trail byte of a GBK character is still doubled.
        TextCase{"GbkTrailBackslash", "\x81\x5C\xD5\x5C", "\"\x81\\\\\xD5\\\\\"\r\n"},
        TextCase{"JsonMessage", "{\"connect\":1}", "\"{\\\"connect\\\":1}\"\r\n"},
        TextCase{"CrLfInside", "{\r\n\"a\":1\r\n}", "\"{\\r\\n\\\"a\\\":1\\r\\n}\"\r\n"},
        TextCase{"SlashAndDelete", "/\x7F", "\"/\x7F\"\r\n"},
        TextCase{"ControlBytesCapitalHex", "\x1B\x0B\x1F", "\"\\u001B\\u000B\\u001F\"\r\n"},
        // A backslash followed by a literal "u001b" is not an escape of the writer's.
        TextCase{"LiteralBackslashU", "\\u001b", "\"\\\\u001b\"\r\n"},
        TextCase{"EscapesBetweenLongRuns", "abcdefghijk\"lmnopqrstuvwxyz0123\\456789ABCDEFGH\x01",
                 "\"abcdefghijk\\\"lmnopqrstuvwxyz0123\\\\456789ABCDEFGH\\u0001\"\r\n"},
        TextCase{"EndsAtFirstZero", std::string("ab\0cd", 5), "\"ab\"\r\n"}),
    [](const ::testing::TestParamInfo<TextCase> &param) { return param.param.name; });

struct IntegerCase {
    int value;
    const char *line;
};

class LogLineIntegers : public LogLineFile, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(LogLineIntegers, LineInFile)
{
    // Integers are written without quotes. INT_MIN is among the cases because its positive
    // counterpart does not fit in an int, so negating it first would overflow.
    EXPECT_EQ(WriteInteger(GetParam().value), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLineIntegers,
                         ::testing::Values(IntegerCase{0, "0\r\n"}, IntegerCase{12, "12\r\n"},
                                           IntegerCase{-3, "-3\r\n"}, IntegerCase{INT_MAX, "2147483647\r\n"},
                                           IntegerCase{INT_MIN, "-2147483648\r\n"}));

TEST_F(LogLineFile, LinesForAClosedFileAreDropped)
{
    // Open is never called on this file. Both the text and the integer form must then do nothing,
    // not even create the day's file.
    DayFile file;
    LogLine(file, m_writer, "never written");
    LogLine(file, m_writer, 7);
    EXPECT_FALSE(std::filesystem::exists(m_dir.file(FileName())));
}

} // namespace
