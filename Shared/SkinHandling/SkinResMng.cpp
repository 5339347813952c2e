/*
 * Opens one skin archive and hands out its members as memory blocks that the caller must give
 * back. A lookup by LoadSkinFile goes through FindSkinMember, which builds the candidate names, to
 * FetchMember on the single shared manager, which opens, checks and reads the member. Until
 * OpenArchive has succeeded, every lookup ends as Missing. The three-way MemberResult decides
 * whether the search goes on, and only Found comes with a buffer.
 */
#include "Shared/SkinHandling/SkinResMng.h"

#include <cstdio>

#include "Installer/Source/FrontEnd/FrontEndLog.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "System/Memory/Memory.h"
#include "System/Path/Path.h"
#include "System/Services/Services.h"

using Varnholt::Skin::MemberResult;

namespace Varnholt::Skin {

std::string LocaleText(std::uint32_t code)
{
    std::string text(4, '\0');
    // Shifting from the top byte down keeps the reading order: 0x656E5553 gives 'e', 'n', 'U', 'S'
    // on any byte order.
    text[0] = char((code >> 24) & 0xFF);
    text[1] = char((code >> 16) & 0xFF);
    text[2] = char((code >> 8) & 0xFF);
    text[3] = char(code & 0xFF);
    return text;
}

std::uint32_t FallbackLocale(std::uint32_t code)
{
    struct Fallback {
        std::uint32_t code;
        std::uint32_t fallback;
    };
    static constexpr Fallback k_fallbacks[] = {
        {LocaleCode("enGB"), LocaleCode("enUS")},
        {LocaleCode("enCN"), LocaleCode("zhCN")},
        {LocaleCode("enTW"), LocaleCode("zhTW")},
        {LocaleCode("esMX"), LocaleCode("esES")},
    };
    // One step only: no fallback in the table is itself listed as a code, so there is no chain to
    // follow.
    for (const Fallback& f : k_fallbacks)
        if (f.code == code)
            return f.fallback;
    return 0;
}

MemberResult FindSkinMember(const char* name, std::uint32_t localeCode, void** buffer, std::uint32_t* size,
                            std::string* member, std::string* why)
{
    *buffer = nullptr;
    *size = 0;
    // Tested before the names are built, because appending a null pointer to a string is
    // undefined.
    if (!name)
        return MemberResult::Missing;
    const std::uint32_t code = localeCode ? localeCode : k_defaultLocale;
    const std::uint32_t fallback = FallbackLocale(code);

    // The names are built per call: a lookup never shares a buffer with
    // another, and no name is ever cut.
    std::string candidates[3];
    int count = 0;
    // The order is the priority. For enGB and "a.png" the list is "enGB/a.png", "enUS/a.png",
    // "a.png"; for locale 0 it is "enUS/a.png", "a.png", as enUS has no fallback.
    candidates[count++] = LocaleText(code) + "/" + name;
    if (fallback)
        candidates[count++] = LocaleText(fallback) + "/" + name;
    candidates[count++] = name;

    SkinResMng& manager = GetSkinResMng();
    for (int i = 0; i < count; ++i) {
        const MemberResult result = manager.FetchMember(candidates[i].c_str(), buffer, size, why);
        // Only Missing moves on to the next name. A Refused member ends the search, so a damaged
        // localized image is reported and not hidden behind its fallback.
        if (result == MemberResult::Missing)
            continue;
        if (member)
            *member = candidates[i];
        return result;
    }
    return MemberResult::Missing;
}

}  // namespace Varnholt::Skin

SkinResMng::~SkinResMng()
{
    CloseArchive();
}

void SkinResMng::SetArchiveName(const char* name)
{
    // Changes the name alone; an archive that is already open stays in use until it is closed and
    // opened again.
    m_archiveName = name ? name : Varnholt::Skin::k_defaultArchiveName;
}

bool SkinResMng::OpenArchive(const char* folder)
{
    // The folder is not compared here, so switching archives needs CloseArchive first.
    if (m_open)
        return true;
    if (m_archiveName.empty())
        SetArchiveName(nullptr);

    std::string base;
    if (folder) {
        base = folder;
    } else {
        char directory[1024];
        if (!Varnholt::System::GetApplicationDirectory(directory, sizeof directory))
            return false;
        base = directory;
    }
    // Room for the folder, one separator and the name: the path is never cut.
    std::string path(base.size() + m_archiveName.size() + 2, '\0');
    Varnholt::Path::Combine(path.data(), static_cast<std::uint32_t>(path.size()), base.c_str(),
                            m_archiveName.c_str());
    // Cuts the string at the terminator, so that its size matches the text and no padding zeros
    // stay in the stored path.
    path.resize(std::char_traits<char>::length(path.c_str()));
    m_archivePath = path;

    // Opened into a local, so a failed attempt leaves m_archive null; m_archivePath already holds
    // the path that was tried.
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(m_archivePath.c_str(), 0, 0, &archive)) {
        Varnholt::FrontEnd::LogLine("SkinResMng: cannot open the skin archive %s (error %u)", m_archivePath.c_str(),
                                    QFileGetLastError());
        return false;
    }
    m_archive = archive;
    m_open = true;
    return true;
}

void SkinResMng::CloseArchive()
{
    if (m_archive)
        QFileCloseArchive(m_archive);
    // Clearing both members makes a second close do nothing, which the destructor relies on after
    // an explicit CloseArchive.
    m_archive = nullptr;
    m_open = false;
}

MemberResult SkinResMng::FetchMember(const char* name, void** buffer, std::uint32_t* size, std::string* why)
{
    *buffer = nullptr;
    *size = 0;
    if (!m_open || !name)
        return MemberResult::Missing;

    Varnholt::IOKarvoUnit* member = nullptr;
    if (QFileOpenFile(m_archive, name, 0, &member) == QFILE_OPEN_FAILED) {
        const std::uint32_t error = QFileGetLastError();
        // Only this error means the name is absent and lets a lookup try the next candidate; any
        // other one counts as a member that exists.
        if (error == QFILE_ERROR_FILE_NOT_FOUND)
            return MemberResult::Missing;
        if (why)
            *why = "cannot be opened (error " + std::to_string(error) + ")";
        return MemberResult::Refused;
    }

    // The size an entry claims decides nothing but the refusal: the read
    // below grows its block with the bytes that really arrive.
    std::uint64_t length = 0;
    // Starts as Refused, so the failing branches below need only give their reason.
    MemberResult result = MemberResult::Refused;
    std::uint8_t* block = nullptr;
    std::uint32_t loaded = 0;
    if (!member->GetSize(&length)) {
        if (why)
            *why = "has no size";
    } else if (length == 0) {
        if (why)
            *why = "is empty";
    } else if (length > Varnholt::Skin::k_maximumMemberSize) {
        // The limit itself is allowed: 16777216 bytes pass, 16777217 do not.
        if (why)
            *why = "is larger than 16 MiB";
    } else if (!Varnholt::Karvo::ReadWholeMember(member, 0, &block, &loaded)) {
        if (why)
            *why = "cannot be read";
    } else if (loaded == 0) {
        // A read can succeed and still deliver no bytes; the block is freed here because the
        // caller gets a buffer to release only with Found.
        Varnholt::Memory::Free(block);
        block = nullptr;
        if (why)
            *why = "is empty";
    } else {
        result = MemberResult::Found;
    }
    // Reached from every branch above, so a refused member is closed as well.
    QFileCloseFile(member);
    *buffer = block;
    *size = loaded;
    return result;
}

bool SkinResMng::LoadMember(const char* name, void** buffer, std::uint32_t* size)
{
    return FetchMember(name, buffer, size, nullptr) == MemberResult::Found;
}

bool SkinResMng::FreeBuffer(void* buffer)
{
    Varnholt::Memory::Free(buffer);
    return true;
}

SkinResMng& GetSkinResMng()
{
    // Built on the first call, not at program start, so code that runs early can already use it.
    static SkinResMng manager;
    return manager;
}

void* LoadSkinFile(const char* name, std::uint32_t localeCode, std::uint32_t* size)
{
    void* buffer = nullptr;
    std::string member;
    std::string why;
    const MemberResult result = Varnholt::Skin::FindSkinMember(name, localeCode, &buffer, size, &member, &why);
    // A member that is there but cannot be used is a damaged skin, not a
    // reason to stop the program: it counts as missing.
    if (result == MemberResult::Refused)
        Varnholt::FrontEnd::LogLine("SkinResMng: the skin member %s %s", member.c_str(), why.c_str());
    return result == MemberResult::Found ? buffer : nullptr;
}

void SkinFree(void* buffer)
{
    GetSkinResMng().FreeBuffer(buffer);
}
