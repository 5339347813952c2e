// Reads arbitrary bytes as the symbol tables and the patch commands do: a
// word and then the rest of its line, round after round, until the end.
// Every round must move forward (a line always moves past its terminator),
// so there are never more rounds than bytes; words hold no white space or
// NUL, lines no line end, and both are taken from the input in order. The
// input lies in a buffer of exactly its size, so a read past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "LineIO.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool IsWordByte(std::uint8_t byte)
{
    return byte != 0 && byte != ' ' && byte != '\t' && byte != '\n' && byte != '\v' && byte != '\f' &&
           byte != '\r';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(bytes.get(), data, size);
    const std::string input(reinterpret_cast<const char*>(data), size);

    LineReader reader;
    reader.Begin(size == 0 ? nullptr : bytes.get(), static_cast<std::uint32_t>(size));
    std::size_t rounds = 0;
    std::size_t from = 0; // where the next text must be found
    while (!reader.IsAtEnd())
    {
        Check(++rounds <= size);
        const std::string word = reader.ReadWord();
        for (const char c : word)
            Check(IsWordByte(static_cast<std::uint8_t>(c)));
        const std::size_t at = input.find(word, from);
        Check(at != std::string::npos);
        from = at + word.size();

        const std::string line = reader.ReadLine();
        Check(line.find_first_of("\r\n") == std::string::npos);
        const std::size_t found = input.find(line, from);
        Check(found != std::string::npos);
        from = found + line.size();
    }
    // At the end both answer an empty text.
    Check(reader.ReadWord().empty() && reader.ReadLine().empty() && reader.IsAtEnd());
    return 0;
}
