// A second installer running at the same time: a ".part" file another
// process holds locked makes this one stream into ".1.part" files, while a
// folder that cannot be written fails the open without renumbering.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Streaming/Storage/PartFile.h"
#include "Support/StreamingLayerFolder.h"
#include "System/File/FileStack.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"

namespace
{

namespace File = Varnholt::File;
using namespace FileStack_Streaming;

// A child process that holds the file open with the exclusive lock until it
// is let go, as another running instance holds its ".part" file.
class LockingChild
{
public:
    explicit LockingChild(const std::string& path)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(m_release) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::close(ready[0]);
            ::close(m_release[1]);
            const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char answer = descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            char byte;
            (void)!::read(m_release[0], &byte, 1); // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(m_release[0]);
        char answer = 'n';
        m_locked = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~LockingChild()
    {
        if (m_pid <= 0)
            return;
        ::close(m_release[1]);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    bool Locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    int m_release[2] = {-1, -1};
    bool m_locked = false;
};

class StreamingInstance : public Varnholt::Test::StreamingLayerFolder
{
protected:
    void SetUp() override
    {
        StreamingLayerFolder::SetUp();
        ASSERT_TRUE(LoadManifest(FileLines("a.krv", 1000) + FileLines("b.krv", 2000) +
                                 FileLines("missing/c.krv", 3000) + FileLines("readonly/d.krv", 4000)));
    }
};

TEST_F(StreamingInstance, LockedPartFileMovesTheRunToTheNextInstance)
{
    const std::string a = InFolder("a.krv");
    LockingChild child(a + ".part");
    ASSERT_TRUE(child.Locked());

    File::FileHandle* first = OpenRead(a);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(IsStreamedHandle(first));
    EXPECT_TRUE(FileExists(a + ".1.part"));
    EXPECT_EQ(StreamingInstanceCounter.load(), 1);

    // Every later ".part" file of the run carries the number.
    File::FileHandle* second = OpenRead(InFolder("b.krv"));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(FileExists(InFolder("b.krv.1.part")));
    EXPECT_FALSE(FileExists(InFolder("b.krv.part")));
    EXPECT_TRUE(File::Close(first));
    EXPECT_TRUE(File::Close(second));
}

TEST_F(StreamingInstance, FolderThatCannotBeWrittenFailsWithoutRenumbering)
{
    const char* message = "FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file";
    File::FileHandle* handle = nullptr;
    EXPECT_FALSE(File::Open(InFolder("missing/c.krv").c_str(), File::OpenRead | File::OpenExistingOnly, &handle));
    EXPECT_TRUE(HasMessage(Varnholt::Error::kSourceStreaming, message));
    EXPECT_EQ(StreamingInstanceCounter.load(), 0);

    if (::geteuid() != 0) // the superuser writes into any folder
    {
        ASSERT_EQ(::mkdir(InFolder("readonly").c_str(), 0500), 0);
        Varnholt::Error::SetErrorChain(nullptr);
        EXPECT_FALSE(
            File::Open(InFolder("readonly/d.krv").c_str(), File::OpenRead | File::OpenExistingOnly, &handle));
        EXPECT_TRUE(HasMessage(Varnholt::Error::kSourceStreaming, message));
        EXPECT_EQ(StreamingInstanceCounter.load(), 0);
        ::chmod(InFolder("readonly").c_str(), 0700);
    }

    // The run goes on with the plain ".part" names.
    handle = OpenRead(InFolder("a.krv"));
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(FileExists(InFolder("a.krv.part")));
    EXPECT_TRUE(File::Close(handle));
}

} // namespace
