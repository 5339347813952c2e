// The archive library's shutdown at exit. Each case runs its program in a
// child process that ends with exit() while archives are still open, so that
// the library's module shutdown runs for real; the parent then looks at what
// reached the disk.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/QFile.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/ArchiveBuilder.h"
#include "System/Memory/Memory.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using Varnholt::Test::TempFolder;

namespace {

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    return data;
}

// Runs the function in a child that then calls exit(0); the child's exit
// status (127 when the function failed). Only the forking thread lives on in
// the child, so this runs before the test starts any other thread.
int RunAndExit(bool (*function)(const std::string&), const std::string& path)
{
    pid_t child = fork();
    if (child == 0)
        std::exit(function(path) ? 0 : 127);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Creates an archive with one compressed member and leaves it open.
bool CreateAndLeaveOpen(const std::string& path)
{
    IOUnit* unit = IOFileUnit::Create(path.c_str(), 0x407);
    if (!unit)
        return false;
    QFileArchive archive = nullptr;
    bool ok = QFileCreateArchive(unit, path.c_str(), 0, 0, &archive, nullptr);
    IOUnit::Release(unit);
    if (!ok)
        return false;
    const std::vector<std::uint8_t> data = Pattern(70000);
    IOKarvoUnit* member = nullptr;
    if (!QFileCreateFile(archive, "Data\\left-open.bin", static_cast<std::uint32_t>(data.size()), KRV_FILE_COMPRESSED,
                         &member))
        return false;
    ok = QFileWriteFile(member, data.data(), static_cast<std::uint32_t>(data.size()));
    return QFileCloseFile(member) && ok;
}

// Opens the archive twice and a view on it, and leaves all three open.
bool OpenAndLeaveOpen(const std::string& path)
{
    QFileArchive first = nullptr;
    QFileArchive second = nullptr;
    QFileArchive view = nullptr;
    return QFileOpenArchive(path.c_str(), 0, 0, &first) && QFileOpenArchive(path.c_str(), 1, 0, &second) &&
           QFileOpenArchiveView(first, "Data", 2, &view);
}

}  // namespace

// A modified archive still open at exit is written back: its member can be
// read afterwards. Archives and views only read and left open end cleanly.
TEST(RegistryShutdown, ArchivesStillOpenAtExitAreReleased)
{
    TempFolder folder;
    const std::string path = folder.File("left-open.krv");
    ASSERT_EQ(RunAndExit(CreateAndLeaveOpen, path), 0);
    // Before this process starts any worker thread, which a child would
    // wait for in vain at its exit.
    EXPECT_EQ(RunAndExit(OpenAndLeaveOpen, path), 0);

    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &archive));
    void* buffer = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(QFileLoadFile(archive, "Data\\left-open.bin", &buffer, &size, 0, 0));
    const std::vector<std::uint8_t> expected = Pattern(70000);
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size),
              expected);
    Memory::Free(buffer);
    EXPECT_TRUE(QFileCloseArchive(archive));
}
