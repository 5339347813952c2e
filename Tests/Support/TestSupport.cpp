/*
 * Makes and clears scratch folders for tests and computes their test bytes; a TempFolder's
 * destructor hands its path to RemoveTree, which walks the tree once to open folders and again to
 * delete.
 */
#include "Support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Varnholt::Test {

namespace {

std::string TemporaryRoot()
{
    const char* root = std::getenv("TMPDIR");
    return root && *root ? root : "/tmp";
}

// Folders a test made unwritable or unreadable are opened up first, or
// their contents would stay behind.
int OpenUp(const char* path, const struct stat* status, int type, FTW*)
{
    // Only the owner's bits are added: 0055 becomes 0755.
    if (type == FTW_D || type == FTW_DNR)
        ::chmod(path, (status->st_mode & 07777) | 0700);
    return 0;
}

}  // namespace

TempFolder::TempFolder() : TempFolder(TemporaryRoot()) {}

TempFolder::TempFolder(const std::string& parent)
{
    std::string pattern = parent + "/varnholt-test-XXXXXX";
    // mkdtemp fills in the X's in place; on failure m_path stays empty, which the destructor
    // checks.
    if (::mkdtemp(pattern.data()))
        m_path = pattern;
}

TempFolder::~TempFolder()
{
    if (!m_path.empty())
        RemoveTree(m_path);
}

void RemoveTree(const std::string& path)
{
    ::nftw(path.c_str(), OpenUp, 16, FTW_PHYS);
    // With an error code remove_all reports file system errors without throwing, as the destructor
    // needs.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::vector<uint8_t> TextBytes(uint32_t size, uint32_t seed)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog while archives keep their members ";
    std::vector<uint8_t> out(size);
    // Seed 1 starts at index 7, "ck brown"; the - 1 skips the terminating null.
    for (uint32_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(words[(i + seed * 7) % (sizeof words - 1)]);
    return out;
}

std::vector<uint8_t> RandomBytes(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    // Seed 0 starts from 1, since a zero state would yield only zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace Varnholt::Test
