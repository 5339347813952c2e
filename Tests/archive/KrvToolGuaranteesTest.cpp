// What krvtool promises on bad days, run as a program: a failed create
// leaves the old archive, extract-all stays inside its folder, a full disk
// (a file-size limit here) keeps the old file, delete is all or nothing, a
// second writer is refused, a damaged name list fails, authenticate fails
// without a strong signature, and every failure ends with a "krvtool:" line
// that gives its reason.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Packages/Karvo/Archive.h"
#include "Support/ArchiveSnapshot.h"
#include "Support/ToolRun.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// An archive of two members made by the tool.
std::string MakeArchive(const TempFolder& folder, const char* name = "keep.krv")
{
    EXPECT_TRUE(WriteBytesToFile(folder.File("big.bin"), RandomBytes(300000)));
    EXPECT_TRUE(WriteBytesToFile(folder.File("text.txt"), TextBytes(40000)));
    const std::string archive = folder.File(name);
    ToolRun run = Tool(folder, {"create", archive, "--compression", "02", folder.File("big.bin") + "=big.bin",
                                folder.File("text.txt") + "=Docs\\text.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    return archive;
}

// The folder's entries, "." and ".." left out.
std::vector<std::string> Entries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void ExpectToolFailure(const ToolRun& run, const std::string& reason)
{
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.LastErrorLine().rfind("krvtool: ", 0), 0u) << run.err;
    EXPECT_NE(run.LastErrorLine().find(reason), std::string::npos) << run.err;
}

// Runs the tool with the size of every file it writes limited, as a full
// disk would stop it (the limit's signal is ignored, so writes fail).
ToolRun ToolWithFileSizeLimit(const TempFolder& folder, std::vector<std::string> args, rlim_t limit)
{
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limited = old;
    limited.rlim_cur = limit;
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    ToolRun run = Tool(folder, std::move(args));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    return run;
}

}  // namespace

// Bad inputs to create are refused before anything is written: the archive
// it would replace stays byte for byte.
TEST(KrvToolGuarantees, FailedCreateKeepsTheOldArchive)
{
    TempFolder folder;
    const std::string archive = MakeArchive(folder);
    const Bytes before = ReadFileBytes(archive);
    ASSERT_FALSE(before.empty());
    // A sparse file one byte larger than a member can be.
    {
        std::ofstream huge(folder.File("huge.bin"));
    }
    ASSERT_EQ(truncate(folder.File("huge.bin").c_str(), 0x100000000ll), 0);
    struct Case {
        std::string input;
        const char* reason;
    } cases[] = {
        {folder.File("missing.txt") + "=x", "No such file or directory"},
        {folder.Path() + "=x", "is not a regular file"},
        {"/dev/zero=x", "is not a regular file"},
        {folder.File("huge.bin") + "=x", "larger than a member can be"},
        {folder.File("text.txt") + "=(listfile)", "reserved"},
        {folder.File("text.txt") + "=(Attributes)", "reserved"},
        {folder.File("text.txt") + "=(signature)", "reserved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ToolRun run = Tool(folder, {"create", archive, folder.File("text.txt") + "=first", c.input});
        ExpectToolFailure(run, c.reason);
        EXPECT_EQ(ReadFileBytes(archive), before);
    }
    EXPECT_EQ(Entries(folder.Path()),
              (std::vector<std::string>{"big.bin", "huge.bin", "keep.krv", "stderr.txt", "stdout.txt", "text.txt"}));
}

// A full disk stops create and extract with the reason; the archive and the
// file they would replace stay as they were, and no temporary file is left.
TEST(KrvToolGuarantees, FullDiskKeepsWhatWasThere)
{
    TempFolder folder;
    const std::string archive = MakeArchive(folder);
    const Bytes before = ReadFileBytes(archive);
    const std::string out = folder.File("out.bin");
    ASSERT_TRUE(WriteBytesToFile(out, TextBytes(100, 9)));
    const std::vector<std::string> entries = Entries(folder.Path());

    ToolRun run = ToolWithFileSizeLimit(folder, {"extract", archive, "big.bin", out}, 64 * 1024);
    ExpectToolFailure(run, "File too large");
    EXPECT_EQ(ReadFileBytes(out), TextBytes(100, 9));

    run = ToolWithFileSizeLimit(folder, {"create", archive, folder.File("big.bin") + "=again"}, 64 * 1024);
    ExpectToolFailure(run, "File too large");
    EXPECT_EQ(ReadFileBytes(archive), before);
    EXPECT_EQ(Entries(folder.Path()), entries);
}

// A symbolic link planted in the output folder is never followed: nothing
// is written outside the folder. Files and folders get their modes from the
// umask.
TEST(KrvToolGuarantees, ExtractAllStaysInsideItsFolder)
{
    TempFolder folder;
    ASSERT_TRUE(WriteBytesToFile(folder.File("text.txt"), TextBytes(500)));
    const std::string archive = folder.File("links.krv");
    ASSERT_EQ(Tool(folder, {"create", archive, folder.File("text.txt") + "=a\\b.txt",
                            folder.File("text.txt") + "=link\\evil.txt"})
                  .status,
              0);
    const std::string out = folder.File("out");
    const std::string elsewhere = folder.File("elsewhere");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (out + "/link").c_str()), 0);

    const mode_t mask = umask(002);
    ToolRun run = Tool(folder, {"extract-all", archive, out});
    umask(mask);
    ExpectToolFailure(run, "link");
    EXPECT_TRUE(Entries(elsewhere).empty());
    struct stat status;
    ASSERT_EQ(stat((out + "/a").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0775u);
    ASSERT_EQ(stat((out + "/a/b.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0664u);
    EXPECT_EQ(Entries(out + "/a"), std::vector<std::string>{"b.txt"});
}

// delete removes every name given or none; a second writer is refused with
// its reason while readers still read.
TEST(KrvToolGuarantees, DeleteIsAllOrNoneAndOneWriterAtATime)
{
    TempFolder folder;
    const std::string archive = MakeArchive(folder);
    const Bytes before = ReadFileBytes(archive);
    ExpectToolFailure(Tool(folder, {"delete", archive, "big.bin", "missing"}), "no member missing");
    EXPECT_EQ(ReadFileBytes(archive), before);

    QFileArchive writer = nullptr;
    ASSERT_TRUE(QFileOpenArchive(archive.c_str(), 0, QFILE_OPEN_READ_WRITE, &writer));
    ExpectToolFailure(Tool(folder, {"delete", archive, "big.bin"}), "archive is in use by another process");
    ExpectToolFailure(Tool(folder, {"create", archive, folder.File("text.txt") + "=t"}),
                      "archive is in use by another process");
    EXPECT_EQ(Tool(folder, {"verify", archive}).status, 0);
    ASSERT_TRUE(QFileCloseArchive(writer));
    EXPECT_EQ(ReadFileBytes(archive), before);

    ToolRun run = Tool(folder, {"delete", archive, "big.bin", "docs\\TEXT.txt", "BIG.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    ArchiveSnapshot after;
    std::string why;
    ASSERT_TRUE(TakeSnapshot(archive, &after, &why)) << why;
    EXPECT_TRUE(after.members.empty());
}

// One flipped byte in the name list: list, verify and extract-all all fail
// and say why, verify with the count of members checked and failed.
TEST(KrvToolGuarantees, DamagedNameListFails)
{
    TempFolder folder;
    const std::string archive = MakeArchive(folder);
    uint64_t position = 0;
    {
        QFileArchive opened = nullptr;
        ASSERT_TRUE(QFileOpenArchive(archive.c_str(), 0, 0, &opened));
        BlockEntry entry;
        ASSERT_TRUE(GetEntry(opened, k_listFileName, &entry));
        position = entry.offset + entry.storedSize - 3;
        QFileCloseArchive(opened);
    }
    Bytes bytes = ReadFileBytes(archive);
    bytes[position] ^= 0x20;
    ASSERT_TRUE(WriteBytesToFile(archive, bytes));

    ExpectToolFailure(Tool(folder, {"list", archive}), "name list is incomplete: 2 members have no name");
    ToolRun run = Tool(folder, {"verify", archive});
    ExpectToolFailure(run, "of 4 members failed");
    ExpectToolFailure(Tool(folder, {"extract-all", archive, folder.File("out")}), "name list is incomplete");
}

// Damaged attributes, or a slot no name leads to, fail verify with the
// count of members checked and failed.
TEST(KrvToolGuarantees, VerifyChecksEverySlotAndTheAttributes)
{
    struct Case {
        const char* what;
        bool extraAttributeByte;
        bool unlisted;
        const char* summary;
    } cases[] = {
        {"sound", false, false, ""},
        {"attributes one byte too long", true, false, "1 of 4 members failed"},
        {"a member the name list leaves out", false, true, "1 of 4 members failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        ArchiveBuilder builder;
        builder.Add("a.txt", TextBytes(1000, 1));
        builder.Add("b.txt", TextBytes(2000, 2));
        builder.attributesExtraBytes = c.extraAttributeByte ? 1 : 0;
        if (c.unlisted) {
            builder.overrideListFile = true;
            builder.listFileText = "a.txt\r\n";
        }
        const std::string archive = folder.File("v.krv");
        ASSERT_TRUE(WriteBytesToFile(archive, builder.Build()));
        ToolRun run = Tool(folder, {"verify", archive});
        if (*c.summary == 0) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "2 members verified\n");
        } else {
            ExpectToolFailure(run, c.summary);
        }
    }
}

// authenticate prints the result and succeeds only for a strong signature.
TEST(KrvToolGuarantees, AuthenticateFailsWithoutAStrongSignature)
{
    TempFolder folder;
    const std::string archive = MakeArchive(folder);
    ToolRun run = Tool(folder, {"authenticate", archive});
    EXPECT_EQ(run.out, "0\n");
    ExpectToolFailure(run, "could not be checked");
    {
        Bytes bytes = ReadFileBytes(archive);
        const uint8_t block[] = {'N', 'G', 'I', 'S'};
        bytes.insert(bytes.end(), block, block + 4);
        bytes.resize(bytes.size() + 256, 0x5A);
        ASSERT_TRUE(WriteBytesToFile(archive, bytes));
    }
    run = Tool(folder, {"authenticate", archive});
    EXPECT_EQ(run.out, "1\n");
    ExpectToolFailure(run, "does not verify");
}

// A signature made by sign verifies with the public half and its tag only;
// a key file without the private exponent is refused and leaves the archive.
TEST(KrvToolGuarantees, SignMakesASignatureThatAuthenticateAccepts)
{
    TempFolder folder;
    const std::string archive = MakeArchive(folder);
    const std::string keys = std::string(VARNHOLT_TEST_DATA) + "/Keys/";
    const Bytes unsigned_ = ReadFileBytes(archive);

    ExpectToolFailure(Tool(folder, {"sign", archive, "--key", keys + "TestSigningKey.public.txt"}),
                      "cannot read the private key");
    EXPECT_EQ(ReadFileBytes(archive), unsigned_);

    ToolRun run = Tool(folder, {"sign", archive, "--key", keys + "TestSigningKey.private.txt", "--tag", "ARCHIVE"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Entries(folder.Path()),
              (std::vector<std::string>{"big.bin", "keep.krv", "stderr.txt", "stdout.txt", "text.txt"}));
    run = Tool(folder, {"authenticate", archive, "--key", keys + "TestSigningKey.public.txt", "--tag", "ARCHIVE"});
    EXPECT_EQ(run.status, 0) << run.err;
    run = Tool(folder, {"authenticate", archive, "--key", keys + "TestSigningKey.public.txt", "--tag", "OTHER"});
    ExpectToolFailure(run, "does not verify");
    run = Tool(folder, {"list", archive});
    EXPECT_EQ(run.status, 0) << run.err;
}
