/*
 * Offers text helpers that accept null pointers: comparison, bounded copy and search, hex digits,
 * printf-style formatting, hashing and a reference-counted string. The formatting functions end in
 * VPrintf, which rewrites and checks the format before the C library sees it. The substring
 * searches share one loop and differ only in the comparison passed in. SharedString objects made
 * from one another share one block with a count at its front, and the last one to let go frees it.
 */
#include "System/String/String.h"

#include "System/Memory/Memory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace Varnholt::String
{

namespace
{

// Limits only formats that need rewriting; one without the pattern is used where it stands, at its
// full length.
constexpr std::uint32_t k_rewriteBufferSize = 2048;
constexpr std::uint32_t k_printToBufferSize = 4096;

// Copies source into buffer, writing replacement in place of each occurrence
// of pattern. When a segment or a replacement would pass the capacity, only
// what fits is copied. Returns source itself when it holds no occurrence.
const char* ReplaceAll(const char* source, char* buffer, std::size_t capacity, const char* pattern,
                       const char* replacement)
{
    // The pattern must not be empty, because rest would then never move past a hit. Capacity must
    // be at least 1 for the terminator.
    const char* hit = std::strstr(source, pattern);
    if (hit == nullptr)
        return source;
    const std::size_t patternLength = std::strlen(pattern);
    const std::size_t replacementLength = std::strlen(replacement);
    std::size_t used = 0;
    const char* rest = source;
    auto put = [&](const char* text, std::size_t length)
    {
        // One byte stays reserved for the terminator. As used never exceeds capacity - 1, this
        // subtraction cannot wrap.
        const std::size_t room = capacity - 1 - used;
        const std::size_t take = length < room ? length : room;
        std::memcpy(buffer + used, text, take);
        used += take;
        return take == length;
    };
    while (hit != nullptr)
    {
        if (!put(rest, static_cast<std::size_t>(hit - rest)) ||
            !put(replacement, replacementLength))
        {
            buffer[used] = '\0';
            return buffer;
        }
        // The search goes on in the source behind the hit, so text that was just inserted is not
        // searched again.
        rest = hit + patternLength;
        hit = std::strstr(rest, pattern);
    }
    put(rest, std::strlen(rest));
    buffer[used] = '\0';
    return buffer;
}

// True when the format holds a "%n" conversion in any spelling ("%n",
// "%hhn", "%5$ln", "%Zn", ...). Such a conversion writes through an argument,
// which a format taken from a data file must never be able to do. The skipped
// characters are every flag, width, precision and length modifier the C
// library accepts, its own 'Z' and 'I' included.
bool HoldsWritingConversion(const char* format)
{
    for (const char* p = format; *p != '\0'; ++p)
    {
        if (*p != '%')
            continue;
        // Stepping past the '%' also deals with "%%n": the second '%' ends that conversion, and
        // the 'n' after it is plain text.
        ++p;
        // The terminator needs its own test, since strchr finds '\0' in the set string too and the
        // scan would run past the end.
        while (*p != '\0' && std::strchr("0123456789.*$-+ #'hlLqjzZtI", *p) != nullptr)
            ++p;
        if (*p == 'n')
            return true;
        // A format ending inside a conversion must leave the loop here, or its increment would
        // step over the terminator.
        if (*p == '\0')
            break;
    }
    return false;
}

// Tries compare at each start where the whole pattern still fits within the limit. "abcdef" with
// maxLength 5 does not hold "ef", because the last start tried is 3. An empty pattern matches at
// once and gives text itself.
const char* FindStringWith(const char* text, const char* pattern, std::uint32_t maxLength,
                           int (*compare)(const char*, const char*, std::size_t))
{
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    // strnlen keeps the scan within maxLength, so the text need not be terminated inside that
    // range.
    const std::size_t limit = ::strnlen(text, maxLength);
    const std::size_t patternLength = std::strlen(pattern);
    if (patternLength > limit)
        return patternLength == 0 ? text : nullptr;
    for (std::size_t start = 0; start + patternLength <= limit; ++start)
    {
        if (compare(text + start, pattern, patternLength) == 0)
            return text + start;
    }
    return nullptr;
}

} // namespace

// Null equals nothing here, not even another null, whereas Compare reports two nulls as equal.
bool Equal(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool EqualN(const char* a, const char* b, std::uint32_t n)
{
    return a != nullptr && b != nullptr && std::strncmp(a, b, n) == 0;
}

bool EqualI(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && ::strcasecmp(a, b) == 0;
}

bool EqualNI(const char* a, const char* b, std::uint32_t n)
{
    return a != nullptr && b != nullptr && ::strncasecmp(a, b, n) == 0;
}

// Orders null before any text, and the pointer test first makes two nulls equal. Only the sign of
// the result has a meaning.
int Compare(const char* a, const char* b)
{
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return std::strcmp(a, b);
}

int CompareI(const char* a, const char* b)
{
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return ::strcasecmp(a, b);
}

int CompareNI(const char* a, const char* b, std::uint32_t n)
{
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return ::strncasecmp(a, b, n);
}

std::uint32_t Length(const char* text)
{
    return text == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(text));
}

// Returns the characters written without the terminator: "hello" with size 4 leaves "hel" and
// gives 3. A result of size - 1 can therefore mean a cut text or an exact fit. A null source
// writes "".
std::uint32_t Copy(char* destination, const char* source, std::uint32_t size)
{
    if (destination == nullptr || size == 0)
        return 0;
    std::uint32_t copied = 0;
    if (source != nullptr)
    {
        while (copied < size - 1 && source[copied] != '\0')
        {
            destination[copied] = source[copied];
            ++copied;
        }
    }
    destination[copied] = '\0';
    return copied;
}

std::uint32_t Append(char* destination, const char* source, std::uint32_t size)
{
    if (destination == nullptr || size == 0)
        return 0;
    const void* end = std::memchr(destination, '\0', size);
    // No terminator within size means there is no end to append to. Nothing is written, and the
    // result size differs from that of a normal append, which is at most size - 1.
    if (end == nullptr)
        return size;
    std::uint32_t length = static_cast<std::uint32_t>(static_cast<const char*>(end) - destination);
    if (source == nullptr)
        return length;
    // With "ab" in a buffer of 5, appending "cde" stops at length 4 and leaves "abcd".
    while (length < size - 1 && *source != '\0')
        destination[length++] = *source++;
    destination[length] = '\0';
    return length;
}

// The copy comes from Memory::Allocate and belongs to the caller. The file and line are passed on
// to the allocator, so callers can give their own position.
char* Duplicate(const char* text, const char* sourceFile, std::int32_t line)
{
    if (text == nullptr)
        return nullptr;
    const std::size_t length = std::strlen(text);
    auto* copy =
        static_cast<char*>(Memory::Allocate(length + 1, 0, sourceFile, line, "String::Duplicate"));
    std::memcpy(copy, text, length + 1);
    return copy;
}

char* Duplicate(const char* text)
{
    return Duplicate(text, __FILE__, __LINE__);
}

const char* Find(const char* text, char c, std::uint32_t maxLength)
{
    // The terminator is not treated as a character of the text, so searching for '\0' finds
    // nothing.
    if (text == nullptr || c == '\0')
        return nullptr;
    for (std::uint32_t i = 0; i < maxLength && text[i] != '\0'; ++i)
    {
        if (text[i] == c)
            return text + i;
    }
    return nullptr;
}

const char* FindLast(const char* text, char c, std::uint32_t maxLength)
{
    if (text == nullptr || c == '\0')
        return nullptr;
    const char* last = nullptr;
    for (std::uint32_t i = 0; i < maxLength && text[i] != '\0'; ++i)
    {
        if (text[i] == c)
            last = text + i;
    }
    return last;
}

const char* FindString(const char* text, const char* pattern, std::uint32_t maxLength)
{
    return FindStringWith(text, pattern, maxLength, std::strncmp);
}

const char* FindStringI(const char* text, const char* pattern, std::uint32_t maxLength)
{
    return FindStringWith(text, pattern, maxLength, ::strncasecmp);
}

// Characters that are no hex digit give 0, the same as '0', so a caller that must reject them has
// to check beforehand. 'C' and 'c' both give 12.
std::uint32_t HexDigitValue(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10u;
    if (byte >= 'a' && byte <= 'f')
        return byte - 'a' + 10u;
    return 0;
}

char HexDigit(std::uint32_t v)
{
    // Only the low four bits count: 0x1F gives 'F'.
    return "0123456789ABCDEF"[v & 15u];
}

void ParseMD5Hex(std::uint8_t out[16], const char* text)
{
    // Looking at up to 33 characters is enough to tell exactly 32 from more. For a null text or
    // another length, out keeps its old contents.
    if (text == nullptr || ::strnlen(text, 33) != 32)
        return;
    // The first digit of each pair is the high half: "3F" gives 3 << 4 | 15, which is 63.
    for (std::uint32_t i = 0; i < 16; ++i)
        out[i] = static_cast<std::uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
}

// Returns what vsnprintf returns: the length the full text would have, which is size or more when
// the text was cut. A null buffer only measures. A refused format or a failure gives a negative
// result and leaves "" in the buffer.
int VPrintf(char* buffer, std::uint32_t size, const char* format, va_list arguments)
{
    if (buffer == nullptr)
        size = 0;
    if (format == nullptr)
    {
        if (size > 0)
            buffer[0] = '\0';
        return 0;
    }
    char rewritten[k_rewriteBufferSize];
    // Turns "%I64d" into "%lld". The GNU C library would read that 'I' as a flag and the 64 as a
    // field width, and so take an argument of the wrong size. The replacement is shorter than the
    // pattern, so rewriting never lengthens a format.
    const char* used = ReplaceAll(format, rewritten, sizeof(rewritten), "%I64", "%ll");
    // The check looks at the rewritten format, since that is the text vsnprintf will interpret.
    if (HoldsWritingConversion(used))
    {
        if (size > 0)
            buffer[0] = '\0';
        return -1;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int result = std::vsnprintf(buffer, size, used, arguments);
#pragma GCC diagnostic pop
    if (size > 0)
    {
        // The buffer's contents cannot be relied on after a failure, so it is emptied.
        if (result < 0)
            buffer[0] = '\0';
        buffer[size - 1] = '\0';
    }
    return result;
}

int Printf(char* buffer, std::uint32_t size, const char* format, ...)
{
    // Unlike VPrintf, this does not measure: without a buffer the result is 0.
    if (buffer == nullptr || size == 0)
        return 0;
    va_list arguments;
    va_start(arguments, format);
    const int result = VPrintf(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

// Taking the array by reference fixes its size in the type, so a caller cannot pass a wrong one.
// Longer texts are cut to 1023 characters.
int FormatFixedBuffer(char (&buffer)[1024], const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = VPrintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return result;
}

int FormatAssertionDetail32(char (&buffer)[32], const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = VPrintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return result;
}

int FormatAssertionDetail(char (&buffer)[24], const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = VPrintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return result;
}

// Formats on the stack, so the sink must copy the text if it needs it after returning. Output is
// cut to 4095 characters. VPrintf terminates the buffer even when it fails, in which case the sink
// receives "".
void PrintTo(TextSink sink, const char* format, ...)
{
    char text[k_printToBufferSize];
    va_list arguments;
    va_start(arguments, format);
    VPrintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (sink != nullptr)
        sink(text);
}

namespace
{
// The 32-bit FNV-1a hash: each byte is mixed in by xor before the multiplication, which wraps at
// 32 bits. For "a" the start value becomes 0x811C9DA4 and then 0xE40C292C. No bytes give the start
// value.
std::uint32_t HashBytes(const char* bytes, std::size_t length)
{
    std::uint32_t h = 0x811C9DC5u;
    for (std::size_t i = 0; i < length; ++i)
    {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper
        // bits as well.
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 16777619u;
    }
    return h;
}
} // namespace

std::uint32_t Hash(const char* text)
{
    // Null and "" hash alike.
    return text == nullptr ? HashBytes("", 0) : HashBytes(text, std::strlen(text));
}

std::size_t StringHash::operator()(const std::string& s) const
{
    // Uses the stored size, so zero bytes inside the string count too. Without such bytes the
    // result equals Hash of the same text.
    return HashBytes(s.data(), s.size());
}

// A strict order, as sorted containers need: equal pointers are not less, and null comes before
// any text. Texts that differ only in case count as the same key.
bool CStringLessI::operator()(const char* a, const char* b) const
{
    if (a == b)
        return false;
    if (a == nullptr)
        return true;
    if (b == nullptr)
        return false;
    return ::strcasecmp(a, b) < 0;
}

// The digest bytes decide first; value only separates keys with equal digests.
bool DigestKeyLess::operator()(const DigestKey& a, const DigestKey& b) const
{
    const int order = std::memcmp(a.digest, b.digest, sizeof(a.digest));
    if (order != 0)
        return order < 0;
    return a.value < b.value;
}

// Builds one block: the count in the first 4 bytes, then the characters and their terminator.
// "abc" asks for 11 bytes, with the text at 4 to 6 and the terminator at 7. The new object holds
// the first reference.
SharedString::SharedString(OwnTag, const char* text)
{
    const std::uint32_t length = Length(text);
    m_storage = static_cast<std::uint32_t*>(Memory::Allocate(
        static_cast<std::uint64_t>(length) + 8, 0, __FILE__, __LINE__, "SharedString"));
    *m_storage = 1;
    char* characters = reinterpret_cast<char*>(m_storage + 1);
    // Null text has length 0 and is never passed to memcpy; the result is an owned "".
    if (length != 0)
        std::memcpy(characters, text, length);
    characters[length] = '\0';
    m_text = characters;
}

SharedString::SharedString(const SharedString& other) noexcept
    : m_text(other.m_text), m_storage(other.m_storage)
{
    // An object without storage has no count to raise, and only its text pointer is copied.
    // Relaxed order is enough, because the source's own reference keeps the block alive meanwhile.
    if (m_storage != nullptr)
        std::atomic_ref<std::uint32_t>(*m_storage).fetch_add(1, std::memory_order_relaxed);
}

// Takes over the source's reference, so the count stays as it is. The source must be cleared, or
// its destructor would drop that reference a second time.
SharedString::SharedString(SharedString&& other) noexcept
    : m_text(other.m_text), m_storage(other.m_storage)
{
    other.m_text = nullptr;
    other.m_storage = nullptr;
}

SharedString& SharedString::operator=(const SharedString& other) noexcept
{
    // Take the new reference before dropping the old one, so that
    // self-assignment never frees the shared block. The source's fields are
    // read first because Release clears this object's, which may be them.
    const char* text = other.m_text;
    std::uint32_t* storage = other.m_storage;
    if (storage != nullptr)
        std::atomic_ref<std::uint32_t>(*storage).fetch_add(1, std::memory_order_relaxed);
    Release();
    m_text = text;
    m_storage = storage;
    return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept
{
    // Without this test, moving an object onto itself would release its reference and then clear
    // its text.
    if (this != &other)
    {
        Release();
        m_text = other.m_text;
        m_storage = other.m_storage;
        other.m_text = nullptr;
        other.m_storage = nullptr;
    }
    return *this;
}

SharedString::~SharedString()
{
    Release();
}

// fetch_sub gives the count before the subtraction, so 1 marks the last holder, which frees the
// block. The acquire-release order makes other threads' earlier use of the block complete before
// that. m_text is not reset, so a caller that keeps the object must set it anew, as both
// assignments do.
void SharedString::Release() noexcept
{
    if (m_storage != nullptr &&
        std::atomic_ref<std::uint32_t>(*m_storage).fetch_sub(1, std::memory_order_acq_rel) == 1)
        Memory::Free(m_storage);
    m_storage = nullptr;
}

} // namespace Varnholt::String

namespace Varnholt::Log
{
// Writes the text as it stands: fputs adds no line break and interprets no '%'.
void PrintToStderr(const char* text)
{
    if (text != nullptr)
        std::fputs(text, stderr);
}
} // namespace Varnholt::Log
