/*
 * Passes positioned reads and writes, flushes and size requests to the file stack through one open
 * handle. Create makes the unit first and then opens the path, and a unit whose open fails is not
 * handed out. Close gives the handle up, after which reads, writes, flushes and size changes fail.
 */
#include "Packages/IOUnit/FileUnit.h"

#include "System/File/FileStack.h"

namespace Varnholt {

namespace {

class IOCoreFileUnit final : public IOFileUnit {
public:
    explicit IOCoreFileUnit(bool ownsMemory) : IOFileUnit(ownsMemory) {}

    bool Open(const char* path, uint32_t mode) { return File::Open(path, mode, &m_file); }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        if (m_file == nullptr)
            return false;
        if (done != nullptr) {
            *done = count;
            // ReadAt's own answer is ignored here and the byte count decides: 40 bytes of a
            // requested 100 succeed, zero bytes fail.
            File::ReadAt(m_file, buffer, position, done);
            return *done != 0;
        }
        uint32_t got = count;
        return File::ReadAt(m_file, buffer, position, &got) && got == count;
    }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        return m_file != nullptr && File::WriteAllAt(m_file, buffer, position, count);
    }

    bool Flush() override { return m_file != nullptr && File::Flush(m_file); }

    bool GetSize(uint64_t* size) override
    {
        // A handle without information reports the size with all bits set.
        *size = File::GetFileInfoByHandle(m_file)->size;
        return true;
    }

    bool SetSize(uint64_t size) override { return m_file != nullptr && File::SetEndOfFile(m_file, int64_t(size), 0); }

    File::FileHandle* GetFileHandle() override { return m_file; }

    bool Close() override
    {
        if (m_file == nullptr)
            return true;
        const bool closed = File::Close(m_file);
        // Cleared even when the close failed, so a further Close does not touch the handle again.
        m_file = nullptr;
        return closed;
    }

private:
    File::FileHandle* m_file = nullptr;
};

}  // namespace

IOFileUnit* IOFileUnit::Create(const char* path, uint32_t mode)
{
    return Create(nullptr, path, mode);
}

IOFileUnit* IOFileUnit::Create(IOUnitContainer* container, const char* path, uint32_t mode)
{
    IOCoreFileUnit* unit = IOUnitContainer::New<IOCoreFileUnit>(container);
    if (!unit->Open(path, mode)) {
        // The open failed, so the unit is destroyed without the Close that Release would run.
        IOUnit::Discard(unit);
        return nullptr;
    }
    return unit;
}

uint32_t IOFileUnit::GetUnitSize()
{
    return uint32_t(sizeof(IOCoreFileUnit));
}

}  // namespace Varnholt
