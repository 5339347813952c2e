/*
 * Keeps named texts, reads them from lines of key and value, and puts them in place of "{name}"
 * references. A table holds two maps: the current values, which lookups and output use, and the
 * defaults, which a reset copies back. The block parser gathers an element's text between its
 * begin and end calls, then hands it to a table in one go; SymbolTableParser drives it for a
 * document with one kind of element. Derived tables differ in what they put for an unknown name.
 */
#include "SymbolTable.h"

#include <cstdio>
#include <cstring>

#include "LineIO.h"
#include "StringUtilities.h"

namespace
{

constexpr const char* k_moduleName = "SymbolTable";
constexpr std::uint32_t k_blockReserve = 4096;
constexpr int k_keyColumnWidth = 49;

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

// Pairs the first '{' with the next '}', so in "{a{b}" the name is "a{b", and "{}" counts as a
// reference with an empty name. open and close are written on success only.
bool FindSymbolReference(const std::string& text, std::size_t from, std::size_t& open,
                         std::size_t& close)
{
    const std::size_t opening = text.find('{', from);
    if (opening == std::string::npos)
        return false;
    const std::size_t closing = text.find('}', opening + 1);
    if (closing == std::string::npos)
        return false;
    open = opening;
    close = closing;
    return true;
}

// --- SymbolTable -------------------------------------------------------------

SymbolTable::SymbolTable() : ScopedUse(k_moduleName)
{
    Varnholt::Using::AddDependency(k_moduleName, "Varnholt::Memory");
}

bool SymbolTable::Contains(const char* name) const
{
    return Find(name) != nullptr;
}

// The pointer leads into the map of current values, so it must not be kept across Clear or
// ResetToDefaults.
const std::string* SymbolTable::Find(const char* name) const
{
    const auto found = m_current.find(Varnholt::String::SharedString(OrEmpty(name)));
    return found == m_current.end() ? nullptr : &found->second;
}

void SymbolTable::SetIn(Map& map, const char* name, const char* value)
{
    const auto found = map.find(Varnholt::String::SharedString(OrEmpty(name)));
    if (found != map.end())
    {
        found->second = OrEmpty(value);
        return;
    }
    map.emplace(Varnholt::String::SharedString(Varnholt::String::SharedString::k_own, name),
                OrEmpty(value));
}

// Leaves the defaults alone: ResetToDefaults undoes the change, or drops the symbol if it has no
// default.
void SymbolTable::SetSymbol(const char* name, const char* value)
{
    SetIn(m_current, name, value);
}

void SymbolTable::DefineSymbol(const char* name, const char* value)
{
    SetIn(m_current, name, value);
    SetIn(m_defaults, name, value);
}

void SymbolTable::ResetToDefaults()
{
    m_current = m_defaults;
}

void SymbolTable::Clear()
{
    m_current.clear();
    m_defaults.clear();
}

std::string SymbolTable::Substitute(const char* text) const
{
    std::string out = OrEmpty(text);
    std::size_t searchFrom = 0;
    std::size_t open = 0, close = 0;
    while (FindSymbolReference(out, searchFrom, open, close))
    {
        const std::string name = out.substr(open + 1, close - open - 1);
        const std::string* value = Find(name.c_str());
        const std::string replacement =
            value != nullptr ? *value : UnmappedSymbolSubstitution(name.c_str());
        out.replace(open, close - open + 1, replacement);
        // The search goes on behind the inserted text: with A = "{B}", "{A}!" becomes "{B}!" and
        // stays so. Scanning the insertion again would never end for a value that names itself, or
        // for the base class's answer to an unknown name, which is the reference unchanged.
        searchFrom = open + replacement.size();
    }
    return out;
}

std::string SymbolTable::UnmappedSymbolSubstitution(const char* name) const
{
    std::printf("Missing symbol {%s}! (SymbolTable::UnmappedSymbolSubstitution)\n", OrEmpty(name));
    std::fflush(stdout);
    return std::string("{") + OrEmpty(name) + "}";
}

InstallerStatus SymbolTable::ReadTable(LineReader& reader)
{
    InstallerStatus result;
    while (!reader.IsAtEnd())
    {
        const std::string key = reader.ReadWord();
        const std::string value = reader.ReadLine();
        // Tested after both reads, so the rest of a skipped line is consumed and not taken for the
        // next key.
        if (key.empty() || key[0] == '#')
            continue;
        // The first entry wins. The test looks at the current values, so a symbol from an earlier
        // read or from SetSymbol also counts as a duplicate and keeps its value.
        if (Contains(key.c_str()))
        {
            result.Combine(InstallerStatus(
                WARNING, FormatString("A symbol table contains multiple entries with the key "
                                      "\"%1$s\". (SymbolTable::ReadTable)",
                                      key.c_str())));
            continue;
        }
        DefineSymbol(key.c_str(), value.c_str());
    }
    return result;
}

InstallerStatus SymbolTable::WriteTable(LineWriter& writer) const
{
    InstallerStatus result;
    for (const auto& [name, value] : m_current)
    {
        // Built as a growing text, not through the 1024-byte formatter, so a
        // long value is never cut inside an entity.
        std::string line = XMLEscape(name.GetText());
        // Padding is measured after escaping: "A&B" takes 7 bytes and gets 42 spaces, so the value
        // starts at offset 50. A longer name stays whole and pushes its value to the right.
        if (line.size() < static_cast<std::size_t>(k_keyColumnWidth))
            line.resize(k_keyColumnWidth, ' ');
        line += ' ';
        line += XMLEscape(value);
        result.Combine(writer.WriteLine(line));
    }
    return result;
}

// --- The table classes -------------------------------------------------------

std::string LocalizationTable::UnmappedSymbolSubstitution(const char* name) const
{
    return std::string("<") + OrEmpty(name) + ">";
}

std::string InstallerTomeSymbolTable::UnmappedSymbolSubstitution(const char*) const
{
    return "?";
}

std::string SymbolTableType::InstallerProductData::UnmappedSymbolSubstitution(
    const char* name) const
{
    if (std::strcmp(OrEmpty(name), "DisplayProductName") == 0)
        return "Varnholt Updater";
    return std::string();
}

SymbolTableType::InstallerLocalization InstallerLocalization;
SymbolTableType::InstallerProductData InstallerProductData;
SymbolTableType::InstallerProductDefs InstallerProductDefs;
SymbolTableType::PageLocalization PageLocalization;
SymbolTableType::PageVisuals PageVisuals;
SymbolTableType::Symbols Symbols;

// Presence decides, not content: an OverrideTitle defined as "" gives an empty title. With neither
// symbol defined, the table's own fallback supplies the text.
std::string GetProductTitle()
{
    if (InstallerProductData.Contains("OverrideTitle"))
        return InstallerProductData.Substitute("{OverrideTitle}");
    return InstallerProductData.Substitute("{DisplayProductName}");
}

// --- SymbolTableBlockParser --------------------------------------------------

SymbolTableBlockParser::SymbolTableBlockParser()
{
    m_text.reserve(k_blockReserve);
}

InstallerStatus SymbolTableBlockParser::BeginBlock(const char* elementName)
{
    if (m_insideSymbolTableBlock)
        return InstallerStatus(
            ERROR, FormatString("Element \"%s\" is nested in itself! "
                                "(SymbolTableParser::StartElement)",
                                OrEmpty(elementName)));
    m_insideSymbolTableBlock = true;
    return InstallerStatus();
}

// Returns whether a block is open, not whether the data was kept: an empty piece, or one after an
// overflow, also gives true.
bool SymbolTableBlockParser::BlockCharacterData(const char* data, int length)
{
    if (!m_insideSymbolTableBlock)
        return false;
    if (m_textOverflowed || data == nullptr || length <= 0)
        return true;
    if (m_text.size() + static_cast<std::size_t>(length) > k_blockTextLimit)
    {
        m_textOverflowed = true;
        // Swapping with an empty vector gives the memory back, which clear() would not. The text
        // is dropped whole, so no entry cut in half reaches the table.
        std::vector<char>().swap(m_text);
        return true;
    }
    m_text.insert(m_text.end(), data, data + length);
    return true;
}

// m_text must stay filled until ReadTable returns, since the reader works on a pointer to it.
// After an overflow, or with no table set, nothing is read, but the block still closes and the
// state is ready for the next one.
InstallerStatus SymbolTableBlockParser::EndBlock()
{
    if (!m_insideSymbolTableBlock)
        return InstallerStatus();
    InstallerStatus status;
    if (m_symbolTable != nullptr && !m_textOverflowed)
    {
        LineReader reader;
        reader.Begin(m_text.data(), static_cast<std::uint32_t>(m_text.size()));
        status = m_symbolTable->ReadTable(reader);
    }
    m_text.clear();
    m_textOverflowed = false;
    m_insideSymbolTableBlock = false;
    return status;
}

// --- SymbolTableParser -------------------------------------------------------

SymbolTableParser::SymbolTableParser(SymbolTable& table, const char* elementName,
                                     bool clearFirst)
    : m_table(table), m_elementName(OrEmpty(elementName)), m_clearFirst(clearFirst)
{
}

// Sets the table that EndBlock fills, so it has to run before the element ends. Without
// clearFirst, symbols already in the table win over entries of the same name.
InstallerStatus SymbolTableParser::BeginDocument()
{
    if (m_clearFirst)
        m_table.Clear();
    m_symbolTable = &m_table;
    return InstallerStatus();
}

// The same element inside itself gets BeginBlock's nesting error, any other name the error below.
// Attributes are ignored.
InstallerStatus SymbolTableParser::StartElement(const char* name, const char**)
{
    if (m_elementName == OrEmpty(name))
        return BeginBlock(name);
    return InstallerStatus(
        ERROR, FormatString("Unknown element \"%s\"! (SymbolTableParser::StartElement)",
                            OrEmpty(name)));
}

InstallerStatus SymbolTableParser::CharacterData(const char* data, int length)
{
    // Comparing the flag before and after makes the one call that overflows report the error;
    // later pieces of the element are dropped with a success.
    const bool wasOverflowed = BlockTextOverflowed();
    BlockCharacterData(data, length);
    if (!wasOverflowed && BlockTextOverflowed())
        return InstallerStatus(
            ERROR, FormatString("The text of element \"%s\" is larger than %u bytes. "
                                "(SymbolTableParser::CharacterData)",
                                m_elementName.c_str(), k_blockTextLimit));
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name)
{
    if (m_elementName == OrEmpty(name))
        return EndBlock();
    return InstallerStatus(
        ERROR, FormatString("Unknown element \"%s\"! (SymbolTableParser::EndElement)",
                            OrEmpty(name)));
}

InstallerStatus SymbolTableParser::EndDocument()
{
    return InstallerStatus();
}
