#include "Packages/IOUnit/AlignUnit.h"

#include <algorithm>
#include <cstring>

#include "System/Error/Error.h"
#include "System/Memory/Memory.h"

namespace Varnholt {

namespace {

constexpr uint64_t k_emptyBlock = ~uint64_t(0);

struct CacheEntry {
    uint64_t blockStart;  // k_emptyBlock when the entry holds nothing
    uint8_t dirty;
    uint8_t* buffer;
};

class IOAlignUnitInternal final : public IOAlignUnit {
public:
    IOAlignUnitInternal(bool ownsMemory, IOUnit* child, uint64_t startOffset, uint32_t blockSize,
                        uint32_t cacheBlocks, bool bulkTransfers, bool exactSize, uint32_t bufferAlignment,
                        bool unorderedWrites, uint64_t childSize)
        : IOAlignUnit(ownsMemory, child),
          m_blockSize(blockSize == 0 ? 1 : blockSize),
          m_bulkTransfers(bulkTransfers ? 1 : 0),
          m_exactSize(exactSize ? 1 : 0),
          m_bufferAlignment(bufferAlignment),
          m_unorderedWrites(unorderedWrites ? 1 : 0),
          m_entries(cacheBlocks == 0 ? 1 : cacheBlocks)
    {
        m_origin = startOffset % m_blockSize;
        m_writtenEnd = childSize;
        m_size = childSize;
        if (!m_exactSize && childSize > m_origin)
        {
            const uint64_t partial = (childSize - m_origin) % m_blockSize;
            if (partial != 0 && childSize + (m_blockSize - partial) > childSize)
                m_size = childSize + (m_blockSize - partial);
        }
        for (uint32_t i = 0; i < m_entries.Count(); ++i)
            m_entries[i] = CacheEntry{k_emptyBlock, 0, nullptr};
    }

    ~IOAlignUnitInternal() override { FreeCache(); }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;

    bool Flush() override
    {
        const bool written = WriteBackAll();
        const bool flushed = m_child->Flush();
        return written && flushed;
    }

    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }

    bool SetSize(uint64_t size) override;

    bool Close() override
    {
        const bool written = WriteBackAll();
        FreeCache();
        return written;
    }

private:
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

    uint64_t m_origin = 0;
    uint64_t m_size = 0;
    uint64_t m_writtenEnd = 0;
    uint32_t m_blockSize;
    uint8_t m_bulkTransfers;
    uint8_t m_exactSize;
    uint32_t m_bufferAlignment;
    uint8_t m_unorderedWrites;
    Memory::InlineBuffer<CacheEntry, 1> m_entries;
    uint8_t* m_cacheMemory = nullptr;
    uint8_t* m_cacheStart = nullptr;
};

void IOAlignUnitInternal::EnsureCache()
{
    if (m_cacheMemory != nullptr)
        return;
    const uint32_t alignment = m_bufferAlignment > 1 ? m_bufferAlignment : 1;
    const uint32_t bytes =
        Memory::CheckedSize(uint64_t(m_entries.Count()) * m_blockSize + (alignment - 1));
    m_cacheMemory = static_cast<uint8_t*>(Memory::Allocate(bytes, 0, __FILE__, __LINE__, "IOAlignUnit"));
    const uintptr_t address = reinterpret_cast<uintptr_t>(m_cacheMemory);
    m_cacheStart = m_cacheMemory + (alignment - address % alignment) % alignment;
    for (uint32_t i = 0; i < m_entries.Count(); ++i)
        m_entries[i] = CacheEntry{k_emptyBlock, 0, m_cacheStart + uint64_t(i) * m_blockSize};
}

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

void IOAlignUnitInternal::MoveToFront(uint32_t index)
{
    const CacheEntry entry = m_entries[index];
    for (uint32_t i = index; i > 0; --i)
        m_entries[i] = m_entries[i - 1];
    m_entries[0] = entry;
}

uint8_t* IOAlignUnitInternal::GetBlock(uint64_t blockStart, bool forWriting)
{
    EnsureCache();
    const uint32_t n = m_entries.Count();
    for (uint32_t i = 0; i < n; ++i)
    {
        if (m_entries[i].blockStart == blockStart)
        {
            MoveToFront(i);
            if (forWriting)
                m_entries[0].dirty = 1;
            return m_entries[0].buffer;
        }
    }

    CacheEntry& victim = m_entries[n - 1];
    if (victim.dirty && !WriteBack(victim))
        return nullptr;
    victim.blockStart = k_emptyBlock;
    victim.dirty = 0;

    // Fill from what the child holds; beyond the written end the child has
    // nothing yet, so those bytes are zero.
    uint8_t* buffer = victim.buffer;
    const uint64_t blockEnd = blockStart + m_blockSize;
    if (blockEnd <= m_writtenEnd)
    {
        if (!m_child->Read(buffer, blockStart, m_blockSize, nullptr))
            return nullptr;
    }
    else if (blockStart >= m_writtenEnd)
    {
        std::memset(buffer, 0, m_blockSize);
    }
    else
    {
        const uint32_t present = uint32_t(m_writtenEnd - blockStart);
        if (!m_child->Read(buffer, blockStart, present, nullptr))
            return nullptr;
        std::memset(buffer + present, 0, m_blockSize - present);
    }
    victim.blockStart = blockStart;
    MoveToFront(n - 1);
    if (forWriting)
        m_entries[0].dirty = 1;
    return m_entries[0].buffer;
}

bool IOAlignUnitInternal::WriteBack(CacheEntry& entry)
{
    if (!entry.dirty || entry.blockStart == k_emptyBlock)
        return true;
    const uint64_t available = m_size > entry.blockStart ? m_size - entry.blockStart : 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(m_blockSize, available));
    uint32_t length = n;
    if (!m_exactSize)
    {
        std::memset(entry.buffer + n, 0, m_blockSize - n);
        length = m_blockSize;
    }
    if (length != 0 && !m_child->Write(entry.buffer, entry.blockStart, length))
        return false;
    m_writtenEnd = std::max(m_writtenEnd, entry.blockStart + length);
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
    std::sort(order.Data(), order.Data() + n, [this](uint32_t a, uint32_t b) {
        return int64_t(m_entries[a].blockStart) < int64_t(m_entries[b].blockStart);
    });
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
    for (uint32_t i = 0; i < m_entries.Count(); ++i)
    {
        CacheEntry& entry = m_entries[i];
        if (entry.blockStart != k_emptyBlock && entry.dirty && entry.blockStart < end &&
            entry.blockStart + m_blockSize > start && !WriteBack(entry))
            return false;
    }
    return true;
}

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

bool IOAlignUnitInternal::Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done)
{
    if (position < m_origin)
    {
        RangeError();
        return false;
    }
    if (done == nullptr && (position > m_size || count > m_size - position))
        return false;
    if (count == 0 || position == m_size)
    {
        if (done != nullptr)
            *done = 0;
        return true;
    }
    if (position > m_size)
    {
        RangeError();
        return false;
    }
    count = uint32_t(std::min<uint64_t>(count, m_size - position));

    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t remaining = count;
    uint64_t s = BlockStartOf(position);

    // Unaligned head out of the cache.
    if (position != s)
    {
        const uint32_t offset = uint32_t(position - s);
        const uint32_t n = std::min(remaining, m_blockSize - offset);
        const uint8_t* block = GetBlock(s, false);
        if (block == nullptr)
            return false;
        std::memcpy(out, block + offset, n);
        out += n;
        remaining -= n;
        s += m_blockSize;
    }

    if (remaining != 0)
    {
        const bool endsAtSize = s + remaining == m_size;
        if (m_exactSize && m_bulkTransfers && endsAtSize)
        {
            // The rest ends at the size: one exact read. Cached changes in it
            // reach the child first, so the read does not return stale data.
            if (!WriteBackRange(s, s + remaining) || !m_child->Read(out, s, remaining, nullptr))
                return false;
            remaining = 0;
        }
        else if (remaining >= m_blockSize)
        {
            const uint64_t runEnd = s + (remaining / m_blockSize) * uint64_t(m_blockSize);
            if (!WriteBackRange(s, runEnd))
                return false;
            // Blocks the child does not hold in full (past the written end)
            // are served through the cache, which zero-fills what is missing.
            uint64_t directEnd = runEnd;
            if (m_writtenEnd < runEnd)
                directEnd = m_writtenEnd <= s ? s : BlockStartOf(m_writtenEnd);
            if (directEnd > s)
            {
                const uint64_t bytes = directEnd - s;
                if (m_bulkTransfers)
                {
                    if (!m_child->Read(out, s, uint32_t(bytes), nullptr))
                        return false;
                }
                else
                {
                    for (uint64_t b = 0; b < bytes; b += m_blockSize)
                        if (!m_child->Read(out + b, s + b, m_blockSize, nullptr))
                            return false;
                }
                out += bytes;
                remaining -= uint32_t(bytes);
                s = directEnd;
            }
            for (; s < runEnd; s += m_blockSize)
            {
                const uint8_t* block = GetBlock(s, false);
                if (block == nullptr)
                    return false;
                std::memcpy(out, block, m_blockSize);
                out += m_blockSize;
                remaining -= m_blockSize;
            }
        }
    }

    if (remaining != 0)
    {
        // Tail, shorter than a block.
        if (m_exactSize && s + remaining == m_size)
        {
            if (!WriteBackRange(s, s + remaining) || !m_child->Read(out, s, remaining, nullptr))
                return false;
        }
        else
        {
            const uint8_t* block = GetBlock(s, false);
            if (block == nullptr)
                return false;
            std::memcpy(out, block, remaining);
        }
    }

    if (done != nullptr)
        *done = count;
    return true;
}

bool IOAlignUnitInternal::Write(const void* buffer, uint64_t position, uint32_t count)
{
    if (position < m_origin)
        return false;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t remaining = count;
    uint64_t s = BlockStartOf(position);

    // Unaligned head into the cache.
    if (position != s && remaining != 0)
    {
        const uint32_t offset = uint32_t(position - s);
        const uint32_t n = std::min(remaining, m_blockSize - offset);
        uint8_t* block = GetBlock(s, true);
        if (block == nullptr)
            return false;
        std::memcpy(block + offset, in, n);
        m_size = std::max(m_size, position + n);
        in += n;
        remaining -= n;
        s += m_blockSize;
    }

    if (remaining >= m_blockSize)
    {
        const uint64_t run = (remaining / m_blockSize) * uint64_t(m_blockSize);
        const uint64_t runEnd = s + run;
        // The cached copies are about to be overwritten.
        DropRange(s, runEnd);
        if (!m_unorderedWrites && !WriteBackAll())
            return false;
        if (m_bulkTransfers)
        {
            if (!m_child->Write(in, s, uint32_t(run)))
                return false;
        }
        else
        {
            for (uint64_t b = 0; b < run; b += m_blockSize)
                if (!m_child->Write(in + b, s + b, m_blockSize))
                    return false;
        }
        m_size = std::max(m_size, runEnd);
        m_writtenEnd = std::max(m_writtenEnd, runEnd);
        in += run;
        remaining -= uint32_t(run);
        s = runEnd;
    }

    if (remaining != 0)
    {
        uint8_t* block = GetBlock(s, true);
        if (block == nullptr)
            return false;
        std::memcpy(block, in, remaining);
        m_size = std::max(m_size, s + remaining);
    }
    return true;
}

bool IOAlignUnitInternal::SetSize(uint64_t size)
{
    if (m_cacheMemory != nullptr && size < m_size)
    {
        for (uint32_t i = 0; i < m_entries.Count(); ++i)
        {
            CacheEntry& entry = m_entries[i];
            if (entry.blockStart == k_emptyBlock)
                continue;
            if (entry.blockStart >= size)
            {
                entry.blockStart = k_emptyBlock;
                entry.dirty = 0;
            }
            else if (size - entry.blockStart < m_blockSize)
            {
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

IOAlignUnit* IOAlignUnit::Create(IOUnitContainer* container, uint64_t startOffset, uint32_t blockSize,
                                 uint32_t cacheBlocks, bool bulkTransfers, bool exactSize,
                                 uint32_t bufferAlignment, bool unorderedWrites, IOUnit* child)
{
    if (child == nullptr)
        return nullptr;
    uint64_t childSize = 0;
    if (!child->GetSize(&childSize))
    {
        IOUnit::Release(child);
        return nullptr;
    }
    return IOUnitContainer::New<IOAlignUnitInternal>(container, child, startOffset, blockSize, cacheBlocks,
                                                     bulkTransfers, exactSize, bufferAlignment,
                                                     unorderedWrites, childSize);
}

IOAlignUnit* IOAlignUnit::Create(uint64_t startOffset, uint32_t blockSize, uint32_t cacheBlocks,
                                 bool bulkTransfers, bool exactSize, uint32_t bufferAlignment, IOUnit* child)
{
    return Create(nullptr, startOffset, blockSize, cacheBlocks, bulkTransfers, exactSize, bufferAlignment,
                  true, child);
}

uint32_t IOAlignUnit::GetUnitSize()
{
    return uint32_t(sizeof(IOAlignUnitInternal));
}

}  // namespace Varnholt
