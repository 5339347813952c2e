// The response side of a download: the status line and header fields of the
// final response as a transport collected them, the parsers of the values the
// callbacks are told about, and ProcessResponse, which hands them over.
//
// Everything here reads network input: every parser takes a pointer and a
// length, reads nothing outside them and answers "not found" for bad text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Streaming/URL/DownloadURL.h"

namespace Varnholt::URL
{

struct HeaderField
{
    std::string name;
    std::string value;
};

// The final response: its status (-1 when the answer was not HTTP) and its
// header fields in the order they arrived.
struct Response
{
    int32_t status = -1;
    std::vector<HeaderField> fields;
};

// True when the line (without or with its CR LF) is an HTTP status line
// ("HTTP/<version> <three digits>..."); stores the status.
bool ParseStatusLine(const char* line, size_t length, int32_t* status);
// Splits a header line at its first ':' into a name and a value without the
// surrounding blanks and the line end. False for a line without ':' or with
// an empty name (the blank line that ends the headers among them).
bool SplitHeaderField(const char* line, size_t length, HeaderField* field);
// A decimal length of 0 or more that fits in 64 bits, blanks around it
// allowed; false for anything else.
bool ParseContentLength(const char* value, size_t length, int64_t* result);
// The first byte of a "bytes <first>-<last>/<size>" value ("bytes" in any
// letter case; the size may be "*"); false when the value is not of that form
// or last is below first.
bool ParseContentRangeStart(const char* value, size_t length, int64_t* first);

// Passes the response's status and header fields to the callback. True when
// the body is to be received (a success status); false when the completion
// code has already been delivered.
//
// A request with a range that starts at byte 0 or later accepts only a 206
// whose "Content-Range" starts at that byte, or a 200 when the range starts
// at 0: any other success status would hand over bytes from elsewhere in the
// resource, so it completes with 1 without data.
bool ProcessResponse(const Response& response, DownloadCallback* callback);

// The completion code of a status that is not a success.
int32_t CompletionCodeForStatus(int32_t status);

} // namespace Varnholt::URL
