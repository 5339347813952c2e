// The skin archive: every image of the skinned windows (backgrounds, the
// progress bar, the buttons) is a member of one KRV archive beside the
// program, not a loose file. The process-wide manager opens it once at
// launch and serves its members by name, a locale folder first.
//
// Used from the main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "Packages/Karvo/QFile.h"
#include "System/Module/Module.h"

namespace Varnholt::Skin {

// A four-character locale code in a u32, the first character in the most
// significant byte ('enUS').
constexpr std::uint32_t LocaleCode(const char (&code)[5])
{
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr std::uint32_t k_defaultLocale = LocaleCode("enUS");

// The archive name used when none was set.
constexpr const char* k_defaultArchiveName = "VHskin.krv";

// Members above this size are refused before anything is read: a skin
// image is a few kilobytes, and the archive is outside input.
constexpr std::uint64_t k_maximumMemberSize = 16u << 20;

// How a member lookup ended.
enum class MemberResult {
    Found,    // the bytes are in the buffer
    Missing,  // no member of that name (or no archive open)
    Refused,  // a member of that name exists but its bytes cannot be had
};

// The four characters of a code, most significant byte first.
std::string LocaleText(std::uint32_t code);

// The locale whose folder is tried after the code's own: enGB -> enUS,
// enCN -> zhCN, enTW -> zhTW, esMX -> esES; 0 for every other code.
std::uint32_t FallbackLocale(std::uint32_t code);

}  // namespace Varnholt::Skin

class SkinResMng {
public:
    SkinResMng() = default;
    // Closes the archive.
    ~SkinResMng();
    SkinResMng(const SkinResMng&) = delete;
    SkinResMng& operator=(const SkinResMng&) = delete;

    // The archive's file name; null selects the default "VHskin.krv".
    void SetArchiveName(const char* name);
    // Opens "<folder>/<name>" (the folder that holds the application bundle
    // when folder is null). An open archive answers true at once. A failure
    // writes one line with the path and the archive library's error code.
    bool OpenArchive(const char* folder);
    void CloseArchive();

    bool IsOpen() const { return m_open; }
    const std::string& ArchivePath() const { return m_archivePath; }
    const std::string& ArchiveName() const { return m_archiveName; }
    QFileArchive Archive() const { return m_archive; }

    // Reads a whole member into a new buffer (freed with FreeBuffer). False
    // when it is missing or refused.
    bool LoadMember(const char* name, void** buffer, std::uint32_t* size);
    // Releases a buffer of LoadMember; null is ignored. Always true.
    bool FreeBuffer(void* buffer);

    // LoadMember that tells a missing member from one whose bytes cannot be
    // had (empty, too large, unreadable); why says which.
    Varnholt::Skin::MemberResult FetchMember(const char* name, void** buffer, std::uint32_t* size,
                                             std::string* why);

private:
    // The archive library stays up until the manager has closed its archive
    // at exit, whatever order the exit handlers run in.
    Varnholt::Using::ScopedUse m_archiveLibraryUse{"Varnholt::Karvo"};
    std::string m_archivePath;
    std::string m_archiveName;
    bool m_open = false;
    QFileArchive m_archive = nullptr;
};

// The process-wide manager, created on first use and destroyed at exit
// (which closes the archive).
SkinResMng& GetSkinResMng();

// The member "<locale>/<name>", else "<fallback locale>/<name>", else
// "<name>"; locale 0 means enUS. The first member that exists is the answer:
// its bytes in a new buffer (freed with SkinFree) and their count in size.
// Null when none exists; also null, with one log line, when the member that
// exists is empty, too large or unreadable.
void* LoadSkinFile(const char* name, std::uint32_t localeCode, std::uint32_t* size);
void SkinFree(void* buffer);

namespace Varnholt::Skin {

// LoadSkinFile without the log line: the caller reports the failure itself
// (the image loader writes its own single line).
MemberResult FindSkinMember(const char* name, std::uint32_t localeCode, void** buffer, std::uint32_t* size,
                            std::string* member, std::string* why);

}  // namespace Varnholt::Skin
