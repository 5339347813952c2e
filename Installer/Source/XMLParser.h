// XMLParser: the one way the installer reads XML documents.
//
// A subclass receives the document as five callbacks that each return a
// status; the parser keeps the worst of them (the combining rule of
// InstallerStatus) and never stops reading because of one, so a document is
// always read to its end or to its first XML error. The kept status is never
// reset: once it holds an ERROR the loaders read nothing more.
//
// Documents are outside input. They are read in 128 KiB pieces into the XML
// library's own buffer, so no document is held whole; a document larger than
// the size limit is refused before anything is read. Nothing outside the
// document is ever read: external entities have no handler and parameter
// entities are not parsed, and the library's limits on entity expansion stay
// on.
#pragma once

#include <cstdint>

#include <string>

#include "InstallerFile.h"
#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"

struct XML_ParserStruct;

class XMLParser
{
  public:
    // The caps of documents in bytes: documents in general, and the command
    // and list files (the installer file list, uninstall data).
    static constexpr std::uint64_t k_defaultSizeLimit = k_documentSizeLimit;
    static constexpr std::uint64_t k_listSizeLimit = k_listFileSizeLimit;
    // Bytes handed to the XML library at a time.
    static constexpr std::uint32_t k_chunkSize = 131072;

    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // The member of the archive (any version); its display path is the
    // member name.
    InstallerStatus LoadFromArchive(QFileArchive archive, const char* memberName);
    // A disk file, opened for reading and writing or else for reading.
    InstallerStatus LoadFromFile(const char* path);
    // The data file of that name in the archive, as the engine's data-file
    // lookup finds it. When the lookup finds nothing: SUCCESS and nothing
    // parsed when optional, else the plain name is tried.
    InstallerStatus LoadFromArchiveSearchPath(QFileArchive archive, const char* name,
                                              bool optional);
    // Reads the document from the unit; displayPath names it in messages.
    InstallerStatus InternalLoad(Varnholt::IOUnit* unit, const char* displayPath);

    const InstallerStatus& GetStatus() const { return m_status; }
    void SetSizeLimit(std::uint64_t limit) { m_sizeLimit = limit; }
    std::uint64_t GetSizeLimit() const { return m_sizeLimit; }
    // The line the XML library is reading, from 1 (inside a callback, the
    // line of the element being reported).
    std::uint32_t GetCurrentLineNumber() const;

  protected:
    virtual InstallerStatus BeginDocument() = 0;
    // attributes: the XML library's null-terminated array of name and value
    // pointers.
    virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
    // data is not terminated.
    virtual InstallerStatus CharacterData(const char* data, int length) = 0;
    virtual InstallerStatus EndElement(const char* name) = 0;
    virtual InstallerStatus EndDocument() = 0;

  private:
    static void OnStartElement(void* userData, const char* name, const char** attributes);
    static void OnEndElement(void* userData, const char* name);
    static void OnCharacterData(void* userData, const char* data, int length);

    void ResetParser();
    InstallerStatus ParseChunks(Varnholt::IOUnit* unit, std::uint64_t size,
                                const std::string& shownPath);
    InstallerStatus ExpatError(const std::string& shownPath) const;

    InstallerStatus m_status;
    XML_ParserStruct* m_parser = nullptr;
    std::uint64_t m_sizeLimit = k_defaultSizeLimit;
};
