// Feeds arbitrary bytes to the stored-path reader as a preference value
// would hold them: first as the binary value (an alias record to resolve),
// then the same bytes as a text value. Whatever the bytes, the reader
// answers no path or the path of something that exists, whole and in
// internal form. A record the maker writes for an existing path resolves to
// that very path.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FileUtilities.h"
#include "MemoryRegistry.h"
#include "Platform/AliasRecord.h"
#include "Seams/Registry.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// What every answer of the reader must be.
void CheckAnswer(const std::string& path, bool installPath)
{
    if (path.empty())
        return;
    Check(path.find('/') == std::string::npos);
    Check(path.size() <= 1024);
    if (installPath)
        Check(path.back() == '\\');
    else
        Check(Varnholt::File::Exists(path.c_str()) != Varnholt::File::missing);
}

void CheckMakerRoundTrip(const std::string& path)
{
    std::vector<std::uint8_t> record;
    struct stat st;
    if (!Varnholt::Platform::MakeAliasRecord(path, record) || ::stat(path.c_str(), &st) != 0)
        return;
    std::string resolved;
    Check(Varnholt::Platform::ResolveAliasRecord(record.data(), std::uint32_t(record.size()), resolved));
    Check(resolved == path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Varnholt::Test::MemoryRegistry registry;
    static bool installed = (SetRegistry(&registry), true);
    (void)installed;
    if (size == 0 || size > 4096)
        return 0;

    // The first byte picks the value name, so the bundle rule is reached.
    const bool installPath = (data[0] & 1) != 0;
    const char* valueName = installPath ? "InstallPath" : "Path";
    const std::uint8_t* bytes = data + 1;
    const std::uint32_t length = std::uint32_t(size - 1);

    Check(registry.QRegSaveData("Software\\Game", valueName, 0, bytes, length));
    CheckAnswer(ReadStoredPath("Software\\Game", valueName, 0), installPath);

    const std::string text(reinterpret_cast<const char*>(bytes), length);
    Check(registry.QRegSaveString("Software\\Game", valueName, 0, text.c_str()));
    CheckAnswer(ReadStoredPath("Software\\Game", valueName, 0), installPath);

    CheckMakerRoundTrip(text);
    CheckMakerRoundTrip("/tmp/" + text);
    return 0;
}
