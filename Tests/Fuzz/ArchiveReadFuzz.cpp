// Opens arbitrary bytes as an archive and reads every member it can find:
// each name the name list gives (through an enumerator, markers included),
// the library's own members, and every block entry by its digest. Each member
// is read whole in pieces and once more from an unaligned position, so that
// the sector tables, checksums, codecs and both staging paths of the sector
// read unit all meet damaged input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/TestUnit.h"
#include "System/Error/Error.h"

using namespace Varnholt;

namespace {

// Members above this are skipped: a single unit is decoded in one piece, and
// a crafted entry may claim up to 4 GiB.
constexpr uint64_t k_largestMember = 16u << 20;

void ReadThrough(IOKarvoUnit* unit)
{
    uint64_t size = 0;
    if (!unit->GetSize(&size) || size > k_largestMember)
        return;
    std::vector<uint8_t> buffer(65536);
    uint32_t read = 0;
    for (uint64_t total = 0; total < size;) {
        if (!QFileReadFile(unit, buffer.data(), static_cast<uint32_t>(buffer.size()), &read) || read == 0)
            break;
        total += read;
    }
    // Once more from a position inside the first sector.
    unit->SetPosition(size > 3 ? 3 : 0);
    QFileReadFile(unit, buffer.data(), 9000, &read);
}

void OpenAndRead(QFileArchive archive, const char* name, const uint8_t* digest)
{
    IOKarvoUnit* unit = nullptr;
    if (QFileOpenFileEx(archive, name, digest, QFILE_FLAG_CLOSED_ARCHIVES, &unit) == QFILE_OPEN_FAILED)
        return;
    ReadThrough(unit);
    QFileCloseFile(unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Error::SetReporting(false);
    Test::TestUnit* unit = Test::TestUnit::Create(std::vector<uint8_t>(data, data + size));
    unit->FailAlways(Test::TestUnit::Op::Write);  // the input is a read-only file
    unit->FailAlways(Test::TestUnit::Op::SetSize);
    QFileArchive archive = nullptr;
    if (!QFileOpenArchiveFromIOUnit(unit, "fuzz.krv", 0, 0, &archive)) {
        IOUnit::Release(unit);
        return 0;
    }
    IOUnit::Release(unit);

    Karvo::Enumerator* enumerator = nullptr;
    if (QFileOpenArchiveEnumerator(
            archive, nullptr,
            QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES | QFILE_ENUM_FOLDERS | QFILE_ENUM_DELETION_MARKERS, &enumerator)) {
        char name[1024];
        for (int guard = 0; guard < 4096; ++guard) {
            uint32_t code = QFileEnumeratorNext(enumerator, name, sizeof name);
            if (code == QFILE_ENUM_FILE || code == QFILE_ENUM_DELETION_MARKER)
                OpenAndRead(archive, name, nullptr);
            else if (code != QFILE_ENUM_FOLDER)
                break;
        }
        QFileCloseArchiveEnumerator(enumerator);
    }
    OpenAndRead(archive, "(listfile)", nullptr);
    OpenAndRead(archive, "(attributes)", nullptr);
    // Every block entry, whether a name reaches it or not: each gets a digest
    // of its own in memory and is opened by it (the name then only feeds the
    // file key of an enciphered member).
    const uint32_t blocks = static_cast<uint32_t>(archive->blockTable.size());
    for (uint32_t i = 0; i < blocks; ++i) {
        std::memset(archive->blockTable[i].md5, 0xA5, 16);
        std::memcpy(archive->blockTable[i].md5, &i, sizeof i);
    }
    archive->digestIndexValid = 0;
    for (uint32_t i = 0; i < blocks && i < 256; ++i) {
        uint8_t digest[16];
        std::memcpy(digest, archive->blockTable[i].md5, 16);
        OpenAndRead(archive, "member", digest);
    }
    QFileCloseArchive(archive);
    return 0;
}
