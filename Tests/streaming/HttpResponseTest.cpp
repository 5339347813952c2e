// The response-side text handling and ProcessResponse, without a network:
// status lines, header fields, Content-Length and Content-Range values, URL
// escaping, and what each kind of response tells the callback.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Streaming/URL/HttpResponse.h"
#include "Streaming/URL/UrlEscape.h"
#include "Support/RecordingCallback.h"

using namespace Varnholt;
using Varnholt::Test::RecordingCallback;

namespace
{

// Feeds tables of literal lines and values to the parsers and the URL escaper, then whole Response
// values to ProcessResponse. Each parser returns whether it accepted the text and hands its result
// back through a pointer, which the tests read only after an accepted parse. ProcessResponse
// returns whether the body is wanted and tells the callback everything else, so its test compares
// the return value and the callback's records with one table row. Each row stands alone, with a
// fresh callback.
TEST(HttpResponseText, StatusLines)
{
    // The version needs a digit after the slash and the status exactly three digits, so 20 and
    // 2000 both fail. Extra blanks before the status, a missing reason and a missing line end are
    // accepted, but a lower-case "http" is not.
    struct Case
    {
        const char* line;
        bool ok;
        int32_t status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, 200},
        {"HTTP/1.0 404 Not Found\r\n", true, 404},
        {"HTTP/2 204 \r\n", true, 204},
        {"HTTP/1.1 304", true, 304},
        {"HTTP/1.1  302 Found\r\n", true, 302},
        {"HTTP/1.1 2000 OK\r\n", false, 0},
        {"HTTP/1.1 20 OK\r\n", false, 0},
        {"HTTP/1.1 abc\r\n", false, 0},
        {"HTTP/ 200 OK\r\n", false, 0},
        {"HTTP/1.1\r\n", false, 0},
        {"http/1.1 200 OK\r\n", false, 0},
        {"Content-Length: 5\r\n", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        int32_t status = 0;
        EXPECT_EQ(URL::ParseStatusLine(c.line, std::strlen(c.line), &status), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
    int32_t status = 0;
    // A null line with length 0 is refused like the empty one.
    EXPECT_FALSE(URL::ParseStatusLine(nullptr, 0, &status));
}

TEST(HttpResponseText, HeaderFields)
{
    struct Case
    {
        const char* line;
        bool ok;
        const char* name;
        const char* value;
    } cases[] = {
        {"Content-Length: 1024\r\n", true, "Content-Length", "1024"},
        {"last-modified:Sat, 29 Oct 1994 19:43:31 GMT\r\n", true, "last-modified", "Sat, 29 Oct 1994 19:43:31 GMT"},
        {"X-Empty:\r\n", true, "X-Empty", ""},
        {"Location: http://a/b:c\r\n", true, "Location", "http://a/b:c"},
        {"  Padded  :  value  \n", true, "Padded", "value"},
        {"\r\n", false, "", ""},
        {": no name\r\n", false, "", ""},
        {"no colon at all\r\n", false, "", ""},
    };
    for (const Case& c : cases) {
        URL::HeaderField field;
        EXPECT_EQ(URL::SplitHeaderField(c.line, std::strlen(c.line), &field), c.ok) << c.line;
        // The field's contents are not checked after a refusal, so callers should not count on
        // them either.
        if (!c.ok) continue;
        EXPECT_EQ(field.name, c.name);
        EXPECT_EQ(field.value, c.value);
    }
}

TEST(HttpResponseText, ContentLengthIsSigned64Bit)
{
    // The whole text must be one unsigned decimal number, with blanks allowed only around it: " 42
    // " gives 42, while "1 2" and "12abc" fail. One above INT64_MAX is refused instead of wrapping
    // to a negative length.
    struct Case
    {
        const char* value;
        bool ok;
        int64_t length;
    } cases[] = {
        {"0", true, 0},
        {"1024", true, 1024},
        {" 42 ", true, 42},
        {"2147483648", true, 2147483648LL},          // 2 GiB stays positive
        {"5000000000", true, 5000000000LL},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},           // beyond 64 bits
        {"-1", false, 0},
        {"12abc", false, 0},
        {"", false, 0},
        {"1 2", false, 0},
    };
    for (const Case& c : cases) {
        // No accepted length is negative, so -7 shows whether the parser really wrote its result;
        // starting from 0 would hide a missing write in the "0" case.
        int64_t length = -7;
        EXPECT_EQ(URL::ParseContentLength(c.value, std::strlen(c.value), &length), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.value;
        }
    }
}

TEST(HttpResponseText, ContentRangeStart)
{
    // Positions count from 0 and the last one is included, so 0-99 needs a size of at least 100
    // and "0-99/99" fails. The size may be "*" for unknown, but the range itself may not, and the
    // unit is matched without regard to case.
    struct Case
    {
        const char* value;
        bool ok;
        int64_t first;
    } cases[] = {
        {"bytes 0-1023/5000", true, 0},
        {"bytes 1000-1999/5000", true, 1000},
        {"Bytes 7-7/*", true, 7},
        {"bytes 4294967296-4294967300/8589934592", true, 4294967296LL},
        {"bytes 10-5/100", false, 0},      // last below first
        {"bytes 0-99/99", false, 0},       // last beyond the size
        {"bytes */5000", false, 0},
        {"bytes=0-99/100", false, 0},
        {"items 0-99/100", false, 0},
        {"bytes 0-99", false, 0},
        {"bytes 0-99/100 junk", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        int64_t first = -7;
        EXPECT_EQ(URL::ParseContentRangeStart(c.value, std::strlen(c.value), &first), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.value;
        }
    }
}

TEST(HttpResponseText, EscapingKeepsReservedCharactersAndPercent)
{
    struct Case
    {
        // A std::string with an explicit length, because one text has a zero byte in its middle:
        // "a\0b" must come out as all three characters, a%00b.
        std::string text;
        // A percent sign is left as it is, so a URL that is already escaped stays the same: %C8
        // does not become %25C8.
        const char* escaped;
    } cases[] = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/\xC8\xE9", "http://h/%C8%E9"},
        {"http://h/q?x=%C8&y=1#f", "http://h/q?x=%C8&y=1#f"},
        {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"http://h/!$'()*+,;=:@[]~", "http://h/!$'()*+,;=:@[]~"},
        {std::string("a\x01\x7F\x80\x1F", 5), "a%01%7F%80%1F"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(URL::EscapeURL(c.text.data(), c.text.size()), c.escaped) << c.text;
    // The null pointer wins over the length of 3: nothing is read and the result is empty.
    EXPECT_EQ(URL::EscapeURL(nullptr, 3), "");
}

// One response handed to ProcessResponse, and what the callback saw.
struct ProcessCase
{
    const char* name;
    URL::Response response;
    // The range the callback asks for; a first position of -1 stands for no start to check.
    URL::ByteRange range;
    // What ProcessResponse must return: true in just those rows where the response is accepted and
    // no completion has come yet.
    bool wantsBody;
    int32_t code; // -100: no completion yet
    int responseOK;
    std::vector<int64_t> lengths;
    std::vector<std::string> lastModified;
};

TEST(ProcessResponse, StatusTableAndHeaders)
{
    const URL::ByteRange none{-1, -1};
    // With a start given, a 206 must name that same start in its Content-Range, and a 200 passes
    // only for start 0, where the whole file begins at the byte asked for. A 200 for 1000-1999
    // would put byte 0 where byte 1000 belongs, so it ends with code 1. A 204 has no bytes to give
    // and fails as well. Error statuses keep their own codes whether or not a range was asked for.
    ProcessCase cases[] = {
        {"not HTTP", {-1, {}}, none, false, 1, 0, {}, {}},
        {"200 with headers", {200, {{"CONTENT-LENGTH", "12"}, {"last-MODIFIED", "t1"}, {"X", "y"}}}, none, true, -100, 1, {12}, {"t1"}},
        {"fields in arrival order", {200, {{"Last-Modified", "a"}, {"Last-Modified", "b"}}}, none, true, -100, 1, {}, {"a", "b"}},
        {"bad length ignored", {200, {{"Content-Length", "x"}}}, none, true, -100, 1, {}, {}},
        {"3 GiB length", {200, {{"Content-Length", "3221225472"}}}, none, true, -100, 1, {3221225472LL}, {}},
        {"204", {204, {}}, none, true, -100, 1, {}, {}},
        {"299", {299, {}}, none, true, -100, 1, {}, {}},
        {"304", {304, {{"Last-Modified", "t"}}}, none, false, 4, 0, {}, {}},
        {"400", {400, {}}, none, false, 10, 0, {}, {}},
        {"403", {403, {}}, none, false, 6, 0, {}, {}},
        {"404", {404, {}}, none, false, 3, 0, {}, {}},
        {"500", {500, {}}, none, false, 1, 0, {}, {}},
        {"302 not followed", {302, {}}, none, false, 1, 0, {}, {}},
        {"199", {199, {}}, none, false, 1, 0, {}, {}},
        {"range 206 at its start", {206, {{"Content-Range", "bytes 1000-1999/5000"}}}, {1000, 1999}, true, -100, 1, {}, {}},
        {"range 206 elsewhere", {206, {{"Content-Range", "bytes 0-999/5000"}}}, {1000, 1999}, false, 1, 0, {}, {}},
        {"range 206 without Content-Range", {206, {}}, {1000, 1999}, false, 1, 0, {}, {}},
        {"range ignored, start 1000", {200, {}}, {1000, 1999}, false, 1, 0, {}, {}},
        {"range ignored, start 0", {200, {}}, {0, 99}, true, -100, 1, {}, {}},
        {"range answered 204", {204, {}}, {0, 99}, false, 1, 0, {}, {}},
        {"suffix-like range unchecked", {200, {}}, {-1, 99}, true, -100, 1, {}, {}},
        {"range 404 keeps its code", {404, {}}, {1000, 1999}, false, 3, 0, {}, {}},
    };
    for (const ProcessCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback callback;
        // ProcessResponse gets only the response and the callback, so the range has to be in place
        // before the call.
        callback.range = c.range;
        EXPECT_EQ(URL::ProcessResponse(c.response, &callback), c.wantsBody);
        // The status is reported exactly once in every row, failures and the -1 of "not HTTP"
        // included.
        ASSERT_EQ(callback.statuses.size(), 1u);
        EXPECT_EQ(callback.statuses[0], c.response.status);
        EXPECT_EQ(callback.Code(), c.code);
        EXPECT_LE(callback.completions.size(), 1u);
        EXPECT_EQ(callback.responseOKCalls, c.responseOK);
        // A length that can't be parsed must leave this list empty; reporting 0 instead would look
        // like an empty file.
        EXPECT_EQ(callback.contentLengths, c.lengths);
        EXPECT_EQ(callback.lastModified, c.lastModified);
        if (c.responseOK) {
            EXPECT_EQ(callback.calls[1], "OnResponseOK");
        } // before the header fields
    }
}

} // namespace
