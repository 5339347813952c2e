// DCL implode decoder: a streaming decoder of the fixed-Huffman implode
// format, read only (archives written by this system never contain it).
#include "Packages/Compression/Codecs.h"

#include "System/Memory/Memory.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace Varnholt {
namespace {

constexpr std::uint32_t kWindowSize = 4096;
constexpr std::uint32_t kEndOfStreamLength = 519;

constexpr std::uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Code lengths as (first symbol, length) ranges, each range running to the
// next range's first symbol.
struct LengthRange {
    std::uint16_t first;
    std::uint8_t bits;
};

constexpr LengthRange kLengthCodeRanges[] = {{0, 2}, {1, 3}, {4, 4}, {7, 5}, {11, 6}, {14, 7}};
constexpr LengthRange kDistanceCodeRanges[] = {{0, 2}, {1, 4}, {3, 5}, {7, 6}, {22, 7}, {48, 8}};
constexpr LengthRange kLiteralCodeRanges[] = {
    {0, 11},   {1, 12},   {9, 8},    {10, 7},   {11, 12},  {13, 7},   {14, 12},  {26, 13},  {27, 12},  {32, 4},
    {33, 10},  {34, 8},   {35, 12},  {36, 10},  {37, 12},  {38, 10},  {39, 8},   {40, 7},   {42, 8},   {43, 9},
    {44, 7},   {45, 6},   {46, 7},   {47, 8},   {48, 7},   {49, 6},   {50, 7},   {54, 8},   {55, 7},   {57, 8},
    {59, 12},  {60, 11},  {61, 7},   {62, 9},   {63, 11},  {64, 12},  {65, 6},   {66, 7},   {67, 6},   {69, 5},
    {70, 7},   {71, 8},   {73, 6},   {74, 11},  {75, 9},   {76, 6},   {77, 7},   {78, 6},   {80, 7},   {81, 11},
    {82, 6},   {85, 7},   {86, 9},   {87, 8},   {88, 9},   {90, 11},  {91, 8},   {92, 11},  {93, 9},   {94, 12},
    {95, 8},   {96, 12},  {97, 5},   {98, 6},   {101, 5},  {102, 6},  {105, 5},  {106, 11}, {107, 7},  {108, 5},
    {109, 6},  {110, 5},  {112, 6},  {113, 10}, {114, 5},  {118, 8},  {119, 7},  {120, 8},  {122, 10}, {123, 11},
    {125, 12}, {128, 13}, {176, 12}, {224, 13}, {225, 12}, {226, 13}, {229, 12}, {230, 13}, {233, 12}, {234, 13},
    {238, 12}, {239, 13}, {242, 12}, {245, 13}};

constexpr std::uint32_t kMaxCodeBits = 13;

// A canonical code: per length, how many symbols have it, and the symbols in
// canonical order (shorter codes first, increasing symbols within a length).
template <std::uint32_t Symbols> struct CanonicalCode {
    std::array<std::uint16_t, kMaxCodeBits + 1> count{};
    std::array<std::uint16_t, Symbols> symbol{};
};

template <std::uint32_t Symbols, std::size_t Ranges>
constexpr CanonicalCode<Symbols> BuildCode(const LengthRange (&ranges)[Ranges])
{
    std::array<std::uint8_t, Symbols> lengths{};
    for (std::size_t r = 0; r < Ranges; ++r) {
        const std::uint32_t end = r + 1 < Ranges ? ranges[r + 1].first : Symbols;
        for (std::uint32_t s = ranges[r].first; s < end; ++s)
            lengths[s] = ranges[r].bits;
    }
    CanonicalCode<Symbols> code{};
    std::uint32_t next = 0;
    for (std::uint32_t bits = 1; bits <= kMaxCodeBits; ++bits)
        for (std::uint32_t s = 0; s < Symbols; ++s)
            if (lengths[s] == bits) {
                ++code.count[bits];
                code.symbol[next++] = static_cast<std::uint16_t>(s);
            }
    return code;
}

constexpr auto kLengthCode = BuildCode<16>(kLengthCodeRanges);
constexpr auto kDistanceCode = BuildCode<64>(kDistanceCodeRanges);
constexpr auto kLiteralCode = BuildCode<256>(kLiteralCodeRanges);

// Each code must give every bit sequence a symbol (a complete code), or a
// crafted stream could walk off the end of the tables.
template <std::uint32_t Symbols> constexpr bool IsComplete(const CanonicalCode<Symbols>& code)
{
    std::uint64_t sum = 0;
    std::uint32_t total = 0;
    for (std::uint32_t bits = 1; bits <= kMaxCodeBits; ++bits) {
        sum += static_cast<std::uint64_t>(code.count[bits]) << (kMaxCodeBits - bits);
        total += code.count[bits];
    }
    return sum == (1u << kMaxCodeBits) && total == Symbols;
}
static_assert(IsComplete(kLengthCode) && IsComplete(kDistanceCode) && IsComplete(kLiteralCode));

struct Decoder {
    DCLInputFunction input = nullptr;
    void* inputContext = nullptr;
    const std::uint8_t* piece = nullptr;
    std::uint32_t pieceLeft = 0;
    std::uint32_t bitBuffer = 0;
    std::uint32_t bitCount = 0;
    DCLOutputFunction output = nullptr;
    void* outputContext = nullptr;
    std::uint32_t windowFill = 0;
    bool firstWindow = true;
    bool refused = false;
    std::uint8_t window[kWindowSize]{};

    // Makes sure `count` (at most 24) bits are buffered; false when the input
    // has run out.
    bool Need(std::uint32_t count)
    {
        while (bitCount < count) {
            while (pieceLeft == 0) {
                pieceLeft = input(inputContext, &piece);
                if (pieceLeft == 0)
                    return false;
            }
            bitBuffer |= static_cast<std::uint32_t>(*piece++) << bitCount;
            --pieceLeft;
            bitCount += 8;
        }
        return true;
    }

    bool Bits(std::uint32_t count, std::uint32_t* value)
    {
        if (!Need(count))
            return false;
        *value = bitBuffer & ((1u << count) - 1);
        bitBuffer >>= count;
        bitCount -= count;
        return true;
    }

    // Reads a symbol of a canonical code whose bits are stored inverted, the
    // first bit the most significant.
    bool Decode(const std::uint16_t* counts, const std::uint16_t* symbols, std::uint32_t symbolCount,
                std::uint32_t* symbol)
    {
        std::uint32_t code = 0;
        std::uint32_t first = 0;
        std::uint32_t index = 0;
        for (std::uint32_t bits = 1; bits <= kMaxCodeBits; ++bits) {
            std::uint32_t bit;
            if (!Bits(1, &bit))
                return false;
            code |= bit ^ 1u;
            const std::uint32_t count = counts[bits];
            if (code - first < count) {
                const std::uint32_t at = index + (code - first);
                *symbol = at < symbolCount ? symbols[at] : 0;
                return true;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        *symbol = 0;  // unreachable with complete codes
        return true;
    }

    template <std::uint32_t Symbols> bool Decode(const CanonicalCode<Symbols>& table, std::uint32_t* symbol)
    {
        return Decode(table.count.data(), table.symbol.data(), Symbols, symbol);
    }

    // Hands the window out; false when the output function refuses.
    bool Flush()
    {
        const std::uint32_t fill = windowFill;
        windowFill = 0;
        if (output(outputContext, window, fill) != 0) {
            refused = true;
            return false;
        }
        return true;
    }

    bool Put(std::uint8_t byte)
    {
        window[windowFill++] = byte;
        if (windowFill == kWindowSize) {
            firstWindow = false;
            return Flush();
        }
        return true;
    }

    int Run()
    {
        std::uint32_t literalCoding;
        std::uint32_t dictionaryBits;
        if (!Bits(8, &literalCoding))
            return kDCLInputEnded;
        if (literalCoding > 1)
            return kDCLBadLiteralCoding;
        if (!Bits(8, &dictionaryBits))
            return kDCLInputEnded;
        if (dictionaryBits < 4 || dictionaryBits > 6)
            return kDCLBadDictionary;

        for (;;) {
            std::uint32_t flag;
            if (!Bits(1, &flag))
                return kDCLInputEnded;
            if (flag == 0) {
                std::uint32_t literal;
                const bool ok = literalCoding != 0 ? Decode(kLiteralCode, &literal) : Bits(8, &literal);
                if (!ok)
                    return kDCLInputEnded;
                if (!Put(static_cast<std::uint8_t>(literal)))
                    return kDCLOutputRefused;
                continue;
            }
            std::uint32_t symbol;
            std::uint32_t extra;
            if (!Decode(kLengthCode, &symbol) || !Bits(kLengthExtra[symbol], &extra))
                return kDCLInputEnded;
            const std::uint32_t length = kLengthBase[symbol] + extra;
            if (length == kEndOfStreamLength)
                return kDCLSuccess;

            const std::uint32_t lowBits = length == 2 ? 2 : dictionaryBits;
            std::uint32_t distanceSymbol;
            std::uint32_t low;
            if (!Decode(kDistanceCode, &distanceSymbol) || !Bits(lowBits, &low))
                return kDCLInputEnded;
            const std::uint32_t distance = (distanceSymbol << lowBits) + low + 1;
            if (firstWindow && distance > windowFill)
                return kDCLDistanceTooFar;
            // Byte by byte: the copy may overlap what it writes, and a
            // distance of up to the window size reaches into the previous
            // window's contents still held at the same places.
            for (std::uint32_t i = 0; i < length; ++i) {
                const std::uint8_t byte = window[(windowFill + kWindowSize - distance) % kWindowSize];
                if (!Put(byte))
                    return kDCLOutputRefused;
            }
        }
    }
};

struct MemoryInput {
    const std::uint8_t* data;
    std::uint32_t length;
};

std::uint32_t TakeWholeInput(void* context, const std::uint8_t** piece)
{
    auto* in = static_cast<MemoryInput*>(context);
    *piece = in->data;
    const std::uint32_t length = in->length;
    in->length = 0;
    return length;
}

struct MemoryOutput {
    std::uint8_t* dest;
    std::uint32_t capacity;
    std::uint32_t produced;
};

int AppendWindow(void* context, const std::uint8_t* data, std::uint32_t length)
{
    auto* out = static_cast<MemoryOutput*>(context);
    if (length > out->capacity - out->produced)
        return 1;
    std::memcpy(out->dest + out->produced, data, length);
    out->produced += length;
    return 0;
}

bool Overlaps(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength)
{
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return aLength != 0 && bLength != 0 && x < y + bLength && y < x + aLength;
}

}  // namespace

int DCLExplode(DCLInputFunction input, void* inputContext, DCLOutputFunction output, void* outputContext)
{
    Decoder decoder;
    decoder.input = input;
    decoder.inputContext = inputContext;
    decoder.output = output;
    decoder.outputContext = outputContext;
    int result = decoder.Run();
    // The partial window goes out whatever the result, but nothing more after
    // the output function has refused.
    if (!decoder.refused && decoder.windowFill > 0 && !decoder.Flush() && result == kDCLSuccess)
        result = kDCLOutputRefused;
    return result;
}

int DCLDecompressResult(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength)
{
    const std::uint32_t capacity = *length;
    MemoryInput in{src, srcLength};
    // Windows are appended while input is still being read, so output that
    // shares storage with the input is staged apart and moved in at the end.
    const bool staged = Overlaps(dest, capacity, src, srcLength);
    Memory::InlineBuffer<std::uint8_t, 4096> stage(staged ? capacity : 0);
    MemoryOutput out{staged ? stage.Data() : dest, capacity, 0};
    const int result = DCLExplode(TakeWholeInput, &in, AppendWindow, &out);
    if (result != kDCLSuccess)
        return result;
    if (staged)
        std::memcpy(dest, stage.Data(), out.produced);
    *length = out.produced;
    return result;
}

bool DCLDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength)
{
    return DCLDecompressResult(dest, length, src, srcLength) == kDCLSuccess;
}

void DCLCompress(std::uint8_t*, std::uint32_t* length, const std::uint8_t*, std::uint32_t srcLength, std::int32_t*,
                 std::uint8_t)
{
    // Never gains: this system reads imploded data but does not write it.
    *length = srcLength;
}

}  // namespace Varnholt
