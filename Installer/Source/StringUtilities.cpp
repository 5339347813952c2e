/*
 * Converts paths, escapes text, words sizes and draws pseudo-random numbers for the installer. The
 * text functions return new strings and leave their input as it was. The generator's state is the
 * only variable they share between calls, and a draw advances it without a lock. JoinFileListPath
 * starts with CheckFileListPath, so a value that fails the early check also fails the join.
 */
#include "StringUtilities.h"

#include "InstallerStatus.h"
#include "System/File/FileStack.h"
#include "System/Time/Time.h"

namespace
{

constexpr char k_lowerHexDigits[] = "0123456789abcdef";

bool IsPathSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The unsigned byte keeps both table indexes within 0 to 15: 0x2f gives 2 and 15, hence "2f".
void AppendHexByte(std::string& out, unsigned char byte)
{
    out += k_lowerHexDigits[byte >> 4];
    out += k_lowerHexDigits[byte & 15];
}

// The generator's state; seeded before main from the millisecond clock.
std::uint32_t g_randomState = Varnholt::Time::GetMilliseconds();

std::uint32_t RandomStep(std::uint32_t state)
{
    return state * 1103515245u + 12345u;
}

} // namespace

std::string ToSlashPath(const std::string& path)
{
    return ReplaceChar(path, '\\', '/');
}

std::string ToBackslashPath(const std::string& path)
{
    return ReplaceChar(path, '/', '\\');
}

std::string ReplaceChar(std::string text, char from, char to)
{
    for (char& c : text)
        if (c == from)
            c = to;
    return text;
}

std::string StripTrailingSeparators(std::string path)
{
    while (!path.empty() && IsPathSeparator(path.back()))
        path.pop_back();
    return path;
}

std::string EnsureTrailingChar(std::string text, char c)
{
    if (text.empty() || text.back() != c)
        text += c;
    return text;
}

// Skips n separators, then cuts up to the next one: for "a,b,c" and n = 1, start becomes 2 and end
// 3, giving "b". An empty field looks the same to the caller as a missing one.
std::string GetField(const std::string& text, char separator, std::uint32_t n)
{
    std::size_t start = 0;
    for (std::uint32_t field = 0; field < n; ++field)
    {
        const std::size_t next = text.find(separator, start);
        if (next == std::string::npos)
            return std::string();
        start = next + 1;
    }
    const std::size_t end = text.find(separator, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ToUpperCase(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string XMLEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        switch (c)
        {
        case '"':
            out += "&quot;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string EscapeFileURL(const std::string& path)
{
    static constexpr std::string_view k_escaped = "%<>{}\"?#";
    std::string out;
    out.reserve(path.size());
    for (char c : path)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        // The range tests need the unsigned value, since a byte from 0x80 up may be negative as a
        // char. '/' passes unchanged, so the folders stay; '%' is escaped, so "a%20" becomes
        // "a%2520" and decodes to the same name.
        if (byte < 0x21 || byte >= 0x80 || k_escaped.find(c) != std::string_view::npos)
        {
            out += '%';
            AppendHexByte(out, byte);
        }
        else
            out += c;
    }
    return out;
}

std::string HexEncode(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes)
        AppendHexByte(out, static_cast<unsigned char>(c));
    return out;
}

std::string GetVolumeRoot(const std::string& path)
{
    const std::string slashPath = ToSlashPath(path);
    const std::uint32_t rootLength = Varnholt::File::GetRootLength(slashPath.c_str());
    if (rootLength == 0)
        return "<unknown>";
    return slashPath.substr(0, rootLength);
}

std::string FormatSizeText(std::uint64_t size, bool withDash)
{
    constexpr std::uint64_t k_gibibyte = 1ull << 30;
    constexpr std::uint64_t k_mebibyte = 1ull << 20;
    if (withDash && size == 0)
        return "--";
    // The unit is chosen before rounding: one byte below 1 GiB still counts in megabytes and
    // rounds to 1024.0, while 1610612736 bytes give 1.5 in the larger unit.
    if (size >= k_gibibyte)
        return FormatLocalized("{%.1fGB}", static_cast<double>(size) / k_gibibyte);
    return FormatLocalized("{%.1fMB}", static_cast<double>(size) / k_mebibyte);
}

InstallerStatus CheckFileListPath(const std::string& value, bool folderIsEmpty, const char* tail)
{
    bool climbs = false;
    std::size_t start = 0;
    while (start <= value.size())
    {
        std::size_t end = start;
        while (end < value.size() && !IsPathSeparator(value[end]))
            ++end;
        // Whole components are compared: "a/../b" climbs, "a..b" and "..." do not.
        if (value.compare(start, end - start, "..") == 0)
            climbs = true;
        start = end + 1;
    }
    const bool rooted = !value.empty() && IsPathSeparator(value[0]);
    // An empty folder lifts the ban on a rooted value, not the one on "..".
    if (!climbs && !(rooted && !folderIsEmpty))
        return InstallerStatus(SUCCESS);
    return InstallerStatus(ERROR, FormatLocalized("Invalid path \"%s\" in the installer file list. "
                                                  "{ContactTechSupport} %s",
                                                  ToSlashPath(value).c_str(), tail ? tail : ""));
}

// The result is built apart and assigned last, so joined may be the very string passed as folder
// or value. Folder "\Data" with value "a/./b" grows from "\Data\" through "\Data\a" to
// "\Data\a\b".
InstallerStatus JoinFileListPath(const std::string& folder, const std::string& value, const char* tail,
                                 std::string* joined)
{
    InstallerStatus status = CheckFileListPath(value, folder.empty(), tail);
    if (status.IsFatal())
        return status;

    std::string result = ToBackslashPath(folder);
    if (!result.empty() && result.back() != '\\')
        result += '\\';
    // A full path under the empty folder keeps its root.
    if (result.empty() && !value.empty() && IsPathSeparator(value[0]))
        result += '\\';
    std::size_t start = 0;
    while (start < value.size())
    {
        std::size_t end = start;
        while (end < value.size() && !IsPathSeparator(value[end]))
            ++end;
        const std::size_t length = end - start;
        if (length != 0 && value.compare(start, length, ".") != 0)
        {
            // Put before a component, not after it, so the result ends in '\' only when no
            // component was added.
            if (!result.empty() && result.back() != '\\')
                result += '\\';
            result.append(value, start, length);
        }
        start = end + 1;
    }
    *joined = std::move(result);
    return status;
}

std::uint32_t NextRandom32()
{
    const std::uint32_t first = RandomStep(g_randomState);
    const std::uint32_t second = RandomStep(first);
    g_randomState = second;
    // The upper halves are used because the low bits of such a generator repeat after short
    // periods. From state 0 the steps are 12345 and 3554416254, so the halves are 0 and 54236 and
    // the result is 54236.
    return (first & 0xFFFF0000u) | (second >> 16);
}

void SetRandom32StateForTesting(std::uint32_t state)
{
    g_randomState = state;
}
