/*
 * Rebuilds a file from a patch container and, for the difference kinds, from the old file as well.
 * PTCApply fills one buffer, while PTCApplyToSink takes only difference kinds and passes the
 * result on in window-sized pieces. For a difference, both check the header, then the source's
 * size and CRC, then whether the payload could fill the target, and only then apply it. A kind-4
 * container is first expanded to a kind-2 one, so RunTriples does the work for both kinds, writing
 * through an OutputWindow that hides whether a sink is there. A failure midway can leave a partly
 * written buffer or pieces already taken by the sink.
 */
#include "PatchContainer.h"

#include <algorithm>
#include <cstring>

#include "FileOperations/Converter.h"
#include "OggToWav.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "System/Checksum/CRC32.h"

using Varnholt::Karvo::LoadU16LE;
using Varnholt::Karvo::LoadU32LE;

namespace VNUpdate
{
namespace
{

// Every refusal of a container: the localised prefix naming the patch, the
// detail, and the place.
#define PATCH_ERROR(detail) "{ErrorApplyingPatch%s} " detail " {ContactTechSupport} (VNUpdate::PTCApply)"

// The BSDIFF40 header inside a kind-2 container.
constexpr std::uint32_t k_magicOffset = 24;
// The three lengths stand 8 bytes apart, but only the low 4 bytes of each are read.
constexpr std::uint32_t k_controlLengthOffset = 32;
constexpr std::uint32_t k_diffLengthOffset = 40;
constexpr std::uint32_t k_newSizeOffset = 48;
// Three 4-byte numbers: x, y and z of RunTriples.
constexpr std::uint32_t k_tripleSize = 12;
// A kind-4 container: the unpacked length, then the runs.
constexpr std::uint32_t k_unpackedLengthOffset = 24;
constexpr std::uint32_t k_runsOffset = 28;
// A run's length is stored less one in 7 bits, so the largest is 127 + 1.
constexpr std::uint32_t k_longestRun = 128;

// The leading container fields, stored little-endian at offsets 0, 2, 3, 4, 8 and 12.
struct Header
{
    std::int16_t headerSize;
    std::uint8_t version;
    std::uint8_t kind;
    std::uint32_t sourceCRC;
    std::uint32_t sourceSize;
    std::uint32_t targetSize;
};

// Reads 16 bytes without checking, so the length has to be checked first, as CheckHeader does.
Header ReadHeader(const std::uint8_t* container)
{
    Header header;
    header.headerSize = static_cast<std::int16_t>(LoadU16LE(container));
    header.version = container[2];
    header.kind = container[3];
    header.sourceCRC = LoadU32LE(container + 4);
    header.sourceSize = LoadU32LE(container + 8);
    header.targetSize = LoadU32LE(container + 12);
    return header;
}

// The 32-bit sign-magnitude numbers of the BSDIFF40 layout: bit 31 is the
// sign, bits 0 to 30 the magnitude.
std::int64_t LoadSignMagnitude(const std::uint8_t* p)
{
    // For example 0x00000005 is 5, 0x80000005 is -5 and 0x80000000 is 0. The result is 64 bits
    // wide so that callers can add such numbers without overflow.
    const std::uint32_t raw = LoadU32LE(p);
    const std::int64_t magnitude = raw & 0x7FFFFFFFu;
    return (raw & 0x80000000u) != 0 ? -magnitude : magnitude;
}

// The most bytes the runs of a kind-4 container of this length can unpack
// to, header included.
std::uint64_t LongestUnpacking(std::uint32_t length)
{
    if (length <= k_runsOffset)
        return k_headerSize;
    // The best case is a container made only of zero runs, where each byte yields 128: 10 bytes of
    // runs give at most 1280 bytes after the header. The product is formed in 64 bits because it
    // can exceed 32.
    return k_headerSize + std::uint64_t(k_longestRun) * (length - k_runsOffset);
}

// Whether a BSDIFF40 container can produce targetSize bytes at all: every
// output byte comes from its diff or its extra block. Checked before the
// output is sized, so a forged target size allocates nothing.
bool CanFillTarget(const std::uint8_t* container, std::uint32_t length, std::uint8_t kind,
                   std::uint32_t targetSize)
{
    std::uint64_t kindTwoLength = length;
    if (kind == k_kindZeroRunBSDiff) {
        if (length < k_runsOffset)
            return false;
        // For kind 4 the unpacked length is what limits the target, but it is only a claim, so it
        // is first held against what the runs could really give.
        kindTwoLength = LoadU32LE(container + k_unpackedLengthOffset);
        if (kindTwoLength > LongestUnpacking(length))
            return false;
    }
    // The minimum is tested first because the unsigned subtraction would otherwise wrap to a huge
    // limit. A container 100 bytes above the minimum can fill a target of at most 100 bytes.
    return kindTwoLength >= k_minimumBSDiffSize && targetSize <= kindTwoLength - k_minimumBSDiffSize;
}

// The stored file, whose bytes must all be there.
InstallerStatus ApplyStored(const char* patchName, const std::uint8_t* container, std::uint32_t length,
                            const Header& header, RepackWorkBuffer& output)
{
    // The sum is 64-bit, as a target size near 0xFFFFFFFF would wrap in 32 bits and pass. Bytes
    // after the stored file are ignored.
    if (std::uint64_t(k_headerSize) + header.targetSize > length)
        return InstallerStatus(ERROR, FormatLocalized(PATCH_ERROR("(Container of %u bytes is too short.)"), patchName,
                                                      length));
    output.Resize(0);
    output.Resize(header.targetSize);
    if (header.targetSize != 0)
        std::memcpy(output.Data(), container + k_headerSize, header.targetSize);
    return InstallerStatus(SUCCESS);
}

// The source must be exactly the version the patch was made for.
InstallerStatus CheckSource(const char* patchName, const Header& header, const std::uint8_t* source,
                            std::uint32_t sourceLength, std::uint32_t storedCRC)
{
    // The size is compared first, since it costs nothing and spares the CRC of a file that cannot
    // match.
    if (sourceLength != header.sourceSize)
        return InstallerStatus(ERROR, FormatLocalized(PATCH_ERROR("(Invalid source file size: expected %d, actual %d.)"),
                                                      patchName, static_cast<int>(header.sourceSize),
                                                      static_cast<int>(sourceLength)));
    // A CRC the archive stored for the source saves reading it twice.
    const std::uint32_t crc = storedCRC != 0 ? storedCRC : Varnholt::CRC32::Compute(source, sourceLength, 0);
    // A storedCRC of 0 means that none is known, so a source whose CRC really is 0 merely costs
    // the computation.
    if (crc != header.sourceCRC)
        return InstallerStatus(ERROR,
                               FormatLocalized(PATCH_ERROR("(CRC mismatch: expected 0x%08x, actual 0x%08x.)"),
                                               patchName, header.sourceCRC, crc));
    return InstallerStatus(SUCCESS);
}

// Both refusals share one message. After the second the output already has its full size and may
// be partly written, so its content counts only on success.
InstallerStatus ApplyDifference(const char* patchName, const std::uint8_t* container, std::uint32_t length,
                                const Header& header, const std::uint8_t* source, std::uint32_t sourceLength,
                                RepackWorkBuffer& output)
{
    const InstallerStatus flunked(ERROR, FormatLocalized(PATCH_ERROR("(PTCApply_BSDiff flunked.)"), patchName));
    if (!CanFillTarget(container, length, header.kind, header.targetSize))
        return flunked;
    output.Resize(0);
    output.Resize(header.targetSize);
    if (!PTCApply_BSDiff(container, length, output.Data(), header.targetSize, source, sourceLength))
        return flunked;
    return InstallerStatus(SUCCESS);
}

// The triples, the diff and the extra block of a kind-2 container, walked
// with positions that are checked against their block before every use.
struct Payload
{
    // The pointers borrow from the container, which must stay alive while the triples run.
    const std::uint8_t* control;
    const std::uint8_t* diff;
    const std::uint8_t* extra;
    std::int64_t controlLength;
    std::int64_t diffLength;
    std::int64_t extraLength;
};

// output[i] = diff[i] + source[oldPosition + i] (mod 256) where the source
// position lies inside the source; outside it the diff byte is copied as
// it is.
void AddSource(std::uint8_t* output, const std::uint8_t* diff, std::int64_t count, const std::uint8_t* source,
               std::int64_t sourceLength, std::int64_t oldPosition)
{
    // Splits the range in three: diff only, diff plus source, diff only. With a source of 10
    // bytes, oldPosition -3 and count 20, first is 3 and end is 13: bytes 0 to 2 are copied, 3 to
    // 12 are added to source bytes 0 to 9, and 13 to 19 are copied.
    std::int64_t first = oldPosition < 0 ? -oldPosition : 0;
    std::int64_t end = sourceLength - oldPosition;
    if (first > count)
        first = count;
    if (end > count)
        end = count;
    // A position past the source makes end negative: 15 in a source of 10 gives -5. Raising it to
    // first empties the middle part and leaves the whole rest to the last copy.
    if (end < first)
        end = first;
    std::memcpy(output, diff, static_cast<std::size_t>(first));
    if (end > first) {
        // The pointer is formed only when the middle part is not empty, because only then does it
        // lie inside the source.
        const std::uint8_t* from = source + (oldPosition + first);
        for (std::int64_t i = first; i < end; ++i)
            output[i] = static_cast<std::uint8_t>(diff[i] + from[i - first]);
    }
    std::memcpy(output + end, diff + end, static_cast<std::size_t>(count - end));
}

// Where the new file is made: the whole output at once (no sink), or a
// window that is handed to the sink and reused each time it fills, so that
// a large file is never held whole.
struct OutputWindow
{
    std::uint8_t* bytes;
    std::uint32_t size;
    // Null when bytes is the whole output.
    VNUpdate::PatchOutputSink* sink;
    // Bytes written since the last flush; never above size.
    std::uint32_t used = 0;

    std::uint32_t Room() const { return size - used; }

    // Called after each piece, so that with a sink there is room again before the next one.
    bool FlushIfFull() { return used < size || Flush(); }

    // Without a sink this keeps used as it is, so a full output stays full and cannot be
    // overwritten from its start. RunTriples calls it once more at the end to deliver a partly
    // filled window.
    bool Flush()
    {
        if (sink == nullptr || used == 0)
            return true;
        // The window is reused as soon as Take returns, so the sink must be finished with the
        // bytes by then.
        const bool taken = sink->Take(bytes, used);
        used = 0;
        return taken;
    }
};

// x bytes of diff added to the source from oldPosition, in pieces that fit
// the window.
bool AddSourceInPieces(OutputWindow& window, const std::uint8_t* diff, std::int64_t count, const std::uint8_t* source,
                       std::int64_t sourceLength, std::int64_t oldPosition)
{
    while (count > 0) {
        // With a window of 4096 bytes of which 4000 are used, a count of 200 goes out as 96 bytes,
        // a flush, and then 104.
        const std::int64_t n = std::min<std::int64_t>(count, window.Room());
        // No room means a full output without a sink or a window of size 0; going on would loop
        // forever.
        if (n == 0)
            return false;
        AddSource(window.bytes + window.used, diff, n, source, sourceLength, oldPosition);
        window.used += static_cast<std::uint32_t>(n);
        if (!window.FlushIfFull())
            return false;
        diff += n;
        // The source position moves with the diff, so cutting the range into pieces does not
        // change the result.
        oldPosition += n;
        count -= n;
    }
    return true;
}

// The same walk for bytes of the extra block, which are taken as they are, without the source.
bool CopyInPieces(OutputWindow& window, const std::uint8_t* extra, std::int64_t count)
{
    while (count > 0) {
        const std::int64_t n = std::min<std::int64_t>(count, window.Room());
        if (n == 0)
            return false;
        std::memcpy(window.bytes + window.used, extra, static_cast<std::size_t>(n));
        window.used += static_cast<std::uint32_t>(n);
        if (!window.FlushIfFull())
            return false;
        extra += n;
        count -= n;
    }
    return true;
}

// Each triple makes x bytes from diff plus source, then y bytes from the extra block, then moves
// the source position by z. From 0 and 0, the triple (100, 20, -50) writes bytes 0 to 99 with the
// source added, copies extra into 100 to 119, and goes on at new position 120 and old position 50.
bool RunTriples(const Payload& payload, OutputWindow& output, std::int64_t outputLength, const std::uint8_t* source,
                std::int64_t sourceLength)
{
    std::int64_t newPosition = 0;
    std::int64_t oldPosition = 0;
    std::int64_t controlPosition = 0;
    std::int64_t diffPosition = 0;
    std::int64_t extraPosition = 0;
    // A triple with x and y both 0 writes nothing but still uses up 12 control bytes, so the loop
    // always ends.
    while (newPosition < outputLength) {
        if (controlPosition + k_tripleSize > payload.controlLength)
            return false;
        const std::uint8_t* triple = payload.control + controlPosition;
        const std::int64_t x = LoadSignMagnitude(triple);
        const std::int64_t y = LoadSignMagnitude(triple + 4);
        const std::int64_t z = LoadSignMagnitude(triple + 8);
        controlPosition += k_tripleSize;
        // Copy lengths are never negative; only z may move backwards.
        if (x < 0 || y < 0)
            return false;
        // Checked before the bytes are touched: x must fit both the rest of the output and the
        // rest of the diff block.
        if (newPosition + x > outputLength || diffPosition + x > payload.diffLength)
            return false;
        if (!AddSourceInPieces(output, payload.diff + diffPosition, x, source, sourceLength, oldPosition))
            return false;
        diffPosition += x;
        // newPosition has not moved past x yet, so the output check has to count x and y together.
        if (newPosition + x + y > outputLength || extraPosition + y > payload.extraLength)
            return false;
        if (!CopyInPieces(output, payload.extra + extraPosition, y))
            return false;
        extraPosition += y;
        newPosition += x + y;
        // The source position may become negative or pass the source's end; AddSource handles
        // both.
        oldPosition += x + z;
    }
    // A container that was not used up was not made for this output.
    return controlPosition == payload.controlLength && diffPosition == payload.diffLength &&
           extraPosition == payload.extraLength && output.Flush();
}

// Applies a kind-2 container into the window.
bool ApplyPayload(const std::uint8_t* container, std::uint32_t length, OutputWindow& output,
                  std::uint32_t outputLength, const std::uint8_t* source, std::uint32_t sourceLength)
{
    // The length test comes before the kind and magic are read, so those reads stay inside the
    // container.
    if (container == nullptr || length < k_minimumBSDiffSize || container[3] != k_kindBSDiff ||
        std::memcmp(container + k_magicOffset, "BSDIFF40", 8) != 0)
        return false;
    const std::int64_t controlLength = LoadSignMagnitude(container + k_controlLengthOffset);
    const std::int64_t diffLength = LoadSignMagnitude(container + k_diffLengthOffset);
    const std::int64_t newSize = LoadSignMagnitude(container + k_newSizeOffset);
    // What remains after the fixed header is shared by the three blocks. With 1000 bytes, 24 of
    // control and 700 of diff, there are two triples and 276 bytes of extra.
    const std::int64_t blocks = std::int64_t(length) - k_minimumBSDiffSize;
    // Refusing negative lengths and too large a sum keeps extraLength from going below 0. The size
    // inside the BSDIFF40 header must also agree with the length the caller expects.
    if (controlLength < 0 || diffLength < 0 || controlLength + diffLength > blocks || newSize != outputLength)
        return false;
    // An empty output needs no window, so a null one is refused only when there are bytes to
    // write.
    if (outputLength != 0 && (output.bytes == nullptr || output.size == 0))
        return false;
    // A missing source counts as an empty one, and AddSource then copies the diff bytes unchanged.
    if (sourceLength != 0 && source == nullptr)
        sourceLength = 0;
    Payload payload;
    payload.control = container + k_minimumBSDiffSize;
    payload.diff = payload.control + controlLength;
    payload.extra = payload.diff + diffLength;
    payload.controlLength = controlLength;
    payload.diffLength = diffLength;
    payload.extraLength = blocks - controlLength - diffLength;
    return RunTriples(payload, output, outputLength, source, sourceLength);
}

// Applies a kind-2 or kind-4 container into the window.
bool ApplyDifferenceInto(const std::uint8_t* container, std::uint32_t length, OutputWindow& output,
                         std::uint32_t outputLength, const std::uint8_t* source, std::uint32_t sourceLength)
{
    // Makes the kind byte readable; both paths below check the length again for themselves.
    if (container == nullptr || length < 32)
        return false;
    // Any other kind goes this way too and is refused by ApplyPayload's own kind test.
    if (container[3] != k_kindZeroRunBSDiff)
        return ApplyPayload(container, length, output, outputLength, source, sourceLength);
    // The expanded container is held whole until the end, even when the output goes to a sink in
    // pieces.
    Varnholt::Memory::ByteBuffer unpacked;
    if (!VNUpdate::PTCExpandZeroRuns(container, length, unpacked))
        return false;
    return ApplyPayload(unpacked.Data(), unpacked.Length(), output, outputLength, source, sourceLength);
}

// The checks every container passes before its payload is looked at; the
// header is read into *header.
InstallerStatus CheckHeader(const char* patchName, const std::uint8_t* container, std::uint32_t length,
                            Header* header)
{
    // Must pass before ReadHeader, which reads fixed offsets.
    if (container == nullptr || length < k_headerSize)
        return InstallerStatus(ERROR, FormatLocalized(PATCH_ERROR("(Container of %u bytes is too short.)"), patchName,
                                                      length));
    *header = ReadHeader(container);
    if (header->headerSize != static_cast<std::int16_t>(k_headerSize) || header->version != k_formatVersion)
        return InstallerStatus(ERROR, FormatLocalized(PATCH_ERROR("(Invalid header: size %d, version %d.)"),
                                                      patchName, static_cast<int>(header->headerSize),
                                                      static_cast<int>(header->version)));
    return InstallerStatus(SUCCESS);
}

InstallerStatus NoPayload(const char* patchName, const Header& header)
{
    return InstallerStatus(ERROR, FormatLocalized(PATCH_ERROR("(No patch data for a target of %u bytes.)"), patchName,
                                                  header.targetSize));
}

InstallerStatus UnknownKind(const char* patchName, const Header& header)
{
    return InstallerStatus(ERROR, FormatLocalized(PATCH_ERROR("(Unknown flags: %d.)"), patchName,
                                                  static_cast<int>(header.kind)));
}

} // namespace

InstallerStatus PTCApply(const char* patchName, const std::uint8_t* container, std::uint32_t length,
                         const std::uint8_t* source, std::uint32_t sourceLength, std::uint32_t storedCRC,
                         RepackWorkBuffer& output)
{
    // The name fills the %s of the refusal messages, so it must not be null there.
    if (patchName == nullptr)
        patchName = "";
    Header header;
    const InstallerStatus checked = CheckHeader(patchName, container, length, &header);
    if (checked.IsFatal())
        return checked;
    // Stored and Ogg containers carry the complete content, so they are handled before the source
    // is checked and may come without one.
    if (header.kind == k_kindStored)
        return ApplyStored(patchName, container, length, header, output);
    if (header.kind == k_kindOgg) {
        output.Resize(0);
        return InstallerDecompressOgg(container + k_headerSize, length - k_headerSize, output);
    }

    // This also precedes the header-only case, so even an empty result requires the right source.
    const InstallerStatus sourceStatus = CheckSource(patchName, header, source, sourceLength, storedCRC);
    if (sourceStatus.IsFatal())
        return sourceStatus;
    if (length == k_headerSize) {
        // A header without a payload can only stand for an empty file.
        if (header.targetSize != 0)
            return NoPayload(patchName, header);
        output.Resize(0);
        return InstallerStatus(SUCCESS);
    }
    if (header.kind == k_kindBSDiff || header.kind == k_kindZeroRunBSDiff)
        return ApplyDifference(patchName, container, length, header, source, sourceLength, output);
    return UnknownKind(patchName, header);
}

// Tells which kinds PTCApplyToSink takes. Only the length and the kind byte are looked at; size
// field, version and payload are checked on applying.
bool PTCIsDifference(const std::uint8_t* container, std::uint32_t length)
{
    return container != nullptr && length >= k_headerSize &&
           (container[3] == k_kindBSDiff || container[3] == k_kindZeroRunBSDiff);
}

// With a window of 5 bytes and a target of 12 the sink receives 5, 5 and 2 bytes. When this fails,
// the sink may already have taken pieces, so the caller has to discard them. The window is
// borrowed for the call and may be empty only when the target is.
InstallerStatus PTCApplyToSink(const char* patchName, const std::uint8_t* container, std::uint32_t length,
                               const std::uint8_t* source, std::uint32_t sourceLength, std::uint32_t storedCRC,
                               std::uint8_t* window, std::uint32_t windowSize, PatchOutputSink& sink)
{
    if (patchName == nullptr)
        patchName = "";
    Header header;
    const InstallerStatus checked = CheckHeader(patchName, container, length, &header);
    if (checked.IsFatal())
        return checked;
    if (header.kind != k_kindBSDiff && header.kind != k_kindZeroRunBSDiff)
        return UnknownKind(patchName, header);
    const InstallerStatus sourceStatus = CheckSource(patchName, header, source, sourceLength, storedCRC);
    if (sourceStatus.IsFatal())
        return sourceStatus;
    // An empty target succeeds without a call to the sink.
    if (length == k_headerSize)
        return header.targetSize == 0 ? InstallerStatus(SUCCESS) : NoPayload(patchName, header);
    const InstallerStatus flunked(ERROR, FormatLocalized(PATCH_ERROR("(PTCApply_BSDiff flunked.)"), patchName));
    if (!CanFillTarget(container, length, header.kind, header.targetSize))
        return flunked;
    OutputWindow output{window, windowSize, &sink};
    if (!ApplyDifferenceInto(container, length, output, header.targetSize, source, sourceLength))
        return flunked;
    return InstallerStatus(SUCCESS);
}

// The answer 0 can mean an empty target or a container too short to tell.
std::uint32_t PTCTargetSize(const std::uint8_t* container, std::uint32_t length)
{
    return container != nullptr && length >= k_headerSize ? LoadU32LE(container + 12) : 0;
}

// True for a container that is too short and for unknown kinds as well, so a caller goes without a
// source only when the container surely needs none.
bool PTCRequiresSource(const std::uint8_t* container, std::uint32_t length)
{
    if (container == nullptr || length < k_headerSize)
        return true;
    return container[3] != k_kindStored && container[3] != k_kindOgg;
}

// Applies the difference straight into output, which must hold outputLength bytes. The source's
// size and CRC are not compared with the header here; PTCApply does that before.
bool PTCApply_BSDiff(const std::uint8_t* container, std::uint32_t length, std::uint8_t* output,
                     std::uint32_t outputLength, const std::uint8_t* source, std::uint32_t sourceLength)
{
    OutputWindow whole{output, outputLength, nullptr};
    return ApplyDifferenceInto(container, length, whole, outputLength, source, sourceLength);
}

// Undoes the run coding. The low 7 bits of a control byte plus 1 are the count; with the high bit
// set that many bytes follow and are copied, otherwise that many zeros are written. So 0x82 copies
// the next 3 bytes and 0x04 stands for 5 zeros. On failure unpacked is left empty.
bool PTCExpandZeroRuns(const std::uint8_t* container, std::uint32_t length, Varnholt::Memory::ByteBuffer& unpacked)
{
    unpacked.Resize(0);
    if (container == nullptr || length < k_runsOffset)
        return false;
    const std::uint32_t rawLength = LoadU32LE(container + k_unpackedLengthOffset);
    // Below a kind-2 container's own header there is nothing to apply, and
    // beyond what the runs can give the length is a lie.
    if (rawLength < k_minimumBSDiffSize || rawLength > LongestUnpacking(length))
        return false;
    unpacked.Resize(rawLength);
    std::uint8_t* raw = unpacked.Data();
    // The header is carried over as it is; the unpacked length after it is dropped, since the runs
    // supply what follows.
    std::memcpy(raw, container, k_headerSize);
    std::uint32_t in = k_runsOffset;
    std::uint32_t out = k_headerSize;
    while (in < length) {
        const std::uint8_t control = container[in++];
        std::uint32_t count = (control & 0x7Fu) + 1;
        // The clamp keeps the writes inside the buffer and out at or below rawLength, so this
        // subtraction cannot wrap on a later turn.
        if (count > rawLength - out)
            count = rawLength - out;
        if ((control & 0x80u) != 0) {
            // A copied run must be there in full, or memcpy would read past the container.
            if (count > length - in) {
                unpacked.Resize(0);
                return false;
            }
            std::memcpy(raw + out, container + in, count);
            in += count;
        } else {
            std::memset(raw + out, 0, count);
        }
        out += count;
    }
    // The runs ended before the promised length, so the tail of the buffer was never written.
    if (out != rawLength) {
        unpacked.Resize(0);
        return false;
    }
    // The copied header still says kind 4; ApplyPayload accepts only kind 2.
    raw[3] = k_kindBSDiff;
    return true;
}

// Like PTCApply_BSDiff, but without the expansion step, so a kind-4 container is refused.
bool ApplyBSDiffPayload(const std::uint8_t* container, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t outputLength, const std::uint8_t* source, std::uint32_t sourceLength)
{
    OutputWindow whole{output, outputLength, nullptr};
    return ApplyPayload(container, length, whole, outputLength, source, sourceLength);
}

} // namespace VNUpdate
