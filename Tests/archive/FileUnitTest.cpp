/*
 * Exercises disk-backed units against real files in a temporary folder. One test covers opening a
 * missing path, with and without a container to supply the unit's memory. The other takes one file
 * through its whole life: it is created, written with a gap, read at and past its end, shrunk,
 * released, checked on disk and reopened read-only. Its steps depend on each other, since each
 * expected size or byte count follows from the writes and the resize before it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Packages/IOUnit/FileUnit.h"
#include "Support/TestSupport.h"
#include "System/File/FileStack.h"

namespace Varnholt {
namespace {

using Test::TempFolder;

constexpr uint32_t k_readWriteCreate = File::OpenRead | File::OpenWrite | File::OpenCreateOrTruncate;
constexpr uint32_t k_readExisting = File::OpenRead | File::OpenExistingOnly;  // 0x1001

TEST(FileUnitTest, MissingPathGivesNull)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    EXPECT_EQ(IOFileUnit::Create(folder.File("missing").c_str(), k_readExisting), nullptr);

    // With a container the unit's memory is the block's; it is freed once.
    IOUnitContainer container = IOUnitContainer::Create({IOFileUnit::GetUnitSize()});
    EXPECT_EQ(IOFileUnit::Create(&container, folder.File("missing2").c_str(), k_readExisting), nullptr);
}

TEST(FileUnitTest, WritesReadsSizesAndClosesThroughTheFileStack)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string path = folder.File("data.bin");
    IOUnit* unit = IOFileUnit::Create(path.c_str(), k_readWriteCreate);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetIdentifier(), IOUnitIdentifier("file"));
    ASSERT_NE(unit->GetFileHandle(), nullptr);

    // The products wrap at 256, so byte 20 holds 260 - 256 = 4; as 13 is odd, the pattern repeats
    // only after 256 bytes.
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    ASSERT_TRUE(unit->Write(data.data(), 0, 1000));
    ASSERT_TRUE(unit->Write(data.data(), 2000, 10));  // past the end: the gap reads as zeros
    ASSERT_TRUE(unit->Flush());

    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    // The last write ends at 2000 + 10, and the gap from 1000 to 1999 counts towards the size.
    EXPECT_EQ(size, 2010u);

    std::vector<uint8_t> got(1000);
    ASSERT_TRUE(unit->Read(got.data(), 0, 1000, nullptr));
    EXPECT_EQ(got, data);
    ASSERT_TRUE(unit->Read(got.data(), 1500, 4, nullptr));
    EXPECT_EQ(got[0], 0);

    // Partial reads: with done, any byte at all is success; without done,
    // only the whole count.
    uint32_t done = 0;
    EXPECT_TRUE(unit->Read(got.data(), 2005, 100, &done));
    // Only bytes 2005 to 2009 exist, so 5 of the 100 requested arrive.
    EXPECT_EQ(done, 5u);
    EXPECT_FALSE(unit->Read(got.data(), 2005, 100, nullptr));
    // At the exact end no byte is left, so even a read with done fails, and done is reset from 5
    // to 0.
    EXPECT_FALSE(unit->Read(got.data(), 2010, 100, &done));
    EXPECT_EQ(done, 0u);

    ASSERT_TRUE(unit->SetSize(500));
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 500u);
    // This drops the only reference, so the unit is closed before the size is checked by path.
    EXPECT_TRUE(IOUnit::Release(unit));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 500);

    // Reopen read-only: the data is there, writes are refused.
    unit = IOFileUnit::Create(path.c_str(), k_readExisting);
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(unit->Read(got.data(), 0, 500, nullptr));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 500, data.begin()));
    EXPECT_FALSE(unit->Write(data.data(), 0, 1));
    EXPECT_TRUE(IOUnit::Release(unit));
}

}  // namespace
}  // namespace Varnholt
