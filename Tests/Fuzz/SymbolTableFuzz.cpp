// Loads arbitrary bytes as a symbol-table document, then uses the table the
// ways the installer does: substitution of a text naming every key, the
// lines written for the uninstall data, and message templates whose
// localised values come from the document.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzDocumentUnit.h"
#include "LineIO.h"
#include "SymbolTable.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::string Unescape(const std::string& text)
{
    static const char* const k_entities[][2] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    std::string out;
    for (std::size_t at = 0; at < text.size();)
    {
        bool replaced = false;
        for (const auto& entity : k_entities)
        {
            const std::string name = entity[0];
            if (text.compare(at, name.size(), name) == 0)
            {
                out += entity[1];
                at += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[at++];
    }
    return out;
}

struct Entry
{
    std::string key;
    std::string value;
};

// The entries back from the written lines: the escaped key (which holds no
// blank) up to the first space, the value after the padding.
std::vector<Entry> EntriesOf(const std::string& written)
{
    std::vector<Entry> entries;
    for (std::size_t at = 0; at < written.size();)
    {
        const std::size_t end = written.find("\r\n", at);
        Check(end != std::string::npos);
        const std::string line = written.substr(at, end - at);
        const std::size_t space = line.find(' ');
        Check(space != std::string::npos && space > 0);
        const std::size_t valueStart = (space > 49 ? space : 49) + 1;
        Check(valueStart <= line.size());
        entries.push_back({Unescape(line.substr(0, space)), Unescape(line.substr(valueStart))});
        at = end + 2;
    }
    return entries;
}

// Keys whose templates the program writes with these arguments.
const char* const k_templateKeys[] = {"CouldntRename%sTo%s", "Size%llu", "Count%d",
                                      "Ratio%.1f", "Plain", "Char%c"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    LocalizationTable table;
    {
        Varnholt::IOUnit* unit = FuzzSupport::MakeDocumentUnit(data, size);
        SymbolTableParser parser(table, "localization", true);
        parser.InternalLoad(unit, "Localization.xml");
        Varnholt::IOUnit::Release(unit);
    }

    LineWriter writer;
    Check(table.WriteTable(writer).GetLevel() == SUCCESS);
    const std::vector<Entry> entries = EntriesOf(std::string(writer.GetPendingText()));

    std::string everyKey;
    for (const Entry& entry : entries)
    {
        const std::string* value = table.Find(entry.key.c_str());
        Check(value != nullptr && *value == entry.value);
        everyKey += "{" + entry.key + "}";
    }
    table.Substitute(everyKey);

    InstallerLocalization.Clear();
    std::size_t next = 0;
    for (const Entry& entry : entries)
        InstallerLocalization.DefineSymbol(entry.key.c_str(), entry.value.c_str());
    for (const char* key : k_templateKeys)
        if (!InstallerLocalization.Contains(key) && next < entries.size())
            InstallerLocalization.DefineSymbol(key, entries[next++].value.c_str());
    const std::string text =
        FormatLocalized("{CouldntRename%sTo%s} {Size%llu} {Count%d} %s {Ratio%.1f} {Plain} "
                        "{Char%c} (Fuzz::Template)",
                        "from", "to", 5ull, 7, "outside", 1.5, 'c');
    Check(text.size() <= k_maximumMessageLength);
    InstallerLocalization.Clear();
    return 0;
}
