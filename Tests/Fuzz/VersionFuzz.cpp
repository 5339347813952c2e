// Feeds arbitrary bytes to the version text parser and, as a document, to the
// property-list reader, then parses every string value it returns as a
// version. Checks that a parsed version is either the invalid value or four
// parts that survive formatting and parsing again.
#include "Platform/Bundle.h"
#include "Shared/Version/Version.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void CheckParse(const std::string& text)
{
    Version::VersionNumber value = Version::VersionNumber::Parse(text.c_str());
    if (!value.IsValid()) {
        if (!value.IsEqual(Version::k_invalidVersion)) std::abort();
        return;
    }
    Version::VersionNumber again = Version::VersionNumber::Parse(value.ToString().c_str());
    if (!again.IsEqual(value)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CheckParse(std::string(reinterpret_cast<const char*>(data), size));

    Varnholt::Platform::PlistStrings values;
    bool ok = Varnholt::Platform::ParseInfoPlistStrings(data, size, values);
    if (!ok && !values.empty()) std::abort();
    for (const auto& entry : values) {
        CheckParse(entry.first);
        CheckParse(entry.second);
    }
    return 0;
}
