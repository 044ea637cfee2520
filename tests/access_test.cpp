#include "opened_file.h"

#include <gtest/gtest.h>

namespace {

// The report's tail as a regular expression: the message, then for errors
// with a system text that text.
std::string tail(const std::string& message, int error = 0)
{
    std::string text = message + ": .*file\\.djvu";
    if (error > 0)
        text += std::string(": : ") + system_error_text(error);
    return text;
}

TEST(AccessTest, ReadsBigEndianNumbers)
{
    OpenedFile file({0x41, 0x54, 0x26, 0x54, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFE, 0x01, 0x80});
    EXPECT_EQ(read_be32_at(*file.djvu, 0), 0x41542654u); // "AT&T"
    EXPECT_EQ(read_be32_at(*file.djvu, 4), 10u);
    EXPECT_EQ(read_be32_at(*file.djvu, 8), 0xFFFE0180u);
    EXPECT_EQ(read_be32_at(*file.djvu, 2), 0x26540000u);
    EXPECT_EQ(read_byte_at(*file.djvu, 11), 0x80u);
    EXPECT_EQ(read_byte_at(*file.djvu, 0), 0x41u);
}

TEST(AccessTest, WriteIsSeenByLaterReadsAndReachesTheFile)
{
    OpenedFile file(Bytes(16, 0));
    EXPECT_EQ(read_be32_at(*file.djvu, 8), 0u); // the window now holds offset 9
    write_byte_at(*file.djvu, 9, 1);
    EXPECT_EQ(read_byte_at(*file.djvu, 9), 1u);
    EXPECT_EQ(read_be32_at(*file.djvu, 8), 0x00010000u);
    Bytes expected(16, 0);
    expected[9] = 1;
    EXPECT_EQ(file.bytes(), expected);
}

TEST(AccessTest, ReadsAcrossWindowReloads)
{
    // Far more than one window, read out of order: leaps forward and back,
    // values across the 64 KiB and 128 KiB marks and across a page boundary
    // right after a leap, and the last four bytes of the file.
    struct Known {
        FileOffset at;
        std::uint32_t value;
    };
    const Known known[] = {{0, 0x41542654},       {65534, 0xFFFE0180}, {131070, 0x80000001},
                           {8, 0x0000000A},       {299996, 0xDEADBEEF}, {150001, 0x7F00FF01},
                           {70000, 0x12345678},   {4094, 0x01020304},  {299996, 0xDEADBEEF}};
    Bytes bytes(300000, 0x55);
    for (const Known& k : known)
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<std::size_t>(k.at) + i] = static_cast<unsigned char>(k.value >> (24 - 8 * i));
    OpenedFile file(bytes);
    for (const Known& k : known) {
        EXPECT_EQ(read_be32_at(*file.djvu, k.at), k.value) << "at " << k.at;
        EXPECT_EQ(read_byte_at(*file.djvu, k.at + 3), k.value & 0xFF) << "at " << k.at;
    }
    EXPECT_EQ(read_byte_at(*file.djvu, 200000), 0x55u);
    write_byte_at(*file.djvu, 200000, 0xAA);
    EXPECT_EQ(read_byte_at(*file.djvu, 200000), 0xAAu);
}

using AccessDeathTest = ::testing::Test;

TEST(AccessDeathTest, RunningOffTheEnd)
{
    OpenedFile file(Bytes(12, 0));
    EXPECT_EXIT(read_be32_at(*file.djvu, 9), ::testing::ExitedWithCode(10), tail("Premature end of file"));
    EXPECT_EXIT(read_be32_at(*file.djvu, 12), ::testing::ExitedWithCode(10), tail("Premature end of file"));
    EXPECT_EXIT(read_byte_at(*file.djvu, 12), ::testing::ExitedWithCode(10), tail("Cannot read"));
    // Far past the end, up to the largest offset: no arithmetic overflows.
    EXPECT_EXIT(read_be32_at(*file.djvu, INT32_MAX - 200), ::testing::ExitedWithCode(10),
                tail("Premature end of file"));
    EXPECT_EXIT(read_byte_at(*file.djvu, INT32_MAX), ::testing::ExitedWithCode(10), tail("Cannot read"));
    // The window from an earlier read must not hide the end.
    EXPECT_EQ(read_be32_at(*file.djvu, 8), 0u);
    EXPECT_EXIT(read_be32_at(*file.djvu, 10), ::testing::ExitedWithCode(10), tail("Premature end of file"));
}

TEST(AccessDeathTest, NegativeOffsetsCannotBePositioned)
{
    OpenedFile file(Bytes(12, 0));
    EXPECT_EXIT(read_be32_at(*file.djvu, -4), ::testing::ExitedWithCode(10), tail("Cannot seek", error_negative_offset));
    EXPECT_EXIT(read_byte_at(*file.djvu, -1), ::testing::ExitedWithCode(10), tail("Cannot seek", error_negative_offset));
    EXPECT_EXIT(write_byte_at(*file.djvu, INT32_MIN, 1), ::testing::ExitedWithCode(10),
                tail("Cannot seek", error_negative_offset));
    EXPECT_EQ(file.bytes(), Bytes(12, 0));
}

} // namespace
