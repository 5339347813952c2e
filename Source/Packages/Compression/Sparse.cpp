// Sparse zero-run codec: runs of three or more zero bytes become one control
// byte, everything else is copied in literal runs of up to 128 bytes.
#include "Packages/Compression/Codecs.h"

#include <cstring>

namespace Varnholt {
namespace {

// Output cursor that refuses any emission not ending strictly before the
// capacity, so a successful coding always leaves a byte of gain room.
struct SparseWriter {
    std::uint8_t* dest;
    std::uint32_t capacity;
    std::uint32_t position;
    bool failed;

    bool Reserve(std::uint32_t bytes)
    {
        if (failed || static_cast<std::uint64_t>(position) + bytes >= capacity)
            failed = true;
        return !failed;
    }
    void Control(std::uint8_t c)
    {
        if (Reserve(1))
            dest[position++] = c;
    }
    void Literal(const std::uint8_t* bytes, std::uint32_t count)
    {
        if (Reserve(1 + count)) {
            dest[position++] = static_cast<std::uint8_t>(0x80 + count - 1);
            std::memcpy(dest + position, bytes, count);
            position += count;
        }
    }
};

void EmitLiteralPart(SparseWriter& out, const std::uint8_t* bytes, std::uint32_t count)
{
    while (count > 129) {
        out.Literal(bytes, 128);
        bytes += 128;
        count -= 128;
    }
    if (count == 129) {
        // 129 cannot be one run; a run of 1 first leaves a full run of 128.
        out.Literal(bytes, 1);
        out.Literal(bytes + 1, 128);
    } else if (count > 0) {
        out.Literal(bytes, count);
    }
}

// Emits the zero runs for `zeros` (at least 3) zero bytes.
void EmitZeroPart(SparseWriter& out, std::uint32_t zeros)
{
    while (zeros > 133) {
        out.Control(0x7F);
        zeros -= 130;
    }
    // 131 to 133 would leave 1 to 3 after a 130-run; take 3 first instead.
    if (zeros >= 131) {
        out.Control(0x00);
        zeros -= 3;
    }
    if (zeros >= 3)
        out.Control(static_cast<std::uint8_t>(zeros - 3));
}

}  // namespace

void SparseCompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength,
                    std::int32_t*, std::uint8_t)
{
    const std::uint32_t capacity = *length;
    if (capacity <= 4)
        return;
    dest[0] = static_cast<std::uint8_t>(srcLength >> 24);
    dest[1] = static_cast<std::uint8_t>(srcLength >> 16);
    dest[2] = static_cast<std::uint8_t>(srcLength >> 8);
    dest[3] = static_cast<std::uint8_t>(srcLength);
    SparseWriter out{dest, capacity, 4, false};

    std::uint32_t current = 0;
    while (srcLength - current >= 4 && !out.failed) {
        // Find the literal part (up to the last non-zero byte before a run of
        // three or more zeros) and the zeros that follow it.
        std::uint32_t scan = current;
        std::uint32_t literalEnd = current;
        std::uint32_t zeros = 0;
        while (scan < srcLength) {
            if (src[scan] == 0) {
                ++zeros;
            } else {
                if (zeros >= 3)
                    break;
                zeros = 0;
                literalEnd = scan + 1;
            }
            ++scan;
        }
        EmitLiteralPart(out, src + current, literalEnd - current);
        current = literalEnd;
        if (zeros >= 3) {
            EmitZeroPart(out, zeros);
            current += zeros;
        } else {
            // One or two zeros: only possible at the end of the input; they
            // fall to the tail.
            break;
        }
    }

    const std::uint32_t tail = srcLength - current;
    if (tail > 0 && !out.failed) {
        bool allZero = true;
        for (std::uint32_t i = current; i < srcLength; ++i)
            allZero = allZero && src[i] == 0;
        // Both runs are longer than the tail; the decoder clips them to the
        // declared length.
        if (allZero) {
            out.Control(0x7F);
        } else if (out.Reserve(1 + tail)) {
            out.dest[out.position++] = 0xFF;
            std::memcpy(out.dest + out.position, src + current, tail);
            out.position += tail;
        }
    }
    if (!out.failed)
        *length = out.position;
}

bool SparseDecompress(std::uint8_t* dest, std::uint32_t* length, const std::uint8_t* src, std::uint32_t srcLength)
{
    if (srcLength < 5)
        return false;
    const std::uint32_t declared = (static_cast<std::uint32_t>(src[0]) << 24) |
                                   (static_cast<std::uint32_t>(src[1]) << 16) |
                                   (static_cast<std::uint32_t>(src[2]) << 8) | src[3];
    if (declared > *length)
        return false;

    std::uint32_t produced = 0;
    std::uint32_t position = 4;
    while (position < srcLength) {
        const std::uint8_t c = src[position++];
        const std::uint32_t left = declared - produced;
        if (c >= 0x80) {
            std::uint32_t count = c - 0x7Fu;
            if (count > left)
                count = left;
            if (count > srcLength - position)
                return false;
            std::memmove(dest + produced, src + position, count);
            position += count;
            produced += count;
        } else {
            std::uint32_t count = c + 3u;
            if (count > left)
                count = left;
            std::memset(dest + produced, 0, count);
            produced += count;
        }
    }
    // Runs that stop short would leave bytes that were never written: refuse
    // them rather than hand out whatever the buffer held.
    if (produced != declared)
        return false;
    *length = declared;
    return true;
}

}  // namespace Varnholt
