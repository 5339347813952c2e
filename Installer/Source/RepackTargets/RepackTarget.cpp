/*
 * Supplies the defaults for targets that are not archives, where member copies and archive access
 * are refused with an error and a withdrawal succeeds without doing anything, along with the
 * option parser and path helpers for the targets.
 */
#include "RepackTargets/RepackTarget.h"

#include "InstallerState.h"
#include "StringUtilities.h"

// Only the archive target writes members; the folder targets keep these.
InstallerStatus RepackTarget::DoKRVCopy(KRVFile&, const std::string&)
{
    return MakeErrorStatus("Current target is not an KRV archive. (RepackTarget::DoKRVCopy)");
}

InstallerStatus RepackTarget::GetKRVArchive(QFileArchive*)
{
    return MakeErrorStatus("Current target is not an KRV archive. (RepackTarget::GetKRVArchive)");
}

InstallerStatus RepackTarget::WithdrawOutput(const std::string&, const std::string&)
{
    return InstallerStatus();
}

void ForEachOptionPair(const std::string& text,
                       const std::function<void(const std::string& key, const std::string& value)>& visit)
{
    // "a/1/b/2" visits (a, 1), resumes at position 4 and visits (b, 2). In "a/1/b" the last key
    // has no '/' after it, so only the first pair is visited.
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t keyEnd = text.find('/', position);
        if (keyEnd == std::string::npos || keyEnd == position)
            return;
        const std::size_t valueStart = keyEnd + 1;
        std::size_t valueEnd = text.find('/', valueStart);
        if (valueEnd == std::string::npos)
            valueEnd = text.size();
        if (valueEnd == valueStart)
            return;
        visit(text.substr(position, keyEnd - position), text.substr(valueStart, valueEnd - valueStart));
        position = valueEnd + 1;
    }
}

namespace
{

// "ABCD" becomes 0x41424344. The caller guarantees four characters from start. The unsigned cast
// keeps a byte above 0x7F from sign-extending over the characters already packed.
std::uint32_t PackCode(const std::string& text, std::size_t start)
{
    std::uint32_t code = 0;
    for (std::size_t i = start; i < start + 4; ++i)
        code = (code << 8) | static_cast<unsigned char>(text[i]);
    return code;
}

} // namespace

bool ParseTypeAndCreator(const std::string& value, std::uint32_t* type, std::uint32_t* creator)
{
    if (value.size() != 8)
        return false;
    *type = PackCode(value, 0);
    *creator = PackCode(value, 4);
    return true;
}

InstallerStatus TargetPathOf(const std::string& to, const char* tail, std::string* path)
{
    return JoinFileListPath(g_installerState.GetString(k_targetRoot), to, tail, path);
}

// Source root and base path are joined as they stand, with no separator added between them.
InstallerStatus DiskInputPathOf(const std::string& input, const char* tail, std::string* path)
{
    const std::string folder = g_installerState.GetString(k_sourceRoot) + g_installerState.GetString(k_basePath);
    return JoinFileListPath(folder, input, tail, path);
}
