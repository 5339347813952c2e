// Feeds arbitrary bytes to the registry emulation as a preference file: load
// it, flush it, load the rewritten file again. The second load must give
// exactly the values the first one understood, and reading must never
// overrun, assert or run away with memory.
#include "Support/TestSupport.h"
#include "Shared/QRegCompat/QRegCompat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace QRegCompat;

namespace
{

// A private XDG tree, made once per process (in memory when /dev/shm exists,
// since every flush syncs).
std::string MakeTree()
{
    static const Varnholt::Test::TempFolder s_folder(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (s_folder.Path().empty())
        std::abort();
    const std::string& pattern = s_folder.Path();
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
    ::mkdir((pattern + "/config").c_str(), 0700);
    ::mkdir((pattern + "/config/Varnholt").c_str(), 0700);
    return pattern + "/config/Varnholt/com.varnholt.Software.prefs";
}

void WriteInput(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        std::abort();
}

// A lookup reads the whole file into the cache.
void LoadSoftwareFile()
{
    char buffer[2];
    QRegLoadString("Software", "fuzz", 0, buffer, sizeof buffer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = MakeTree();
    QRegCompat::Testing::Reset();
    WriteInput(path, data, size);

    LoadSoftwareFile();
    const std::vector<QRegCompat::Testing::CachedValue> first = QRegCompat::Testing::CachedValues();
    QRegFlush();
    LoadSoftwareFile();
    const std::vector<QRegCompat::Testing::CachedValue> second = QRegCompat::Testing::CachedValues();
    if (first != second)
        std::abort();

    QRegCompat::Testing::Reset();
    ::unlink(path.c_str());
    return 0;
}
