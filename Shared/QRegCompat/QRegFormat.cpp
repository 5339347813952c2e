/*
 * Turns cached values into text records and reads such text back. On the way out, AppendRecord
 * picks the tag from the value's type and passes strings and binary data through
 * WriteEscapedBytes. On the way in, ParsePreferenceText takes a name line, has ReadValue consume
 * the value line and hands both to the sink. The reading steps share one position, and each must
 * leave it at the start of the next line, or the records after it would be read out of step.
 */
#include "Shared/QRegCompat/QRegFormat.h"

#include "System/Memory/Memory.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace QRegCompat
{

namespace Memory = Varnholt::Memory;

// ---------------------------------------------------------------------------
// QRegValue

QRegValue::QRegValue(QRegValue&& other) noexcept
    : m_type(other.m_type), m_number(other.m_number), m_data(other.m_data), m_size(other.m_size)
{
    // The block now belongs to this value; a pointer left in other would make both destructors
    // free it.
    other.m_type = QRegTypeNone;
    other.m_number = 0;
    other.m_data = nullptr;
    other.m_size = 0;
}

QRegValue& QRegValue::operator=(QRegValue&& other) noexcept
{
    // Without this check a self-move would free the value's own block and then copy the cleared
    // fields.
    if (this != &other)
    {
        Clear();
        m_type = other.m_type;
        m_number = other.m_number;
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_type = QRegTypeNone;
        other.m_number = 0;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void QRegValue::Clear()
{
    Memory::Free(m_data);
    m_data = nullptr;
    m_type = QRegTypeNone;
    m_number = 0;
    m_size = 0;
}

void QRegValue::SetNumber(std::int32_t number)
{
    Clear();
    m_type = QRegTypeNumber;
    m_number = number;
}

void QRegValue::SetString(const char* text, std::size_t length)
{
    // The old block goes before the copy is made, so text must not point into this same value.
    Clear();
    // The extra byte gives even an empty string a block. The length is not kept: m_size stays 0
    // and AppendRecord measures up to the first zero.
    char* block = static_cast<char*>(Memory::Allocate(static_cast<std::uint64_t>(length) + 1));
    if (length != 0)
        std::memcpy(block, text, length);
    block[length] = '\0';
    m_type = QRegTypeString;
    m_data = block;
}

void QRegValue::SetBinary(const void* data, std::uint32_t size)
{
    Clear();
    m_type = QRegTypeBinary;
    m_size = size;
    // Empty data leaves the block null; the value still has type binary, and WriteEscapedBytes
    // reads nothing for a count of 0.
    if (size != 0)
    {
        m_data = Memory::Allocate(size);
        std::memcpy(m_data, data, size);
    }
}

// ---------------------------------------------------------------------------
// Escaping

namespace
{

constexpr char k_hexDigits[] = "0123456789ABCDEF";

// The parameter is unsigned so that bytes from 0x80 up compare above the range instead of as
// negative numbers.
bool IsPlain(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7F && byte != '%'; }

void AppendPair(std::string& out, std::uint8_t byte)
{
    out += k_hexDigits[byte >> 4];
    out += k_hexDigits[byte & 0xF];
}

std::uint8_t DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    return 0;
}

} // namespace

void WriteEscapedBytes(std::string& out, const std::uint8_t* bytes, std::size_t count)
{
    bool inRun = false;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::uint8_t byte = bytes[i];
        // Looking one byte ahead decides whether a plain byte ends the run. The bytes 0A 42 0D
        // become "%0A420D%", with B kept inside as 42, while 0A 42 43 becomes "%0A%BC". A '%'
        // counts as special too, so inside a run it is written as 25 and cannot be mistaken for
        // the closing mark.
        const bool nextIsSpecial = i + 1 < count && !IsPlain(bytes[i + 1]);
        if (!inRun)
        {
            if (byte == '%')
                out += "%%";
            else if (IsPlain(byte))
                out += static_cast<char>(byte);
            else
            {
                out += '%';
                AppendPair(out, byte);
                inRun = true;
            }
        }
        else if (!IsPlain(byte) || nextIsSpecial)
        {
            // A plain byte between special ones stays inside the run.
            AppendPair(out, byte);
        }
        else
        {
            out += '%';
            out += static_cast<char>(byte);
            inRun = false;
        }
    }
    if (inRun)
        out += '%';
    out += '\n';
}

void ReadEscapedBytes(std::string_view text, std::size_t& position, std::string& out)
{
    bool inRun = false;
    bool digitSeen = false;
    bool highHalf = true;
    for (; position < text.size(); ++position)
    {
        const char c = text[position];
        // A newline ends the value even inside an open run, so a damaged value cannot swallow the
        // next record.
        if (c == '\n')
        {
            ++position;
            break;
        }
        if (c == '%')
        {
            // A run opened and closed with no digit in between is "%%".
            if (inRun && !digitSeen)
                out += '%';
            inRun = !inRun;
            digitSeen = false;
            highHalf = true;
        }
        else if (!inRun)
            out += c;
        else
        {
            // The first digit of a pair appends a byte at once and the second fills in its low
            // half. "%4A%" gives 0x40, then 0x4A; an odd digit, as in "%4%", leaves 0x40.
            const std::uint8_t digit = DigitValue(c);
            if (highHalf)
                out += static_cast<char>(digit << 4);
            else
                out.back() = static_cast<char>(static_cast<std::uint8_t>(out.back()) | digit);
            digitSeen = true;
            highHalf = !highHalf;
        }
    }
}

// ---------------------------------------------------------------------------
// Records

bool AppendRecord(std::string& out, std::string_view valuePath, const QRegValue& value)
{
    switch (value.Type())
    {
    case QRegTypeNumber: {
        // The longest number, "-2147483648", needs 12 bytes with its zero.
        char number[16];
        std::snprintf(number, sizeof number, "%d", value.Number());
        out += '#';
        out.append(valuePath);
        out += '\n';
        out += number;
        out += '\n';
        return true;
    }
    case QRegTypeString: {
        const char* text = value.Text();
        out += '$';
        out.append(valuePath);
        out += '\n';
        WriteEscapedBytes(out, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
        return true;
    }
    case QRegTypeBinary:
        out += '@';
        out.append(valuePath);
        out += '\n';
        WriteEscapedBytes(out, value.Bytes(), value.Size());
        return true;
    default:
        return false;
    }
}

namespace
{

// The line at position without its newline; position moves past the newline.
// False when the text ends before a newline (the line is then the rest).
bool TakeLine(std::string_view text, std::size_t& position, std::string_view& line)
{
    const std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos)
    {
        line = text.substr(position);
        position = text.size();
        return false;
    }
    line = text.substr(position, end - position);
    position = end + 1;
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A signed 32-bit decimal, optionally surrounded by blanks; nothing else.
bool ParseNumber(std::string_view line, std::int32_t& number)
{
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+'))
        negative = line[i++] == '-';
    const std::size_t digitsBegin = i;
    std::int64_t magnitude = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    {
        magnitude = magnitude * 10 + (line[i] - '0');
        // The limit is 2147483648, one above the largest positive value, because "-2147483648" is
        // valid. Checking after each digit also keeps the 64-bit magnitude from overflowing on
        // long digit strings.
        if (magnitude > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1)
            return false;
    }
    if (i == digitsBegin)
        return false;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    if (i != line.size())
        return false;
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    // Catches 2147483648 without a minus sign, which the limit in the loop lets through.
    if (signedValue > std::numeric_limits<std::int32_t>::max())
        return false;
    number = static_cast<std::int32_t>(signedValue);
    return true;
}

bool HasValueLine(char tag) { return tag == '#' || tag == '$' || tag == '@'; }

// The value of a known tag from its value line.
QRegValue ReadValue(char tag, std::string_view text, std::size_t& position)
{
    QRegValue value;
    if (tag == '#')
    {
        std::string_view line;
        // The result is ignored on purpose: a last number line without its newline still counts.
        TakeLine(text, position, line);
        std::int32_t number = 0;
        if (ParseNumber(line, number))
            value.SetNumber(number);
        return value;
    }
    std::string bytes;
    // Each character read adds at most one byte, so the result is never longer than the text and a
    // file within k_maxPreferenceFileSize fits the 32-bit size below.
    ReadEscapedBytes(text, position, bytes);
    if (tag == '$')
        value.SetString(bytes.data(), bytes.size());
    else
        value.SetBinary(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return value;
}

} // namespace

void ParsePreferenceText(std::string_view text, RecordSink& sink)
{
    std::size_t position = 0;
    while (position < text.size())
    {
        std::string_view line;
        if (!TakeLine(text, position, line))
            return; // a name line cut off by the end of the file
        if (line.empty())
            continue;
        const char tag = line[0];
        const std::string_view name = line.substr(1);
        const bool hasValue = HasValueLine(tag);
        // An empty value line still has its newline, so "$Name" followed by two newlines is an
        // empty string, while with one newline the record is dropped.
        if (hasValue && position >= text.size())
            return; // the value line is missing: a truncated record
        const bool keep = name.size() <= k_maxRecordNameLength && name.find('\0') == std::string_view::npos;
        if (!keep)
        {
            // The value line must be skipped with its name, or it would be taken for the next
            // record's name line. Escaped values hold no raw newline, so one line is enough.
            if (hasValue)
                TakeLine(text, position, line);
            continue;
        }
        // The name is a view into text, so a sink that keeps it longer than the text lives must
        // copy it. For an unknown tag the position stays just after the name line, and the next
        // line is read as a new record.
        sink.OnRecord(name, hasValue ? ReadValue(tag, text, position) : QRegValue());
    }
}

} // namespace QRegCompat
