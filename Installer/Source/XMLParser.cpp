#include "XMLParser.h"

#include <expat.h>

#include "InstallerFile.h"
#include "KRVWrappers.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"

namespace
{

// Documents refer to nothing outside themselves: a reference to an external
// entity is refused (expat then reports the reference as an error), so the
// load fails with a clear text rather than silently losing that content.
int RefuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                         const XML_Char*)
{
    return XML_STATUS_ERROR;
}

} // namespace

XMLParser::XMLParser() : m_parser(XML_ParserCreate(nullptr))
{
}

XMLParser::~XMLParser()
{
    if (m_parser != nullptr)
        XML_ParserFree(m_parser);
}

InstallerStatus XMLParser::LoadFromArchive(QFileArchive archive, const char* memberName)
{
    KRVFile member;
    m_status.Combine(member.OpenFromArchive(memberName, archive));
    if (m_status.GetLevel() >= ERROR)
        return m_status;
    return InternalLoad(member.GetIOUnit(), memberName);
}

InstallerStatus XMLParser::LoadFromFile(const char* path)
{
    InstallerFile file;
    m_status.Combine(file.Open(path));
    if (m_status.GetLevel() >= ERROR)
        return m_status;
    return InternalLoad(file.GetIOUnit(), path);
}

InstallerStatus XMLParser::LoadFromArchiveSearchPath(QFileArchive archive, const char* name,
                                                     bool optional)
{
    std::string memberName = FindDataFileInArchive(archive, name);
    if (memberName.empty())
    {
        if (optional)
            return InstallerStatus();
        memberName = name != nullptr ? name : "";
    }
    KRVFile member;
    // Here the open's status replaces the kept one rather than joining it.
    m_status = member.OpenFromArchive(memberName.c_str(), archive);
    if (m_status.GetLevel() < ERROR)
        m_status.Combine(InternalLoad(member.GetIOUnit(), memberName.c_str()));
    return m_status;
}

InstallerStatus XMLParser::InternalLoad(Varnholt::IOUnit* unit, const char* displayPath)
{
    const std::string shownPath = ToSlashPath(displayPath != nullptr ? displayPath : "");
    std::uint64_t size = 0;
    if (unit == nullptr || !unit->GetSize(&size))
        return InstallerStatus(
            ERROR, FormatLocalized("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0,
                                   shownPath.c_str()));
    if (size > m_sizeLimit)
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsCorrupt} {ContactTechSupport} "
                                                      "(XMLParser::InternalLoad/too large)",
                                                      shownPath.c_str()));
    if (m_parser == nullptr)
        return MakeErrorStatus("Expat: out of memory. (XMLParser::InternalLoad)");
    ResetParser();
    m_status.Combine(BeginDocument());
    const InstallerStatus parsed = ParseChunks(unit, size, shownPath);
    // A failed read or a malformed document is returned as it is; the kept
    // status stays as the callbacks left it.
    if (parsed.GetLevel() >= ERROR)
        return parsed;
    m_status.Combine(EndDocument());
    return m_status;
}

std::uint32_t XMLParser::GetCurrentLineNumber() const
{
    if (m_parser == nullptr)
        return 0;
    return static_cast<std::uint32_t>(XML_GetCurrentLineNumber(m_parser));
}

void XMLParser::ResetParser()
{
    // The reset also forgets the handlers and the user data.
    XML_ParserReset(m_parser, nullptr);
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(m_parser, OnCharacterData);
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(m_parser, RefuseExternalEntity);
}

InstallerStatus XMLParser::ParseChunks(Varnholt::IOUnit* unit, std::uint64_t size,
                                       const std::string& shownPath)
{
    if (size == 0)
    {
        // The XML library may have no buffer to hand out for zero bytes; the
        // empty document is one empty final piece, which it reports as "no
        // element found".
        if (XML_Parse(m_parser, "", 0, XML_TRUE) == XML_STATUS_ERROR)
            return ExpatError(shownPath);
        return InstallerStatus();
    }
    for (std::uint64_t position = 0;; position += k_chunkSize)
    {
        const std::uint64_t remaining = size - position;
        const bool final = remaining <= k_chunkSize;
        const std::uint32_t length = final ? static_cast<std::uint32_t>(remaining) : k_chunkSize;
        // No buffer means the XML library could not grow it for a token
        // spanning pieces: a fault of the document, not of this program.
        void* buffer = XML_GetBuffer(m_parser, static_cast<int>(length));
        if (buffer == nullptr)
            return ExpatError(shownPath);
        std::uint32_t done = 0;
        if (!unit->Read(buffer, position, length, &done) || done != length)
            return InstallerStatus(
                ERROR, FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                       "(XMLParser::InternalLoad)",
                                       0, shownPath.c_str(), GetVolumeRoot(shownPath).c_str()));
        if (XML_ParseBuffer(m_parser, static_cast<int>(length), final) == XML_STATUS_ERROR)
            return ExpatError(shownPath);
        if (final)
            return InstallerStatus();
    }
}

InstallerStatus XMLParser::ExpatError(const std::string& shownPath) const
{
    const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(m_parser));
    return InstallerStatus(
        ERROR, FormatLocalized("Expat: %s at line %u of \"%s\". {ContactTechSupport} "
                               "(XMLParser::InternalLoad)",
                               text != nullptr ? text : "unknown error",
                               static_cast<unsigned>(XML_GetCurrentLineNumber(m_parser)),
                               shownPath.c_str()));
}

void XMLParser::OnStartElement(void* userData, const char* name, const char** attributes)
{
    XMLParser* parser = static_cast<XMLParser*>(userData);
    parser->m_status.Combine(parser->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* userData, const char* name)
{
    XMLParser* parser = static_cast<XMLParser*>(userData);
    parser->m_status.Combine(parser->EndElement(name));
}

void XMLParser::OnCharacterData(void* userData, const char* data, int length)
{
    XMLParser* parser = static_cast<XMLParser*>(userData);
    parser->m_status.Combine(parser->CharacterData(data, length));
}
