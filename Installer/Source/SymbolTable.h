// Symbol tables: named sets of texts that other texts refer to as "{Name}".
//
// The installer keeps one table per purpose for the whole run (the
// localisation of messages, the product data, the product definitions, the
// page texts, the page visuals and the operations' symbols). Each is filled
// from the key and value lines of one element of a small XML document, or by
// definitions in code, during start-up on the main thread; afterwards the
// localisation and product tables are only read, by any thread, without a
// lock.
//
// Every table keeps two maps: the current values and the defaults that
// ResetToDefaults restores. Names are compared exactly (case-sensitive) and
// hashed with FNV-1a, so a table defined the same way iterates in the same
// order in every run.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "InstallerStatus.h"
#include "XMLParser.h"
#include "System/Module/Module.h"
#include "System/String/String.h"

class LineReader;
class LineWriter;

// Finds the next reference at or after `from`: the first '{' and the first
// '}' after it. Everything between is the name, an inner '{' included. False
// when there is no '{' or no '}' after it.
bool FindSymbolReference(const std::string& text, std::size_t from, std::size_t& open,
                         std::size_t& close);

class SymbolTable : public Varnholt::Using::ScopedUse
{
  public:
    SymbolTable();
    virtual ~SymbolTable() = default;

    SymbolTable(const SymbolTable&) = default;
    SymbolTable& operator=(const SymbolTable&) = default;

    bool Contains(const char* name) const;
    // The current value of the name; null when the table lacks it. The
    // pointer stays valid until the table is next changed.
    const std::string* Find(const char* name) const;

    // Sets the current value only: ResetToDefaults removes it again.
    void SetSymbol(const char* name, const char* value);
    // Sets the current value and the default.
    void DefineSymbol(const char* name, const char* value);
    void ResetToDefaults();
    // Empties both maps.
    void Clear();

    // Replaces every "{Name}" in one pass, left to right. An inserted value
    // is never scanned again, so a value holding braces stays as it is; a
    // '{' with no '}' after it leaves the rest of the text unchanged.
    std::string Substitute(const char* text) const;
    std::string Substitute(const std::string& text) const { return Substitute(text.c_str()); }

    // Reads key and value lines: the key is the line's first word, the value
    // the rest of the line after the blanks that follow the key, trailing
    // blanks included. Empty keys (empty or indented lines) and keys starting
    // with '#' are skipped; a repeated key is a WARNING and keeps its first
    // value. No line fails.
    InstallerStatus ReadTable(LineReader& reader);

    // Writes every current entry as one line, the XML-escaped key padded to
    // 49 characters, a space and the XML-escaped value, ended by CR LF. A line
    // is written whole however long its value.
    InstallerStatus WriteTable(LineWriter& writer) const;

    // The text used for a name the table lacks. This base class writes a
    // "Missing symbol" line to standard output and keeps the reference.
    virtual std::string UnmappedSymbolSubstitution(const char* name) const;

  private:
    using Map = std::unordered_map<Varnholt::String::SharedString, std::string,
                                   Varnholt::String::SharedStringHash,
                                   Varnholt::String::SharedStringEqual>;

    static void SetIn(Map& map, const char* name, const char* value);

    Map m_current;
    Map m_defaults;
};

// Tables whose missing names show as "<Name>": the texts a player reads
// then name what is missing without a line on standard output.
class LocalizationTable : public SymbolTable
{
  public:
    std::string UnmappedSymbolSubstitution(const char* name) const override;
};

// The start-up sequence's own table for its paths; a missing name gives "?".
class InstallerTomeSymbolTable : public SymbolTable
{
  public:
    std::string UnmappedSymbolSubstitution(const char* name) const override;
};

// The classes of the process-wide tables below; each global has its own.
namespace SymbolTableType
{
class Symbols : public SymbolTable
{
};
class InstallerProductDefs : public SymbolTable
{
};
// A missing name gives "", except "DisplayProductName", which gives the
// updater's own name.
class InstallerProductData : public SymbolTable
{
  public:
    std::string UnmappedSymbolSubstitution(const char* name) const override;
};
class InstallerLocalization : public LocalizationTable
{
};
class PageLocalization : public LocalizationTable
{
};
class PageVisuals : public LocalizationTable
{
};
} // namespace SymbolTableType

// The process-wide tables, made before main and destroyed at exit.
extern SymbolTableType::InstallerLocalization InstallerLocalization; // "Localization.xml"
extern SymbolTableType::InstallerProductData InstallerProductData;   // "ProductData.xml"
extern SymbolTableType::InstallerProductDefs InstallerProductDefs;   // filled by nothing
extern SymbolTableType::PageLocalization PageLocalization; // page texts and product data
extern SymbolTableType::PageVisuals PageVisuals;           // "PageVisuals.xml"
extern SymbolTableType::Symbols Symbols;                   // the operations' symbols

// The title of windows and sheets: "{OverrideTitle}" when the product data
// defines it, else "{DisplayProductName}", through InstallerProductData.
std::string GetProductTitle();

// Collects the text of one element and reads it into a table when the
// element ends.
class SymbolTableBlockParser
{
  public:
    // Entities may expand a document far beyond its own size; the text of
    // one block is capped like a document.
    static constexpr std::uint32_t k_blockTextLimit = k_documentSizeLimit;

    SymbolTableBlockParser();

  protected:
    // Opens the block; the element nested in itself is refused with an
    // ERROR naming it, and the open block goes on collecting.
    InstallerStatus BeginBlock(const char* elementName);
    // Inside the block the bytes are kept (true); outside they are dropped.
    // Text beyond k_blockTextLimit is dropped with all collected so far, and
    // the block reads nothing at its end.
    bool BlockCharacterData(const char* data, int length);
    // True once the open block's text passed k_blockTextLimit.
    bool BlockTextOverflowed() const { return m_textOverflowed; }
    // Reads the collected text into the table and closes the block; SUCCESS
    // and nothing read when no block is open.
    InstallerStatus EndBlock();

    SymbolTable* m_symbolTable = nullptr;
    bool m_insideSymbolTableBlock = false;

  private:
    std::vector<char> m_text;
    bool m_textOverflowed = false;
};

// Loads the text of one named element of a document into one table.
class SymbolTableParser : public XMLParser, private SymbolTableBlockParser
{
  public:
    // With clearFirst the table is emptied when the document starts;
    // without it the document's entries are added to what it holds.
    SymbolTableParser(SymbolTable& table, const char* elementName, bool clearFirst);

  protected:
    InstallerStatus BeginDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* data, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override;

  private:
    SymbolTable& m_table;
    std::string m_elementName;
    bool m_clearFirst;
};
