// Moves never replace what holds the destination, a file or an (empty)
// folder, which a plain rename would do silently.
#include "System/File/FileStack.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

namespace
{

namespace File = Varnholt::File;
using FileTest::TempTree;

// Runs File::Move over the four pairings of file and folder at source and destination, all in one
// temporary tree. Each row builds both ends, expects the move to be refused, then reads both ends
// back to show that neither has changed.
TEST(PosixMove, NothingAtTheDestinationIsEverReplaced)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    struct Row
    {
        const char* what;
        bool sourceIsFolder;
        bool destinationIsFolder;
    };
    const Row rows[] = {
        {"folder onto an empty folder", true, true},
        {"file onto an empty folder", false, true},
        {"folder onto a file", true, false},
        {"file onto a file", false, false},
    };
    int n = 0;
    for (const Row& row : rows)
    {
        const std::string from = "from" + std::to_string(n);
        // n advances only here, after from has used it, so the first row gets from0 and to0, the
        // next from1 and to1, and no row meets files left by an earlier one.
        const std::string to = "to" + std::to_string(n++);
        if (row.sourceIsFolder)
        {
            tree.MakeDirectory(from);
            tree.WriteFile(from + "/inside", "source");
        }
        else
            tree.WriteFile(from, "source");
        if (row.destinationIsFolder)
            tree.MakeDirectory(to);
        else
            tree.WriteFile(to, "target");

        EXPECT_FALSE(File::Move(tree.Path(from).c_str(), tree.Path(to).c_str())) << row.what;
        EXPECT_EQ(tree.ReadFile(row.sourceIsFolder ? from + "/inside" : from), "source") << row.what;
        // The empty listing also rules out a move that put the source inside the folder.
        if (row.destinationIsFolder)
            EXPECT_TRUE(tree.List(to).empty()) << row.what;
        else
            EXPECT_EQ(tree.ReadFile(to), "target") << row.what;
    }
}

} // namespace
