/*
 * Checks the fault rows that make chosen file calls report failure while a ScopedFileFaults object
 * lives. The tests call the File functions on two files in a temporary folder and compare the
 * results with the rows that should have caught them, through the last error, the row counters or
 * what is left on disk. Rows are numbered in the order they are passed, and Seen and Refusals take
 * that index.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Support/FileFaults.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::FileFault;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::TempFolder;
namespace File = Varnholt::File;
namespace Error = Varnholt::Error;

namespace {

// Whether an open of the path with the mode succeeds; the file is closed
// again.
bool Opens(const std::string& path, uint32_t mode)
{
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), mode, &handle))
        return false;
    File::Close(handle);
    return true;
}

constexpr uint32_t k_read = File::OpenRead | File::OpenExistingOnly;
constexpr uint32_t k_readWrite = File::OpenRead | File::OpenWrite | File::OpenExistingOnly;

class FileFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = folder.File("target.bin");
        other = folder.File("other.bin");
        std::ofstream(path) << "0123456789";
        std::ofstream(other) << "other";
    }
    TempFolder folder;
    std::string path;
    std::string other;
};

TEST_F(FileFaultsTest, RowsChooseTheCallsTheyRefuse)
{
    ScopedFileFaults faults({
        // The second and third open for writing of target.bin.
        {File::OpOpen, "target.bin", File::OpenWrite, Error::kOpenRefused, 1, 2},
        // Counts every open of other.bin and refuses none.
        {File::OpOpen, "other.bin", 0, 0, 0, 0},
    });
    // Row 0 lets one match through and refuses the next two. The read-only open lacks the write
    // bit and does not match, so the four others go pass, refuse, refuse, pass: four seen, two
    // refused.
    EXPECT_TRUE(Opens(path, k_readWrite));
    EXPECT_FALSE(Opens(path, k_readWrite));
    EXPECT_EQ(Error::GetLastError(), Error::kOpenRefused);
    EXPECT_TRUE(Opens(path, k_read)) << "the mode bits do not match";
    EXPECT_FALSE(Opens(path, k_readWrite));
    EXPECT_TRUE(Opens(path, k_readWrite)) << "the row is spent";
    EXPECT_EQ(faults.Refusals(0), 2u);
    EXPECT_EQ(faults.Seen(0), 4u);

    EXPECT_TRUE(Opens(other, k_readWrite));
    EXPECT_TRUE(Opens(other, k_read));
    EXPECT_EQ(faults.Seen(1), 2u);
    EXPECT_EQ(faults.Refusals(1), 0u);
}

TEST_F(FileFaultsTest, CallsOnAnOpenFileMatchByItsPathAndMayStillRun)
{
    File::FileHandle* handle = nullptr;
    // Opened before the faults exist. The later calls pass a handle and no path, so the rows match
    // through the path the file was opened with.
    ASSERT_TRUE(File::Open(path.c_str(), k_readWrite, &handle));
    {
        ScopedFileFaults faults({
            {File::OpWriteAt, "target.bin", 0, 128, 0, 1, true},
            {File::OpReadAt, "other.bin", 0, 107},
        });
        // Written, but reported as failed.
        EXPECT_FALSE(File::WriteAllAt(handle, "ab", 0, 2));
        EXPECT_EQ(Error::GetLastError(), 128);
        char bytes[4] = {};
        uint32_t count = sizeof(bytes);
        EXPECT_TRUE(File::ReadAt(handle, bytes, 0, &count)) << "the read row names another file";
        EXPECT_EQ(std::string(bytes, 2), "ab");
    }
    // Out of scope, nothing is refused.
    EXPECT_TRUE(File::WriteAllAt(handle, "cd", 2, 2));
    File::Close(handle);
    std::ifstream in(path, std::ios::binary);
    // Bytes 0 and 1 come from the write reported as failed, 2 and 3 from the one after the scope,
    // and the rest are the original digits.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "abcd456789");
}

TEST_F(FileFaultsTest, PathOperationsMatchEitherPath)
{
    ScopedFileFaults faults({{File::OpMove, "moved.bin"}, {File::OpDelete, "", 0, Error::kFileNotFound}});
    EXPECT_FALSE(File::Move(path.c_str(), folder.File("moved.bin").c_str()));
    EXPECT_FALSE(File::Delete(other.c_str()));
    EXPECT_EQ(Error::GetLastError(), Error::kFileNotFound);
    // Neither row asks for the call to be performed anyway, so the refused move and delete leave
    // both files in place.
    EXPECT_EQ(File::Exists(path.c_str()), File::file);
    EXPECT_EQ(File::Exists(other.c_str()), File::file);
}

}  // namespace
