// Arbitrary bytes as a mount table through the reader: every line, every
// field and every decoded text must stay inside what it came from.
#include "Platform/Volumes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace Varnholt::Platform;

namespace {

void Require(bool condition)
{
    if (!condition) __builtin_trap();
}

bool Inside(std::string_view part, std::string_view whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckLine(std::string_view text, std::string_view line)
{
    Require(Inside(line, text));
    Require(line.size() <= k_maximumMountLine);
    Require(line.find('\n') == std::string_view::npos);

    MountInfoFields fields;
    if (SplitMountInfoLine(line, fields)) {
        for (std::string_view field : {fields.mountId, fields.parentId, fields.majorMinor, fields.root, fields.mountPoint,
                                       fields.mountOptions, fields.fileSystemType, fields.source, fields.superOptions}) {
            Require(Inside(field, line));
            Require(field.find(' ') == std::string_view::npos);
        }
    }
    MountEntry entry;
    if (ParseMountInfoLine(line, entry)) {
        // An escape is four bytes for one, so a decoded text is never
        // longer than its field.
        Require(entry.root.size() <= fields.root.size());
        Require(entry.mountPoint.size() <= fields.mountPoint.size());
        Require(entry.source.size() <= fields.source.size());
        Require(entry.fileSystemType == fields.fileSystemType);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 0;
    ForEachMountLine(text, [&](std::string_view line) {
        CheckLine(text, line);
        ++lines;
    });
    Require(ParseMountTable(text).size() <= lines);
    return 0;
}
