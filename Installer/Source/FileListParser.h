// FileListParser: reads an installer file list ("InstallerFileList.xml")
// once, start to end, and appends the operations its elements stand for, in
// document order, to an OperationList. Nothing runs while it parses, except
// `replace` (sets a symbol of Symbols) and `reuse_archive` (opens an archive
// kept open for the run).
//
// Elements are dispatched through two tag tables, start tags and end tags,
// each an AttributeParser from the element name to a handler of the parser.
// The program's tables are fixed (FileListTags.cpp); every operation class
// enters them there, as a line
//
//   {"archive", &FileListParser::CreateOp<OpenArchive>},
//
// in the start-tag or end-tag entries, with its header included above them.
// A tag that is in neither table is an unrecognised element. A test may make
// tables of its own current with SetFileListTags, for instance recording
// stand-ins in front of the program's entries (the first entry of a name
// wins).
//
// The file list is outside input. A document over 64 MiB is refused before
// it is read; one parse creates at most k_maximumOperations operations; and
// attribute values expanded through Symbols are bounded one by one and in
// all, since a `replace` may set a large value that many elements expand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AttributeParser.h"
#include "Conditions.h"
#include "DatasetParser.h"
#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"
#include "XMLParser.h"

class OperationList;
class FileListParser;

namespace Varnholt {
class IOUnit;
}

// An element handler takes the element's attribute list (empty for end
// tags).
using FileListTagTable = AttributeParser<FileListParser, const char**>;

struct FileListTags
{
    const FileListTagTable* start;
    const FileListTagTable* end;
};

// The program's tables, built on first use.
const FileListTags& ProgramFileListTags();
// Their entries, each list ended by a null name, for tests that build tables
// of their own around them.
const FileListTagTable::Entry* ProgramStartTagEntries();
const FileListTagTable::Entry* ProgramEndTagEntries();
// The tables parsers read: the program's, unless a test made its own
// current. SetFileListTags(null) makes the program's current again and
// answers the previous tables (null for the program's).
const FileListTags& CurrentFileListTags();
const FileListTags* SetFileListTags(const FileListTags* tags);

// Resets Symbols to its defaults and parses the document into the list. The
// answer is the worst status of the handlers, or the reader's own error.
InstallerStatus LoadFileListFromFile(const char* path, OperationList& operations);
InstallerStatus LoadFileListFromArchive(QFileArchive archive, const char* memberName,
                                        OperationList& operations);
// The same from a unit already open (the fuzz target's memory document);
// displayPath names it in messages.
InstallerStatus LoadFileListFromUnit(Varnholt::IOUnit* unit, const char* displayPath,
                                     OperationList& operations);

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser
{
  public:
    static constexpr std::uint64_t k_maximumDocumentSize = 64ull * 1024 * 1024;
    static constexpr std::uint32_t k_maximumOperations = 1048576;
    static constexpr std::size_t k_maximumExpandedValue = 64 * 1024;
    static constexpr std::uint64_t k_maximumExpandedTotal = 128ull * 1024 * 1024;

    explicit FileListParser(OperationList& operations);
    ~FileListParser() override;

    // Expands every "{Name}" of the value through Symbols, as operation
    // attribute handlers do before they store a text. Beyond the limits (one
    // value, or all values of the running parse together) the answer is an
    // ERROR and expanded is left as it was.
    static InstallerStatus ExpandAttribute(const char* value, std::string& expanded);
    // Starts a new budget for ExpandAttribute (each load does).
    static void ResetExpansionBudget();
    // Counts size bytes of text expanded another way (through another
    // table) against the same budget: ERROR, and nothing counted, beyond it.
    static InstallerStatus ChargeExpansion(std::size_t size);

    // --- Element handlers, named in the tag tables.

    // The generic handler of an operation class T (see FileOperation.h).
    template <typename T>
    InstallerStatus CreateOp(const char** attributes)
    {
        if (IsSkipping())
            return InstallerStatus();
        if (m_created >= k_maximumOperations)
            return TooManyOperations();
        FileOperationPointer operation;
        InstallerStatus status = T::Create(operation, attributes);
        return AppendCreated(std::move(operation), std::move(status));
    }
    // Tags that do nothing (`then` has its own).
    InstallerStatus DoNothing(const char** attributes);
    // `replace`, `reuse_archive`.
    InstallerStatus CreateSymbol(const char** attributes);
    InstallerStatus ReuseArchive(const char** attributes);
    // `copy` and `extract`, `move`: the deprecated forms, rewritten into the
    // repack elements.
    InstallerStatus SynthesizeCopyOp(const char** attributes);
    InstallerStatus SynthesizeMoveOp(const char** attributes);
    // `install`: the start of a one-pass install; its end runs the platform
    // block and the `multipass_install` end.
    InstallerStatus StartInstall(const char** attributes);
    InstallerStatus EndInstall(const char** attributes);

    // `nonfatal`: its end tag makes an EndNonfatal exactly when its own
    // start tag made a BeginNonfatal, so the depth never falls below 0
    // whatever the skip state does between the two.
    InstallerStatus StartNonfatal(const char** attributes);
    InstallerStatus FinishNonfatal(const char** attributes);

    // Elements are skipped inside a false branch and inside a named data
    // set.
    bool IsSkipping() const { return IsConditionSkipping() || !IsValidSet(); }
    // The line of the element being read, from 1.
    std::uint32_t GetCurrentLine() const { return GetCurrentLineNumber(); }

    // Runs the handler of a tag through the current tables, as the document
    // would; an unknown tag answers the unrecognised-element ERROR.
    InstallerStatus RunStartTag(const char* name, const char** attributes);
    InstallerStatus RunEndTag(const char* name);

  protected:
    InstallerStatus BeginDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* data, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override;

  private:
    InstallerStatus AppendCreated(FileOperationPointer operation, InstallerStatus status);
    InstallerStatus TooManyOperations() const;

    OperationList& m_operations;
    std::uint32_t m_created = 0;
    // One entry per open `nonfatal`: whether it made a BeginNonfatal.
    std::vector<bool> m_nonfatalOpened;
    const FileListTags& m_tags;
};
