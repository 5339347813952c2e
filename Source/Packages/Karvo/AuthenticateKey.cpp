/*
 * Turns key-file text into the raw modulus and exponent bytes used to check signatures. The
 * default key's path is built from the settings folder, the file is checked and loaded whole, and
 * its text is parsed line by line. Parsing works on pointer ranges into the text without copying,
 * and fills local buffers that are moved to the caller only when both parts are good. A failed
 * parse or file read therefore leaves the caller with empty buffers, never half a key.
 */
#include "Packages/Karvo/AuthenticateKey.h"

#include "Packages/Karvo/QFile.h"
#include "Platform/Bundle.h"
#include "System/File/FileStack.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace Varnholt::Karvo {

namespace {

bool IsBlank(char c)
{
    // Counting the carriage return as blank lets files with CRLF line ends parse like those with
    // LF.
    return c == ' ' || c == '\t' || c == '\r';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Zero is a valid digit, so a bad character is reported as -1.
    return -1;
}

// [begin, end) with blanks removed at both ends.
void Trim(const char*& begin, const char*& end)
{
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
}

bool ParseHex(const char* begin, const char* end, Memory::ByteBuffer& out)
{
    const std::size_t digits = std::size_t(end - begin);
    if (digits == 0 || digits % 2 != 0)
        return false;
    Memory::ByteBuffer bytes(std::uint32_t(digits / 2));
    for (std::size_t i = 0; i < digits / 2; ++i) {
        const int high = HexValue(begin[2 * i]);
        const int low = HexValue(begin[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The first digit of a pair is the high half: "1f" gives 1 * 16 + 15 = 31. Pairs keep
        // their written order.
        bytes.Data()[i] = std::uint8_t(high * 16 + low);
    }
    out = std::move(bytes);
    return true;
}

bool NameIs(const char* begin, const char* end, const char* name)
{
    const std::size_t length = std::strlen(name);
    // The length is compared first, so a prefix such as "mod" does not match; case matters.
    return std::size_t(end - begin) == length && std::memcmp(begin, name, length) == 0;
}

}  // namespace

bool ParseSignatureKeyText(const char* text, std::uint32_t length, Memory::ByteBuffer& modulus,
                           Memory::ByteBuffer& exponent)
{
    Memory::ByteBuffer parsedModulus;
    Memory::ByteBuffer parsedExponent;
    bool haveModulus = false;
    bool haveExponent = false;
    bool good = text != nullptr;
    const char* const textEnd = good ? text + length : nullptr;
    for (const char* line = text; good && line < textEnd;) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', std::size_t(textEnd - line)));
        // The last line may end without a newline.
        if (lineEnd == nullptr)
            lineEnd = textEnd;
        const char* next = lineEnd < textEnd ? lineEnd + 1 : textEnd;
        const char* begin = line;
        const char* end = lineEnd;
        // Moved on before the line is examined, so that the continue below cannot loop on the same
        // line.
        line = next;
        Trim(begin, end);
        if (begin == end || *begin == '#')
            continue;
        const char* equals = static_cast<const char*>(std::memchr(begin, '=', std::size_t(end - begin)));
        if (equals == nullptr) {
            good = false;
            break;
        }
        const char* nameBegin = begin;
        const char* nameEnd = equals;
        const char* valueBegin = equals + 1;
        const char* valueEnd = end;
        Trim(nameBegin, nameEnd);
        Trim(valueBegin, valueEnd);
        if (NameIs(nameBegin, nameEnd, "modulus")) {
            // A second modulus line makes good false without parsing its value, and the loop
            // condition then ends the parse.
            good = !haveModulus && ParseHex(valueBegin, valueEnd, parsedModulus);
            haveModulus = true;
        } else if (NameIs(nameBegin, nameEnd, "exponent")) {
            good = !haveExponent && ParseHex(valueBegin, valueEnd, parsedExponent);
            haveExponent = true;
        }
    }
    if (!good || !haveModulus || !haveExponent) {
        modulus.Resize(0);
        exponent.Resize(0);
        return false;
    }
    modulus = std::move(parsedModulus);
    exponent = std::move(parsedExponent);
    return true;
}

bool ReadSignatureKeyFile(const char* path, Memory::ByteBuffer& modulus, Memory::ByteBuffer& exponent)
{
    modulus.Resize(0);
    exponent.Resize(0);
    File::FileInfo info{};
    // The type and size are tested before loading, so a folder or an oversized file is never read
    // into memory.
    if (path == nullptr || !File::GetFileInfo(path, &info) || info.type != File::file ||
        info.size > k_maximumKeyFileSize)
        return false;
    char* text = nullptr;
    std::uint32_t size = 0;
    if (!File::LoadFile(path, &text, &size, 0))
        return false;
    const bool parsed = ParseSignatureKeyText(text, size, modulus, exponent);
    // The parsed buffers hold their own bytes, so the text can go whether or not parsing
    // succeeded.
    Memory::Free(text);
    return parsed;
}

bool LoadDefaultSignatureKey(Memory::ByteBuffer& modulus, Memory::ByteBuffer& exponent)
{
    std::string path;
    if (Platform::GetSettingsFolder(path)) {
        // The name is appended without a separator, so the folder must already end in one.
        path += k_defaultSignatureKeyName;
        if (ReadSignatureKeyFile(path.c_str(), modulus, exponent))
            return true;
    }
    std::fprintf(stderr, "Unable to read the default signature key: \"%s\"\n",
                 path.empty() ? k_defaultSignatureKeyFile : path.c_str());
    return false;
}

}  // namespace Varnholt::Karvo
