// The fuzz input as a read-only document unit for the installer's readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"

namespace FuzzSupport
{

// Answers reads from its own copy of the input, taken at construction, so the caller's bytes need
// not outlive the unit.
class DocumentUnit final
    : public Varnholt::IOUnitWithIdentifier<Varnholt::IOUnitIdentifier("fdoc")>
{
  public:
    DocumentUnit(bool ownsMemory, const std::uint8_t* data, std::size_t size)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_data(data, data + size)
    {
    }
    bool Read(void* buffer, std::uint64_t position, std::uint32_t count,
              std::uint32_t* done) override
    {
        // Cleared before the range check, so a refused read reports zero bytes.
        if (done != nullptr)
            *done = 0;
        // All or nothing: with 10 bytes, position 8 and count 3 fail since 2 < 3, while position
        // 10 and count 0 succeed. Testing position first keeps the subtraction from wrapping.
        if (position > m_data.size() || m_data.size() - position < count)
            return false;
        // An empty vector may give a null data(), which memcpy must not receive.
        if (count != 0)
            std::memcpy(buffer, m_data.data() + position, count);
        if (done != nullptr)
            *done = count;
        return true;
    }
    bool Write(const void*, std::uint64_t, std::uint32_t) override { return false; }
    bool GetSize(std::uint64_t* size) override
    {
        *size = m_data.size();
        return true;
    }
    bool SetSize(std::uint64_t) override { return false; }
    bool Flush() override { return true; }

  private:
    std::vector<std::uint8_t> m_data;
};

// A unit over the bytes with one reference; release it with
// Varnholt::IOUnit::Release.
inline Varnholt::IOUnit* MakeDocumentUnit(const std::uint8_t* data, std::size_t size)
{
    return Varnholt::IOUnitContainer::New<DocumentUnit>(nullptr, data, size);
}

} // namespace FuzzSupport
