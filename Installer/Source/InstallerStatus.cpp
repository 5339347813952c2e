#include "InstallerStatus.h"

#include <string_view>
#include <vector>

#include "SymbolTable.h"

void InstallerStatus::Combine(const InstallerStatus& next)
{
    if (next.m_level >= m_level)
        *this = next;
}

InstallerStatus InstallerStatus::LoweredForOptional() const
{
    if (m_level == ERROR || m_level == CANCEL)
        return InstallerStatus(WARNING, m_message);
    return *this;
}

const char* InstallerStatus::GetLevelName(std::int32_t level)
{
    switch (level)
    {
    case SUCCESS:
        return "SUCCESS";
    case MESSAGE:
        return "MESSAGE";
    case WARNING:
        return "WARNING";
    case ERROR:
        return "  ERROR";
    case CANCEL:
        return " CANCEL";
    default:
        return "UNKNOWN";
    }
}

InstallerStatus MakeErrorStatus(const char* text)
{
    return InstallerStatus(ERROR, text != nullptr ? text : "");
}

namespace
{

constexpr std::uint32_t k_formatBufferSize = k_maximumMessageLength + 1;

// The length of the text once an incomplete UTF-8 sequence at its end is
// dropped. Only a sequence that a proper lead byte starts counts: bytes that
// are no UTF-8 at all are left as they are.
std::size_t WithoutSplitCharacter(const char* text, std::size_t length)
{
    std::size_t start = length;
    std::size_t continuations = 0;
    while (start > 0 && continuations < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
    {
        --start;
        ++continuations;
    }
    if (start == 0)
        return length;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    std::size_t expected = 0;
    if ((lead & 0xE0) == 0xC0)
        expected = 2;
    else if ((lead & 0xF0) == 0xE0)
        expected = 3;
    else if ((lead & 0xF8) == 0xF0)
        expected = 4;
    if (expected != 0 && continuations + 1 < expected)
        return start - 1;
    return length;
}

// Formats into the fixed message buffer; a text that did not fit is cut at
// a character boundary.
std::string FormatBounded(const char* format, va_list arguments)
{
    char buffer[k_formatBufferSize];
    const int full = Varnholt::String::VPrintf(buffer, sizeof(buffer), format, arguments);
    std::size_t length = std::char_traits<char>::length(buffer);
    if (full > static_cast<int>(k_maximumMessageLength))
        length = WithoutSplitCharacter(buffer, length);
    return std::string(buffer, length);
}

// --- Conversions of localised texts -----------------------------------------
//
// A localised value replaces its key inside a printf format, so its
// conversions must take exactly the arguments the key's take. A conversion is
// described by the kind of argument it reads; flags, width and precision do
// not change that kind and may differ between key and value.

struct Conversion
{
    std::string kind;          // length modifier and kind letter, as "lli" or "s"
    std::uint32_t number = 0;     // the "n$" argument number, 0 when not numbered
    std::size_t end = 0;          // one past the conversion letter
    std::size_t lengthBegin = 0;  // where the length modifier is written
};

struct ConversionList
{
    bool valid = true; // false for "%n", '*', an unknown or unfinished conversion
    std::vector<Conversion> conversions;
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads digits; false when there were none or the number is absurdly long.
bool ReadNumber(const std::string& text, std::size_t& at, std::uint32_t& value)
{
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && IsDigit(text[at]))
    {
        if (at - start >= 6)
            return false;
        value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
        ++at;
    }
    return at > start;
}

// The kind letter that groups conversion characters taking the same argument.
char KindOf(char conversion)
{
    switch (conversion)
    {
    case 'd':
    case 'i':
        return 'i';
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        return 'u';
    case 'c':
        return 'c';
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return 'f';
    case 's':
        return 's';
    case 'p':
        return 'p';
    default:
        return 0; // 'n', 'm' and everything unknown
    }
}

// The length modifier at `at`, normalised: "I64" and "q" are "ll".
std::string ReadLengthModifier(const std::string& text, std::size_t& at)
{
    if (text.compare(at, 3, "I64") == 0)
    {
        at += 3;
        return "ll";
    }
    for (const char* modifier : {"hh", "ll", "h", "l", "L", "q", "j", "z", "t"})
    {
        const std::size_t length = std::char_traits<char>::length(modifier);
        if (text.compare(at, length, modifier) == 0)
        {
            at += length;
            return modifier[0] == 'q' ? "ll" : modifier;
        }
    }
    return "";
}

// Parses the conversion starting at the '%' at `at`; false when it is not
// one this program lets a localised text use. "%%" gives an empty kind.
bool ParseConversion(const std::string& text, std::size_t at, Conversion& out)
{
    out = Conversion();
    ++at;
    if (at < text.size() && text[at] == '%')
    {
        out.end = at + 1;
        return true;
    }
    std::size_t numberEnd = at;
    std::uint32_t number = 0;
    if (ReadNumber(text, numberEnd, number) && numberEnd < text.size() && text[numberEnd] == '$')
    {
        if (number == 0)
            return false;
        out.number = number;
        at = numberEnd + 1;
    }
    while (at < text.size() && std::string_view("-+ #0'").find(text[at]) != std::string_view::npos)
        ++at;
    std::uint32_t ignored = 0;
    if (at < text.size() && text[at] == '*')
        return false;
    if (at < text.size() && IsDigit(text[at]) && !ReadNumber(text, at, ignored))
        return false;
    if (at < text.size() && text[at] == '.')
    {
        ++at;
        if (at < text.size() && text[at] == '*')
            return false;
        if (at < text.size() && IsDigit(text[at]) && !ReadNumber(text, at, ignored))
            return false;
    }
    out.lengthBegin = at;
    std::string length = ReadLengthModifier(text, at);
    if (at >= text.size())
        return false;
    const char kind = KindOf(text[at]);
    if (kind == 0)
        return false;
    // 'l' does not change what a floating conversion reads.
    if (kind == 'f' && length == "l")
        length.clear();
    out.kind = length + kind;
    out.end = at + 1;
    return true;
}

ConversionList ParseConversions(const std::string& text)
{
    ConversionList list;
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at))
    {
        Conversion conversion;
        if (!ParseConversion(text, at, conversion))
        {
            list.valid = false;
            return list;
        }
        at = conversion.end;
        if (!conversion.kind.empty())
            list.conversions.push_back(conversion);
    }
    return list;
}

// True when the value's conversions read the key's arguments: the same kinds
// in the same order, or, when `numberingAllowed`, every conversion numbered,
// each number naming an argument of the key of its own kind and every
// argument of the key used.
bool ConversionsMatch(const ConversionList& key, const ConversionList& value,
                      bool numberingAllowed)
{
    if (!key.valid || !value.valid)
        return false;
    const bool numbered = !value.conversions.empty() && value.conversions[0].number != 0;
    if (!numbered)
    {
        if (key.conversions.size() != value.conversions.size())
            return false;
        for (std::size_t i = 0; i < key.conversions.size(); ++i)
            if (value.conversions[i].number != 0 ||
                value.conversions[i].kind != key.conversions[i].kind)
                return false;
        return true;
    }
    if (!numberingAllowed)
        return false;
    std::vector<bool> used(key.conversions.size(), false);
    for (const Conversion& conversion : value.conversions)
    {
        if (conversion.number == 0 || conversion.number > key.conversions.size() ||
            key.conversions[conversion.number - 1].kind != conversion.kind)
            return false;
        used[conversion.number - 1] = true;
    }
    for (bool wasUsed : used)
        if (!wasUsed)
            return false;
    return true;
}

// The value as it goes into the format: "%I64" written as "%ll", the form
// the printf engine reads.
std::string WithPrintfLengths(const std::string& value, const ConversionList& list)
{
    std::string out;
    std::size_t copied = 0;
    for (const Conversion& conversion : list.conversions)
    {
        if (value.compare(conversion.lengthBegin, 3, "I64") != 0)
            continue;
        out.append(value, copied, conversion.lengthBegin - copied);
        out += "ll";
        copied = conversion.lengthBegin + 3;
    }
    out.append(value, copied, std::string::npos);
    return out;
}

// One "{Key}" of a template and the conversions of its key.
struct Reference
{
    std::size_t open = 0, close = 0; // offsets of the braces
    std::string key;
    ConversionList keyConversions;
};

// The template's references, found as SymbolTable::Substitute finds them,
// and the number of conversions the template holds in all.
std::vector<Reference> FindReferences(const std::string& format, std::size_t& totalConversions)
{
    std::vector<Reference> references;
    totalConversions = 0;
    std::size_t searchFrom = 0;
    std::size_t open = 0, close = 0;
    while (FindSymbolReference(format, searchFrom, open, close))
    {
        Reference reference;
        reference.open = open;
        reference.close = close;
        reference.key = format.substr(open + 1, close - open - 1);
        reference.keyConversions = ParseConversions(reference.key);
        references.push_back(std::move(reference));
        searchFrom = close + 1;
    }
    // Conversions outside the braces count too: they share the arguments.
    std::string outside;
    std::size_t copied = 0;
    for (const Reference& reference : references)
    {
        outside.append(format, copied, reference.open - copied);
        totalConversions += reference.keyConversions.conversions.size();
        copied = reference.close + 1;
    }
    outside.append(format, copied, std::string::npos);
    totalConversions += ParseConversions(outside).conversions.size();
    return references;
}

// The text that replaces one reference: the localised value when its
// conversions fit the key, else what the table gives for a missing key.
std::string LocalizedReference(const Reference& reference, std::size_t totalConversions)
{
    const std::string* value = InstallerLocalization.Find(reference.key.c_str());
    if (value == nullptr)
        return InstallerLocalization.UnmappedSymbolSubstitution(reference.key.c_str());
    const ConversionList valueConversions = ParseConversions(*value);
    const bool numberingAllowed =
        totalConversions == reference.keyConversions.conversions.size();
    if (!ConversionsMatch(reference.keyConversions, valueConversions, numberingAllowed))
        return InstallerLocalization.UnmappedSymbolSubstitution(reference.key.c_str());
    return WithPrintfLengths(*value, valueConversions);
}

std::string LocalizeTemplate(const char* format)
{
    const std::string text = format;
    std::size_t totalConversions = 0;
    const std::vector<Reference> references = FindReferences(text, totalConversions);
    std::string out;
    std::size_t copied = 0;
    for (const Reference& reference : references)
    {
        out.append(text, copied, reference.open - copied);
        out += LocalizedReference(reference, totalConversions);
        copied = reference.close + 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

std::string VFormatString(const char* format, va_list arguments)
{
    if (format == nullptr)
        return std::string();
    return FormatBounded(format, arguments);
}

std::string FormatString(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = VFormatString(format, arguments);
    va_end(arguments);
    return text;
}

std::string VFormatLocalized(const char* format, va_list arguments)
{
    if (format == nullptr)
        return std::string();
    // The localised template's conversions were checked against the keys,
    // so it reads the arguments the compiler checked against the original.
    const std::string localized = LocalizeTemplate(format);
    return FormatBounded(localized.c_str(), arguments);
}

std::string FormatLocalized(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = VFormatLocalized(format, arguments);
    va_end(arguments);
    return text;
}

std::string LocalizedFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = VFormatLocalized(format, arguments);
    va_end(arguments);
    return text;
}
