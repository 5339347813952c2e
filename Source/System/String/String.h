// Null-safe text functions, the printf engine, SharedString and the key
// functions of the hash tables and ordered maps.
//
// Texts are NUL-terminated 8-bit strings. A null pointer is a legal argument
// with a fixed answer. Every function that writes into a caller's buffer takes
// its size including the terminator and always terminates within it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#define VARNHOLT_PRINTF_FORMAT(formatIndex, firstArgument)                                         \
    __attribute__((format(printf, formatIndex, firstArgument)))

namespace Varnholt::String
{

// Comparisons. The "I" forms compare ASCII letters without regard to case.
// Equal*: true only when both texts are non-null and equal.
bool Equal(const char* a, const char* b);
bool EqualN(const char* a, const char* b, std::uint32_t n);
bool EqualI(const char* a, const char* b);
bool EqualNI(const char* a, const char* b, std::uint32_t n);
// Compare*: 0 for the same pointer (two nulls included), -1 when only a is
// null, 1 when only b is null, otherwise the C library's comparison result.
int Compare(const char* a, const char* b);
int CompareI(const char* a, const char* b);
int CompareNI(const char* a, const char* b, std::uint32_t n);

// Length of the text; 0 for null.
std::uint32_t Length(const char* text);

// Copies at most size - 1 characters and terminates; returns the number of
// characters copied. Size 0 or a null destination write nothing and return 0;
// a null source writes "".
std::uint32_t Copy(char* destination, const char* source, std::uint32_t size);

// Appends as much of source as fits in size bytes (terminator included) and
// returns the resulting length. Size 0 or a null destination return 0; a
// destination without a terminator in its first size bytes is left alone and
// size is returned; a null source writes nothing and returns the current
// length.
std::uint32_t Append(char* destination, const char* source, std::uint32_t size);

// A copy from Memory::Allocate (tag "String::Duplicate"), released with
// Memory::Free; null for null.
char* Duplicate(const char* text, const char* sourceFile, std::int32_t line);
char* Duplicate(const char* text);

// The first (last) c among the first maxLength characters; the scan stops at
// the terminator. Null when text is null, c is 0 or c is not found.
const char* Find(const char* text, char c, std::uint32_t maxLength);
const char* FindLast(const char* text, char c, std::uint32_t maxLength);
inline char* Find(char* text, char c, std::uint32_t maxLength)
{
    return const_cast<char*>(Find(static_cast<const char*>(text), c, maxLength));
}
inline char* FindLast(char* text, char c, std::uint32_t maxLength)
{
    return const_cast<char*>(FindLast(static_cast<const char*>(text), c, maxLength));
}

// The first position where pattern starts and ends within the first
// min(length, maxLength) characters of text; null when either is null or there
// is none. An empty pattern matches at the start.
const char* FindString(const char* text, const char* pattern, std::uint32_t maxLength);
const char* FindStringI(const char* text, const char* pattern, std::uint32_t maxLength);
inline char* FindString(char* text, const char* pattern, std::uint32_t maxLength)
{
    return const_cast<char*>(FindString(static_cast<const char*>(text), pattern, maxLength));
}
inline char* FindStringI(char* text, const char* pattern, std::uint32_t maxLength)
{
    return const_cast<char*>(FindStringI(static_cast<const char*>(text), pattern, maxLength));
}

// 0-15 for a hexadecimal digit of either case, 0 for every other byte.
std::uint32_t HexDigitValue(char c);
// "0123456789ABCDEF"[v & 15].
char HexDigit(std::uint32_t v);
// Turns a text of exactly 32 hexadecimal characters into the 16 bytes of an
// MD5 digest, two characters a byte, the first giving the high nibble; a
// character that is no hexadecimal digit counts as 0. A text of any other
// length, or null, leaves out untouched, so a caller's preset value stands.
void ParseMD5Hex(std::uint8_t out[16], const char* text);

// The printf engine: the C library's bounded formatter, after rewriting every
// "%I64" into "%ll" (in a 2048-byte copy). Always terminates within size.
// Returns the length the complete text has, which exceeds size - 1 when the
// text was cut. A null format writes "" and returns 0.
// A format holding a "%n" conversion is refused (formats can come from data
// files): it writes "" and returns -1, as does a formatter failure.
int VPrintf(char* buffer, std::uint32_t size, const char* format, va_list arguments)
    VARNHOLT_PRINTF_FORMAT(3, 0);
// Null buffer or size 0: writes nothing, returns 0; otherwise VPrintf.
int Printf(char* buffer, std::uint32_t size, const char* format, ...) VARNHOLT_PRINTF_FORMAT(3, 4);

// Fixed-size formatters: message templates and the core's own messages use
// 1024 bytes, assertion details 32 and 24 bytes.
constexpr std::uint32_t k_fixedBufferSize = 1024;
int FormatFixedBuffer(char (&buffer)[1024], const char* format, ...) VARNHOLT_PRINTF_FORMAT(2, 3);
int FormatAssertionDetail32(char (&buffer)[32], const char* format, ...)
    VARNHOLT_PRINTF_FORMAT(2, 3);
int FormatAssertionDetail(char (&buffer)[24], const char* format, ...) VARNHOLT_PRINTF_FORMAT(2, 3);

// Formats into a 4096-character buffer, then calls sink(text).
using TextSink = void (*)(const char* text);
void PrintTo(TextSink sink, const char* format, ...) VARNHOLT_PRINTF_FORMAT(2, 3);

// 32-bit FNV-1a of the text's bytes; null hashes as "".
std::uint32_t Hash(const char* text);

// A text handle that either borrows the caller's characters (no copy; the
// caller keeps them alive as long as every copy of the handle) or owns a
// reference-counted copy: one allocator block holding a u32 count followed by
// the characters and their terminator. Copies of an owned string share its
// block; copies of a borrowed string stay borrowed.
class SharedString
{
  public:
    struct OwnTag
    {
        explicit OwnTag() = default;
    };
    static constexpr OwnTag k_own{};

    SharedString() noexcept = default;
    // Borrowing constructors.
    SharedString(const char* text) noexcept : m_text(text) {}
    SharedString(const std::string& text) noexcept : m_text(text.c_str()) {}
    SharedString(std::string&&) = delete; // would borrow from a temporary
    // Owning constructor: copies text (an empty text for null).
    SharedString(OwnTag, const char* text);

    SharedString(const SharedString& other) noexcept;
    SharedString(SharedString&& other) noexcept;
    SharedString& operator=(const SharedString& other) noexcept;
    SharedString& operator=(SharedString&& other) noexcept;
    ~SharedString();

    const char* GetText() const { return m_text; }
    bool IsOwned() const { return m_storage != nullptr; }

  private:
    void Release() noexcept;

    const char* m_text = nullptr;
    std::uint32_t* m_storage = nullptr;
};

// Key functions for the hash tables and ordered maps.
struct SharedStringHash
{
    std::size_t operator()(const SharedString& s) const { return Hash(s.GetText()); }
};
struct StringHash
{
    std::size_t operator()(const std::string& s) const;
};
// Equal of the texts: two null texts are not equal.
struct SharedStringEqual
{
    bool operator()(const SharedString& a, const SharedString& b) const
    {
        return Equal(a.GetText(), b.GetText());
    }
};
struct StringEqual
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return Equal(a.c_str(), b.c_str());
    }
};
// Case-insensitive "less": false for the same pointer, true when only the
// first is null, false when the second is null.
struct CStringLessI
{
    bool operator()(const char* a, const char* b) const;
};
struct StringLessI
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return CStringLessI{}(a.c_str(), b.c_str());
    }
};

// Ordering key of a digest: 16 digest bytes, then a value.
struct DigestKey
{
    std::uint8_t digest[16];
    std::int64_t value;
};
// Digest bytes compared as unsigned bytes, then the values as signed numbers.
struct DigestKeyLess
{
    bool operator()(const DigestKey& a, const DigestKey& b) const;
};

} // namespace Varnholt::String

namespace Varnholt::Log
{
// Writes the text to standard error; nothing for null. The sink of
// String::PrintTo for diagnostics.
void PrintToStderr(const char* text);
} // namespace Varnholt::Log
