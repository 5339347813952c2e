// The demo behind `make demo`: writes a few sample files into a temporary
// folder, packs them into a KRV archive with every compression method the
// writer knows, closes it, opens the archive file again, reads every member
// back, compares it with its file and prints a table of the members.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/TestSupport.h"
#include "System/Checksum/CRC32.h"
#include "System/File/FileStack.h"

using namespace Varnholt;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sample {
    const char* file;
    const char* member;
    const char* method;
    std::vector<QCompMethod> methods;  // empty: stored plainly
    std::uint32_t flags;
    Bytes (*make)();
};

std::uint32_t g_seed = 12345;
std::uint32_t NextRandom()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return g_seed >> 8;
}

Bytes TextData()
{
    static const char* words[] = {"archive ", "sector ", "member ", "patch ", "installer ",
                                  "table ",   "name ",   "stream ", "\n"};
    Bytes out;
    while (out.size() < 150000) {
        const char* w = words[NextRandom() % 9];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    return out;
}

// Mostly zeros with short records: the case the sparse coding is for.
Bytes SparseData()
{
    Bytes out(120000, 0);
    for (std::size_t at = 0; at + 16 < out.size(); at += 700)
        for (int i = 0; i < 16; ++i)
            out[at + i] = std::uint8_t(NextRandom());
    return out;
}

// Text records separated by runs of zeros: sparse coding takes the zeros,
// a second coder the text.
Bytes RecordData()
{
    Bytes text = TextData();
    Bytes out;
    for (std::size_t at = 0; out.size() < 120000; at += 300) {
        out.insert(out.end(), text.begin() + at, text.begin() + at + 300);
        out.insert(out.end(), 500, 0);
    }
    return out;
}

Bytes RandomData()
{
    Bytes out(40000);
    for (auto& b : out)
        b = std::uint8_t(NextRandom());
    return out;
}

Bytes TableData()
{
    Bytes out;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        std::uint32_t v = i * 3 + (NextRandom() % 4);
        for (int k = 0; k < 4; ++k)
            out.push_back(std::uint8_t(v >> (8 * k)));
    }
    return out;
}

const std::vector<Sample>& Samples()
{
    using Karvo::KRV_FILE_COMPRESSED;
    using Karvo::KRV_FILE_SINGLE_UNIT;
    static const std::vector<Sample> samples = {
        {"readme.txt", "Docs\\readme.txt", "plain", {}, 0, TextData},
        {"story.txt", "Docs\\story.txt", "zlib", {{kCompMethodZlib, 0}}, KRV_FILE_COMPRESSED, TextData},
        {"levels.dat", "Data\\levels.dat", "bzip2", {{kCompMethodBzip2, 0}}, KRV_FILE_COMPRESSED, TableData},
        {"script.txt", "Data\\script.txt", "LZMA", {{kCompMethodLZMA, 0}}, KRV_FILE_COMPRESSED, TextData},
        {"save.bin", "Data\\save.bin", "sparse", {{kCompMethodSparse, 0}}, KRV_FILE_COMPRESSED, SparseData},
        {"map.bin", "Data\\map.bin", "sparse+zlib", {{kCompMethodSparseZlib, 0}}, KRV_FILE_COMPRESSED, RecordData},
        {"mesh.bin", "Data\\mesh.bin", "sparse+bzip2", {{kCompMethodSparseBzip2, 0}}, KRV_FILE_COMPRESSED, RecordData},
        {"intro.txt",
         "Docs\\intro.txt",
         "zlib, one unit",
         {{kCompMethodZlib, 1}},
         KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT,
         TextData},
        {"noise.bin", "Data\\noise.bin", "zlib (no gain)", {{kCompMethodZlib, 0}}, KRV_FILE_COMPRESSED, RandomData},
        {"best.txt",
         "Docs\\best.txt",
         "best of zlib, bzip2",
         {{kCompMethodZlib, 1}, {kCompMethodBzip2, 0}},
         KRV_FILE_COMPRESSED,
         TextData},
    };
    return samples;
}

bool ReadHostFile(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteHostFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

using Varnholt::Test::TempFolder;

bool BuildArchive(const std::string& folder, const std::string& archivePath)
{
    IOUnit* unit = IOFileUnit::Create(archivePath.c_str(),
                                      File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenCreateOrTruncate);
    if (!unit)
        return false;
    QFileArchive archive = nullptr;
    const bool created = QFileCreateArchive(unit, archivePath.c_str(), 0, 0, &archive, nullptr);
    IOUnit::Release(unit);
    if (!created)
        return false;
    bool ok = true;
    for (const Sample& sample : Samples()) {
        Bytes data;
        ok = ok && ReadHostFile(folder + "/" + sample.file, &data);
        ok = ok && QFileSetCompression(archive, std::uint32_t(sample.methods.size()), sample.methods.data());
        IOKarvoUnit* member = nullptr;
        ok = ok && QFileCreateFile(archive, sample.member, std::uint32_t(data.size()), sample.flags, &member);
        if (!ok)
            break;
        const bool written = QFileWriteFile(member, data.data(), std::uint32_t(data.size()));
        ok = QFileCloseFile(member) && written;
    }
    return QFileCloseArchive(archive) && ok;
}

}  // namespace

int main()
{
    TempFolder temp;
    if (temp.Path().empty()) {
        std::fprintf(stderr, "demo: cannot create a temporary folder\n");
        return 1;
    }
    for (const Sample& sample : Samples())
        if (!WriteHostFile(temp.Path() + "/" + sample.file, sample.make())) {
            std::fprintf(stderr, "demo: cannot write %s\n", sample.file);
            return 1;
        }
    const std::string archivePath = temp.Path() + "/sample.krv";
    if (!BuildArchive(temp.Path(), archivePath)) {
        std::fprintf(stderr, "demo: building the archive failed\n");
        return 1;
    }

    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) {
        std::fprintf(stderr, "demo: the archive does not open (error %" PRIu32 ")\n", QFileGetLastError());
        return 1;
    }
    std::printf("Sample archive: %zu members, %" PRIuMAX " bytes, sector size %" PRIu32 "\n\n", Samples().size(),
                std::uintmax_t(std::filesystem::file_size(archivePath)), archive->sectorSize);
    std::printf("%-18s %-20s %9s %9s %7s  %s\n", "member", "method", "size", "stored", "ratio", "read back");
    std::printf("%-18s %-20s %9s %9s %7s  %s\n", "------", "------", "----", "------", "-----", "---------");
    int failures = 0;
    std::uint64_t totalSize = 0;
    std::uint64_t totalStored = 0;
    for (const Sample& sample : Samples()) {
        Bytes original;
        ReadHostFile(temp.Path() + "/" + sample.file, &original);
        IOKarvoUnit* member = nullptr;
        bool ok = QFileOpenFile(archive, sample.member, 0, &member) == QFILE_OPENED_MEMBER;
        Bytes back(original.size());
        std::uint32_t read = 0;
        ok = ok && QFileReadFile(member, back.data(), std::uint32_t(back.size()), &read) && read == back.size();
        const std::uint32_t stored = member ? QFileGetFileCompressedSize(member) : 0;
        const std::uint32_t crc = member ? member->GetCRC() : 0;
        if (member)
            QFileCloseFile(member);
        ok = ok && back == original && crc == CRC32::Compute(original.data(), std::uint32_t(original.size()), 0);
        if (!ok)
            ++failures;
        totalSize += original.size();
        totalStored += stored;
        std::printf("%-18s %-20s %9zu %9" PRIu32 " %6.1f%%  %s\n", sample.member, sample.method, original.size(),
                    stored, original.empty() ? 100.0 : 100.0 * stored / double(original.size()), ok ? "ok" : "FAILED");
    }
    std::printf("%-18s %-20s %9" PRIu64 " %9" PRIu64 " %6.1f%%\n\n", "total", "", totalSize, totalStored,
                100.0 * double(totalStored) / double(totalSize));
    QFileCloseArchive(archive);
    if (failures) {
        std::printf("%d members did not read back\n", failures);
        return 1;
    }
    std::printf("Every member read back intact (content and CRC-32).\n");
    return 0;
}
