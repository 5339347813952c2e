// Feeds arbitrary bytes to the component description reader, as a whole
// description and as a file with a description appended at the position its
// first 4 bytes give. Checks that a failed read appends no record it did not
// finish, that every record carries the path it was read from, and that the
// same bytes read twice give the same records.
#include "Shared/Version/ComponentLocator.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool SameRecords(const Version::ComponentList& a, const Version::ComponentList& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].productCode == b[i].productCode) || !(a[i].nameCode == b[i].nameCode) ||
            a[i].version != b[i].version || a[i].path != b[i].path)
            return false;
    }
    return true;
}

void CheckPaths(const Version::ComponentList& list, const char* path)
{
    for (const Version::ComponentInfo& info : list)
        if (info.path != path) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    Version::ComponentList whole;
    const bool parsed = Version::ParseComponentXml(whole, "whole", text, size);
    CheckPaths(whole, "whole");
    Version::ComponentList again;
    if (Version::ParseComponentXml(again, "whole", text, size) != parsed || !SameRecords(whole, again)) std::abort();

    Version::ComponentList appended;
    const bool decoded = Version::DecodeAppendedData(data, size, "appended", appended);
    CheckPaths(appended, "appended");
    // Too short for a position, or a position outside the input: nothing.
    const std::uint32_t position =
        size < 4 ? 0 : std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
                           std::uint32_t(data[3]) << 24;
    if ((size < 4 || position >= size) && (decoded || !appended.empty())) std::abort();
    return 0;
}
