// Opens arbitrary bytes as an archive (with each kind of header search) and
// loads its tables and attributes, then looks up the reserved names and reads
// the library's own members. A damaged archive must give an error code, never
// a crash, a stop or a read outside a buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"

namespace {

// The fuzz input as a read-only unit.
class BytesUnit : public Varnholt::IOUnitWithIdentifier<Varnholt::IOUnitIdentifier("fuzz")> {
public:
    BytesUnit(const uint8_t* data, size_t size) : IOUnitWithIdentifier(false, nullptr), m_data(data), m_size(size)
    {
    }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        if (done)
            *done = 0;
        if (position > m_size)
            return false;
        uint64_t available = m_size - position;
        uint32_t n = count <= available ? count : static_cast<uint32_t>(available);
        if (!done && n != count)
            return false;
        if (n)
            std::memcpy(buffer, m_data + position, n);
        if (done)
            *done = n;
        return n != 0 || count == 0;
    }
    bool Write(const void*, uint64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }
    bool SetSize(uint64_t) override { return false; }
    Varnholt::File::FileHandle* GetFileHandle() override { return nullptr; }

private:
    const uint8_t* m_data;
    size_t m_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Varnholt::Karvo;
    // The table loader reports damage on standard error; run with
    // -close_fd_mask=2 to keep the fuzzer fast (crashes still leave their
    // input behind).
    const uint32_t flagSets[] = {0, QFILE_OPEN_NO_SEARCH, QFILE_OPEN_FIND_LAST};
    uint32_t flags = size ? flagSets[data[0] % 3] : 0;

    // The unit lives on the stack; the archive's reference is the only other
    // one, and the unit is never freed by Release (it does not own memory).
    BytesUnit unit(data, size);
    QFileArchive archive = nullptr;
    if (!QFileOpenArchiveFromIOUnit(&unit, "fuzz.krv", 0, flags, &archive))
        return 0;

    LoadArchiveTables(archive);
    const char* names[] = {k_listFileName, k_attributesName, k_signatureName, "a", "Data\\x.bin"};
    for (const char* name : names) {
        uint8_t marker = 0;
        int32_t slot = FindHashEntry(archive, name, &marker);
        if (slot >= 0) {
            Vector<uint8_t> bytes;
            LoadArchiveMemberData(archive, archive->hashTable[slot].blockIndex, name, &bytes);
        }
    }
    // Every entry of the block table, read as one of the library's members.
    uint32_t count = static_cast<uint32_t>(archive->blockTable.size());
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        Vector<uint8_t> bytes;
        LoadArchiveMemberData(archive, i, "fuzz", &bytes);
    }
    QFileCloseArchive(archive);
    return 0;
}
