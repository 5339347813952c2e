/*
 * Checks InstallerFile on ordinary files: opening, creating, sizing, reading, writing and closing,
 * along with the exact text of its failures. A test prepares files with plain streams, works on
 * them through one InstallerFile and compares the bytes on disk afterwards with a second,
 * independent read. Failures that a real disk won't give on demand come from ScopedFileFaults,
 * whose rules pick an operation and a file name and hold until the end of the enclosing scope. An
 * object holds one file at a time and can be used again after a close or a failed open.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "InstallerFile.h"
#include "Support/FileFaults.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Memory::ByteBuffer;
using Varnholt::Test::FileFault;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::TempFolder;
namespace File = Varnholt::File;

namespace {

// The localisation table is empty here, so every reference of a text shows
// as its key in angle brackets with the values filled in.

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the path by value, so the caller keeps the version with slashes to compare against.
std::string WithBackslashes(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// For reads that must succeed. The check is an EXPECT because an ASSERT can't be used in a
// function that returns a value; after a failure the caller still gets a string of the requested
// length.
std::string Read(InstallerFile& file, uint32_t position, uint32_t count)
{
    std::string bytes(count, '\0');
    EXPECT_EQ(file.Read(position, count, bytes.data()).GetLevel(), SUCCESS);
    return bytes;
}

class InstallerFileTest : public ::testing::Test {
protected:
    TempFolder folder;
    // Builds a name inside the test's own folder and creates nothing there, so the tests for
    // missing files can use it too.
    std::string Path(const char* name) const { return folder.File(name); }
};

TEST_F(InstallerFileTest, OpenFallsBackToReadOnlyAndThenRefusesWrites)
{
    const std::string path = Path("readonly.bin");
    WriteFile(path, "0123456789");
    // Refuse every open for writing, as a read-only file would (the tests
    // run as root, where permission bits refuse nothing).
    ScopedFileFaults faults({{File::OpOpen, "readonly.bin", File::OpenWrite}});

    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).GetLevel(), SUCCESS);
    // One refusal means that writing was tried once and the second, read-only open passed the
    // rule, which matches opens for writing alone.
    EXPECT_EQ(faults.Refusals(0), 1u);
    EXPECT_EQ(Read(file, 2, 3), "234");

    // Open reported plain success, so the caller first learns here that the file is read-only.
    const InstallerStatus written = file.Overwrite(0, 2, "ab");
    EXPECT_EQ(written.GetLevel(), ERROR);
    EXPECT_EQ(written.GetMessage(),
              "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite)");
    EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST_F(InstallerFileTest, OpenOfAMissingFileCreatesNothingWhereCreateDoes)
{
    const std::string path = Path("missing.bin");
    InstallerFile file;
    const InstallerStatus opened = file.Open(path.c_str());
    EXPECT_EQ(opened.GetLevel(), ERROR);
    EXPECT_EQ(opened.GetMessage(), "<CouldntOpenFile" + path + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_FALSE(file.IsOpen());
    // Looks at the disk as well as the status: a failed open that left an empty file behind would
    // show here.
    EXPECT_EQ(File::Exists(path.c_str()), File::missing);

    // The failed open didn't use the object up; the same one now creates the file.
    ASSERT_EQ(file.Create(path.c_str()).GetLevel(), SUCCESS);
    // A value that can't be the right answer, so the 0 below must come from the call.
    uint32_t size = 7;
    EXPECT_EQ(file.GetFileSize(&size).GetLevel(), SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(File::Exists(path.c_str()), File::file);
}

TEST_F(InstallerFileTest, CreateTruncatesAnExistingFile)
{
    const std::string path = Path("old.bin");
    WriteFile(path, "old contents");
    InstallerFile file;
    ASSERT_EQ(file.Create(path.c_str()).GetLevel(), SUCCESS);
    // Three bytes over the twelve of the old file: without the truncation the result would be "new
    // contents".
    ASSERT_EQ(file.Overwrite(0, 3, "new").GetLevel(), SUCCESS);
    ASSERT_EQ(file.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFile(path), "new");
}

TEST_F(InstallerFileTest, ASecondOpenIsRefusedAndTheFirstFileStaysUsable)
{
    const std::string first = Path("first.bin");
    const std::string second = Path("second.bin");
    WriteFile(first, "first");
    WriteFile(second, "second");

    InstallerFile file;
    ASSERT_EQ(file.Open(first.c_str()).GetLevel(), SUCCESS);
    // The refusal names the path asked for and the one held. It must come before any change to the
    // object, or the reads and writes below would reach the wrong file.
    const InstallerStatus again = file.Open(second.c_str());
    EXPECT_EQ(again.GetLevel(), ERROR);
    EXPECT_EQ(again.GetMessage(),
              "<File" + second + "AlreadyOpenedAs" + first + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_EQ(file.DisplayPath(), first);
    EXPECT_EQ(Read(file, 0, 5), "first");
    // Writing one byte proves that the first file is still open for writing, not just for reading.
    EXPECT_EQ(file.Overwrite(0, 1, "F").GetLevel(), SUCCESS);
    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFile(first), "First");
}

TEST_F(InstallerFileTest, PathsAreHeldWithSlashes)
{
    const std::string path = Path("slashes.bin");
    WriteFile(path, "x");
    InstallerFile file;
    // An object without a file has no path to show and answers with a fixed text; Close brings it
    // back to that state.
    EXPECT_EQ(file.DisplayPath(), "<unknown>");
    // On Linux a backslash is an ordinary character of a file name, so the open finds the file
    // only if the separators are converted first.
    ASSERT_EQ(file.Open(WithBackslashes(path).c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(file.DisplayPath(), path);
    file.Close();
    EXPECT_EQ(file.DisplayPath(), "<unknown>");

    // Create has to convert too, otherwise it would make a file whose name contains the
    // backslashes.
    ASSERT_EQ(file.Create(WithBackslashes(Path("made.bin")).c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(file.DisplayPath(), Path("made.bin"));
}

TEST_F(InstallerFileTest, SizesOfEmptyAndHugeFiles)
{
    const std::string empty = Path("empty.bin");
    const std::string huge = Path("huge.bin");
    WriteFile(empty, "");
    WriteFile(huge, "");
    // Sparse: no disk space is used.
    ASSERT_EQ(::truncate(huge.c_str(), 5LL << 30), 0);

    // The huge file has 5 x 2^30 = 5368709120 bytes, more than the 4294967295 a 32-bit size can
    // hold. The LL suffix makes the shift 64 bits wide, since the value doesn't fit an int.
    InstallerFile file;
    uint32_t size = 7;
    ASSERT_EQ(file.Open(empty.c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(file.GetFileSize(&size).GetLevel(), SUCCESS);
    EXPECT_EQ(size, 0u);
    file.Close();

    ASSERT_EQ(file.Open(huge.c_str()).GetLevel(), SUCCESS);
    const InstallerStatus sized = file.GetFileSize(&size);
    EXPECT_EQ(sized.GetLevel(), WARNING);
    EXPECT_EQ(sized.GetMessage(),
              "<File" + huge + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)");
    // The size is held at the largest value instead of being cut to 32 bits, which would give
    // 1073741824, a believable 1 GB. The level is WARNING, so a caller that checks for ERROR alone
    // goes on with the clamped number.
    EXPECT_EQ(size, 0xFFFFFFFFu);
}

TEST_F(InstallerFileTest, ExclusiveCreateRefusesAnythingAtThePath)
{
    // Three things can occupy a path: a file, a link to a file and a link to nothing. An ordinary
    // create follows links, so it would empty elsewhere.bin or bring nothing-here into being.
    const std::string existing = Path("existing.bin");
    const std::string elsewhere = Path("elsewhere.bin");
    const std::string link = Path("link.bin");
    WriteFile(existing, "keep me");
    WriteFile(elsewhere, "target");
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    const std::string dangling = Path("dangling.bin");
    ASSERT_EQ(::symlink(Path("nothing-here").c_str(), dangling.c_str()), 0);

    for (const std::string& path : {existing, link, dangling}) {
        SCOPED_TRACE(path);
        // A new object in every round, so that a create which wrongly succeeded can't make the
        // next round fail for being open already.
        InstallerFile file;
        const InstallerStatus created = file.Create(path.c_str(), InstallerFile::k_createExclusive);
        EXPECT_EQ(created.GetLevel(), ERROR);
        EXPECT_EQ(created.GetMessage(),
                  "<CouldntCreateFile" + path + "> <ContactTechSupport> (InstallerFile::Create)");
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(ReadFile(existing), "keep me");
    EXPECT_EQ(ReadFile(elsewhere), "target");
    // lstat describes the link itself, where stat would follow it to the target and miss that the
    // link had been replaced by a file.
    struct stat status {};
    ASSERT_EQ(::lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    // The dangling link's target must still be missing; a create that followed the link would have
    // made it.
    EXPECT_EQ(File::Exists(Path("nothing-here").c_str()), File::missing);

    // A free path is created.
    InstallerFile file;
    EXPECT_EQ(file.Create(Path("new.bin").c_str(), InstallerFile::k_createExclusive).GetLevel(), SUCCESS);
}

TEST_F(InstallerFileTest, CloseTwiceAndUseOfAClosedFile)
{
    const std::string path = Path("close.bin");
    InstallerFile file;
    ASSERT_EQ(file.Create(path.c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);
    // Closing a closed object is no error, so cleanup code may call Close without asking IsOpen
    // first.
    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);

    char byte = 0;
    uint32_t size = 7;
    // The calls are made while the table is being filled, in the order written, and compared
    // afterwards.
    const struct {
        InstallerStatus status;
        const char* tag;
    } closed[] = {
        {file.Resize(1), "(InstallerFile::Resize)"},
        {file.GetFileSize(&size), "(InstallerFile::GetFileSize)"},
        {file.Read(0, 1, &byte), "(InstallerFile::Read)"},
        {file.Overwrite(0, 1, &byte), "(InstallerFile::Overwrite)"},
    };
    for (const auto& entry : closed) {
        EXPECT_EQ(entry.status.GetLevel(), ERROR) << entry.tag;
        // The key has no path behind CouldntOpenFile, because the close dropped it; the tag is
        // what tells the calls apart.
        EXPECT_EQ(entry.status.GetMessage(), std::string("<CouldntOpenFile> <ContactTechSupport> ") + entry.tag);
    }
    // A refused GetFileSize leaves the caller's variable alone, so its old value must not be taken
    // for a size.
    EXPECT_EQ(size, 7u);
}

TEST_F(InstallerFileTest, FailuresOfTheFileSystemNameTheFile)
{
    const std::string path = Path("faulty.bin");
    WriteFile(path, "0123456789");
    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).GetLevel(), SUCCESS);
    {
        // The fourth value is the error code the fault reports; 107 returns in the text as
        // MediaError107. The braces end the fault before the next step.
        ScopedFileFaults faults({{File::OpReadAt, "faulty.bin", 0, 107}});
        char bytes[4];
        const InstallerStatus read = file.Read(0, 4, bytes);
        EXPECT_EQ(read.GetLevel(), ERROR);
        EXPECT_EQ(read.GetMessage(),
                  "<MediaError107Reading" + path + "onDisk/> <ContactTechSupport> (InstallerFile::Read)");
    }
    {
        ScopedFileFaults faults({{File::OpSetEndOfFile, "faulty.bin", 0, 8}});
        // The key carries the code and the size asked for, 4, not the size the file has.
        const InstallerStatus resized = file.Resize(4);
        EXPECT_EQ(resized.GetLevel(), ERROR);
        EXPECT_EQ(resized.GetMessage(),
                  "<Error8Creating" + path + "With4Bytes> <ContactTechSupport> (InstallerFile::Resize)");
    }
    // The same call works once the fault is gone, so neither the failed read nor the failed resize
    // closed the file.
    ASSERT_EQ(file.Resize(4).GetLevel(), SUCCESS);
    {
        // The handle is freed all the same; only the answer is a failure.
        ScopedFileFaults faults({{File::OpClose, "faulty.bin", 0, 8, 0, -1, true}});
        const InstallerStatus closed = file.Close();
        EXPECT_EQ(closed.GetLevel(), ERROR);
        EXPECT_EQ(closed.GetMessage(), "<Error8Closing" + path + "> <ContactTechSupport> (InstallerFile::Close)");
        EXPECT_FALSE(file.IsOpen());
    }
    // The resize to 4 had reached the disk before the close reported its failure.
    EXPECT_EQ(ReadFile(path), "0123");
}

TEST_F(InstallerFileTest, ReadWhole)
{
    const std::string small = Path("small.bin");
    const std::string huge = Path("huge.bin");
    WriteFile(small, "eleven byte");
    WriteFile(huge, "");
    ASSERT_EQ(::truncate(huge.c_str(), 5LL << 30), 0);

    {
        // ReadWhole is static and opens the file itself, so there is no object to close here; the
        // caller supplies just the path and the buffer.
        ByteBuffer buffer;
        ASSERT_EQ(InstallerFile::ReadWhole(small.c_str(), buffer).GetLevel(), SUCCESS);
        // Building the string from pointer and length checks the number of bytes as well as their
        // values.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), buffer.Length()), "eleven byte");
    }
    {
        // A missing file: the open's failure, the buffer untouched.
        ByteBuffer buffer(3);
        const std::string missing = Path("missing.bin");
        // The status of the inner open is handed on unchanged, so the text names Open and not
        // ReadWhole.
        const InstallerStatus status = InstallerFile::ReadWhole(missing.c_str(), buffer);
        EXPECT_EQ(status.GetMessage(),
                  "<CouldntOpenFile" + missing + "> <ContactTechSupport> (InstallerFile::Open)");
        EXPECT_EQ(buffer.Length(), 3u);
    }
    {
        // A read that fails leaves the buffer empty.
        ScopedFileFaults faults({{File::OpReadAt, "small.bin", 0, 107}});
        // Starting at length 3 tells the outcomes apart: 3 means untouched, 0 means emptied. A
        // failure during the read has already given up the old contents, unlike the refusals that
        // come before it.
        ByteBuffer buffer(3);
        const InstallerStatus status = InstallerFile::ReadWhole(small.c_str(), buffer);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(),
                  "<MediaError107Reading" + small + "onDisk/> <ContactTechSupport> (InstallerFile::Read)");
        EXPECT_EQ(buffer.Length(), 0u);
    }
    {
        // One byte over the limit: refused before anything is allocated or
        // read.
        ScopedFileFaults reads({{File::OpReadAt, "small.bin", 0, 0, 0, 0}});
        ByteBuffer buffer(3);
        // The file has 11 bytes and the limit is 10. The limit is inclusive, as the second call
        // with 11 shows.
        const InstallerStatus status = InstallerFile::ReadWhole(small.c_str(), buffer, 10);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(),
                  "\"" + small + "\" is larger than 10 bytes. <ContactTechSupport> (InstallerFile::ReadWhole)");
        EXPECT_EQ(buffer.Length(), 3u);
        // The rule serves as a counter here: it sees reads but doesn't refuse them, since the call
        // below succeeds while it is in force.
        EXPECT_EQ(reads.Seen(0), 0u);
        // Exactly at the limit it is read.
        EXPECT_EQ(InstallerFile::ReadWhole(small.c_str(), buffer, 11).GetLevel(), SUCCESS);
        EXPECT_EQ(buffer.Length(), 11u);
    }
    {
        ByteBuffer buffer(3);
        // With the highest possible limit, a size clamped to 0xFFFFFFFF would not count as larger.
        // So 4 GB needs a refusal of its own, and what is a warning in GetFileSize is an error
        // here.
        const InstallerStatus status = InstallerFile::ReadWhole(huge.c_str(), buffer, 0xFFFFFFFFu);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(),
                  "<File" + huge + "IsOver4GB> <ContactTechSupport> (InstallerFile::ReadWhole)");
        EXPECT_EQ(buffer.Length(), 3u);
    }
    {
        ByteBuffer buffer(3);
        const std::string empty = Path("empty.bin");
        WriteFile(empty, "");
        // An empty file is a success, and the buffer must shrink from 3 to 0 so that old bytes
        // don't pass for the file's contents.
        EXPECT_EQ(InstallerFile::ReadWhole(empty.c_str(), buffer).GetLevel(), SUCCESS);
        EXPECT_EQ(buffer.Length(), 0u);
    }
}

}  // namespace
