/*
 * Exercises the storage of Finder information and resource forks in extended attributes of an open
 * file. The fixture creates a small file, probes whether its file system takes user attributes,
 * and skips the test if not. Tests write through the descriptor and then either read back through
 * the same functions or look at the raw attribute by path with StoredAttribute, which does not
 * depend on the code under test. The functions return 0 or an errno value.
 */
#include "Platform/ForkStore.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Varnholt::Platform;
using VarnholtTest::TempFolder;

namespace {

// The attribute as stored, or "<none>".
std::string StoredAttribute(const std::string& path, const char* name)
{
    // Linux limits an attribute value to 65536 bytes, so the buffer holds the largest possible
    // one.
    char bytes[70000];
    const ssize_t size = ::getxattr(path.c_str(), name, bytes, sizeof(bytes));
    return size < 0 ? std::string("<none>") : std::string(bytes, std::size_t(size));
}

// A file in a folder below the build folder, which lies on a disk-backed
// file system (a temporary folder may be tmpfs, whose user attributes
// depend on the kernel).
class ForkStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = folder.File("file.bin");
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::write(descriptor, "data", 4), 4);
        // The probe is removed again after success, so a test starts without attributes. A skip
        // here keeps the test body from running, but TearDown still runs.
        if (::fsetxattr(descriptor, "user.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "the build folder's file system refuses user attributes (" << std::strerror(errno)
                         << ")";
        ::fremovexattr(descriptor, "user.probe");
    }

    void TearDown() override
    {
        // Switched back here rather than in the test that sets it, so that a failed assertion
        // there cannot leave later tests with a disabled store.
        SetForkStoreUnsupportedForTesting(false);
        if (descriptor >= 0)
            ::close(descriptor);
    }

    TempFolder folder{VARNHOLT_BIN_DIR};
    std::string path;
    int descriptor = -1;
};

TEST_F(ForkStoreTest, FinderInfoKeepsTheFieldsItDoesNotSet)
{
    FinderInfo info;
    // The filler shows that the zeros come from ReadFinderInfo: a file without the attribute reads
    // as a zeroed record and success.
    std::memset(info, 0xEE, sizeof(info));
    ASSERT_EQ(ReadFinderInfo(descriptor, info), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info), sizeof(info)), std::string(32, '\0'));

    // A record written by someone else: every byte distinct.
    std::string record(32, '\0');
    // Bytes run from 0x40 to 0x5F, so a byte that is moved or overwritten shows up in the
    // comparison.
    for (int i = 0; i < 32; ++i)
        record[std::size_t(i)] = char(0x40 + i);
    ASSERT_EQ(::fsetxattr(descriptor, k_finderInfoAttribute, record.data(), record.size(), 0), 0);

    ASSERT_EQ(ReadFinderInfo(descriptor, info), 0);
    // The first eight bytes are replaced, each value with its high byte first: 0x5A217276 is
    // stored as 5A 21 72 76. Bytes 8 to 31 must survive the read, change and write.
    StoreFinderTypeAndCreator(info, 0x5A217276u /* 'Z!rv' */, 0x5A797221u /* 'Zyr!' */);
    ASSERT_EQ(WriteFinderInfo(descriptor, info), 0);
    std::string expected = "Z!rvZyr!" + record.substr(8);
    EXPECT_EQ(StoredAttribute(path, k_finderInfoAttribute), expected);

    ASSERT_EQ(ReadFinderInfo(descriptor, info), 0);
    StoreFinderFlags(info, 0x1234);
    ASSERT_EQ(WriteFinderInfo(descriptor, info), 0);
    // The flags take bytes 8 and 9, again high byte first. The type and creator written before and
    // the bytes from 10 on stay as they were.
    expected[8] = 0x12;
    expected[9] = 0x34;
    EXPECT_EQ(StoredAttribute(path, k_finderInfoAttribute), expected);
}

TEST_F(ForkStoreTest, ARecordOfAnotherLengthStartsAfresh)
{
    // 31 and 33 lie just beside the valid 32. Neither a short nor a long record may be used in
    // part: the result is 32 zeros, as for a missing attribute.
    for (const std::size_t length : {std::size_t(0), std::size_t(31), std::size_t(33), std::size_t(200)}) {
        SCOPED_TRACE(length);
        const std::string odd(length, '\x7F');
        ASSERT_EQ(::fsetxattr(descriptor, k_finderInfoAttribute, odd.data(), odd.size(), 0), 0);
        FinderInfo info;
        std::memset(info, 0xEE, sizeof(info));
        ASSERT_EQ(ReadFinderInfo(descriptor, info), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info), sizeof(info)), std::string(32, '\0'));
    }
}

TEST_F(ForkStoreTest, TheResourceForkIsStoredReadAndRemoved)
{
    // Starts with content so that the check for empty proves that the read cleared the vector.
    std::vector<std::uint8_t> fork = {9, 9};
    ASSERT_EQ(ReadResourceFork(descriptor, fork), 0);
    EXPECT_TRUE(fork.empty());

    // Small enough for ext4 without large attributes, which keeps a value
    // in one block beside the other attributes.
    std::vector<std::uint8_t> bytes(3000);
    // The values wrap at 256, for example index 37 gives 259 and so 3, which covers the high bytes
    // too.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i * 7);
    bytes[10] = 0;  // any bytes, NUL included
    ASSERT_EQ(WriteResourceFork(descriptor, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(ReadResourceFork(descriptor, fork), 0);
    EXPECT_EQ(fork, bytes);

    // One byte more than the store takes: refused, the old value stays.
    const std::vector<std::uint8_t> large(k_maximumForkSize + 1, 1);
    EXPECT_EQ(WriteResourceFork(descriptor, large.data(), large.size()), E2BIG);
    ASSERT_EQ(ReadResourceFork(descriptor, fork), 0);
    EXPECT_EQ(fork, bytes);

    // An empty fork is no attribute at all; removing one twice is fine.
    ASSERT_EQ(WriteResourceFork(descriptor, nullptr, 0), 0);
    EXPECT_EQ(StoredAttribute(path, k_resourceForkAttribute), "<none>");
    EXPECT_EQ(WriteResourceFork(descriptor, nullptr, 0), 0);
}

TEST_F(ForkStoreTest, BothAttributesMoveWithTheFile)
{
    FinderInfo info = {'T', 'E', 'X', 'T'};
    ASSERT_EQ(WriteFinderInfo(descriptor, info), 0);
    const std::uint8_t fork[] = {1, 2, 3};
    ASSERT_EQ(WriteResourceFork(descriptor, fork, sizeof(fork)), 0);

    const std::string renamed = folder.File("renamed.bin");
    // Extended attributes belong to the inode, which a rename keeps, so both are found under the
    // new name.
    ASSERT_EQ(std::rename(path.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(StoredAttribute(renamed, k_finderInfoAttribute).substr(0, 4), "TEXT");
    EXPECT_EQ(StoredAttribute(renamed, k_resourceForkAttribute), std::string("\1\2\3", 3));
}

TEST_F(ForkStoreTest, WithoutUserAttributesEveryCallAnswersNotSupported)
{
    // Simulates a file system without user attributes, on one that has passed the probe.
    SetForkStoreUnsupportedForTesting(true);
    FinderInfo info;
    std::vector<std::uint8_t> fork;
    const std::uint8_t byte = 1;
    EXPECT_EQ(ReadFinderInfo(descriptor, info), ENOTSUP);
    EXPECT_EQ(WriteFinderInfo(descriptor, info), ENOTSUP);
    EXPECT_EQ(ReadResourceFork(descriptor, fork), ENOTSUP);
    EXPECT_EQ(WriteResourceFork(descriptor, &byte, 1), ENOTSUP);
    // StoredAttribute calls getxattr itself and is not affected by the switch, so it shows that
    // the refused write left nothing behind.
    EXPECT_EQ(StoredAttribute(path, k_resourceForkAttribute), "<none>");
}

TEST_F(ForkStoreTest, ABadDescriptorIsAnError)
{
    FinderInfo info;
    std::vector<std::uint8_t> fork;
    EXPECT_EQ(ReadFinderInfo(-1, info), EBADF);
    EXPECT_EQ(ReadResourceFork(-1, fork), EBADF);
    EXPECT_EQ(WriteResourceFork(-1, info, 4), EBADF);
}

}  // namespace
