// The disc lookup is called from the main thread, the install thread and the
// interface-data worker at once; the label cache is their only shared state.
#include "Installer/Source/FrontEnd/Discs.h"

#include "platform/Support/FakeVolumes.h"
#include "platform/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace FrontEnd;
using VarnholtTest::TempFolder;

namespace {

std::string Internal(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path + "\\";
}

TEST(DiscConcurrencyTest, LookupsWhileDiscsComeAndGo)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    std::string content = folder / "content";
    ASSERT_TRUE(VarnholtTest::MakeFolders(content));
    VarnholtTest::WriteFile(content + "/readme.txt", "x");
    std::string image = folder / "disc.iso";
    ASSERT_TRUE(VarnholtTest::MakeIsoImage(image, "Game Disc", content));

    VarnholtTest::FakeVolumes fake(folder.Path());
    fake.AddStandardDevices();
    std::string first = folder / "mnt/first", second = folder / "mnt/second";
    ASSERT_TRUE(VarnholtTest::MakeFolders(first + "/Data"));
    ASSERT_TRUE(VarnholtTest::MakeFolders(second + "/Data"));
    VarnholtTest::WriteFile(second + "/Data/Setup.KRV", "x");

    // Two tables, each put in place by a rename so that a reader sees one
    // whole table or the other: only the first disc, or both.
    const std::string table = fake.Sources().mountTable;
    fake.Mount(11, 0, first, image);
    std::rename(table.c_str(), (table + ".one").c_str());
    fake.Mount(11, 1, second, image);
    std::rename(table.c_str(), (table + ".two").c_str());
    auto putInPlace = [&](const char* which) {
        VarnholtTest::WriteFile(table + ".new", VarnholtTest::ReadFile(table + which));
        std::rename((table + ".new").c_str(), table.c_str());
    };
    putInPlace(".one");

    std::atomic<bool> stop{false};
    std::atomic<int> looked{0};
    std::thread changer([&] {
        // Enough changes, and enough lookups in between, to meet in the cache.
        for (int i = 0; i < 200 || looked < 400; ++i) putInPlace(i % 2 ? ".one" : ".two");
        stop = true;
    });

    std::atomic<int> wrong{0};
    std::vector<std::thread> lookups;
    for (int t = 0; t < 4; ++t) {
        lookups.emplace_back([&] {
            while (!stop) {
                std::string any = InstallerFindDisc("GAME DISC", "", fake.Sources());
                if (any != Internal(first)) ++wrong;
                std::string withFile = InstallerFindDisc("", "Data\\Setup.KRV", fake.Sources());
                if (!withFile.empty() && withFile != Internal(second)) ++wrong;
                ++looked;
            }
        });
    }
    changer.join();
    for (std::thread& thread : lookups) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    putInPlace(".two");
    EXPECT_EQ(InstallerFindDisc("Game Disc", "Data/Setup.KRV", fake.Sources()), Internal(second));
}

} // namespace
