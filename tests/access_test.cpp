#include "stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// The report's tail as a regular expression: the message, then for errors
// with a system text that text.
std::string tail(const std::string& message, int error = 0)
{
    std::string text = message + ": .*file\\.djvu";
    if (error > 0)
        text += std::string(": : ") + std::strerror(error);
    return text;
}

TEST(AccessTest, ReadsBigEndianNumbers)
{
    OpenedFile file({0x41, 0x54, 0x26, 0x54, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFE, 0x01, 0x80});
    EXPECT_EQ(read_be32_at(*file.stream, 0), 0x41542654u); // "AT&T"
    EXPECT_EQ(read_be32_at(*file.stream, 4), 10u);
    EXPECT_EQ(read_be32_at(*file.stream, 8), 0xFFFE0180u);
    EXPECT_EQ(read_be32_at(*file.stream, 2), 0x26540000u);
    EXPECT_EQ(read_byte_at(*file.stream, 11), 0x80u);
    EXPECT_EQ(read_byte_at(*file.stream, 0), 0x41u);
}

TEST(AccessTest, WriteIsSeenByLaterReadsAndReachesTheFile)
{
    OpenedFile file(Bytes(16, 0));
    EXPECT_EQ(read_be32_at(*file.stream, 8), 0u); // the window now holds offset 9
    write_byte_at(*file.stream, 9, 1);
    EXPECT_EQ(read_byte_at(*file.stream, 9), 1u);
    EXPECT_EQ(read_be32_at(*file.stream, 8), 0x00010000u);
    Bytes expected(16, 0);
    expected[9] = 1;
    EXPECT_EQ(file.bytes(), expected);
}

TEST(AccessTest, ReadsAcrossWindowReloads)
{
    // Far more than one window, read out of order and across every boundary.
    Bytes bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    OpenedFile file(bytes);
    const FileOffset offsets[] = {0, 65533, 65534, 65535, 131070, 4, 299996, 150001, 150000, 70000, 299996};
    for (FileOffset at : offsets) {
        const std::uint32_t expected = std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                                       std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        EXPECT_EQ(read_be32_at(*file.stream, at), expected) << "at " << at;
        EXPECT_EQ(read_byte_at(*file.stream, at + 3), bytes[at + 3]) << "at " << at;
    }
    write_byte_at(*file.stream, 200000, static_cast<unsigned char>(~bytes[200000]));
    EXPECT_EQ(read_byte_at(*file.stream, 200000), static_cast<unsigned char>(~bytes[200000]));
}

using AccessDeathTest = ::testing::Test;

TEST(AccessDeathTest, RunningOffTheEnd)
{
    OpenedFile file(Bytes(12, 0));
    EXPECT_EXIT(read_be32_at(*file.stream, 9), ::testing::ExitedWithCode(10), tail("Premature end of file"));
    EXPECT_EXIT(read_be32_at(*file.stream, 12), ::testing::ExitedWithCode(10), tail("Premature end of file"));
    EXPECT_EXIT(read_byte_at(*file.stream, 12), ::testing::ExitedWithCode(10), tail("Cannot read"));
    // Far past the end, up to the largest offset: no arithmetic overflows.
    EXPECT_EXIT(read_be32_at(*file.stream, INT32_MAX - 200), ::testing::ExitedWithCode(10),
                tail("Premature end of file"));
    EXPECT_EXIT(read_byte_at(*file.stream, INT32_MAX), ::testing::ExitedWithCode(10), tail("Cannot read"));
    // The window from an earlier read must not hide the end.
    EXPECT_EQ(read_be32_at(*file.stream, 8), 0u);
    EXPECT_EXIT(read_be32_at(*file.stream, 10), ::testing::ExitedWithCode(10), tail("Premature end of file"));
}

TEST(AccessDeathTest, NegativeOffsetsCannotBePositioned)
{
    OpenedFile file(Bytes(12, 0));
    EXPECT_EXIT(read_be32_at(*file.stream, -4), ::testing::ExitedWithCode(10), tail("Cannot seek", EINVAL));
    EXPECT_EXIT(read_byte_at(*file.stream, -1), ::testing::ExitedWithCode(10), tail("Cannot seek", EINVAL));
    EXPECT_EXIT(write_byte_at(*file.stream, INT32_MIN, 1), ::testing::ExitedWithCode(10),
                tail("Cannot seek", EINVAL));
    EXPECT_EQ(file.bytes(), Bytes(12, 0));
}

} // namespace
