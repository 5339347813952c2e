/*
 * Checks a reader that splits text in memory into words and lines, and a writer that collects text
 * and sends it to a file in blocks. The reader is begun once with a buffer and then moves forward
 * through it. The writer may collect text before a file is created; once one is open, text goes
 * out when 4096 bytes are pending, on Flush or on Close. Faults injected into file writes show
 * what happens to pending text and to the position when a write fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LineIO.h"
#include "Support/FileFaults.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::FileFault;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::TempFolder;
namespace File = Varnholt::File;

namespace {

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps CR LF pairs as they are, since the tests compare exact bytes.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// ---------------------------------------------------------------------------
// LineReader

struct ReaderCase {
    const char* what;
    std::string text;
    // W reads a word, L a line.
    const char* reads;
    std::vector<std::string> expected;
    // Tells whether the reads in this row must have used up the text.
    bool atEndAfter;
};

TEST(LineReaderTest, WordsAndLines)
{
    using namespace std::string_literals;
    // Texts with NULs inside carry the s suffix, because a plain literal would be cut at its first
    // NUL. In the row "WLW" a word read at a line feed gives an empty string without moving; the
    // line read then takes the line feed, and the next word is "x".
    const ReaderCase cases[] = {
        {"spaces and tabs between words", "a  b\tc", "WWWW", {"a", "b", "c", ""}, true},
        {"NULs between words", "a\0\0b"s, "WW", {"a", "b"}, true},
        {"a line feed first is not skipped by a word", "\nx", "WLW", {"", "", "x"}, true},
        {"CR LF, CR and LF each end one line", "x\r\ny\rz\n", "LLL", {"x", "y", "z"}, true},
        {"LF CR ends two lines", "\n\r", "LL", {"", ""}, true},
        {"a word then the rest of its line", "k v\n", "WL", {"k", "v"}, true},
        {"a word leaves the line end for the line", "w\r\nnext", "WLL", {"w", "", "next"}, true},
        {"NULs are part of a line", "a\0b\nc"s, "LL", {"a\0b"s, "c"}, true},
        {"bytes from 0x80 up are not white space", "\xc3\xa9t\xa0x y", "WW", {"\xc3\xa9t\xa0x", "y"}, true},
        {"vertical tab and form feed end a word but are not skipped", "a\vb\fc", "WLW", {"a", "\vb\fc", ""},
         true},
        {"an empty text", "", "WL", {"", ""}, true},
        {"a line without an end", "last", "L", {"last"}, true},
        {"text left after the reads", "one\ntwo", "L", {"one"}, false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A reader can be begun once, so each row needs its own.
        LineReader reader;
        ASSERT_EQ(reader.Begin(c.text.data(), uint32_t(c.text.size())).GetLevel(), SUCCESS);
        std::vector<std::string> got;
        // Runs the letters in order on the same reader, so each read starts where the one before
        // it stopped.
        for (const char* op = c.reads; *op; ++op)
            got.push_back(*op == 'W' ? reader.ReadWord() : reader.ReadLine());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(reader.IsAtEnd(), c.atEndAfter);
    }
}

TEST(LineReaderTest, AtTheEndNothingMoves)
{
    LineReader reader;
    // A reader that was not begun behaves like one at its end: reads give empty strings instead of
    // failing.
    EXPECT_TRUE(reader.IsAtEnd());
    EXPECT_EQ(reader.ReadWord(), "");
    EXPECT_EQ(reader.ReadLine(), "");

    const std::string text = "x";
    ASSERT_EQ(reader.Begin(text.data(), 1).GetLevel(), SUCCESS);
    EXPECT_EQ(reader.ReadLine(), "x");
    EXPECT_EQ(reader.ReadLine(), "");
    EXPECT_EQ(reader.ReadWord(), "");
    EXPECT_TRUE(reader.IsAtEnd());
}

TEST(LineReaderDeathTest, IsBegunOnce)
{
    // In this style gtest starts the test program anew for the child process, which does not
    // depend on the state of threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string text = "x";
    // The second Begin must end the child process, and its error output must contain the text of
    // the failed assertion.
    EXPECT_DEATH(
        {
            LineReader reader;
            reader.Begin(text.data(), 1);
            reader.Begin(text.data(), 1);
        },
        "m_buffer == NULL");
}

// ---------------------------------------------------------------------------
// LineWriter

class LineWriterTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string Path(const char* name) const { return folder.File(name); }
};

TEST_F(LineWriterTest, AWriterNeverOpenedWritesNothing)
{
    const std::string path = Path("never.txt");
    LineWriter writer;
    // Without an open file, writing, flushing and closing all succeed, and the text stays pending.
    EXPECT_EQ(writer.WriteLine("kept in memory").GetLevel(), SUCCESS);
    EXPECT_EQ(writer.Flush().GetLevel(), SUCCESS);
    EXPECT_EQ(writer.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(writer.GetPendingText(), "kept in memory\r\n");
    EXPECT_EQ(File::Exists(path.c_str()), File::missing);
}

TEST_F(LineWriterTest, TextCollectedBeforeTheFileIsCreatedIsWrittenWhole)
{
    const std::string path = Path("collected.txt");
    LineWriter writer;
    std::string expected;
    // Far more than one buffer's worth: it all stays in memory until a file
    // is open.
    for (int line = 0; line < 500; ++line) {
        // With their line ends the lines take 30 to 32 bytes, which makes 15890 bytes in total,
        // well above the 4096 at which an open writer flushes.
        const std::string text = "line " + std::to_string(line) + " of the collected text";
        ASSERT_EQ(writer.WriteLine(text).GetLevel(), SUCCESS);
        expected += text + "\r\n";
    }
    EXPECT_EQ(writer.GetPendingText().size(), expected.size());
    ASSERT_EQ(writer.Create(path.c_str()).GetLevel(), SUCCESS);
    ASSERT_EQ(writer.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFile(path), expected);
}

TEST_F(LineWriterTest, AppendStartsAtTheEndOfTheFile)
{
    const std::string path = Path("append.txt");
    WriteFile(path, "0123456789");
    LineWriter writer;
    ASSERT_EQ(writer.OpenAppend(path.c_str()).GetLevel(), SUCCESS);
    // The position starts at the file's length, so the first write lands behind the ten digits.
    EXPECT_EQ(writer.GetPosition(), 10u);
    ASSERT_EQ(writer.WriteLine("").GetLevel(), SUCCESS);
    ASSERT_EQ(writer.Write("end").GetLevel(), SUCCESS);
    ASSERT_EQ(writer.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFile(path), "0123456789\r\nend");
}

TEST_F(LineWriterTest, AppendNeverCreatesAFile)
{
    const std::string path = Path("missing.txt");
    LineWriter writer;
    const InstallerStatus status = writer.OpenAppend(path.c_str());
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage(), "<CouldntOpenFile" + path + "> <ContactTechSupport> (InstallerFile::Open)");
    // The failed open must not leave an empty file behind.
    EXPECT_EQ(File::Exists(path.c_str()), File::missing);
}

TEST_F(LineWriterTest, AppendRefusesAFileOfFourGibibytes)
{
    // Its end cannot be named by a 32-bit position: appending at 0xFFFFFFFF
    // would overwrite the file's own bytes. The file is sparse.
    const std::string path = Path("huge.txt");
    WriteFile(path, "");
    // The length is 4294967296, one more than the highest position that 32 bits can hold.
    ASSERT_EQ(::truncate(path.c_str(), 1LL << 32), 0);
    LineWriter writer;
    EXPECT_EQ(writer.OpenAppend(path.c_str()),
              InstallerStatus(ERROR, "<File" + path + "IsOver4GB> <ContactTechSupport> (LineWriter::OpenAppend)"));
    EXPECT_FALSE(writer.IsOpen());
    // After the refusal the writer is in the state of one never opened: text is accepted and kept,
    // and Close has no file to write it to.
    ASSERT_EQ(writer.WriteLine("not written").GetLevel(), SUCCESS);
    EXPECT_EQ(writer.Close().GetLevel(), SUCCESS);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 1LL << 32);
    // Blocks are usually counted in units of 512 bytes, so this allows less than 32 KiB of real
    // storage, far below the length of the file.
    EXPECT_LT(status.st_blocks, 64);  // nothing was written into it
}

TEST_F(LineWriterTest, FlushesOnceTheBufferHoldsFourKibibytes)
{
    const std::string path = Path("flush.txt");
    LineWriter writer;
    ASSERT_EQ(writer.Create(path.c_str()).GetLevel(), SUCCESS);
    // Counts the writes that reach the file.
    ScopedFileFaults writes({{File::OpWriteAt, "flush.txt", 0, 0, 0, 0}});

    // 4095 bytes stay pending. One more makes 4096 and triggers the write, so the flush comes when
    // the buffer is full, not when it would overflow.
    ASSERT_EQ(writer.Write(std::string(4095, 'a')).GetLevel(), SUCCESS);
    EXPECT_EQ(writes.Seen(0), 0u);
    ASSERT_EQ(writer.Write("b").GetLevel(), SUCCESS);
    EXPECT_EQ(writes.Seen(0), 1u);
    EXPECT_EQ(writer.GetPendingText(), "");
    EXPECT_EQ(writer.GetPosition(), 4096u);

    // One text longer than the buffer goes out in one write.
    ASSERT_EQ(writer.Write(std::string(5000, 'c')).GetLevel(), SUCCESS);
    EXPECT_EQ(writes.Seen(0), 2u);
    EXPECT_EQ(ReadFile(path).size(), 4096u + 5000u);
    ASSERT_EQ(writer.Close().GetLevel(), SUCCESS);
    // Nothing is pending after the long text, so Close adds no write.
    EXPECT_EQ(writes.Seen(0), 2u);
}

TEST_F(LineWriterTest, AFailedFlushLosesItsBytesButStillAdvances)
{
    const std::string path = Path("lost.txt");
    LineWriter writer;
    ASSERT_EQ(writer.Create(path.c_str()).GetLevel(), SUCCESS);
    ASSERT_EQ(writer.Write("abc").GetLevel(), SUCCESS);
    {
        // The fault lasts as long as this object; it ends with the block so that the later write
        // of "def" succeeds.
        ScopedFileFaults faults({{File::OpWriteAt, "lost.txt", 0, 128}});
        const InstallerStatus flushed = writer.Flush();
        EXPECT_EQ(flushed.GetLevel(), ERROR);
        EXPECT_EQ(flushed.GetMessage(),
                  "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite)");
    }
    // The position moves on by the three lost bytes, so the next text is written at offset 3 and
    // not at 0.
    EXPECT_EQ(writer.GetPosition(), 3u);
    EXPECT_EQ(writer.GetPendingText(), "");
    ASSERT_EQ(writer.Write("def").GetLevel(), SUCCESS);
    ASSERT_EQ(writer.Close().GetLevel(), SUCCESS);
    // The lost bytes read back as zeros, since the file was extended past them. The length 6 is
    // given because the literal starts with NULs.
    EXPECT_EQ(ReadFile(path), std::string("\0\0\0def", 6));
}

TEST_F(LineWriterTest, CloseReportsAFailedFlush)
{
    const std::string path = Path("close.txt");
    LineWriter writer;
    ASSERT_EQ(writer.Create(path.c_str()).GetLevel(), SUCCESS);
    // This short line stays pending and reports success; the failure can therefore come from the
    // flush inside Close.
    ASSERT_EQ(writer.WriteLine("text").GetLevel(), SUCCESS);
    ScopedFileFaults faults({{File::OpWriteAt, "close.txt", 0, 128}});
    const InstallerStatus closed = writer.Close();
    EXPECT_EQ(closed.GetLevel(), ERROR);
    EXPECT_EQ(closed.GetMessage(), "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite)");
    // The file is let go even though its last write failed.
    EXPECT_FALSE(writer.IsOpen());
}

}  // namespace
