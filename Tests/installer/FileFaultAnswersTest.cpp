#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/FileFaults.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::FreeSpaceAnswer;
using Varnholt::Test::InUseAnswer;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::TempFolder;
namespace File = Varnholt::File;

namespace {

// Rows that answer queries instead of refusing them: the free space of a
// volume and files in use, which the host cannot be made to report on
// command (root bypasses permission bits; disks are not filled for a test).
TEST(FileFaultAnswers, AnswerFreeSpaceAndInUseForMatchingPathsOnly)
{
    TempFolder folder;
    std::FILE* file = std::fopen(folder.File("game.krv").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    const uint64_t hostFree = File::GetFreeSpace(folder.Path().c_str());
    {
        ScopedFileFaults faults({FreeSpaceAnswer(12345, folder.Path()), InUseAnswer("game.krv")});
        EXPECT_EQ(File::GetFreeSpace((folder.Path() + "/sub").c_str()), 12345u);
        EXPECT_NE(File::GetFreeSpace("/"), 12345u);
        EXPECT_TRUE(File::IsInUse(folder.File("game.krv").c_str()));
        EXPECT_FALSE(File::IsInUse(folder.File("other.krv").c_str()));
        EXPECT_EQ(faults.Paths(0), (std::vector<std::string>{folder.Path() + "/sub"}));
        EXPECT_EQ(faults.Paths(1), (std::vector<std::string>{folder.File("game.krv")}));
        EXPECT_EQ(faults.Refusals(1), 1u);
    }
    // Inert again once the scope ends.
    EXPECT_FALSE(File::IsInUse(folder.File("game.krv").c_str()));
    EXPECT_NE(File::GetFreeSpace(folder.Path().c_str()), 12345u);
    EXPECT_GT(hostFree, 0u);

    // Answers can be limited in count like refusals.
    auto once = InUseAnswer("game.krv");
    once.times = 1;
    ScopedFileFaults faults({once});
    EXPECT_TRUE(File::IsInUse(folder.File("game.krv").c_str()));
    EXPECT_FALSE(File::IsInUse(folder.File("game.krv").c_str()));
}

}  // namespace
