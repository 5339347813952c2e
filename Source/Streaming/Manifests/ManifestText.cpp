/*
 * Splits manifest text in place, without copying: GetItemTag cuts off one line and reports how far
 * to advance, TrimItemText strips a piece, and the three record readers break a ';' line into a
 * struct through RecordFields. The results point into the caller's buffer, which must be writable
 * and outlive them. Numbers go through atoi or atoll, so a field that doesn't begin with a number
 * reads as 0.
 */
#include "Streaming/Manifests/ManifestText.h"

#include <cstdlib>

namespace Varnholt::File::Manifests
{

namespace
{

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || IsLineEnd(c); }

// Walks the fields of a ';' record. Each call to Next hands out the next
// field that a separator follows, writing NULs over that separator run;
// when none is left, Rest is the text after the last separator.
class RecordFields
{
public:
    explicit RecordFields(char* text) : m_cursor(text) {}

    // A leading ';' yields an empty first field; "a;;b" yields "a" and leaves "b" to Rest. On
    // false neither text nor cursor has changed.
    bool Next(char** field)
    {
        char* p = m_cursor;
        while (*p != '\0' && *p != ';')
            ++p;
        if (*p == '\0')
            return false;
        *field = m_cursor;
        while (*p == ';')
            *p++ = '\0';
        m_cursor = p;
        return true;
    }

    char* Rest() const { return m_cursor; }

private:
    char* m_cursor;
};

} // namespace

bool GetItemTag(char* text, std::uint32_t length, char** value, char** key, std::uint32_t* consumed,
                LastLine lastLine)
{
    if (text == nullptr || length == 0 || text[0] == '\0')
        return false;
    std::uint32_t end = 0;
    while (end < length && text[end] != '\0' && !IsLineEnd(text[end]))
        ++end;
    const bool ended = end < length && IsLineEnd(text[end]);
    // Refuses before anything is written, so a failed call leaves the text as it was.
    if (!ended && lastLine == LastLine::MustEnd)
        return false;

    // The key ends at the first '=', the value begins after the last; every
    // '=' becomes a NUL so that both are terminated in place.
    char* firstEqual = nullptr;
    char* lastEqual = nullptr;
    for (std::uint32_t i = 0; i < end; ++i)
    {
        if (text[i] != '=')
            continue;
        if (firstEqual == nullptr)
            firstEqual = text + i;
        lastEqual = text + i;
        text[i] = '\0';
    }
    *key = firstEqual != nullptr ? text : nullptr;
    *value = lastEqual != nullptr ? lastEqual + 1 : text;

    // Clearing the whole run swallows blank lines: "a=1" followed by CR LF CR LF gives a consumed
    // of 7.
    std::uint32_t next = end;
    while (next < length && IsLineEnd(text[next]))
        text[next++] = '\0';
    *consumed = next;
    return true;
}

char* TrimItemText(char* text)
{
    if (text == nullptr)
        return nullptr;
    while (IsTrimmed(*text))
        ++text;
    char* end = text;
    while (*end != '\0')
        ++end;
    // In an all-blank text the first loop has already reached the NUL; end > text then stops this
    // one from reading before it.
    while (end > text && IsTrimmed(end[-1]))
        *--end = '\0';
    return text;
}

bool ReadSourceRecord(char* text, SourceRecord* record)
{
    if (text == nullptr || *text == '\0')
        return false;
    RecordFields fields(text);
    char* field = nullptr;
    int taken = 0;
    while (taken < 2 && fields.Next(&field))
    {
        if (taken == 0)
            record->id = field;
        else
            record->url = field;
        ++taken;
    }
    if (taken == 1)
        record->url = fields.Rest();
    return true;
}

bool ReadTransportRecord(char* text, TransportRecord* record)
{
    if (text == nullptr || *text == '\0')
        return false;
    RecordFields fields(text);
    char* field = nullptr;
    std::uint32_t taken = 0;
    while (fields.Next(&field))
    {
        if (taken == 0)
            record->name = field;
        else if (taken == 1)
            record->md5size = std::atoi(field);
        else if (taken == 2)
            record->splitsize = std::atoi(field);
        else if (taken >= 4)
            ++record->entries;
        ++taken;
    }
    // In "t;16;64;x;a;b" the loop counts a and this line counts b, giving 2. After a trailing ';'
    // the rest is empty and adds nothing.
    if (taken >= 4 && *fields.Rest() != '\0')
        ++record->entries;
    return true;
}

bool ReadFileRecord(char* text, FileRecord* record)
{
    if (text == nullptr || *text == '\0')
        return false;
    RecordFields fields(text);
    char* field = nullptr;
    int taken = 0;
    while (fields.Next(&field))
    {
        if (taken == 0)
            record->name = field;
        else if (taken == 1)
            record->size = std::atoll(field);
        else if (taken == 2)
            record->fileversion = field;
        else if (taken == 3)
            record->flags = std::atoi(field);
        ++taken;
    }
    // In "a.bin;10;2;1" the flags are the open tail. Had a ';' followed them, the loop would have
    // read them already.
    if (taken == 3)
        record->flags = std::atoi(fields.Rest());
    return true;
}

} // namespace Varnholt::File::Manifests
