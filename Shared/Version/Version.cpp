#include "Shared/Version/Version.h"

#include "Platform/Bundle.h"
#include "System/Assert/Assert.h"
#include "System/Memory/Memory.h"

#include <cstdio>
#include <cstring>

namespace Version
{

namespace
{

// What a scan of "%d.%d.%d.%d" reached: the count of numbers stored, and
// whether it stopped at a number outside the signed 32-bit range.
struct ScanResult
{
    std::int32_t count = 0;
    bool outOfRange = false;
};

// The blanks a "%d" conversion skips, whatever the C library's locale.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one "%d" at *cursor: blanks, an optional sign, then digits. False
// when no digit follows; outOfRange is set for a number that does not fit.
bool ScanNumber(const char*& cursor, std::int32_t& value, bool& outOfRange)
{
    const char* p = cursor;
    while (IsBlank(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!IsDigit(*p)) return false;
    // One past INT32_MAX is the magnitude of INT32_MIN; anything larger is
    // out of range whatever the sign, so the sum stops growing there.
    constexpr std::int64_t k_limit = std::int64_t(INT32_MAX) + 1;
    std::int64_t magnitude = 0;
    for (; IsDigit(*p); ++p) {
        if (magnitude <= k_limit) magnitude = magnitude * 10 + (*p - '0');
    }
    std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT32_MAX || signedValue < INT32_MIN) {
        outOfRange = true;
        return false;
    }
    value = static_cast<std::int32_t>(signedValue);
    cursor = p;
    return true;
}

// Scans text as sscanf's "%d.%d.%d.%d" does, storing each number read into
// parts; parts after the last one read keep their values. Each '.' must
// follow its number at once; text after the fourth number is ignored.
ScanResult ScanVersionText(const char* text, std::int32_t parts[4])
{
    ScanResult result;
    const char* cursor = text;
    for (std::int32_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*cursor != '.') break;
            ++cursor;
        }
        if (!ScanNumber(cursor, parts[i], result.outOfRange)) break;
        ++result.count;
    }
    return result;
}

VersionNumber FromParts(const std::int32_t parts[4]) { return VersionNumber(parts[0], parts[1], parts[2], parts[3]); }

// Reads a whole file of at most limit bytes through the file stack; a larger
// one is refused before anything is read.
bool LoadBounded(const std::string& path, std::size_t limit, std::string& bytes)
{
    using namespace Varnholt;
    File::FileHandle* file = nullptr;
    if (!File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &file)) return false;
    ScopeGuard closeFile = CloseFileGuard(file);
    File::FileInfo info{};
    if (!File::GetOpenFileInfo(file, &info) || info.size > limit) return false;
    bytes.resize(static_cast<std::size_t>(info.size));
    return bytes.empty() || File::ReadAll(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

const std::string* FindValue(const Varnholt::Platform::PlistStrings& info, const char* key)
{
    auto found = info.find(key);
    return found == info.end() ? nullptr : &found->second;
}

void CloseArchiveCallback(void* archive)
{
    if (archive) QFileCloseArchive(static_cast<QFileArchive>(archive));
}

void CloseFileCallback(void* file)
{
    if (file) Varnholt::File::Close(static_cast<Varnholt::File::FileHandle*>(file));
}

void FreeBufferCallback(void* buffer) { Varnholt::Memory::Free(buffer); }

} // namespace

void VersionNumber::Clear(std::int32_t clearTo)
{
    VARNHOLT_ASSERT(clearTo >= 0 || clearTo == k_invalidValue);
    for (std::int32_t& part : m_parts) part = clearTo;
}

bool VersionNumber::IsValid() const
{
    for (std::int32_t part : m_parts)
        if (part < 0) return false;
    return true;
}

std::int32_t VersionNumber::At(std::int32_t index) const
{
    VARNHOLT_ASSERT(index >= 0);
    VARNHOLT_ASSERT(index < Size());
    // Reached only when the assertion report lets the program go on.
    if (index < 0 || index >= Size()) return k_invalidValue;
    return m_parts[index];
}

std::int32_t VersionNumber::Compare(const VersionNumber& other) const
{
    for (std::int32_t i = 0; i < Size(); ++i) {
        if (m_parts[i] != other.m_parts[i]) return m_parts[i] < other.m_parts[i] ? -1 : 1;
    }
    return 0;
}

void VersionNumber::Assign(const VersionNumber& other)
{
    for (std::int32_t i = 0; i < Size(); ++i) m_parts[i] = other.At(i);
}

VersionNumber VersionNumber::Parse(const char* text)
{
    if (!text || !*text) return k_invalidVersion;
    std::int32_t parts[4] = {0, 0, 0, 0};
    ScanResult scan = ScanVersionText(text, parts);
    if (scan.outOfRange || scan.count != 4) return k_invalidVersion;
    for (std::int32_t part : parts)
        if (part < 0) return k_invalidVersion;
    return FromParts(parts);
}

std::string VersionNumber::ToString() const
{
    char text[4 * 12];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
    return text;
}

bool VersionNumber::ReadFromFile(const char* path, VersionNumber* value)
{
    if (!value || !path || !*path) return false;
    VersionNumber copy(*value);
    if (!ReadBundleVersion(path, copy)) return false;
    value->Assign(copy);
    return true;
}

bool ReadBundleInfoDictionary(const char* path, Varnholt::Platform::PlistStrings& info)
{
    info.clear();
    if (!path || !*path || std::strlen(path) > k_maximumBundlePath) return false;
    std::string bundle = path;
    for (char& c : bundle)
        if (c == '\\') c = '/';
    if (!Varnholt::File::IsDirectory(bundle.c_str())) return false;
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    std::string bytes;
    if (!LoadBounded(bundle + "/Contents/Info.plist", Varnholt::Platform::k_maximumPlistSize, bytes)) return false;
    return Varnholt::Platform::ParseInfoPlistStrings(bytes.data(), bytes.size(), info);
}

bool ReadBundleVersion(const char* path, VersionNumber& out)
{
    out.Clear(0);
    Varnholt::Platform::PlistStrings info;
    if (!ReadBundleInfoDictionary(path, info)) return false;

    // Both texts are scanned into the same parts: a second read that stops
    // early leaves the later parts as the first read left them.
    std::int32_t parts[4] = {0, 0, 0, 0};
    if (const std::string* fileVersion = FindValue(info, "VarnholtFileVersion")) {
        ScanResult scan = ScanVersionText(fileVersion->c_str(), parts);
        if (scan.outOfRange) {
            out.Invalidate();
            return false;
        }
        out = FromParts(parts);
        if (scan.count == 4) return true;
    }
    const std::string* bundleVersion = FindValue(info, "CFBundleVersion");
    if (!bundleVersion) return false;
    ScanResult scan = ScanVersionText(bundleVersion->c_str(), parts);
    if (scan.outOfRange) {
        out.Invalidate();
        return false;
    }
    out = FromParts(parts);
    return scan.count >= 1;
}

bool ReadFileVersion(const char* path, VersionNumber* out)
{
    VersionNumber version = k_invalidVersion;
    if (!VersionNumber::ReadFromFile(path, &version)) return false;
    if (out) out->Assign(version);
    return true;
}

bool ReadProductVersion(const char* path, VersionNumber& out)
{
    if (!path || !*path) return false;
    return ReadBundleVersion(path, out);
}

ScopeGuard::~ScopeGuard()
{
    if (m_dismissed || !m_callback) return;
    try {
        m_callback(m_argument);
    } catch (...) {
        // Nothing can be done about a failed release at the end of a scope.
    }
}

ScopeGuard CloseArchiveGuard(QFileArchive archive) { return ScopeGuard(CloseArchiveCallback, archive); }

ScopeGuard CloseFileGuard(Varnholt::File::FileHandle* file) { return ScopeGuard(CloseFileCallback, file); }

ScopeGuard FreeBufferGuard(void* buffer) { return ScopeGuard(FreeBufferCallback, buffer); }

} // namespace Version
