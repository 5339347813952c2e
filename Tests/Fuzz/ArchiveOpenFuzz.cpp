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
#include "Support/TestUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Varnholt::Karvo;
    // The table loader reports damage on standard error; run with
    // -close_fd_mask=2 to keep the fuzzer fast (crashes still leave their
    // input behind).
    const uint32_t flagSets[] = {0, QFILE_OPEN_NO_SEARCH, QFILE_OPEN_FIND_LAST};
    uint32_t flags = size ? flagSets[data[0] % 3] : 0;

    Varnholt::Test::TestUnit* unit = Varnholt::Test::TestUnit::Create(std::vector<uint8_t>(data, data + size));
    unit->FailAlways(Varnholt::Test::TestUnit::Op::Write);  // the input is a read-only file
    unit->FailAlways(Varnholt::Test::TestUnit::Op::SetSize);
    QFileArchive archive = nullptr;
    const bool opened = QFileOpenArchiveFromIOUnit(unit, "fuzz.krv", 0, flags, &archive);
    Varnholt::IOUnit::Release(unit);  // an open archive holds its own reference
    if (!opened)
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
