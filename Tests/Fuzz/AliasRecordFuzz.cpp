// Feeds arbitrary bytes to the alias-record resolver, as a registry value
// anyone may have edited would hold them. Whatever the bytes, the resolver
// answers nothing or a path of something that exists; and a record the
// maker writes for a resolved path resolves to that very path.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/AliasRecord.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void CheckPath(const std::uint8_t* data, std::size_t size)
{
    std::string path;
    if (!Varnholt::Platform::ResolveAliasRecord(data, static_cast<std::uint32_t>(size), path))
        return;
    struct stat info;
    Check(!path.empty() && path[0] == '/');
    Check(path.size() <= Varnholt::Platform::k_aliasRecordMaximumPath);
    Check(::lstat(path.c_str(), &info) == 0 || ::stat(path.c_str(), &info) == 0);

    std::vector<std::uint8_t> record;
    Check(Varnholt::Platform::MakeAliasRecord(path, record));
    std::string again;
    Check(Varnholt::Platform::ResolveAliasRecord(record.data(), static_cast<std::uint32_t>(record.size()), again));
    Check(again == path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    CheckPath(data, size);

    // The bytes as the path of a record of their own: most inputs are not
    // records, and this way the resolver also sees valid ones.
    std::vector<std::uint8_t> record;
    if (Varnholt::Platform::MakeAliasRecord(std::string(reinterpret_cast<const char*>(data), size), record))
        CheckPath(record.data(), record.size());
    return 0;
}
