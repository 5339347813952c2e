/*
 * Puts a small write-back cache of fixed-size blocks between a caller and a child unit, so that
 * requests at odd positions reach the child mostly as whole blocks. Read and Write split a range
 * into head, run and tail; the partial ends go through GetBlock, while whole blocks pass straight
 * to the child where they can. The sections share the entry list, the logical size and the end of
 * what the child holds, and each direct transfer must first settle the cached copies it overlaps.
 * Changed blocks reach the child on eviction, before some direct transfers, or through Flush and
 * Close.
 */
#include "Packages/IOUnit/AlignUnit.h"

#include <algorithm>
#include <cstring>

#include "System/Error/Error.h"
#include "System/Memory/Memory.h"

namespace Varnholt {

namespace {

// No block can start here, since a block of at least one byte would run past the 64-bit range.
constexpr uint64_t k_emptyBlock = ~uint64_t(0);

// One cached block. The buffer is a slice of the shared cache memory, not an allocation of its
// own, and stays with the entry when entries are reordered.
struct CacheEntry {
    uint64_t blockStart;  // k_emptyBlock when the entry holds nothing
    uint8_t dirty;
    uint8_t* buffer;
};

class IOAlignUnitInternal final : public IOAlignUnit {
public:
    // A block size or cache count of 0 becomes 1, so the divisions by m_blockSize and the use of
    // the last entry as victim hold for any settings.
    IOAlignUnitInternal(bool ownsMemory, IOUnit* child, uint64_t startOffset, uint32_t blockSize, uint32_t cacheBlocks,
                        bool bulkTransfers, bool exactSize, uint32_t bufferAlignment, bool unorderedWrites,
                        uint64_t childSize)
        : IOAlignUnit(ownsMemory, child), m_blockSize(blockSize == 0 ? 1 : blockSize),
          m_bulkTransfers(bulkTransfers ? 1 : 0), m_exactSize(exactSize ? 1 : 0), m_bufferAlignment(bufferAlignment),
          m_unorderedWrites(unorderedWrites ? 1 : 0), m_entries(cacheBlocks == 0 ? 1 : cacheBlocks)
    {
        // Only the remainder matters: a start offset of 100 with 64-byte blocks gives origin 36
        // and blocks at 36, 100, 164 and so on.
        m_origin = startOffset % m_blockSize;
        m_writtenEnd = childSize;
        m_size = childSize;
        // Without exact size the last block counts as full. With origin 36, 64-byte blocks and a
        // child of 200 bytes, 36 bytes lie in the last block, so the size becomes 228 while
        // m_writtenEnd stays 200. The comparison skips the rounding if the sum would wrap.
        if (!m_exactSize && childSize > m_origin) {
            const uint64_t partial = (childSize - m_origin) % m_blockSize;
            if (partial != 0 && childSize + (m_blockSize - partial) > childSize)
                m_size = childSize + (m_blockSize - partial);
        }
        for (uint32_t i = 0; i < m_entries.Count(); ++i)
            m_entries[i] = CacheEntry{k_emptyBlock, 0, nullptr};
    }

    // Does not write anything back; changes still in the cache need a Flush or Close beforehand.
    ~IOAlignUnitInternal() override { FreeCache(); }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;

    // The child is flushed even if a write-back failed, and either failure is reported.
    bool Flush() override
    {
        const bool written = WriteBackAll();
        const bool flushed = m_child->Flush();
        return written && flushed;
    }

    // Reports the logical size, which may be ahead of the child while new data is still cached or
    // the last block is rounded up.
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }

    bool SetSize(uint64_t size) override;

    // Frees the cache even when a write-back fails, so a failed block cannot be retried
    // afterwards. The child itself is not closed here.
    bool Close() override
    {
        const bool written = WriteBackAll();
        FreeCache();
        return written;
    }

private:
    // Rounds down to a block boundary counted from m_origin: with origin 36 and 64-byte blocks,
    // 150 gives 100. The position must not be below m_origin, or the unsigned subtraction wraps.
    uint64_t BlockStartOf(uint64_t position) const
    {
        return m_origin + ((position - m_origin) / m_blockSize) * m_blockSize;
    }

    void EnsureCache();
    void FreeCache();
    uint8_t* GetBlock(uint64_t blockStart, bool forWriting);
    bool WriteBack(CacheEntry& entry);
    bool WriteBackAll();
    // Writes back the dirty cached blocks that overlap [start, end), so that
    // the child holds their data before it is read directly.
    bool WriteBackRange(uint64_t start, uint64_t end);
    // Empties the cached blocks inside [start, end) and moves them to the back.
    void DropRange(uint64_t start, uint64_t end);
    void MoveToFront(uint32_t index);
    void RangeError();

    // Where a read or write stands: the next byte of the caller's buffer, the
    // start of the block it falls in, and the bytes still to go.
    struct ReadCursor {
        uint8_t* out;
        uint64_t block;
        uint32_t remaining;
    };
    struct WriteCursor {
        const uint8_t* in;
        uint64_t block;
        uint32_t remaining;
    };
    // `offset` is where the range starts inside the cursor's block.
    bool ReadHead(ReadCursor& at, uint32_t offset);
    bool ReadRun(ReadCursor& at);
    bool ReadTail(ReadCursor& at);
    bool ReadBlocksFromChild(uint8_t* out, uint64_t start, uint64_t bytes);
    bool WriteHead(WriteCursor& at, uint32_t offset);
    bool WriteRun(WriteCursor& at);
    bool WriteTail(WriteCursor& at);

    uint64_t m_origin = 0;
    uint64_t m_size = 0;
    // End of the data the child holds. GetBlock reads from the child below this point and supplies
    // zeros above it, so it must rise with each child write and fall when the size shrinks.
    uint64_t m_writtenEnd = 0;
    uint32_t m_blockSize;
    uint8_t m_bulkTransfers;
    uint8_t m_exactSize;
    uint32_t m_bufferAlignment;
    uint8_t m_unorderedWrites;
    // Kept in order of use, the most recent first; the last entry is the next to be evicted.
    Memory::InlineBuffer<CacheEntry, 1> m_entries;
    // The address as allocated, which is the one to free; m_cacheStart is the aligned address
    // inside it.
    uint8_t* m_cacheMemory = nullptr;
    uint8_t* m_cacheStart = nullptr;
};

// Allocates on the first cached access, so a unit that only makes direct transfers needs no block
// memory.
void IOAlignUnitInternal::EnsureCache()
{
    if (m_cacheMemory != nullptr)
        return;
    const uint32_t alignment = m_bufferAlignment > 1 ? m_bufferAlignment : 1;
    // The extra alignment - 1 bytes leave room to move the start up. The sum is formed in 64 bits
    // so that it cannot wrap before CheckedSize sees it.
    const uint32_t bytes = Memory::CheckedSize(uint64_t(m_entries.Count()) * m_blockSize + (alignment - 1));
    m_cacheMemory = static_cast<uint8_t*>(Memory::Allocate(bytes, 0, __FILE__, __LINE__, "IOAlignUnit"));
    const uintptr_t address = reinterpret_cast<uintptr_t>(m_cacheMemory);
    // With alignment 16, an address ending in 8 moves up by 8; the outer remainder turns a full
    // step of 16 into 0 when the address is already aligned.
    m_cacheStart = m_cacheMemory + (alignment - address % alignment) % alignment;
    for (uint32_t i = 0; i < m_entries.Count(); ++i)
        m_entries[i] = CacheEntry{k_emptyBlock, 0, m_cacheStart + uint64_t(i) * m_blockSize};
}

// Discards contents without writing them back. Repeated calls do nothing, and a later GetBlock
// allocates afresh.
void IOAlignUnitInternal::FreeCache()
{
    if (m_cacheMemory == nullptr)
        return;
    Memory::Free(m_cacheMemory);
    m_cacheMemory = nullptr;
    m_cacheStart = nullptr;
    for (uint32_t i = 0; i < m_entries.Count(); ++i)
        m_entries[i] = CacheEntry{k_emptyBlock, 0, nullptr};
}

// Shifts the entries before index back by one, so A, B, C with index 2 becomes C, A, B. Only the
// entries move; the block bytes stay where they are.
void IOAlignUnitInternal::MoveToFront(uint32_t index)
{
    const CacheEntry entry = m_entries[index];
    for (uint32_t i = index; i > 0; --i)
        m_entries[i] = m_entries[i - 1];
    m_entries[0] = entry;
}

// Returns the cached bytes of the block at blockStart, loading it if needed, or null if the
// eviction or the load fails. blockStart must be a block boundary. Use the pointer before the next
// GetBlock call, which may reuse the buffer.
uint8_t* IOAlignUnitInternal::GetBlock(uint64_t blockStart, bool forWriting)
{
    EnsureCache();
    const uint32_t n = m_entries.Count();
    for (uint32_t i = 0; i < n; ++i) {
        if (m_entries[i].blockStart == blockStart) {
            MoveToFront(i);
            if (forWriting)
                m_entries[0].dirty = 1;
            return m_entries[0].buffer;
        }
    }

    // The least recently used entry, or an empty one if DropRange left any at the back. If its
    // write-back fails it keeps its data and stays dirty.
    CacheEntry& victim = m_entries[n - 1];
    if (victim.dirty && !WriteBack(victim))
        return nullptr;
    // Marked empty before the buffer is overwritten, so a failed read below cannot leave partial
    // bytes filed under the old block.
    victim.blockStart = k_emptyBlock;
    victim.dirty = 0;

    // Fill from what the child holds; beyond the written end the child has
    // nothing yet, so those bytes are zero.
    uint8_t* buffer = victim.buffer;
    const uint64_t blockEnd = blockStart + m_blockSize;
    if (blockEnd <= m_writtenEnd) {
        if (!m_child->Read(buffer, blockStart, m_blockSize, nullptr))
            return nullptr;
    } else if (blockStart >= m_writtenEnd) {
        std::memset(buffer, 0, m_blockSize);
    } else {
        // For the block at 164 with a written end of 200 and 64-byte blocks, 36 bytes are read and
        // 28 are zeroed.
        const uint32_t present = uint32_t(m_writtenEnd - blockStart);
        if (!m_child->Read(buffer, blockStart, present, nullptr))
            return nullptr;
        std::memset(buffer + present, 0, m_blockSize - present);
    }
    victim.blockStart = blockStart;
    // From here on victim names the last slot, not the loaded block, so the code below uses entry
    // 0.
    MoveToFront(n - 1);
    if (forWriting)
        m_entries[0].dirty = 1;
    return m_entries[0].buffer;
}

bool IOAlignUnitInternal::WriteBack(CacheEntry& entry)
{
    if (!entry.dirty || entry.blockStart == k_emptyBlock)
        return true;
    // Bytes past m_size are not data. With size 200, the 64-byte block at 164 has 36 valid bytes:
    // exact size writes just those, otherwise the other 28 are zeroed and all 64 are written.
    const uint64_t available = m_size > entry.blockStart ? m_size - entry.blockStart : 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(m_blockSize, available));
    uint32_t length = n;
    if (!m_exactSize) {
        std::memset(entry.buffer + n, 0, m_blockSize - n);
        length = m_blockSize;
    }
    if (length != 0 && !m_child->Write(entry.buffer, entry.blockStart, length))
        return false;
    m_writtenEnd = std::max(m_writtenEnd, entry.blockStart + length);
    // Cleared only after the child accepted the write, so a failed block can be tried again.
    entry.dirty = 0;
    return true;
}

bool IOAlignUnitInternal::WriteBackAll()
{
    if (m_cacheMemory == nullptr)
        return true;
    // Position order, so that a child which needs its blocks in order (the
    // sector write unit) gets them so. The recency order is left alone.
    const uint32_t n = m_entries.Count();
    Memory::InlineBuffer<uint32_t, 8> order(n);
    for (uint32_t i = 0; i < n; ++i)
        order[i] = i;
    // The signed cast turns k_emptyBlock into -1, so empty entries sort first, and WriteBack skips
    // them.
    std::sort(order.Data(), order.Data() + n, [this](uint32_t a, uint32_t b) {
        return int64_t(m_entries[a].blockStart) < int64_t(m_entries[b].blockStart);
    });
    // One failure does not stop the loop; the remaining blocks still get their chance.
    bool result = true;
    for (uint32_t i = 0; i < n; ++i)
        if (!WriteBack(m_entries[order[i]]))
            result = false;
    return result;
}

bool IOAlignUnitInternal::WriteBackRange(uint64_t start, uint64_t end)
{
    if (m_cacheMemory == nullptr)
        return true;
    // The blocks stay cached and become clean. Unlike WriteBackAll, this stops at the first
    // failure.
    for (uint32_t i = 0; i < m_entries.Count(); ++i) {
        CacheEntry& entry = m_entries[i];
        if (entry.blockStart != k_emptyBlock && entry.dirty && entry.blockStart < end &&
            entry.blockStart + m_blockSize > start && !WriteBack(entry))
            return false;
    }
    return true;
}

// Dirty data in the range is thrown away, so the caller must be about to replace it in full. Only
// block starts are tested, so both ends must be block boundaries.
void IOAlignUnitInternal::DropRange(uint64_t start, uint64_t end)
{
    if (m_cacheMemory == nullptr)
        return;
    const uint32_t n = m_entries.Count();
    auto inside = [start, end](const CacheEntry& entry) {
        return entry.blockStart != k_emptyBlock && entry.blockStart >= start && entry.blockStart < end;
    };
    Memory::InlineBuffer<CacheEntry, 8> order(n);
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (!inside(m_entries[i]))
            order[k++] = m_entries[i];
    // Emptied entries keep their buffers, so that each slice of the cache memory still belongs to
    // exactly one entry.
    for (uint32_t i = 0; i < n; ++i)
        if (inside(m_entries[i]))
            order[k++] = CacheEntry{k_emptyBlock, 0, m_entries[i].buffer};
    for (uint32_t i = 0; i < n; ++i)
        m_entries[i] = order[i];
}

void IOAlignUnitInternal::RangeError()
{
    Error::GetErrorState()->lastErrorCode = Error::kRangeError;
    Error::SetError(Error::kRangeError, "IOAlignUnit::Read - Range Error", Error::kSourceFile);
}

// A read or write walks its range in up to three sections: the unaligned
// head inside the first block (through the cache), a run of whole blocks
// (straight to the child where it holds them), and a tail shorter than a
// block (through the cache). The cursor is where the walk stands.

bool IOAlignUnitInternal::Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done)
{
    if (position < m_origin) {
        RangeError();
        return false;
    }
    // Without done a short read could not be reported, so the whole range must fit. Subtracting
    // from m_size avoids a wrap in position + count.
    if (done == nullptr && (position > m_size || count > m_size - position))
        return false;
    if (count == 0 || position == m_size) {
        if (done != nullptr)
            *done = 0;
        return true;
    }
    if (position > m_size) {
        RangeError();
        return false;
    }
    // With size 228, a read of 100 bytes at 200 is cut to 28.
    count = uint32_t(std::min<uint64_t>(count, m_size - position));

    // With origin 36 and 64-byte blocks, 200 bytes at 150 start in block 100 at offset 50: the
    // head takes 14 bytes, the run 128 from 164, and the tail 58 from 292.
    ReadCursor at{static_cast<uint8_t*>(buffer), BlockStartOf(position), count};
    if (position != at.block && !ReadHead(at, uint32_t(position - at.block)))
        return false;
    if (at.remaining != 0 && !ReadRun(at))
        return false;
    if (at.remaining != 0 && !ReadTail(at))
        return false;
    if (done != nullptr)
        *done = count;
    return true;
}

bool IOAlignUnitInternal::ReadHead(ReadCursor& at, uint32_t offset)
{
    const uint32_t n = std::min(at.remaining, m_blockSize - offset);
    const uint8_t* block = GetBlock(at.block, false);
    if (block == nullptr)
        return false;
    std::memcpy(at.out, block + offset, n);
    at.out += n;
    at.remaining -= n;
    // Steps on even if the request ended inside this block; remaining is then 0 and the position
    // goes unused.
    at.block += m_blockSize;
    return true;
}

bool IOAlignUnitInternal::ReadRun(ReadCursor& at)
{
    // Needs exact size, because a rounded-up m_size can lie past what the child holds. This also
    // takes in the tail, so ReadTail has nothing left to do.
    if (m_exactSize && m_bulkTransfers && at.block + at.remaining == m_size) {
        // The rest ends at the size: one exact read. Cached changes in it
        // reach the child first, so the read does not return stale data.
        if (!WriteBackRange(at.block, at.block + at.remaining) ||
            !m_child->Read(at.out, at.block, at.remaining, nullptr))
            return false;
        at.remaining = 0;
        return true;
    }
    if (at.remaining < m_blockSize)
        return true;
    const uint64_t runEnd = at.block + (at.remaining / m_blockSize) * uint64_t(m_blockSize);
    // Must come before directEnd is worked out, since writing back can raise m_writtenEnd.
    if (!WriteBackRange(at.block, runEnd))
        return false;
    // Blocks the child does not hold in full (past the written end) are
    // served through the cache, which zero-fills what is missing.
    uint64_t directEnd = runEnd;
    // For a run from 100 to 228 with a written end of 200, block 100 is read directly and block
    // 164 goes through the cache. The test against at.block also keeps BlockStartOf from being
    // given a position below the origin.
    if (m_writtenEnd < runEnd)
        directEnd = m_writtenEnd <= at.block ? at.block : BlockStartOf(m_writtenEnd);
    if (directEnd > at.block) {
        const uint64_t bytes = directEnd - at.block;
        if (!ReadBlocksFromChild(at.out, at.block, bytes))
            return false;
        at.out += bytes;
        at.remaining -= uint32_t(bytes);
        at.block = directEnd;
    }
    for (; at.block < runEnd; at.block += m_blockSize) {
        const uint8_t* block = GetBlock(at.block, false);
        if (block == nullptr)
            return false;
        std::memcpy(at.out, block, m_blockSize);
        at.out += m_blockSize;
        at.remaining -= m_blockSize;
    }
    return true;
}

bool IOAlignUnitInternal::ReadTail(ReadCursor& at)
{
    // Reads just the remaining bytes, without loading a block or evicting another.
    if (m_exactSize && at.block + at.remaining == m_size)
        return WriteBackRange(at.block, at.block + at.remaining) &&
               m_child->Read(at.out, at.block, at.remaining, nullptr);
    const uint8_t* block = GetBlock(at.block, false);
    if (block == nullptr)
        return false;
    std::memcpy(at.out, block, at.remaining);
    return true;
}

// bytes must be a multiple of the block size. Without bulk transfers the child is asked for one
// block at a time.
bool IOAlignUnitInternal::ReadBlocksFromChild(uint8_t* out, uint64_t start, uint64_t bytes)
{
    if (m_bulkTransfers)
        return m_child->Read(out, start, uint32_t(bytes), nullptr);
    for (uint64_t b = 0; b < bytes; b += m_blockSize)
        if (!m_child->Read(out + b, start + b, m_blockSize, nullptr))
            return false;
    return true;
}

// Success may mean that the head and tail are only in the cache. A failure does not undo sections
// already written. Writing past the size extends it.
bool IOAlignUnitInternal::Write(const void* buffer, uint64_t position, uint32_t count)
{
    if (position < m_origin)
        return false;
    WriteCursor at{static_cast<const uint8_t*>(buffer), BlockStartOf(position), count};
    if (position != at.block && at.remaining != 0 && !WriteHead(at, uint32_t(position - at.block)))
        return false;
    if (at.remaining >= m_blockSize && !WriteRun(at))
        return false;
    if (at.remaining != 0 && !WriteTail(at))
        return false;
    return true;
}

bool IOAlignUnitInternal::WriteHead(WriteCursor& at, uint32_t offset)
{
    const uint32_t n = std::min(at.remaining, m_blockSize - offset);
    // Loads the old contents first, so the bytes of the block around the written part survive.
    uint8_t* block = GetBlock(at.block, true);
    if (block == nullptr)
        return false;
    std::memcpy(block + offset, at.in, n);
    m_size = std::max(m_size, at.block + offset + n);
    at.in += n;
    at.remaining -= n;
    at.block += m_blockSize;
    return true;
}

bool IOAlignUnitInternal::WriteRun(WriteCursor& at)
{
    const uint64_t run = (at.remaining / m_blockSize) * uint64_t(m_blockSize);
    const uint64_t runEnd = at.block + run;
    // The cached copies are about to be overwritten.
    DropRange(at.block, runEnd);
    // Blocks cached earlier, such as the head just written, go out ahead of the run when order
    // matters. The run's own stale copies were dropped above and are not written.
    if (!m_unorderedWrites && !WriteBackAll())
        return false;
    if (m_bulkTransfers) {
        if (!m_child->Write(at.in, at.block, uint32_t(run)))
            return false;
    } else {
        for (uint64_t b = 0; b < run; b += m_blockSize)
            if (!m_child->Write(at.in + b, at.block + b, m_blockSize))
                return false;
    }
    m_size = std::max(m_size, runEnd);
    m_writtenEnd = std::max(m_writtenEnd, runEnd);
    at.in += run;
    at.remaining -= uint32_t(run);
    at.block = runEnd;
    return true;
}

bool IOAlignUnitInternal::WriteTail(WriteCursor& at)
{
    uint8_t* block = GetBlock(at.block, true);
    if (block == nullptr)
        return false;
    std::memcpy(block, at.in, at.remaining);
    // WriteBack goes by m_size, so without this the new bytes past the old end would be cut off or
    // zeroed.
    m_size = std::max(m_size, at.block + at.remaining);
    return true;
}

bool IOAlignUnitInternal::SetSize(uint64_t size)
{
    // Only shrinking touches the cache. After growth, GetBlock supplies zeros for the new part
    // because m_writtenEnd is not raised.
    if (m_cacheMemory != nullptr && size < m_size) {
        for (uint32_t i = 0; i < m_entries.Count(); ++i) {
            CacheEntry& entry = m_entries[i];
            if (entry.blockStart == k_emptyBlock)
                continue;
            if (entry.blockStart >= size) {
                entry.blockStart = k_emptyBlock;
                entry.dirty = 0;
            } else if (size - entry.blockStart < m_blockSize) {
                // Shrinking to 180 keeps 16 bytes of the block at 164 and zeros the other 48, so
                // old data does not reappear if the size grows again.
                const uint32_t keep = uint32_t(size - entry.blockStart);
                std::memset(entry.buffer + keep, 0, m_blockSize - keep);
            }
        }
    }
    m_size = size;
    // The child keeps nothing past the new size, so blocks there are filled
    // with zeros from now on instead of being read (a read would come up
    // short and fail the call that needs the block).
    m_writtenEnd = std::min(m_writtenEnd, size);
    return m_child->SetSize(size);
}

}  // namespace

// Takes over the child: if its size cannot be read, it is released here and the caller gets null.
IOAlignUnit* IOAlignUnit::Create(IOUnitContainer* container, const IOAlignSettings& settings, IOUnit* child)
{
    if (child == nullptr)
        return nullptr;
    uint64_t childSize = 0;
    if (!child->GetSize(&childSize)) {
        IOUnit::Release(child);
        return nullptr;
    }
    return IOUnitContainer::New<IOAlignUnitInternal>(container, child, settings.startOffset, settings.blockSize,
                                                     settings.cacheBlocks, settings.bulkTransfers, settings.exactSize,
                                                     settings.bufferAlignment, settings.unorderedWrites, childSize);
}

IOAlignUnit* IOAlignUnit::Create(IOUnitContainer* container, uint64_t startOffset, uint32_t blockSize,
                                 uint32_t cacheBlocks, bool bulkTransfers, bool exactSize, uint32_t bufferAlignment,
                                 bool unorderedWrites, IOUnit* child)
{
    IOAlignSettings settings;
    settings.startOffset = startOffset;
    settings.blockSize = blockSize;
    settings.cacheBlocks = cacheBlocks;
    settings.bulkTransfers = bulkTransfers;
    settings.exactSize = exactSize;
    settings.bufferAlignment = bufferAlignment;
    settings.unorderedWrites = unorderedWrites;
    return Create(container, settings, child);
}

IOAlignUnit* IOAlignUnit::Create(uint64_t startOffset, uint32_t blockSize, uint32_t cacheBlocks, bool bulkTransfers,
                                 bool exactSize, uint32_t bufferAlignment, IOUnit* child)
{
    // This form has no container and lets runs overtake cached blocks, as unorderedWrites is true.
    return Create(nullptr, startOffset, blockSize, cacheBlocks, bulkTransfers, exactSize, bufferAlignment, true, child);
}

// Lets callers learn the size of a class private to this file; the cache blocks are allocated
// separately and not counted.
uint32_t IOAlignUnit::GetUnitSize()
{
    return uint32_t(sizeof(IOAlignUnitInternal));
}

}  // namespace Varnholt
