// Feeds arbitrary member names (as the archive's listing gives them: a C
// string, so up to the first NUL) through the check and the join with the
// temporary data folder that the interface-data unpacking applies. Every
// name accepted must give a path strictly inside the folder, both in the
// installer's internal form and as the native path the file system opens,
// with "." and ".." resolved as the kernel resolves them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/InterfaceData.h"
#include "StringUtilities.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The components of the path after "." and ".." are resolved and empty ones
// dropped; a ".." at the top stays at the top.
std::vector<std::string> Resolved(const std::string& path, const char* separators)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size())
    {
        std::size_t end = path.find_first_of(separators, start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component == "..")
        {
            if (!components.empty())
                components.pop_back();
        }
        else if (!component.empty() && component != ".")
        {
            components.push_back(component);
        }
        start = end + 1;
    }
    return components;
}

// True when path lies below folder: the folder's components, then at least
// one more.
bool Inside(const std::string& folder, const std::string& path, const char* separators)
{
    const std::vector<std::string> base = Resolved(folder, separators);
    const std::vector<std::string> full = Resolved(path, separators);
    if (full.size() <= base.size())
        return false;
    for (std::size_t i = 0; i < base.size(); ++i)
    {
        if (full[i] != base[i])
            return false;
    }
    return true;
}

const std::string k_folder = "\\tmp\\Varnholt Installer Temporary Data - 0000abcd\\";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string name = bytes.substr(0, std::strlen(bytes.c_str()));

    std::string destination;
    if (!Engine::InterfaceDataDestination(k_folder, name, destination))
        return 0;
    Check(destination.compare(0, k_folder.size(), k_folder) == 0);
    // The internal form counts both separators; the native path only '/',
    // after every '\' has been turned into one.
    Check(Inside(k_folder, destination, "\\/"));
    const std::string native = ToSlashPath(destination);
    Check(Inside(ToSlashPath(k_folder), native, "/"));
    return 0;
}
