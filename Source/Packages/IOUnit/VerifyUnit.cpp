#include "Packages/IOUnit/VerifyUnit.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"

namespace Varnholt {

namespace {

// Blocks 32g to 32g + 31; block 32g + j is recorded when bit 0x80000000 >> j
// of the mask is set. A block's length is that of its bytes as written: a
// short last block stays short when a later write of a following block
// grows the file past it (the gap between holds nothing that was written).
struct RecordGroup {
    uint32_t mask;
    uint32_t checksum[32];
    uint32_t length[32];
};

constexpr uint32_t k_readBackAlignment = 4096;

uint32_t BlockChecksum(const uint8_t* data, uint32_t length)
{
    // Start value 0, as for sector checksums (not zlib's usual 1).
    return uint32_t(adler32(0, data, length));
}

class IOVerifyUnitInternal final : public IOVerifyUnit {
public:
    IOVerifyUnitInternal(bool ownsMemory, IOUnit* child, uint64_t origin, uint32_t blockSize, uint64_t size)
        : IOVerifyUnit(ownsMemory, child), m_origin(origin), m_blockSize(blockSize == 0 ? 1 : blockSize), m_size(size)
    {
    }

    ~IOVerifyUnitInternal() override { Memory::Free(m_groups); }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        if (position < m_origin || (position - m_origin) % m_blockSize != 0)
            return false;
        const uint64_t end = position + count;
        if (end < m_size && count % m_blockSize != 0)
            return false;
        if (!m_child->Write(buffer, position, count))
            return false;
        if (end >= m_size)
            m_size = end;

        const uint8_t* data = static_cast<const uint8_t*>(buffer);
        uint64_t block = (position - m_origin) / m_blockSize;
        for (uint32_t offset = 0; offset < count; offset += m_blockSize, ++block) {
            const uint32_t length = std::min(m_blockSize, count - offset);
            Record(block, BlockChecksum(data + offset, length), length);
        }
        return true;
    }

    bool Flush() override
    {
        if (!m_child->Flush())
            return false;
        uint64_t first = 0;
        if (!FirstRecorded(&first))
            return true;
        DropCachedPages(m_origin + first * m_blockSize);

        Memory::InlineBuffer<uint8_t, 0x4FFF> scratch(m_blockSize + k_readBackAlignment - 1);
        const uintptr_t address = reinterpret_cast<uintptr_t>(scratch.Data());
        uint8_t* buffer = scratch.Data() + (k_readBackAlignment - address % k_readBackAlignment) % k_readBackAlignment;

        for (uint64_t g = first / 32; g < m_groupCount; ++g) {
            RecordGroup& group = m_groups[g];
            for (uint32_t j = 0; j < 32 && group.mask != 0; ++j) {
                const uint32_t bit = 0x80000000u >> j;
                if ((group.mask & bit) == 0)
                    continue;
                const uint64_t start = m_origin + (g * 32 + j) * uint64_t(m_blockSize);
                const uint32_t length = group.length[j];
                if (!m_child->Read(buffer, start, length, nullptr) ||
                    BlockChecksum(buffer, length) != group.checksum[j])
                    return false;  // this block and the later ones stay recorded
                group.mask &= ~bit;
            }
        }
        return true;
    }

    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }

    bool SetSize(uint64_t size) override
    {
        if (size == m_size)
            return true;
        const uint64_t cut = size <= m_origin ? 0 : (size - m_origin) / m_blockSize;
        Forget(cut);
        m_size = size;
        return m_child->SetSize(size);
    }

private:
    void Record(uint64_t block, uint32_t checksum, uint32_t length)
    {
        const uint64_t g = block / 32;
        if (g >= m_groupCount) {
            uint64_t count = m_groupCount < 2 ? 1 : m_groupCount;
            while (count <= g)
                count *= 2;
            m_groups = static_cast<RecordGroup*>(Memory::Reallocate(
                m_groups, Memory::CheckedProduct(count, sizeof(RecordGroup)), 0, __FILE__, __LINE__, "IOVerifyUnit"));
            std::memset(m_groups + m_groupCount, 0, (count - m_groupCount) * sizeof(RecordGroup));
            m_groupCount = count;
        }
        const uint32_t j = uint32_t(block % 32);
        m_groups[g].mask |= 0x80000000u >> j;
        m_groups[g].checksum[j] = checksum;
        m_groups[g].length[j] = length;
    }

    // Forgets the records of every block from `block` on.
    void Forget(uint64_t block)
    {
        for (uint64_t g = block / 32; g < m_groupCount; ++g) {
            if (g == block / 32 && block % 32 != 0)
                m_groups[g].mask &= ~(0xFFFFFFFFu >> (block % 32));
            else
                m_groups[g].mask = 0;
        }
    }

    bool FirstRecorded(uint64_t* block) const
    {
        for (uint64_t g = 0; g < m_groupCount; ++g) {
            if (m_groups[g].mask == 0)
                continue;
            uint32_t j = 0;
            while ((m_groups[g].mask & (0x80000000u >> j)) == 0)
                ++j;
            *block = g * 32 + j;
            return true;
        }
        return false;
    }

    // The read-back must see what reached the disk, not the copy the host
    // still holds in its page cache: sync the file's data, then drop its
    // cached pages from the first recorded block on. Both are best effort;
    // without a descriptor (a unit that is not over a host file) the read
    // goes wherever the child reads from.
    void DropCachedPages(uint64_t from)
    {
        File::FileHandle* handle = m_child->GetFileHandle();
        if (handle == nullptr || handle->descriptor < 0)
            return;
        fdatasync(handle->descriptor);
        posix_fadvise(handle->descriptor, off_t(from), 0, POSIX_FADV_DONTNEED);
    }

    RecordGroup* m_groups = nullptr;
    uint64_t m_groupCount = 0;
    uint64_t m_origin;
    uint32_t m_blockSize;
    uint64_t m_size;
};

}  // namespace

IOVerifyUnit* IOVerifyUnit::Create(uint64_t origin, uint32_t blockSize, IOUnit* child)
{
    return Create(nullptr, origin, blockSize, child);
}

IOVerifyUnit* IOVerifyUnit::Create(IOUnitContainer* container, uint64_t origin, uint32_t blockSize, IOUnit* child)
{
    if (child == nullptr)
        return nullptr;
    uint64_t size = 0;
    if (!child->GetSize(&size)) {
        IOUnit::Release(child);
        return nullptr;
    }
    return IOUnitContainer::New<IOVerifyUnitInternal>(container, child, origin, blockSize, size);
}

uint32_t IOVerifyUnit::GetUnitSize()
{
    return uint32_t(sizeof(IOVerifyUnitInternal));
}

}  // namespace Varnholt
