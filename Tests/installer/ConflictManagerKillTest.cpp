// A resolution killed at any moment: in a child process the test starts, at
// its k-th move or swap, for every k. Afterwards every target path holds its
// old or its new content, never nothing and never an empty file; only where
// the file system can neither swap nor link, between the fallback's two
// renames, a target may stand empty, with the old content at its trash name
// and the new at its working name.
#include "ConflictManager.h"

#include "Support/ConflictTree.h"
#include "Support/FileFaults.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace File = Varnholt::File;
using ConflictTest::Session;
using ConflictTest::WriteOutput;
using ConflictTest::Tree;
using Varnholt::Test::FileFault;
using Varnholt::Test::KillAtMove;
using Varnholt::Test::MoveFault;
using Varnholt::Test::ScopedFileFaults;

// One target: its old and new content, each a file's bytes, or for a folder
// "dir:" followed by the bytes of its one file "in" ("" old: nothing there).
struct Target {
    std::string path;
    std::string oldContent;
    std::string newContent;
};

struct Layout {
    std::vector<Target> targets;
    std::function<void(const Tree&)> disk;
    std::function<bool(const Tree&)> registrations;  // false on an unexpected failure
};

bool Ok(const InstallerStatus& status) { return status.GetLevel() <= WARNING; }

bool AddFile(const Tree& tree, int32_t pass, const std::string& relative)
{
    return Ok(g_conflictManager.AddFile(pass, tree.Key(relative), g_normalUninstallInfo, g_replaceConflictResolution,
                                        false));
}


// 30 replaced files in 3 folders, 5 new files, a file becoming a folder and
// a folder becoming a file.
Layout MixedLayout()
{
    Layout layout;
    for (const char* folder : {"a", "b", "c"})
        for (int i = 0; i < 10; ++i) {
            const std::string path = std::string(folder) + "/file" + std::to_string(i);
            layout.targets.push_back({path, "old " + path, "new " + path});
        }
    for (int i = 0; i < 5; ++i) {
        const std::string path = "new" + std::to_string(i);
        layout.targets.push_back({path, "", "new " + path});
    }
    layout.targets.push_back({"becomesFolder", "old file", "dir:new in"});
    layout.targets.push_back({"becomesFile", "dir:old in", "new file"});
    layout.disk = [](const Tree& tree) {
        for (const char* folder : {"a", "b", "c"}) {
            tree.Mkdir(folder);
            for (int i = 0; i < 10; ++i) {
                const std::string path = std::string(folder) + "/file" + std::to_string(i);
                tree.Write(path, "old " + path);
            }
        }
        tree.Write("becomesFolder", "old file");
        tree.Mkdir("becomesFile");
        tree.Write("becomesFile/in", "old in");
    };
    layout.registrations = [](const Tree& tree) {
        for (const char* folder : {"a", "b", "c"})
            for (int i = 0; i < 10; ++i)
                if (!AddFile(tree, 1, std::string(folder) + "/file" + std::to_string(i)))
                    return false;
        for (int i = 0; i < 5; ++i)
            if (!AddFile(tree, 1, "new" + std::to_string(i)))
                return false;
        return Ok(g_conflictManager.DeleteFile(1, tree.Key("becomesFolder"))) && AddFile(tree, 1, "becomesFolder/in") &&
               Ok(g_conflictManager.DeleteFolder(1, tree.Key("becomesFile"))) && AddFile(tree, 1, "becomesFile");
    };
    return layout;
}

Layout ManyFilesLayout(int count)
{
    Layout layout;
    for (int i = 0; i < count; ++i) {
        const std::string path = "many/f" + std::to_string(i);
        layout.targets.push_back({path, "old " + path, "new " + path});
    }
    layout.disk = [count](const Tree& tree) {
        tree.Mkdir("many");
        for (int i = 0; i < count; ++i)
            tree.Write("many/f" + std::to_string(i), "old many/f" + std::to_string(i));
    };
    layout.registrations = [count](const Tree& tree) {
        for (int i = 0; i < count; ++i)
            if (!AddFile(tree, 1, "many/f" + std::to_string(i)))
                return false;
        return true;
    };
    return layout;
}

// What is at the path: a file's bytes, "dir:" and the bytes of "in" for a
// folder, "" for nothing; "?" for anything else.
std::string ContentAt(const Tree& tree, const std::string& relative)
{
    if (!tree.Has(relative))
        return "";
    if (tree.IsFolder(relative))
        return tree.Has(relative + "/in") ? "dir:" + tree.Read(relative + "/in") : "dir:";
    const std::string bytes = tree.Read(relative);
    return bytes.empty() ? "?" : bytes;
}

// Starts the resolution in a child that dies at its k-th move.
pid_t StartChild(const Tree& tree, const Layout& layout, uint32_t k, const std::vector<FileFault>& extraFaults)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    Session session(tree.Root());
    if (!layout.registrations(tree))
        ::_exit(2);
    std::vector<InstallerStatus> statuses;
    if (!g_conflictManager.CreateAllObjects(statuses))
        ::_exit(3);
    for (const Target& target : layout.targets) {
        const bool folder = target.newContent.rfind("dir:", 0) == 0;
        WriteOutput(tree, 1, folder ? target.path + "/in" : target.path,
                    folder ? target.newContent.substr(4) : target.newContent);
    }
    std::vector<FileFault> faults = extraFaults;
    faults.push_back(KillAtMove(k));
    ScopedFileFaults scoped(faults);
    ::_exit(g_conflictManager.ResolveConflicts(statuses) ? 0 : 4);
}

enum class ChildEnd { killed, finished, failed };

ChildEnd WaitChild(pid_t child)
{
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return ChildEnd::failed;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return ChildEnd::killed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::finished : ChildEnd::failed;
}

// The children of a batch run side by side, each on its own tree: their
// syncs share the disk's journal commits.
constexpr uint32_t k_batch = 12;

// Each target old or new; with allowEmpty, nothing is allowed when the old
// content lies at its trash name and the new at its working name.
void CheckTargets(const Tree& tree, const Layout& layout, bool allowEmpty, const std::string& trace)
{
    for (const Target& target : layout.targets) {
        const std::string now = ContentAt(tree, target.path);
        if (now == target.oldContent || now == target.newContent)
            continue;
        if (allowEmpty && now.empty()) {
            EXPECT_EQ(ContentAt(tree, target.path + ".Trash"), target.oldContent) << trace << " " << target.path;
            EXPECT_EQ(ContentAt(tree, target.path + ".temp"), target.newContent) << trace << " " << target.path;
            continue;
        }
        ADD_FAILURE() << trace << ": " << target.path << " holds \"" << now << "\"";
    }
}

void KillAtEveryMove(const std::vector<FileFault>& faults, bool allowEmpty)
{
    const Layout layout = MixedLayout();
    bool finished = false;
    for (uint32_t first = 1; !finished && first < 1000; first += k_batch) {
        std::vector<std::unique_ptr<Tree>> trees;
        std::vector<pid_t> children;
        for (uint32_t k = first; k < first + k_batch; ++k) {
            trees.push_back(std::make_unique<Tree>());
            ASSERT_TRUE(trees.back()->Valid());
            layout.disk(*trees.back());
            children.push_back(StartChild(*trees.back(), layout, k, faults));
        }
        for (uint32_t i = 0; i < k_batch; ++i) {
            const uint32_t k = first + i;
            const ChildEnd end = WaitChild(children[i]);
            EXPECT_NE(end, ChildEnd::failed) << "k = " << k;
            CheckTargets(*trees[i], layout, allowEmpty, "k = " + std::to_string(k));
            if (end != ChildEnd::finished)
                continue;
            for (const Target& target : layout.targets)
                EXPECT_EQ(ContentAt(*trees[i], target.path), target.newContent) << "k = " << k << " " << target.path;
            EXPECT_GT(k, 37u);
            finished = true;
        }
    }
    EXPECT_TRUE(finished);
}

TEST(ConflictManagerKill, KilledAtEveryMoveOrSwapEachTargetIsOldOrNew)
{
    KillAtEveryMove({}, false);
}

TEST(ConflictManagerKill, WithoutSwapsTheLinkFallbackKeepsEachTargetOldOrNew)
{
    // Files replacing files still go in one step; the two type changes take
    // the two renames.
    KillAtEveryMove({MoveFault(File::MoveExchange, Varnholt::Error::kNotSupported)}, true);
}

TEST(ConflictManagerKill, WithoutSwapsOrLinksATargetIsEmptyOnlyBetweenTheTwoRenames)
{
    KillAtEveryMove({MoveFault(File::MoveExchange, Varnholt::Error::kNotSupported),
                     MoveFault(File::MoveLink, Varnholt::Error::kNotSupported)},
                    true);
}

TEST(ConflictManagerKill, FiveHundredReplacedFilesKilledAtRandomMoments)
{
    const Layout layout = ManyFilesLayout(500);
    std::mt19937 random(18);
    std::uniform_int_distribution<uint32_t> moment(1, 1000);
    constexpr int k_rounds = 20;
    std::vector<std::unique_ptr<Tree>> trees;
    std::vector<pid_t> children;
    std::vector<uint32_t> moments;
    for (int round = 0; round < k_rounds; ++round) {
        moments.push_back(moment(random));
        trees.push_back(std::make_unique<Tree>());
        ASSERT_TRUE(trees.back()->Valid());
        layout.disk(*trees.back());
        children.push_back(StartChild(*trees.back(), layout, moments.back(), {}));
    }
    for (int round = 0; round < k_rounds; ++round) {
        const std::string trace = "round " + std::to_string(round) + ", k = " + std::to_string(moments[round]);
        EXPECT_NE(WaitChild(children[round]), ChildEnd::failed) << trace;
        CheckTargets(*trees[round], layout, false, trace);
    }
}

}  // namespace
