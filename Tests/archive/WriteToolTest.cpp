// The krvtool test utility, run as a program: an archive built from files
// lists, verifies, extracts and loses members as asked; bad input fails with
// one line and a non-zero status.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "Support/ArchiveBuilder.h"
#include "Support/ToolRun.h"
#include "System/Checksum/MD5.h"

using namespace Varnholt::Test;

// Each run is a separate process, so the steps share nothing but the archive file, and each
// depends on the ones before it: the final count of one member holds only because the create
// stored two and the delete took one.
TEST(WriteTool, CreateListVerifyExtractDelete)
{
    TempFolder folder;
    const std::vector<uint8_t> text = TextBytes(50000);
    const std::vector<uint8_t> noise = RandomBytes(3000);
    ASSERT_TRUE(WriteBytesToFile(folder.File("text.txt"), text));
    ASSERT_TRUE(WriteBytesToFile(folder.File("noise.bin"), noise));
    ASSERT_TRUE(WriteBytesToFile(folder.File("user.dat"), TextBytes(700)));
    const std::string archive = folder.File("test.krv");

    // A member is given as "source path=member name". The stored name uses a backslash as its
    // folder separator, which the extraction steps below rely on.
    ToolRun run = Tool(folder, {"create", archive, "--sector-shift", "1", "--compression", "10,02", "--user-data",
                                folder.File("user.dat"), folder.File("text.txt") + "=Docs\\text.txt",
                                folder.File("noise.bin") + "=noise.bin"});
    ASSERT_EQ(run.status, 0) << run.err;

    run = Tool(folder, {"list", archive});
    ASSERT_EQ(run.status, 0) << run.err;
    // The space after the size ends the number, so a listing of 500001 would not match "50000 ".
    EXPECT_NE(run.out.find("Docs\\text.txt 50000 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("noise.bin 3000 "), std::string::npos) << run.out;
    // The leading space and the newline pin this to the complete last column of a line. One
    // matching line is enough, whichever member it belongs to.
    EXPECT_NE(run.out.find(" 84000200\n"), std::string::npos) << run.out;

    run = Tool(folder, {"verify", archive});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "2 members verified\n");

    // The name asked for differs from the stored "Docs\\text.txt" in case and in separator, so
    // this passes only if the lookup ignores both differences.
    run = Tool(folder, {"extract", archive, "docs/TEXT.txt", folder.File("out.txt")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadText(folder.File("out.txt")), std::string(text.begin(), text.end()));

    run = Tool(folder, {"extract-all", archive, folder.File("all")});
    ASSERT_EQ(run.status, 0) << run.err;
    // On disk the backslash of the stored name becomes a real folder, and the case is the stored
    // one, not that of the earlier request.
    EXPECT_EQ(ReadText(folder.File("all/Docs/text.txt")), std::string(text.begin(), text.end()));
    // Noise can contain zero bytes. Building the string from two iterators keeps them, where a C
    // string would stop at the first.
    EXPECT_EQ(ReadText(folder.File("all/noise.bin")), std::string(noise.begin(), noise.end()));

    run = Tool(folder, {"delete", archive, "noise.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = Tool(folder, {"list", archive});
    EXPECT_EQ(run.out.find("noise.bin"), std::string::npos) << run.out;
    // The remaining member must still read back correctly after the delete. The message keeps its
    // plural even for one.
    run = Tool(folder, {"verify", archive});
    EXPECT_EQ(run.out, "1 members verified\n");
}

// A damaged sector makes verify fail.
TEST(WriteTool, VerifyFindsDamage)
{
    TempFolder folder;
    ASSERT_TRUE(WriteBytesToFile(folder.File("noise.bin"), RandomBytes(20000)));
    const std::string archive = folder.File("test.krv");
    ASSERT_EQ(Tool(folder, {"create", archive, "--compression", "02", folder.File("noise.bin") + "=n"}).status, 0);
    {
        // Opening with both in and out keeps the existing contents, where out alone would truncate
        // the file. The block closes the stream, so the changed byte is written out before verify
        // starts.
        std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 172. The 4 * 7 fits an offset table for five sectors, as 20000 bytes make at 4096
        // each, plus two more entries, so the byte hit lies 100 into the data after the table.
        file.seekp(44 + 4 * 7 + 100);
        file.put('\x55');
    }
    ToolRun run = Tool(folder, {"verify", archive});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("krvtool: verify: "), std::string::npos) << run.err;
}

// verify checks a recorded MD5 as well: a member whose CRC-32 is not
// recorded but whose MD5 does not match fails.
TEST(WriteTool, VerifyChecksTheMD5)
{
    const std::vector<uint8_t> data = TextBytes(3000);
    Varnholt::MD5::Context context;
    Varnholt::MD5::Init(context);
    Varnholt::MD5::Update(context, data.data(), uint32_t(data.size()));
    uint8_t right[16];
    Varnholt::MD5::Final(context, right);
    uint8_t wrong[16];
    std::memcpy(wrong, right, 16);
    // Flipping a bit guarantees a different digest, whereas storing a fixed value could happen to
    // equal the right one.
    wrong[5] ^= 1;
    // Both cases use the same data and differ in the digest alone. The passing one shows that
    // nothing else in the built archive makes verify fail.
    struct Case {
        const uint8_t* md5;
        bool passes;
    } cases[] = {{right, true}, {wrong, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passes);
        TempFolder folder;
        ArchiveBuilder builder;
        BuilderMember member;
        member.name = "m";
        member.data = data;
        member.autoCRC = false;
        std::memcpy(member.md5, c.md5, 16);
        builder.Add(member);
        const std::string archive = folder.File("md5.krv");
        ASSERT_TRUE(WriteBytesToFile(archive, builder.Build()));
        ToolRun run = Tool(folder, {"verify", archive});
        EXPECT_EQ(run.status == 0, c.passes) << run.err;
        if (!c.passes) {
            // The message is checked too, so a failure for some other reason does not count.
            EXPECT_NE(run.err.find("krvtool: verify: MD5 mismatch in member m"), std::string::npos) << run.err;
        }
    }
}

TEST(WriteTool, BadInputFails)
{
    TempFolder folder;
    const std::string archive = folder.File("x.krv");
    // The archive is never created, and neither are none.bin and none.krv. The empty list runs the
    // tool with no arguments at all.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", archive},
        {"create", archive, "--compression", "99", "a=b"},
        {"create", archive, "--compression", "08", "a=b"},
        {"create", archive, "--sector-shift", "40"},
        {"create", archive, "missing-equals"},
        {"create", archive, folder.File("none.bin") + "=n"},
        {"list", folder.File("none.krv")},
        {"extract", archive},
    };
    for (const auto& args : cases) {
        ToolRun run = Tool(folder, args);
        // The first case has no args[0] to print, hence the test for empty.
        EXPECT_NE(run.status, 0) << (args.empty() ? "" : args[0]);
        EXPECT_NE(run.err.find("krvtool: "), std::string::npos) << run.err;
    }
}
