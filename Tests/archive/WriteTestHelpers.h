#pragma once

// Helpers of the archive-writing tests: archives created on an in-memory
// unit, members written and read back whole, and the bytes of an archive
// after it was closed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestUnit.h"

namespace Varnholt::Test {

using Bytes = std::vector<uint8_t>;

// "prefix" followed by the number, and the same twice: "t1m2". (Built with
// snprintf: g++ 12 warns wrongly about "text" + std::to_string(n) at -O2.)
inline std::string NumberedName(const char* prefix, int n)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%d", prefix, n);
    return text;
}
inline std::string NumberedName(const char* prefix, int n, const char* second, int m)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%d%s%d", prefix, n, second, m);
    return text;
}

// An archive being created on an in-memory unit; the test keeps its own
// reference on the unit so that it can read the bytes after the close.
struct MemoryArchive {
    TestUnit* unit = nullptr;
    QFileArchive archive = nullptr;

    explicit MemoryArchive(uint32_t sectorSize = 4096, uint32_t userDataSize = 0, bool tablesCompressed = false)
    {
        unit = TestUnit::Create();
        QFileCreationSettings settings;
        settings.sectorSize = sectorSize;
        settings.tablesCompressed = tablesCompressed ? 1 : 0;
        EXPECT_TRUE(QFileCreateArchive(unit, "memory.krv", 0, userDataSize, &archive, &settings));
    }
    ~MemoryArchive()
    {
        if (archive)
            QFileCloseArchive(archive);
        IOUnit::Release(unit);
    }
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    // Closes the archive (writing it back); its result.
    bool Close()
    {
        bool ok = QFileCloseArchive(archive);
        archive = nullptr;
        return ok;
    }
    Bytes Data() const { return unit->Bytes(); }
};

// Creates, writes (in pieces of `piece` bytes; 0: one write) and closes a
// member; true when all three succeeded.
inline bool WriteMember(QFileArchive archive, const std::string& name, const Bytes& data, uint32_t flags,
                        uint32_t piece = 0)
{
    IOKarvoUnit* member = nullptr;
    if (!QFileCreateFile(archive, name.c_str(), uint32_t(data.size()), flags, &member))
        return false;
    bool ok = true;
    const uint32_t step = piece ? piece : uint32_t(data.size());
    for (size_t at = 0; at < data.size() && ok; at += step) {
        const uint32_t n = uint32_t(std::min<size_t>(step, data.size() - at));
        ok = QFileWriteFile(member, data.data() + at, n);
    }
    const bool closed = QFileCloseFile(member);
    return ok && closed;
}

// The whole member, read through the library's reading functions.
inline bool ReadMember(QFileArchive archive, const std::string& name, Bytes* out)
{
    out->clear();
    IOKarvoUnit* member = nullptr;
    if (QFileOpenFile(archive, name.c_str(), 0, &member) != QFILE_OPENED_MEMBER)
        return false;
    uint64_t size = 0;
    bool ok = member->GetSize(&size);
    out->resize(size);
    uint32_t read = 0;
    if (ok && size)
        ok = QFileReadFile(member, out->data(), uint32_t(size), &read) && read == size;
    QFileCloseFile(member);
    return ok;
}

// The block entry of a member (by name) of an open archive.
inline bool GetEntry(QFileArchive archive, const std::string& name, Karvo::BlockEntry* out)
{
    int32_t slot = Karvo::FindHashEntry(archive, name.c_str(), nullptr);
    if (slot < 0)
        return false;
    *out = archive->blockTable[archive->hashTable[slot].blockIndex];
    return true;
}

}  // namespace Varnholt::Test
