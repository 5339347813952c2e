// Shutdown of the file stack. It ends the file stack for the whole process,
// so it is the only test of this executable.
#include "System/File/FileStack.h"

#include <gtest/gtest.h>

namespace File = Varnholt::File;

namespace {

TEST(FileStackShutdown, EverythingFailsAfterwards)
{
    // Shutdown builds the chain when nothing has used the file stack yet, and
    // answers the POSIX layer's Shutdown.
    EXPECT_TRUE(File::Shutdown());
    EXPECT_EQ(nullptr, File::GetHead());

    EXPECT_EQ(File::missing, File::Exists("/"));
    EXPECT_FALSE(File::IsDirectory("/"));
    File::FileHandle* handle = nullptr;
    EXPECT_FALSE(File::Open("/dev/null", File::OpenRead, &handle));
    EXPECT_EQ(nullptr, handle);
    const File::FileInfo* info = File::GetFileInfoByHandle(nullptr);
    EXPECT_EQ(&File::k_noFileInfo, info);
    EXPECT_EQ(~std::uint64_t(0), info->size);
    EXPECT_EQ(File::missing, info->type);
    EXPECT_EQ(0u, File::GetFreeSpace("/"));
    EXPECT_EQ(0u, File::GetRootLength("/x"));
    EXPECT_FALSE(File::RemoveDirectoryTree("/"));
    EXPECT_FALSE(File::PushStack(&File::FileStack_Null));
    EXPECT_EQ(nullptr, File::GetHead());
    EXPECT_FALSE(File::Shutdown());
}

}  // namespace
