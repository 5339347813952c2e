/*
 * Checks the DCL decoder by encoding data with a small test-side writer and decoding the result.
 * Data passes from Implode, or from hand-placed DclWriter calls, into a byte stream; Explode then
 * feeds it to DCLExplode through NextPiece and collects the output through RecordWindow. The
 * writer builds its Huffman codes from the length tables at the top, so it shares no tables with
 * the decoder it tests. A stream is a two-byte header, then literals and matches, then End, and
 * Finish comes last because it pads the open byte. The last two tests go through the
 * memory-to-memory calls and the method dispatcher instead.
 */
#include "Packages/Compression/Codecs.h"
#include "Packages/Compression/Compression.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Varnholt;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The format's code lengths, written as "symbols: bits" ranges.
constexpr const char* kLengthCodeLengths = "0: 2; 1-3: 3; 4-6: 4; 7-10: 5; 11-13: 6; 14-15: 7";
// The code is complete: 1/4 + 2/16 + 4/32 + 15/64 + 26/128 + 16/256 = 1. A changed length that
// breaks this sum leaves bit patterns without a symbol or makes codes collide.
constexpr const char* kDistanceCodeLengths = "0: 2; 1-2: 4; 3-6: 5; 7-21: 6; 22-47: 7; 48-63: 8";
// Used only when the header's literal-coding byte is nonzero. The space, 32, has the single 4-bit
// code and so gets canonical value 0.
constexpr const char* kLiteralCodeLengths =
    "0: 11; 1-8: 12; 9: 8; 10: 7; 11-12: 12; 13: 7; 14-25: 12; 26: 13; 27-31: 12; 32: 4; 33: 10; 34: 8; "
    "35: 12; 36: 10; 37: 12; 38: 10; 39: 8; 40-41: 7; 42: 8; 43: 9; 44: 7; 45: 6; 46: 7; 47: 8; 48: 7; "
    "49: 6; 50-53: 7; 54: 8; 55-56: 7; 57-58: 8; 59: 12; 60: 11; 61: 7; 62: 9; 63: 11; 64: 12; 65: 6; "
    "66: 7; 67-68: 6; 69: 5; 70: 7; 71-72: 8; 73: 6; 74: 11; 75: 9; 76: 6; 77: 7; 78-79: 6; 80: 7; "
    "81: 11; 82-84: 6; 85: 7; 86: 9; 87: 8; 88-89: 9; 90: 11; 91: 8; 92: 11; 93: 9; 94: 12; 95: 8; "
    "96: 12; 97: 5; 98-100: 6; 101: 5; 102-104: 6; 105: 5; 106: 11; 107: 7; 108: 5; 109: 6; 110-111: 5; "
    "112: 6; 113: 10; 114-117: 5; 118: 8; 119: 7; 120-121: 8; 122: 10; 123-124: 11; 125-127: 12; "
    "128-175: 13; 176-223: 12; 224: 13; 225: 12; 226-228: 13; 229: 12; 230-232: 13; 233: 12; "
    "234-237: 13; 238: 12; 239-241: 13; 242-244: 12; 245-255: 13";

// Shortest length each symbol stands for. The order rises except at the start, where symbol 0 is
// length 3 and symbol 1 is length 2.
constexpr std::uint32_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
// Extra bits after each length symbol. Symbol k covers base to base + 2^extra - 1, and the ranges
// meet without gaps: symbol 9 covers 12 to 15, symbol 10 covers 16 to 23, and symbol 15 covers 264
// to 519.
constexpr std::uint32_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Both vectors are indexed by symbol and have the same size. A bit length of 0 means the symbol
// has no code.
struct Code {
    std::vector<std::uint32_t> bits;   // per symbol
    std::vector<std::uint32_t> value;  // canonical code value per symbol
};

// Turns a range list into canonical codes: shorter codes come first, and symbols of equal length
// are numbered in ascending order. For the length table, symbol 0 gets 00, symbols 1 to 3 get 010,
// 011 and 100, and symbols 14 and 15 end at 1111110 and 1111111.
Code ParseCanonical(const char* text, std::size_t symbols)
{
    Code code;
    code.bits.assign(symbols, 0);
    code.value.assign(symbols, 0);
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        unsigned first = 0, last = 0, bits = 0;
        // A single symbol such as "0: 2" stops this pattern at the missing dash, so it converts
        // fewer than three values and the simpler pattern below takes over. The leading space in
        // the pattern skips the blank after each semicolon.
        if (std::sscanf(item.c_str(), " %u-%u: %u", &first, &last, &bits) != 3) {
            std::sscanf(item.c_str(), " %u: %u", &first, &bits);
            last = first;
        }
        for (unsigned s = first; s <= last; ++s)
            code.bits.at(s) = bits;
    }
    std::uint32_t next = 0;
    // Lengths must be visited from short to long, since each code continues from the one before
    // it. Sixteen is a roomy upper limit; the longest code in the tables has 13 bits.
    for (std::uint32_t length = 1; length <= 16; ++length) {
        for (std::size_t s = 0; s < symbols; ++s)
            if (code.bits[s] == length)
                code.value[s] = next++;
        // Going one bit longer appends a zero to the next free value. After the three 3-bit length
        // codes next is 5, so the 4-bit codes start at 10, binary 1010.
        next <<= 1;
    }
    return code;
}

// Parsed on the first call and kept for the life of the program, so the returned reference stays
// valid. The other two code accessors work the same way.
const Code& LengthCode()
{
    static const Code code = ParseCanonical(kLengthCodeLengths, 16);
    return code;
}
const Code& DistanceCode()
{
    static const Code code = ParseCanonical(kDistanceCodeLengths, 64);
    return code;
}
const Code& LiteralCode()
{
    static const Code code = ParseCanonical(kLiteralCodeLengths, 256);
    return code;
}

// Test-side implode writer: bit fields least significant bit first, Huffman
// codes most significant bit first with every bit inverted.
class DclWriter {
public:
    DclWriter(std::uint8_t literalCoding, std::uint8_t dictionaryBits)
        : m_literalCoding(literalCoding), m_dictionaryBits(dictionaryBits)
    {
        // These two header bytes are written as given, without a check, and come before any bit
        // field. BitCount leaves them out.
        m_out = {literalCoding, dictionaryBits};
    }

    // Appends the low count bits of value. A count of 0 writes nothing, which lets LengthSymbol
    // call it for symbols without extra bits.
    void Bits(std::uint32_t value, std::uint32_t count)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            m_buffer |= ((value >> i) & 1u) << m_count;
            if (++m_count == 8)
                FlushByte();
        }
    }
    // Sends the bits one at a time because Bits would otherwise put the lowest first. Length
    // symbol 1 has code 010, so the bits written are 1, 0, 1 in that order.
    void Huffman(const Code& code, std::uint32_t symbol)
    {
        const std::uint32_t bits = code.bits.at(symbol);
        for (std::uint32_t i = bits; i-- > 0;)
            Bits(((code.value[symbol] >> i) & 1u) ^ 1u, 1);
    }
    // A 0 flag bit marks a literal. The byte then follows either as a Huffman code or as eight
    // plain bits, so an uncoded literal takes 9 bits.
    void Literal(std::uint8_t byte)
    {
        Bits(0, 1);
        if (m_literalCoding)
            Huffman(LiteralCode(), byte);
        else
            Bits(byte, 8);
    }
    // Writes the 1 flag, the symbol and the offset within its range. Length 20 falls in symbol 10,
    // which starts at 16, so the three extra bits hold 4. The length must lie between 2 and 519,
    // because the search for k has no other stop at the end of the tables.
    void LengthSymbol(std::uint32_t length)
    {
        Bits(1, 1);
        std::uint32_t k = 0;
        while (!(kLengthBase[k] <= length && length < kLengthBase[k] + (1u << kLengthExtra[k])))
            ++k;
        Huffman(LengthCode(), k);
        Bits(length - kLengthBase[k], kLengthExtra[k]);
    }
    void Match(std::uint32_t length, std::uint32_t distance)
    {
        LengthSymbol(length);
        // The low bits go out plain and the rest becomes one of 64 symbols. With dictionary bits
        // 6, distance 100 gives 99, which is symbol 1 and low bits 35; for a match of length 2 the
        // same distance gives symbol 24 and low bits 3.
        const std::uint32_t low = length == 2 ? 2 : m_dictionaryBits;
        Huffman(DistanceCode(), (distance - 1) >> low);
        Bits((distance - 1) & ((1u << low) - 1), low);
    }
    // Length 519 is reserved as the end mark, which is why real matches stop at 518.
    void End() { LengthSymbol(519); }
    std::size_t BitCount() const { return (m_out.size() - 2) * 8 + m_count; }
    // Fills the open byte with zero bits and returns a copy. A second call finds no open bits and
    // returns the same bytes, which the error test relies on for noEnd.
    Bytes Finish()
    {
        if (m_count > 0)
            FlushByte();
        return m_out;
    }

private:
    void FlushByte()
    {
        m_out.push_back(static_cast<std::uint8_t>(m_buffer));
        m_buffer = 0;
        m_count = 0;
    }

    std::uint8_t m_literalCoding;
    std::uint8_t m_dictionaryBits;
    Bytes m_out;
    // Holds the bits not yet flushed, first bit lowest. Between calls m_count is at most 7, as the
    // eighth bit triggers the flush.
    std::uint32_t m_buffer = 0;
    std::uint32_t m_count = 0;
};

// Greedy implode of a whole buffer within the reach of the dictionary size.
Bytes Implode(const Bytes& data, std::uint8_t literalCoding, std::uint8_t dictionaryBits)
{
    DclWriter writer(literalCoding, dictionaryBits);
    // Six symbol bits plus the dictionary bits give the farthest distance: 1024, 2048 or 4096
    // bytes for 4, 5 or 6.
    const std::size_t reach = std::size_t{64} << dictionaryBits;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t bestLength = 0, bestDistance = 0;
        // Nearest distances come first and only a strictly longer match replaces the best one, so
        // ties go to the shortest distance. At position 0 the loop does not run and the first byte
        // becomes a literal.
        for (std::size_t distance = 1; distance <= std::min(reach, pos); ++distance) {
            std::size_t length = 0;
            // The source may run into the bytes being matched, since length can exceed distance. A
            // run of equal bytes therefore becomes one literal followed by matches at distance 1.
            while (pos + length < data.size() && length < 518 && data[pos + length] == data[pos + length - distance])
                ++length;
            // A match of length 2 has only two low distance bits, so it reaches 64 * 4 = 256 bytes
            // back whatever the dictionary size.
            const bool usable = length >= 3 || (length == 2 && distance <= 256);
            if (usable && length > bestLength) {
                bestLength = length;
                bestDistance = distance;
                if (length == 518)
                    break;
            }
        }
        if (bestLength >= 2) {
            writer.Match(static_cast<std::uint32_t>(bestLength), static_cast<std::uint32_t>(bestDistance));
            pos += bestLength;
        } else {
            writer.Literal(data[pos++]);
        }
    }
    writer.End();
    return writer.Finish();
}

// What one decoding run produced. A refused window appears in windows as 0 and adds nothing to
// output.
struct Outcome {
    int result;
    Bytes output;
    std::vector<std::size_t> windows;  // length of each window handed out
};

struct PieceInput {
    const Bytes* data;
    std::size_t position;
    std::size_t pieceSize;
};

// Input callback: hands out at most pieceSize bytes and moves on. It returns 0 once the stream is
// used up, and from the first call for an empty stream.
std::uint32_t NextPiece(void* context, const std::uint8_t** piece)
{
    auto* in = static_cast<PieceInput*>(context);
    const std::size_t left = in->data->size() - in->position;
    const std::size_t take = std::min(left, in->pieceSize);
    *piece = in->data->data() + in->position;
    in->position += take;
    return static_cast<std::uint32_t>(take);
}

struct Recorder {
    Outcome* outcome;
    int refuseAtWindow;  // -1 never
};

// Output callback: returns 0 to accept a window and 1 to refuse it. The number of windows seen so
// far is the index of the current one, so it must be compared before anything is appended.
int RecordWindow(void* context, const std::uint8_t* data, std::uint32_t length)
{
    auto* recorder = static_cast<Recorder*>(context);
    if (static_cast<int>(recorder->outcome->windows.size()) == recorder->refuseAtWindow) {
        recorder->outcome->windows.push_back(0);
        return 1;
    }
    recorder->outcome->windows.push_back(length);
    recorder->outcome->output.insert(recorder->outcome->output.end(), data, data + length);
    return 0;
}

// By default the whole stream arrives as one piece and no window is refused. A pieceSize of 0
// would look like the end of input at once.
Outcome Explode(const Bytes& stream, std::size_t pieceSize = SIZE_MAX, int refuseAtWindow = -1)
{
    Outcome outcome;
    PieceInput in{&stream, 0, pieceSize};
    Recorder recorder{&outcome, refuseAtWindow};
    outcome.result = DCLExplode(NextPiece, &in, RecordWindow, &recorder);
    return outcome;
}

// Builds repetitive text from a fixed seed, so each run gets the same bytes and the matcher finds
// plenty of repeats. The last word is cut to reach the exact size.
Bytes Text(std::size_t size)
{
    static const char* words[] = {"archive ", "sector ", "member ", "table ", "the ", "of ", "Varnholt ", "\r\n"};
    std::mt19937 random(3);
    Bytes out;
    while (out.size() < size) {
        const char* word = words[random() % 8];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    out.resize(size);
    return out;
}

using Varnholt::Test::RandomBytes;

TEST(DclExplode, CodeTablesAreCompleteAndMatchTheDecoder)
{
    // Every literal value, through both literal codings, decodes back.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    for (std::uint8_t coding : {0, 1}) {
        DclWriter writer(coding, 6);
        for (std::uint8_t b : all)
            writer.Literal(b);
        writer.End();
        const Outcome outcome = Explode(writer.Finish());
        EXPECT_EQ(outcome.result, kDCLSuccess);
        EXPECT_EQ(outcome.output, all);
    }
    // Every length symbol (with its extra bits) and every distance symbol.
    // A full first window allows every distance afterwards.
    Bytes expected(4096, 'x');
    DclWriter writer(0, 6);
    for (int i = 0; i < 4096; ++i)
        writer.Literal('x');
    // The distance offset moves by 37 per length, less than the 64 distances one symbol covers
    // here, so no symbol is skipped as it wraps several times through 0 to 4095. Length 2 is held
    // to 256, the farthest it can encode.
    for (std::uint32_t length = 2; length <= 518; ++length) {
        writer.Match(length, length == 2 ? 1 + length * 37 % 256 : 1 + length * 37 % 4096);
        expected.insert(expected.end(), length, 'x');
    }
    writer.End();
    const Outcome outcome = Explode(writer.Finish());
    EXPECT_EQ(outcome.result, kDCLSuccess);
    EXPECT_EQ(outcome.output, expected);
}

TEST(DclExplode, RoundTripsThroughTheDecoder)
{
    Bytes repeatedBlock = RandomBytes(4096, 11);
    repeatedBlock.insert(repeatedBlock.end(), repeatedBlock.begin(), repeatedBlock.end());  // distance 4096
    const struct {
        const char* name;
        Bytes data;
    } inputs[] = {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"text", Text(6000)},
        {"zeros", Bytes(9000, 0)},
        {"random", RandomBytes(3000, 5)},
        {"exactly one window", Text(4096)},
        {"block repeated at the window size", repeatedBlock},
    };
    for (const auto& input : inputs) {
        for (std::uint8_t coding : {0, 1}) {
            for (std::uint8_t dictionary : {4, 5, 6}) {
                SCOPED_TRACE(std::string(input.name) + " coding " + std::to_string(coding) + " dictionary " +
                             std::to_string(dictionary));
                const Bytes stream = Implode(input.data, coding, dictionary);
                const Outcome whole = Explode(stream);
                EXPECT_EQ(whole.result, kDCLSuccess);
                EXPECT_EQ(whole.output, input.data);
                // The same through input pieces of one byte.
                const Outcome bytewise = Explode(stream, 1);
                EXPECT_EQ(bytewise.result, kDCLSuccess);
                EXPECT_EQ(bytewise.output, input.data);
                // Full windows are handed out whole; only the last may be partial.
                for (std::size_t w = 0; w + 1 < whole.windows.size(); ++w)
                    EXPECT_EQ(whole.windows[w], 4096u);
            }
        }
    }
}

TEST(DclExplode, ReportsEachError)
{
    DclWriter noEnd(0, 4);
    noEnd.Literal('A');
    noEnd.Literal('B');
    DclWriter tooFarAtStart(0, 4);
    tooFarAtStart.Match(3, 1);
    DclWriter tooFarLater(1, 5);
    tooFarLater.Literal('A');
    tooFarLater.Literal('B');
    tooFarLater.Match(4, 3);
    DclWriter cutInExtraBits(0, 6);
    cutInExtraBits.Literal('A');
    cutInExtraBits.Bits(1, 1);
    // The literal takes 9 bits, the flag 1 and this code 7, so Finish pads 17 bits to 24. The 7
    // padding bits are one short of the eight needed.
    cutInExtraBits.Huffman(LengthCode(), 15);  // eight extra bits should follow

    // The bad-header cases carry two more bytes, so their error comes from the header value and
    // not from running out of input.
    const struct {
        const char* name;
        Bytes stream;
        int result;
    } cases[] = {
        {"literal-coding byte 2", {2, 4, 0xFF, 0xFF}, kDCLBadLiteralCoding},
        {"dictionary byte 3", {0, 3, 0xFF, 0xFF}, kDCLBadDictionary},
        {"dictionary byte 7", {1, 7, 0xFF, 0xFF}, kDCLBadDictionary},
        {"empty input", {}, kDCLInputEnded},
        {"header cut short", {0}, kDCLInputEnded},
        {"no end code", noEnd.Finish(), kDCLInputEnded},
        {"distance before the start", tooFarAtStart.Finish(), kDCLDistanceTooFar},
        {"distance beyond the output so far", tooFarLater.Finish(), kDCLDistanceTooFar},
        {"input ends inside extra bits", cutInExtraBits.Finish(), kDCLInputEnded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Explode(c.stream).result, c.result);
    }
    // What was decoded before the failure is still handed out.
    const Outcome partial = Explode(noEnd.Finish());
    EXPECT_EQ(partial.output, (Bytes{'A', 'B'}));
}

TEST(DclExplode, EndCodeNeedsNoDistance)
{
    // Header plus exactly the 16 bits of the end code: a decoder that read a
    // distance after length 519 would run out of input.
    DclWriter writer(0, 6);
    writer.End();
    ASSERT_EQ(writer.BitCount(), 16u);
    const Bytes stream = writer.Finish();
    ASSERT_EQ(stream.size(), 4u);
    const Outcome outcome = Explode(stream);
    EXPECT_EQ(outcome.result, kDCLSuccess);
    EXPECT_TRUE(outcome.output.empty());
    EXPECT_TRUE(outcome.windows.empty());
    EXPECT_EQ(stream[2], 0x01);  // match flag, then symbol 15 (the last code, 1111111, inverted)
    EXPECT_EQ(stream[3], 0xFF);  // eight extra bits all set
}

TEST(DclExplode, CopiesFollowTheFormatRules)
{
    // Length 2 takes two low distance bits whatever the dictionary size.
    DclWriter two(0, 6);
    for (char c : std::string("ABCDE"))
        two.Literal(static_cast<std::uint8_t>(c));
    // Four back from the end of ABCDE is B, so BC is copied. The Z that follows shows that the
    // decoder took exactly two low bits; taking six would shift everything after them.
    two.Match(2, 4);
    two.Literal('Z');
    two.End();
    EXPECT_EQ(Explode(two.Finish()).output, (Bytes{'A', 'B', 'C', 'D', 'E', 'B', 'C', 'Z'}));

    // Distance 1 repeats the last byte.
    DclWriter repeat(1, 4);
    repeat.Literal('Q');
    // The copy is longer than its distance, so it must read bytes it has just written. One literal
    // and ten copies give eleven.
    repeat.Match(10, 1);
    repeat.End();
    EXPECT_EQ(Explode(repeat.Finish()).output, Bytes(11, 'Q'));
}

TEST(DclExplode, HandsOutWindows)
{
    // Exactly 4096 bytes: one full window and no empty partial one.
    const Outcome exact = Explode(Implode(Bytes(4096, 7), 0, 6));
    EXPECT_EQ(exact.result, kDCLSuccess);
    EXPECT_EQ(exact.windows, (std::vector<std::size_t>{4096}));

    const Outcome longer = Explode(Implode(Text(9000), 1, 6));
    // 9000 bytes are two full windows of 4096 and a rest of 808, which makes index 2 in the last
    // refusal below the partial one.
    EXPECT_EQ(longer.windows, (std::vector<std::size_t>{4096, 4096, 808}));

    // A refusal stops decoding at once; nothing further is handed out.
    const Outcome refusedFirst = Explode(Implode(Text(9000), 1, 6), SIZE_MAX, 0);
    EXPECT_EQ(refusedFirst.result, kDCLOutputRefused);
    EXPECT_EQ(refusedFirst.windows.size(), 1u);
    // A refused final partial window turns success into a refusal.
    const Outcome refusedLast = Explode(Implode(Text(9000), 1, 6), SIZE_MAX, 2);
    EXPECT_EQ(refusedLast.result, kDCLOutputRefused);
}

TEST(DclExplode, MemoryGlueChecksCapacityAndNeverOverwritesItsInput)
{
    const Bytes data = Text(10000);
    const Bytes stream = Implode(data, 1, 6);

    Bytes out(data.size());
    // Goes in as the room available and comes back as the decoded size, so it is set again before
    // each call.
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    ASSERT_TRUE(DCLDecompress(out.data(), &length, stream.data(), static_cast<std::uint32_t>(stream.size())));
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(out, data);

    // One byte too little room: refused.
    length = static_cast<std::uint32_t>(data.size() - 1);
    EXPECT_EQ(DCLDecompressResult(out.data(), &length, stream.data(), static_cast<std::uint32_t>(stream.size())),
              kDCLOutputRefused);

    // The stored bytes sit inside the output area, as when a sector reader
    // stages them at the tail of its destination: the first window would
    // land on input not yet read.
    for (std::size_t offset : {std::size_t{0}, std::size_t{100}, data.size() - stream.size()}) {
        SCOPED_TRACE(offset);
        Bytes shared(data.size());
        std::memcpy(shared.data() + offset, stream.data(), stream.size());
        length = static_cast<std::uint32_t>(shared.size());
        ASSERT_TRUE(
            DCLDecompress(shared.data(), &length, shared.data() + offset, static_cast<std::uint32_t>(stream.size())));
        EXPECT_EQ(shared, data);
    }
}

TEST(DclExplode, DispatcherDecodesMethod08ButNeverChoosesIt)
{
    const Bytes data = Text(5000);
    // The method byte stands in front of the DCL stream, whose own header follows it.
    Bytes stored = {kCompMethodDCL};
    const Bytes stream = Implode(data, 0, 5);
    stored.insert(stored.end(), stream.begin(), stream.end());
    ASSERT_LT(stored.size(), data.size());

    Bytes out(data.size());
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    ASSERT_TRUE(
        System_QComp::Decompress(out.data(), &length, stored.data(), static_cast<std::uint32_t>(stored.size())));
    EXPECT_EQ(out, data);

    const QCompMethod dcl[] = {{kCompMethodDCL, 0}};
    Bytes compressed(data.size());
    std::uint32_t storedLength = static_cast<std::uint32_t>(compressed.size());
    bool needsChecksum = false;
    ASSERT_TRUE(System_QComp::Compress(compressed.data(), &storedLength, &needsChecksum, data.data(),
                                       static_cast<std::uint32_t>(data.size()), 1, dcl));
    // With DCL as the only method offered, the data comes back unchanged at its full size.
    EXPECT_EQ(storedLength, data.size());
    EXPECT_EQ(compressed, data);
    EXPECT_TRUE(needsChecksum);
}

}  // namespace
