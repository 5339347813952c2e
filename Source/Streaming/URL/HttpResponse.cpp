/*
 * Turns a received response into callback calls. ProcessResponse reports the status first, then
 * refuses non-success statuses and bodies that do not start where the request's range does, and
 * only after that passes on header values. The parsers share one pattern: a pointer moves towards
 * an end and is compared with it before each read, so the text needs no terminating null. They
 * store their result only on success, so a caller's variable keeps its old value after a failure.
 */
#include "Streaming/URL/HttpResponse.h"

#include <cstring>

namespace Varnholt::URL
{
namespace
{

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const std::string& text, const char* expected)
{
    size_t length = std::strlen(expected);
    // The size test keeps the loop's index inside both texts, and a field name that merely begins
    // with the expected one does not match.
    if (text.size() != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (LowerAscii(text[i]) != LowerAscii(expected[i])) return false;
    return true;
}

// Narrows [*begin, *end) to the text without blanks and line ends around it.
void Trim(const char** begin, const char** end)
{
    while (*begin < *end && (IsBlank(**begin) || **begin == '\r' || **begin == '\n')) ++*begin;
    while (*end > *begin && (IsBlank((*end)[-1]) || (*end)[-1] == '\r' || (*end)[-1] == '\n')) --*end;
}

// Reads the decimal number at *cursor (below end) into result; false when
// there is no digit or it does not fit in a signed 64-bit number.
bool ReadDecimal(const char** cursor, const char* end, int64_t* result)
{
    const char* p = *cursor;
    if (p == end || !IsDigit(*p)) return false;
    uint64_t value = 0;
    for (; p < end && IsDigit(*p); ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, so value never passes INT64_MAX. With value
        // 922337203685477580, a digit 7 gives exactly INT64_MAX and is accepted, while a digit 8
        // lowers the limit to 922337203685477579 and is refused.
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *cursor = p;
    *result = static_cast<int64_t>(value);
    return true;
}

const HeaderField* FindField(const Response& response, const char* name)
{
    // With duplicate fields the first one wins. The returned pointer refers into response.fields
    // and is valid only while that vector is unchanged.
    for (const HeaderField& field : response.fields)
        if (EqualIgnoringCase(field.name, name)) return &field;
    return nullptr;
}

// The ranged check: true when a success answer carries the bytes the request
// asked for.
bool AnswersRequestedRange(const Response& response, const ByteRange& range)
{
    if (range.first < 0) return true; // no range, or a range the server interprets
    // A 200 carries the resource from its first byte, so it can only stand in for a range that
    // starts at 0.
    if (response.status == 200) return range.first == 0;
    if (response.status != 206) return false;
    const HeaderField* contentRange = FindField(response, "Content-Range");
    int64_t start = 0;
    // Only the start is compared. For range.first 500, "bytes 500-999/2000" passes and "bytes
    // 0-999/2000" fails; a missing or malformed field fails too.
    return contentRange &&
           ParseContentRangeStart(contentRange->value.data(), contentRange->value.size(), &start) &&
           start == range.first;
}

} // namespace

bool ParseStatusLine(const char* line, size_t length, int32_t* status)
{
    static const char kPrefix[] = "HTTP/";
    // sizeof counts the terminating null, hence the minus one: 5 characters are compared.
    const size_t prefixLength = sizeof(kPrefix) - 1;
    if (!line || length < prefixLength || std::memcmp(line, kPrefix, prefixLength) != 0) return false;
    const char* p = line + prefixLength;
    const char* end = line + length;
    // The version: digits with at most one dot ("1.1", "2").
    if (p == end || !IsDigit(*p)) return false;
    while (p < end && (IsDigit(*p) || *p == '.')) ++p;
    if (p == end || *p != ' ') return false;
    while (p < end && *p == ' ') ++p;
    if (end - p < 3 || !IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2])) return false;
    // The line may end right after the code, but a fourth digit must not follow, or "2000" would
    // be read as 200.
    if (end - p > 3 && !(IsBlank(p[3]) || p[3] == '\r' || p[3] == '\n')) return false;
    *status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    return true;
}

bool SplitHeaderField(const char* line, size_t length, HeaderField* field)
{
    if (!line) return false;
    const char* end = line + length;
    // Only the first colon separates, so "Date: 10:20" keeps "10:20" as its value.
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon) return false;
    const char* nameBegin = line;
    const char* nameEnd = colon;
    Trim(&nameBegin, &nameEnd);
    if (nameBegin == nameEnd) return false;
    const char* valueBegin = colon + 1;
    const char* valueEnd = end;
    Trim(&valueBegin, &valueEnd);
    field->name.assign(nameBegin, nameEnd);
    field->value.assign(valueBegin, valueEnd);
    return true;
}

bool ParseContentLength(const char* value, size_t length, int64_t* result)
{
    if (!value) return false;
    const char* begin = value;
    const char* end = value + length;
    Trim(&begin, &end);
    int64_t number = 0;
    // ReadDecimal moves begin past the digits, so anything left over, as in "12, 12", refuses the
    // whole value. A sign or an empty text fails for want of a first digit.
    if (!ReadDecimal(&begin, end, &number) || begin != end) return false;
    *result = number;
    return true;
}

bool ParseContentRangeStart(const char* value, size_t length, int64_t* first)
{
    if (!value) return false;
    const char* p = value;
    const char* end = value + length;
    Trim(&p, &end);
    static const char kUnit[] = "bytes";
    // kUnit is already lower case, so only the input's letter is folded.
    for (const char* u = kUnit; *u; ++u, ++p)
        if (p == end || LowerAscii(*p) != *u) return false;
    if (p == end || !IsBlank(*p)) return false;
    while (p < end && IsBlank(*p)) ++p;
    int64_t start = 0;
    int64_t last = 0;
    if (!ReadDecimal(&p, end, &start) || p == end || *p != '-') return false;
    ++p;
    if (!ReadDecimal(&p, end, &last) || last < start || p == end || *p != '/') return false;
    ++p;
    if (p == end) return false;
    if (*p == '*') {
        ++p;
    } else {
        int64_t size = 0;
        // Positions count from 0, so the size must exceed last: "bytes 0-99/100" is accepted,
        // "bytes 0-99/99" is not.
        if (!ReadDecimal(&p, end, &size) || size <= last) return false;
    }
    if (p != end) return false;
    *first = start;
    return true;
}

int32_t CompletionCodeForStatus(int32_t status)
{
    switch (status) {
    case 400: return k_completeBadRequest;
    case 304: return k_completeNotModified;
    case 403: return k_completeForbidden;
    case 404: return k_completeNotFound;
    default: return k_completeFailed;
    }
}

bool ProcessResponse(const Response& response, DownloadCallback* callback)
{
    // Any negative status is reported as -1, and the status still comes before the completion, as
    // on the other paths.
    if (response.status < 0) {
        callback->OnStatusCode(-1);
        callback->OnComplete(k_completeFailed);
        return false;
    }
    callback->OnStatusCode(response.status);
    if (response.status < 200 || response.status > 299) {
        callback->OnComplete(CompletionCodeForStatus(response.status));
        return false;
    }
    // Checked before OnResponseOK, so a callback is never told that the response is good and then
    // refused for its range.
    if (!AnswersRequestedRange(response, callback->GetRange())) {
        callback->OnComplete(k_completeFailed);
        return false;
    }
    callback->OnResponseOK();
    // Fields are passed on in arrival order and duplicates are each reported. A Content-Length
    // that does not parse is left out without failing the download.
    for (const HeaderField& field : response.fields) {
        if (EqualIgnoringCase(field.name, "Last-Modified")) {
            callback->OnLastModified(field.value.c_str());
        } else if (EqualIgnoringCase(field.name, "Content-Length")) {
            int64_t length = 0;
            if (ParseContentLength(field.value.data(), field.value.size(), &length))
                callback->OnContentLength(length);
        }
    }
    return true;
}

} // namespace Varnholt::URL
