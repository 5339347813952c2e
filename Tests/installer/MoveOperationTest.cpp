// The deprecated move through the parser: a delete of the source (built
// here) and a one-file copy inside repack_into, in a non-fatal block when
// the move is optional. The copy is a stand-in for the repack operation
// that comes with the repack targets: it registers its output, copies the
// source's bytes into the output's working file and, when the read fails,
// withdraws its output and the deletion that depends on it, as the repack
// does.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "FileListParser.h"
#include "FileOperations/FolderOperations.h"
#include "InstallerFile.h"
#include "InstallerState.h"
#include "StringUtilities.h"
#include "Support/ConflictTree.h"
#include "Support/FileFaults.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"

namespace {

namespace File = Varnholt::File;
using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::FindOperation;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::RunFileList;
using Varnholt::Test::RunUntil;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::StatusesOfLevel;

// repack_into and its end: nothing to do for a plain file target here.
class TargetStandin : public FileOperation {
public:
    static InstallerStatus Create(FileOperationPointer& operation, const char**)
    {
        operation = std::make_unique<TargetStandin>();
        return InstallerStatus();
    }
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
};

class CopyStandin : public FileOperation {
public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes)
    {
        auto created = std::make_unique<CopyStandin>();
        for (const char** pair = attributes; pair[0] != nullptr; pair += 2) {
            std::string value;
            FileListParser::ExpandAttribute(pair[1], value);
            if (std::string(pair[0]) == "input0")
                created->m_input = value;
            else if (std::string(pair[0]) == "to")
                created->m_output = value;
        }
        operation = std::move(created);
        return InstallerStatus();
    }
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus ConflictCheck() override
    {
        return g_conflictManager.AddFileOrWarn(g_installerState.GetPassIndex(), Output(), g_normalUninstallInfo,
                                               g_replaceConflictResolution, false);
    }
    InstallerStatus Execute() override
    {
        const int32_t pass = g_installerState.GetPassIndex();
        Varnholt::Memory::ByteBuffer bytes;
        const InstallerStatus read = InstallerFile::ReadWhole(
            ToSlashPath(g_conflictManager.GetWorkingPathBeforePass(pass, Input())).c_str(), bytes);
        if (read.IsFatal()) {
            g_conflictManager.WithdrawOutput(pass, Output(), Input());
            return read;
        }
        std::ofstream(ToSlashPath(g_conflictManager.GetWorkingPath(pass, Output())), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.Data()), std::streamsize(bytes.Length()));
        return InstallerStatus();
    }

private:
    std::string Input() const { return g_installerState.GetString(k_sourceRoot) + m_input; }
    std::string Output() const { return g_installerState.GetString(k_targetRoot) + m_output; }

    std::string m_input;
    std::string m_output;
};

class MoveOperationTest : public ::testing::Test {
protected:
    MoveOperationTest() : session(tree.Key("") + "\\"), useBridge(bridge)
    {
        using P = FileListParser;
        m_start = Tags({{"repack_into", &P::CreateOp<TargetStandin>}, {"repack", &P::CreateOp<CopyStandin>}},
                       ProgramStartTagEntries());
        m_end = Tags({{"repack_into", &P::CreateOp<TargetStandin>}, {"repack", &P::DoNothing}},
                     ProgramEndTagEntries());
        m_tables = std::make_unique<FileListTagTable>(m_start.data());
        m_endTables = std::make_unique<FileListTagTable>(m_end.data());
        m_tags = {m_tables.get(), m_endTables.get()};
        m_previous = SetFileListTags(&m_tags);
        tree.Mkdir("Old");
        tree.Write("Old/a.txt", "the source");
        tree.Mkdir("New");
    }
    ~MoveOperationTest() override { SetFileListTags(m_previous); }

    static std::vector<FileListTagTable::Entry> Tags(std::vector<FileListTagTable::Entry> entries,
                                                     const FileListTagTable::Entry* program)
    {
        for (; program->name != nullptr; ++program)
            entries.push_back(*program);
        entries.push_back({nullptr, nullptr});
        return entries;
    }

    Varnholt::Test::RunResult RunMove(const std::string& optional, RunUntil until)
    {
        loaded = LoadFileListText(R"(<install><source location="user"><target location="user">)"
                                  R"(<move from="Old\a.txt" to="New\b.txt")" +
                                  optional + "/></target></source></install>");
        EXPECT_EQ(loaded.status.GetLevel(), WARNING) << loaded.status.GetMessage();  // deprecated
        return RunFileList(*loaded.list, until);
    }

    Tree tree;
    Session session;
    RecordingBridge bridge;
    ScopedUIBridge useBridge;
    Varnholt::Test::LoadedList loaded;

private:
    std::vector<FileListTagTable::Entry> m_start, m_end;
    std::unique_ptr<FileListTagTable> m_tables, m_endTables;
    FileListTags m_tags{};
    const FileListTags* m_previous = nullptr;
};

TEST_F(MoveOperationTest, AMoveMovesTheFileAndARollbackLeavesTheSource)
{
    const Tree::Snapshot before = tree.Take();
    const auto rolledBack = RunMove("", RunUntil::Executed);
    ASSERT_TRUE(rolledBack.completed) << rolledBack.stoppedAt;
    const DeleteFile* deletion = FindOperation<DeleteFile>(*loaded.list);
    ASSERT_NE(deletion, nullptr);
    EXPECT_TRUE(deletion->UsesSourcePath());
    EXPECT_FALSE(deletion->IsOptional());
    EXPECT_EQ(tree.Take(), before);

    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installerState.SetString(k_installPath, tree.Key("") + "\\");
    const auto committed = RunMove("", RunUntil::Committed);
    ASSERT_TRUE(committed.completed) << committed.stoppedAt;
    EXPECT_FALSE(tree.Has("Old/a.txt"));
    EXPECT_EQ(tree.Read("New/b.txt"), "the source");
}

TEST_F(MoveOperationTest, AnOptionalMoveWhoseCopyFailsLeavesItsSource)
{
    tree.Write("New/b.txt", "the old destination");
    const Tree::Snapshot before = tree.Take();
    ScopedFileFaults faults({{File::OpRead, "Old/a.txt"}, {File::OpReadAt, "Old/a.txt"}});
    const auto run = RunMove(R"( optional="1")", RunUntil::Committed);
    EXPECT_TRUE(run.completed) << run.stoppedAt;
    const DeleteFile* deletion = FindOperation<DeleteFile>(*loaded.list);
    ASSERT_NE(deletion, nullptr);
    EXPECT_TRUE(deletion->IsOptional());
    EXPECT_EQ(tree.Take(), before);
    // The failed copy was lowered inside its non-fatal block.
    EXPECT_TRUE(StatusesOfLevel(run.statuses, ERROR).empty());
    const auto logged = StatusesOfLevel(session.engine.LogStatuses(), MESSAGE);
    bool copyReported = false;
    for (const InstallerStatus& status : logged)
        copyReported = copyReported || status.GetMessage().find("a.txt") != std::string::npos;
    EXPECT_TRUE(copyReported);
}

}  // namespace
