// Two threads move different files onto one destination at the same time:
// exactly one move wins, the loser's file stays where it was, and the
// destination holds the winner's bytes. A check before a plain rename would
// let both "succeed", the second silently replacing the first.
#include "System/File/FileStack.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace
{

namespace File = Varnholt::File;
using FileTest::TempTree;

std::string Name(const char* prefix, int round)
{
    std::string name = prefix;
    name += std::to_string(round);
    return name;
}

TEST(PosixMoveConcurrency, ExactlyOneOfTwoMovesOntoOneDestinationWins)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    constexpr int k_rounds = 200;
    for (int round = 0; round < k_rounds; ++round)
    {
        const std::string destination = tree.Path(Name("destination", round));
        const std::string sources[2] = {tree.Path(Name("a", round)), tree.Path(Name("b", round))};
        tree.WriteFile(Name("a", round), "bytes of a");
        tree.WriteFile(Name("b", round), "bytes of b");

        std::atomic<int> ready{0};
        bool moved[2] = {false, false};
        auto mover = [&](int who) {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            moved[who] = File::Move(sources[who].c_str(), destination.c_str());
        };
        std::thread first(mover, 0);
        std::thread second(mover, 1);
        first.join();
        second.join();

        ASSERT_NE(moved[0], moved[1]) << "round " << round;
        const int winner = moved[0] ? 0 : 1;
        const int loser = 1 - winner;
        EXPECT_EQ(TempTree::ReadHostFile(destination), winner == 0 ? "bytes of a" : "bytes of b");
        EXPECT_EQ(TempTree::ReadHostFile(sources[loser]), loser == 0 ? "bytes of a" : "bytes of b");
        EXPECT_FALSE(tree.Has(Name(winner == 0 ? "a" : "b", round)));
    }
}

} // namespace
