// The line format shared by every manifest kind, and the ';'-separated
// records of the flat kinds (file, source and transport manifests).
//
// A manifest is text made of lines ended by CR, LF or any run of them. A line
// "key=value" has the key before its first '=' and the value after its last
// '='; a line without '=' has no key and is all value. The readers work in
// place: they write NUL characters into the text where separators were, and
// hand out pointers into it.
#pragma once

#include <cstdint>

namespace Varnholt::File::Manifests
{

// Which manifests may end without a final line end. Top-level manifests must
// end every line (a cut download is then noticed); the flat kinds need not.
enum class LastLine
{
    MustEnd,
    MayBeOpen,
};

// Takes one line from text: at most length characters, and text[length]
// must be a NUL (a NUL before it also ends the text). *key is the text before the first '=' or null when the line has
// none; *value the text after the last '='. *consumed counts the line and the
// run of CR and LF after it. False for empty text, and with MustEnd when the
// text ends without a line end after the line.
bool GetItemTag(char* text, std::uint32_t length, char** value, char** key, std::uint32_t* consumed,
                LastLine lastLine);

// Cuts spaces, tabs, CR and LF from both ends of a NUL-terminated text in
// place; null stays null.
char* TrimItemText(char* text);

// "id;url". The url is the second field, or the text after the only
// separator.
struct SourceRecord
{
    const char* id = "";
    const char* url = "";
};

// "name;md5size;splitsize;ignored;entry;entry...". The list entries are
// counted, not kept.
struct TransportRecord
{
    const char* name = "";
    std::int32_t md5size = 0;
    std::int32_t splitsize = 0;
    std::uint32_t entries = 0;
};

// "name;size;fileversion;flags".
struct FileRecord
{
    const char* name = "";
    std::int64_t size = 0;
    const char* fileversion = "";
    std::int32_t flags = 0;
};

// The record readers. A run of ';' is one separator. A field is taken when a
// separator follows it; the text after the last separator only where the
// record kind says (see each record). Fields not taken keep their defaults.
// False only for empty (or null) text.
bool ReadSourceRecord(char* text, SourceRecord* record);
bool ReadTransportRecord(char* text, TransportRecord* record);
bool ReadFileRecord(char* text, FileRecord* record);

} // namespace Varnholt::File::Manifests
