/*
 * Turns an archive on disk into a map from member name to bytes and file time. TakeSnapshot opens
 * the archive, walks its enumerator and hands each name to ReadWhole, which opens, reads and
 * closes that one member. The first failure ends the walk, and the enumerator is closed before the
 * archive it belongs to.
 */
#include "Support/ArchiveSnapshot.h"

#include <fstream>
#include <iterator>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"

namespace Varnholt::Test {

namespace {

bool ReadWhole(QFileArchive archive, const char* name, ArchiveSnapshot::Member* out)
{
    IOKarvoUnit* member = nullptr;
    if (QFileOpenFile(archive, name, 0, &member) != QFILE_OPENED_MEMBER)
        return false;
    uint64_t size = 0;
    // Sizes of 1 GiB and more are refused before anything is allocated, which also keeps the cast
    // to uint32_t below lossless.
    bool ok = member->GetSize(&size) && size < (1u << 30);
    out->data.resize(ok ? size : 0);
    uint32_t read = 0;
    // An empty member skips the read and counts as read whole.
    if (ok && size)
        ok = QFileReadFile(member, out->data.data(), uint32_t(size), &read) && read == size;
    out->fileTime = member->GetFileTime();
    QFileCloseFile(member);
    return ok;
}

}  // namespace

bool TakeSnapshot(const std::string& path, ArchiveSnapshot* out, std::string* why)
{
    out->members.clear();
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) {
        *why = "the file does not open as an archive";
        return false;
    }
    Karvo::Enumerator* enumerator = nullptr;
    bool ok = QFileOpenArchiveEnumerator(archive, nullptr, QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES, &enumerator);
    if (!ok)
        *why = "the archive cannot be enumerated";
    char name[QFILE_MAX_PATH];
    while (ok) {
        const uint32_t code = QFileEnumeratorNext(enumerator, name, sizeof name);
        if (code == QFILE_ENUM_END)
            break;
        if (code != QFILE_ENUM_FILE) {
            *why = "the name list is incomplete";
            ok = false;
            break;
        }
        // The map entry is made before the read, so after a failure the snapshot still holds the
        // failing member and those before it.
        if (!ReadWhole(archive, name, &out->members[name])) {
            *why = std::string("member ") + name + " cannot be read";
            ok = false;
        }
    }
    if (enumerator)
        QFileCloseArchiveEnumerator(enumerator);
    QFileCloseArchive(archive);
    return ok;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace Varnholt::Test
