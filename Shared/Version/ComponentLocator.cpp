#include "Shared/Version/ComponentLocator.h"

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/QFile.h"
#include "Packages/Karvo/ReadFile.h"
#include "Platform/Bundle.h"
#include "Shared/Version/Version.h"
#include "System/Assert/Assert.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"

// The amplification limits of expat are declared only with its DTD support,
// which the Debian library is built with.
#define XML_DTD 1
#include <expat.h>

#include <cstdio>
#include <cstring>

namespace Version
{

namespace
{

// The longest description path made from a bundle path, in characters.
constexpr std::size_t k_maximumDescriptionPath = 1024;

// --- The description reader

// What the parser keeps while it walks a description.
struct ComponentReader
{
    XML_Parser parser = nullptr;
    // Set once the parser is stopped: expat may still report the end of an
    // empty element whose start was refused, which must add nothing.
    bool stopped = false;
    ComponentList* list = nullptr;
    const char* path = "";
    // The open elements, innermost last, each with the text gathered inside
    // it so far. Expat hands character data over in pieces (at line breaks
    // and entity references), so a text is used only once it is whole.
    struct Open
    {
        std::string name;
        std::string text;
    };
    std::vector<Open> stack;
    ComponentInfo current;
};

void OnStart(void* data, const XML_Char* name, const XML_Char**)
{
    ComponentReader& reader = *static_cast<ComponentReader*>(data);
    if (reader.stack.size() >= k_maximumComponentNesting) {
        // A stopped parser reports failure; the records so far stay.
        XML_StopParser(reader.parser, XML_FALSE);
        reader.stopped = true;
        return;
    }
    if (std::strcmp(name, "component") == 0) {
        reader.current.productCode = FourCharCode();
        reader.current.nameCode = FourCharCode();
        reader.current.version.clear();
    }
    reader.stack.push_back({name, std::string()});
}

void OnText(void* data, const XML_Char* text, int length)
{
    ComponentReader& reader = *static_cast<ComponentReader*>(data);
    if (!reader.stopped && !reader.stack.empty() && length > 0) reader.stack.back().text.append(text, static_cast<std::size_t>(length));
}

void ApplyText(ComponentReader& reader, const ComponentReader::Open& element)
{
    const std::string& text = element.text;
    if (element.name == "product")
        reader.current.productCode = FourCharCode::FromText(text.data(), text.size());
    else if (element.name == "name")
        reader.current.nameCode = FourCharCode::FromText(text.data(), text.size());
    else if (element.name == "version")
        reader.current.version = text;
}

void OnEnd(void* data, const XML_Char* name)
{
    ComponentReader& reader = *static_cast<ComponentReader*>(data);
    if (reader.stopped || reader.stack.empty()) return;
    // An element that held text only sets its value when it ends; one that
    // held none leaves the value as the component's start left it.
    const ComponentReader::Open& element = reader.stack.back();
    if (!element.text.empty()) ApplyText(reader, element);
    if (std::strcmp(name, "component") == 0) {
        ComponentInfo info = reader.current;
        info.path = reader.path;
        reader.list->push_back(std::move(info));
    }
    reader.stack.pop_back();
}

// Descriptions refer to nothing outside themselves.
int RefuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*)
{
    return XML_STATUS_ERROR;
}

// --- Reading descriptions

std::string WithSlashes(const char* path)
{
    std::string result = path ? path : "";
    for (char& c : result)
        if (c == '\\') c = '/';
    return result;
}

// Reads size bytes at position of the open file into bytes.
bool ReadRange(Varnholt::File::FileHandle* file, std::uint64_t position, std::size_t size, std::string& bytes)
{
    bytes.resize(size);
    std::uint32_t count = static_cast<std::uint32_t>(size);
    if (size == 0) return true;
    if (!Varnholt::File::ReadAt(file, bytes.data(), position, &count)) return false;
    bytes.resize(count);
    return true;
}

// Opens path through the file stack for reading; false when it is no file.
bool OpenExisting(const std::string& path, Varnholt::File::FileHandle** file, std::uint64_t& size)
{
    if (!Varnholt::File::IsPlainFile(path.c_str())) return false;
    if (!Varnholt::File::Open(path.c_str(), Varnholt::File::OpenRead | Varnholt::File::OpenExistingOnly, file))
        return false;
    Varnholt::File::FileInfo info{};
    if (!Varnholt::File::GetOpenFileInfo(*file, &info)) {
        Varnholt::File::Close(*file);
        *file = nullptr;
        return false;
    }
    size = info.size;
    return true;
}

// The text of an appended description: from the start of region to its
// first NUL byte or its end. False when neither comes within the limit.
bool AppendedText(const char* region, std::size_t length, std::size_t& textLength)
{
    const std::size_t searched = length < k_maximumAppendedDescription + 1 ? length : k_maximumAppendedDescription + 1;
    const void* nul = std::memchr(region, '\0', searched);
    if (nul) {
        textLength = static_cast<std::size_t>(static_cast<const char*>(nul) - region);
        return true;
    }
    if (length > k_maximumAppendedDescription) return false;
    textLength = length;
    return true;
}

// Parses the description at the start of region, the file's bytes from the
// description's position on (at most one byte past the limit of them).
bool ParseAppendedRegion(const char* region, std::size_t length, const char* path, ComponentList& list)
{
    std::size_t textLength = 0;
    if (!AppendedText(region, length, textLength)) return false;
    return ParseComponentXml(list, path, region, textLength);
}

std::uint32_t LittleEndian32(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void FreeMemberCallback(void* unit)
{
    if (unit) Varnholt::IOUnit::Release(static_cast<Varnholt::IOUnit*>(unit));
}

// The member's bytes with one zero byte after them, when its size is one a
// description may have.
bool LoadDescriptionMember(QFileArchive archive, std::string& text)
{
    Varnholt::IOKarvoUnit* member = nullptr;
    if (QFileOpenFileEx(archive, k_componentDescriptionName, nullptr, 0, &member) == QFILE_OPEN_FAILED) return false;
    ScopeGuard releaseMember(FreeMemberCallback, member);
    std::uint64_t size = 0;
    if (!member->GetSize(&size) || size == 0 || size > k_maximumComponentDescription) return false;
    std::uint8_t* block = nullptr;
    std::uint32_t loaded = 0;
    // The zero byte goes after the member: writing it over the last byte
    // would cut the description's last character.
    if (!Varnholt::Karvo::ReadWholeMember(member, 1, &block, &loaded)) return false;
    ScopeGuard freeBlock = FreeBufferGuard(block);
    if (loaded == 0) return false;
    const char* bytes = reinterpret_cast<const char*>(block);
    text.assign(bytes, strnlen(bytes, loaded));
    return true;
}

// --- The host setting

bool IsHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The first line of the setting that is neither empty nor a "#" comment.
bool ReadPatchServerHost(std::string& host)
{
    std::string folder;
    if (!Varnholt::Platform::GetSettingsFolder(folder)) return false;
    const std::string path = folder + k_patchServerHostFile;
    Varnholt::File::FileHandle* file = nullptr;
    std::uint64_t size = 0;
    if (!OpenExisting(path, &file, size)) return false;
    ScopeGuard closeFile = CloseFileGuard(file);
    constexpr std::uint64_t k_maximumSetting = 4096;
    std::string text;
    if (size > k_maximumSetting || !ReadRange(file, 0, static_cast<std::size_t>(size), text)) return false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line.erase(0, first);
        for (char c : line)
            if (!IsHostCharacter(c)) return false;
        host = line;
        return true;
    }
    return false;
}

} // namespace

// --- FourCharCode

FourCharCode FourCharCode::FromText(const char* text, std::size_t length)
{
    FourCharCode code;
    for (std::size_t i = 0; i < length && i < k_size; ++i) code.m_bytes[i] = text[i];
    return code;
}

char& FourCharCode::operator[](std::int32_t i)
{
    VARNHOLT_ASSERT(0 <= i && i < k_size);
    // Reached only when the assertion report lets the program go on: the
    // write lands nowhere that belongs to a code.
    static thread_local char s_outside = 0;
    if (i < 0 || i >= k_size) return s_outside = 0;
    return m_bytes[i];
}

char FourCharCode::operator[](std::int32_t i) const
{
    VARNHOLT_ASSERT(0 <= i && i < k_size);
    if (i < 0 || i >= k_size) return 0;
    return m_bytes[i];
}

std::string FourCharCode::ToString() const { return std::string(m_bytes, strnlen(m_bytes, k_size)); }

bool FourCharCode::operator==(const FourCharCode& other) const
{
    return std::memcmp(m_bytes, other.m_bytes, k_size) == 0;
}

// --- ComponentLocator

bool ComponentLocator::GetPath(std::string& path) const
{
    path.clear();
    VARNHOLT_ASSERT(false);
    return false;
}

std::unique_ptr<ComponentLocator> ComponentLocator::Clone() const
{
    return std::make_unique<ComponentLocator>(m_type, m_data);
}

bool ComponentLocator::IsValid() const { return m_type != k_locatorNone; }

bool ComponentLocator::Decode(ComponentList& list) const
{
    list.clear();
    std::string path;
    if (!GetPath(path)) return false;
    switch (m_type) {
    case k_locatorInvalid:
        VARNHOLT_ASSERT_MSG(false, "Attempting to decode invalid locator");
        return false;
    case k_locatorNone:
        return false;
    case k_locatorUnsupported:
    case k_locatorUnsupportedToo:
        return DecodeUnsupported(path.c_str(), list);
    case k_locatorBundle:
    case k_locatorBundleToo:
        return DecodeFromBundle(path.c_str(), list);
    case k_locatorArchive:
        return DecodeFromArchive(path.c_str(), list);
    case k_locatorAppendedData:
        return DecodeFromAppendedData(path.c_str(), list);
    default: {
        char message[1200];
        std::snprintf(message, sizeof message, "Unrecognized decode type '%d' for '%s'", m_type, path.c_str());
        VARNHOLT_ASSERT_MSG(false, message);
        return false;
    }
    }
}

// Made when the program starts, like the other process-wide tables; it
// needs nothing else to exist first.
const ComponentLocator g_processComponentLocator(k_locatorInvalid, 0);

const ComponentLocator& ProcessComponentLocator() { return g_processComponentLocator; }

// --- Parsing and decoding

bool ParseComponentXml(ComponentList& list, const char* path, const char* text, std::size_t length)
{
    if (length > k_maximumComponentDescription || (length > 0 && !text)) return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return false;
    ComponentReader reader;
    reader.parser = parser;
    reader.list = &list;
    reader.path = path ? path : "";
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(parser, RefuseExternalEntity);
    // Internal entities may not grow a description past its own limit.
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, k_maximumComponentDescription);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 1.0f);
    const bool ok = XML_Parse(parser, text ? text : "", static_cast<int>(length), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

bool DecodeUnsupported(const char*, ComponentList&) { return false; }

bool DecodeFromBundle(const char* path, ComponentList& list)
{
    std::string description = WithSlashes(path);
    if (description.empty()) return false;
    if (description.back() != '/') description += '/';
    description += "Contents/Resources/";
    description += k_componentDescriptionName;
    if (description.size() > k_maximumDescriptionPath) return false;

    Varnholt::File::FileHandle* file = nullptr;
    std::uint64_t size = 0;
    if (!OpenExisting(description, &file, size)) return false;
    ScopeGuard closeFile = CloseFileGuard(file);
    std::string text;
    if (size > k_maximumComponentDescription || !ReadRange(file, 0, static_cast<std::size_t>(size), text) ||
        text.size() != size)
        return false;
    return ParseComponentXml(list, description.c_str(), text.data(), text.size());
}

bool DecodeFromArchive(const char* path, ComponentList& list)
{
    if (!path || !*path) return false;
    QFileArchive archive = nullptr;
    bool decoded = false;
    if (QFileOpenArchive(path, 0, 0, &archive)) {
        ScopeGuard closeArchive = CloseArchiveGuard(archive);
        std::string text;
        decoded = LoadDescriptionMember(archive, text) && ParseComponentXml(list, path, text.data(), text.size());
    }
    // A missing description is an answer, not an error worth keeping.
    Varnholt::Error::SetErrorChain(nullptr);
    return decoded;
}

bool DecodeAppendedData(const std::uint8_t* data, std::size_t size, const char* path, ComponentList& list)
{
    if (!data || size < 4) return false;
    const std::uint64_t position = LittleEndian32(data);
    if (position >= size) return false;
    const char* region = reinterpret_cast<const char*>(data) + position;
    return ParseAppendedRegion(region, size - static_cast<std::size_t>(position), path, list);
}

bool DecodeFromAppendedData(const char* path, ComponentList& list)
{
    const std::string file = WithSlashes(path);
    Varnholt::File::FileHandle* handle = nullptr;
    std::uint64_t size = 0;
    if (file.empty() || !OpenExisting(file, &handle, size)) return false;
    ScopeGuard closeFile = CloseFileGuard(handle);
    std::string header;
    if (!ReadRange(handle, 0, 4, header) || header.size() != 4) return false;
    const std::uint64_t position = LittleEndian32(reinterpret_cast<const std::uint8_t*>(header.data()));
    if (position >= size) return false;
    // One byte past the limit tells a description that ends at the limit
    // from one that runs on.
    const std::uint64_t wanted =
        size - position < k_maximumAppendedDescription + 1 ? size - position : k_maximumAppendedDescription + 1;
    std::string region;
    if (!ReadRange(handle, position, static_cast<std::size_t>(wanted), region) || region.size() != wanted)
        return false;
    return ParseAppendedRegion(region.data(), region.size(), file.c_str(), list);
}

bool DefaultPatchServerURL(const char* productCode, std::string& url)
{
    url.clear();
    if (!productCode || (std::strcmp(productCode, "Zyr") != 0 && std::strcmp(productCode, "G6") != 0)) return false;
    std::string host;
    if (!ReadPatchServerHost(host)) return false;
    url = "http://" + host + ":1120/patch";
    return true;
}

} // namespace Version
