// Reading archive members: an archive of 256 MiB of mixed data (text-like,
// binary-like, zeros) in members of 4 KiB to 16 MiB, 4 KiB sectors compressed
// with zlib, read into memory
//   (a) through the archive library with the IO worker pool,
//   (b) through the archive library without workers,
//   (c) with zlib's uncompress called directly on the same stored sectors,
//       on one thread,
// and, for the plain members, (d) through the library against read(2) of the
// same bytes. Then a 1 GiB member is read to a file in 1 MiB pieces in a
// child process whose peak resident memory is reported.
//
// Goals: (b) within 10% of (c); (a) at least 4 times faster than (c) on a
// machine with 8 or more cores; plain members at least 80% of read(2); the
// 1 GiB copy below 64 MiB peak resident memory.
//
// A plain program (no benchmark framework loop): it prints its figures. Its
// data lives in a temporary folder that is removed at the end.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "BenchmarkData.h"
#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/SectorReadUnit.h"
#include "Packages/IOUnit/WorkerPool.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/TestSupport.h"
#include "System/Services/Services.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Builds archives with its own small writer, then times several ways of reading them back and
// prints speeds, ratios and whether each goal was met. Worker threads generate and encode members,
// ArchiveWriter appends them in order on one thread, and its Finish adds the tables and header
// that let the library open the result. The timed readers walk the writer's entry list, each
// taking only the compressed or only the plain members, and add up one byte per member so that
// main can compare methods. Main runs the large copy first, then the mixed archive, changing the
// process-wide sector processor count between cases.
constexpr uint32_t k_sectorSize = 4096;
constexpr uint64_t k_archiveBytes = 256ull << 20;

using Bench::FillMixed;
using Bench::Mix;

// A member ready to be written: bytes is exactly what goes into the file, sector table included,
// while size and crc describe the unpacked data.
struct StoredMember {
    Bytes bytes;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t crc = 0;
};

// Sectors compressed as the library's writer does it: each 4 KiB sector with
// the list {0x02}, kept raw when that does not gain; raw sectors get a
// checksum, stored raw as a 4 × S block.
StoredMember EncodeSectored(const uint8_t* data, uint32_t size)
{
    // The result is laid out as an offset table of sectors + 2 entries, then the sector blocks,
    // then the optional checksum list. Table entry i is where sector i starts, entry [sectors] is
    // the end of the sector data, and entry [sectors + 1] is the end of the member.
    StoredMember m;
    m.size = size;
    m.crc = static_cast<uint32_t>(crc32(0, data, size));
    m.flags = KRV_FILE_EXISTS | KRV_FILE_COMPRESSED | KRV_FILE_SECTOR_CHECKSUMS;
    const uint32_t sectors = GetSectorCount(size, k_sectorSize);
    std::vector<uint32_t> table(sectors + 2);
    // One slot per sector, zero unless that sector was flagged as needing a checksum, so the list
    // can be written whole and indexed by sector number.
    std::vector<uint32_t> sums(sectors, 0);
    Bytes body;
    body.reserve(size / 2);
    // Offsets count from the start of the member, not of the archive, so the first sector begins
    // right behind the table. A 10,000-byte member has 3 sectors, hence 5 table entries and a
    // first offset of 20.
    uint32_t at = 4 * (sectors + 2);
    const QCompMethod zlib{kCompMethodZlib, 0};
    uint8_t block[k_sectorSize];
    bool anySum = false;
    for (uint32_t i = 0; i < sectors; ++i) {
        // Every sector is 4096 bytes except possibly the last: for 10,000 bytes the lengths are
        // 4096, 4096 and 1808.
        uint32_t length = GetExpectedSectorLength(i, size, k_sectorSize);
        // Goes in as the room allowed for the output and comes back as the bytes produced.
        // Starting it at the unpacked length keeps the result within block and no longer than the
        // input.
        uint32_t stored = length;
        bool needsChecksum = false;
        System_QComp::Compress(block, &stored, &needsChecksum, data + uint64_t(i) * k_sectorSize, length, 1, &zlib);
        if (needsChecksum) {
            // The checksum covers the bytes as stored, so it has to be computed from block and not
            // from the source data.
            sums[i] = ComputeSectorChecksum(block, stored);
            anySum = true;
        }
        table[i] = at;
        at += stored;
        body.insert(body.end(), block, block + stored);
    }
    // Recorded before the checksum list is counted, so this entry marks both the end of the last
    // sector and the start of the list.
    table[sectors] = at;
    // Without any flagged sector the list is left out, and the last two table entries are equal,
    // which describes an empty list.
    if (anySum) {
        for (uint32_t s : sums) {
            uint8_t b[4];
            StoreU32LE(b, s);
            body.insert(body.end(), b, b + 4);
        }
        at += 4 * sectors;
    }
    // Has to follow the checksum step, because at only now includes the 4 bytes per sector of the
    // list.
    table[sectors + 1] = at;
    // The table can be serialised only now that all offsets are known, so the sectors were
    // gathered in body and are joined on behind it.
    m.bytes.resize(4ull * (sectors + 2));
    for (uint32_t i = 0; i < sectors + 2; ++i)
        StoreU32LE(m.bytes.data() + 4ull * i, table[i]);
    m.bytes.insert(m.bytes.end(), body.begin(), body.end());
    return m;
}

// One row of the writer's directory. The index of an entry in the list is also its row in the
// block table, which is what the hash table refers to, so entries must not be reordered.
struct Entry {
    std::string name;
    uint64_t offset = 0;  // relative to the archive start (0)
    // Bytes occupied in the file, including sector table and checksums; equal to size for a plain
    // member, and 0 for a reserved one until the caller fills it in.
    uint32_t stored = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t crc = 0;
};

// Writes members produced by `make` (called with the member index, in
// parallel batches) and then the attributes and tables.
class ArchiveWriter {
public:
    // Writes 44 zero bytes to hold the header's place. The real header depends on table positions
    // that are known only at the end, so Finish writes over them.
    explicit ArchiveWriter(const std::string& path) : m_file(std::fopen(path.c_str(), "wb"))
    {
        Bytes header(44, 0);
        std::fwrite(header.data(), 1, header.size(), m_file);
        m_position = 44;
    }

    void Add(const std::string& name, const StoredMember& m)
    {
        // The entry takes m_position before it is advanced, which is the offset at which the
        // member's first byte lands.
        Entry e{name, m_position, static_cast<uint32_t>(m.bytes.size()), m.size, m.flags, m.crc};
        std::fwrite(m.bytes.data(), 1, m.bytes.size(), m_file);
        m_position += m.bytes.size();
        entries.push_back(e);
    }

    // Space for a member written later in pieces; answers its position.
    uint64_t Reserve(const std::string& name, uint32_t size, uint32_t flags, uint32_t crc)
    {
        // Writes nothing and does not move the position: the caller must Append the member's bytes
        // next, before any other Add or Reserve, and set the stored size and CRC in the entry
        // before Finish.
        entries.push_back({name, m_position, 0, size, flags, crc});
        return m_position;
    }
    // Adds bytes at the end of the file and, if written is given, to the caller's running total,
    // which is how a member written in pieces learns its stored size.
    void Append(const void* data, uint64_t length, uint64_t* written)
    {
        std::fwrite(data, 1, length, m_file);
        m_position += length;
        if (written)
            *written += length;
    }
    // Overwrites bytes that were already written, then returns to the end of the file so the next
    // Append continues there. m_position is left alone because the file does not grow.
    void WriteAt(uint64_t position, const void* data, uint64_t length)
    {
        std::fflush(m_file);
        std::fseek(m_file, static_cast<long>(position), SEEK_SET);
        std::fwrite(data, 1, length, m_file);
        std::fflush(m_file);
        std::fseek(m_file, 0, SEEK_END);
    }

    // Completes the archive in a fixed order: attributes member, hash table, block table, then the
    // header pointing at them. The file is closed here, so the writer must not be used afterwards.
    bool Finish()
    {
        // "(attributes)": CRC-32 of every entry, its own included (0).
        const uint32_t n = static_cast<uint32_t>(entries.size()) + 1;
        // Eight bytes of version and flags, then one CRC per entry. With 3 members n is 4 and the
        // block is 24 bytes; the last slot, its own, keeps the 0 from the fill.
        Bytes attributes(8 + 4ull * n, 0);
        StoreU32LE(attributes.data(), k_attributesVersion);
        StoreU32LE(attributes.data() + 4, k_attributeCRC32);
        // Stops one short of n because the attributes entry is not in the list yet; going on to n
        // would read past its end.
        for (uint32_t i = 0; i + 1 < n; ++i)
            StoreU32LE(attributes.data() + 8 + 4ull * i, entries[i].crc);
        StoredMember a;
        a.bytes = attributes;
        a.size = static_cast<uint32_t>(attributes.size());
        a.flags = KRV_FILE_EXISTS;
        // Must come before the tables are built, so that the attributes member gets a hash slot
        // and a block row like the others.
        Add(k_attributesName, a);

        uint32_t slots = 4;
        // Doubles to a power of two, which the slot mask below needs, with about a quarter of the
        // slots free. Ten entries ask for 10 * 4 / 3 + 1 = 14 and get 16. There is always at least
        // one free slot, so probing ends.
        while (slots < entries.size() * 4 / 3 + 1)
            slots *= 2;
        std::vector<HashEntry> hash(slots);
        // Marks all slots as free: the probe loop stops on a blockIndex equal to k_hashSlotEmpty,
        // so this fill has to come before the first insertion.
        std::memset(hash.data(), 0xFF, hash.size() * sizeof(HashEntry));
        for (uint32_t i = 0; i < entries.size(); ++i) {
            const char* name = entries[i].name.c_str();
            // The first hash picks the starting slot; on a collision the search moves to the next
            // slot and wraps at the end. The two check hashes stored in the slot identify the
            // name, as the name itself is not kept there.
            uint32_t slot = HashName(k_hashIndex, name) & (slots - 1);
            while (hash[slot].blockIndex != k_hashSlotEmpty)
                slot = (slot + 1) & (slots - 1);
            hash[slot] = {HashName(k_hashCheckA, name), HashName(k_hashCheckB, name), 0, 0, 0, i};
        }
        Bytes hashBytes(16ull * slots);
        for (uint32_t i = 0; i < slots; ++i)
            SerializeHashEntry(hash[i], hashBytes.data() + 16ull * i);
        // Enciphered in place after all slots are serialised. The hash and block tables use
        // different keys, and each is enciphered as one run over its whole length.
        EncipherBlock(hashBytes.data(), static_cast<uint32_t>(hashBytes.size()), k_hashTableKey);
        Bytes blockBytes(16ull * entries.size());
        for (uint32_t i = 0; i < entries.size(); ++i) {
            uint8_t* p = blockBytes.data() + 16ull * i;
            // The row holds only the low 32 bits of the offset and the header's high halves cover
            // just the tables, so members have to start below 4 GiB.
            StoreU32LE(p, static_cast<uint32_t>(entries[i].offset));
            StoreU32LE(p + 4, entries[i].stored);
            StoreU32LE(p + 8, entries[i].size);
            StoreU32LE(p + 12, entries[i].flags);
        }
        EncipherBlock(blockBytes.data(), static_cast<uint32_t>(blockBytes.size()), k_blockTableKey);
        // Taken before the Append, which moves m_position past the table; the same holds for
        // blockOffset below.
        const uint64_t hashOffset = m_position;
        Append(hashBytes.data(), hashBytes.size(), nullptr);
        const uint64_t blockOffset = m_position;
        Append(blockBytes.data(), blockBytes.size(), nullptr);

        ArchiveHeader h;
        h.magic = k_archiveMagic;
        h.headerSize = 44;
        // Both tables have been appended by now, so the position is the full length of the
        // archive.
        h.archiveSize = static_cast<uint32_t>(m_position);
        h.formatVersion = 1;
        h.sectorShift = 3;
        h.hashTableOffset = static_cast<uint32_t>(hashOffset);
        h.blockTableOffset = static_cast<uint32_t>(blockOffset);
        h.hashTableEntries = slots;
        h.blockTableEntries = static_cast<uint32_t>(entries.size());
        // The table offsets are split: the low 32 bits went into the fields above, and bits 32 to
        // 47 go here.
        h.hashTableOffsetHigh = static_cast<uint16_t>(hashOffset >> 32);
        h.blockTableOffsetHigh = static_cast<uint16_t>(blockOffset >> 32);
        uint8_t header[44];
        SerializeArchiveHeader(h, header);
        // Replaces the zero bytes the constructor put at the start, now that sizes and offsets are
        // final.
        WriteAt(0, header, 44);
        return std::fclose(m_file) == 0;
    }

    std::vector<Entry> entries;

private:
    FILE* m_file;
    uint64_t m_position = 0;
};

using Bench::MemberPlan;

std::vector<MemberPlan> PlanMembers()
{
    return Bench::PlanMembers(k_archiveBytes);
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Runs the measurement the given number of times and keeps the smallest result; with runs at 0 the
// starting value 1e30 comes back.
double Best(int runs, const std::function<double()>& run)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, run());
    return best;
}

// Where the time of one pass goes, for a run apart from the measured ones:
// opening, reading and closing the members, and the time per member size
// class (below 64 KiB, below 1 MiB, larger).
struct Breakdown {
    static constexpr int k_classes = 3;
    double open = 0, read = 0, close = 0;
    double classSeconds[k_classes] = {};
    uint64_t classBytes[k_classes] = {};
    uint32_t classMembers[k_classes] = {};

    // The bounds belong to the upper class: 65,535 bytes is class 0, 65,536 is class 1, and
    // 1,048,576 is class 2.
    static int ClassOf(uint32_t size) { return size < (64u << 10) ? 0 : size < (1u << 20) ? 1 : 2; }
    void Add(uint32_t size, double seconds)
    {
        const int k = ClassOf(size);
        classSeconds[k] += seconds;
        classBytes[k] += size;
        ++classMembers[k];
    }
};

// Reads members through the library into `buffer`; answers the seconds.
double ReadThroughLibrary(QFileArchive archive, const std::vector<Entry>& entries, bool plain, Bytes& buffer,
                          uint64_t* checksum, Breakdown* breakdown = nullptr)
{
    // One byte from the middle of each member is added up. It costs next to nothing, and equal
    // sums across methods show that they delivered the same sampled bytes.
    uint64_t sum = 0;
    auto start = Clock::now();
    for (const Entry& e : entries) {
        // Keeps the members whose kind matches plain. The attributes member is plain as well but
        // belongs to the writer and not to the data, so it is skipped by name.
        if (((e.flags & k_storageMask) == 0) != plain || e.name == k_attributesName)
            continue;
        IOKarvoUnit* unit = nullptr;
        uint32_t read = 0;
        // The clock is read per member only when a breakdown is wanted, so the measured runs do
        // not pay for these calls.
        const auto t0 = breakdown ? Clock::now() : Clock::time_point();
        const bool opened = QFileOpenFile(archive, e.name.c_str(), 0, &unit) == QFILE_OPENED_MEMBER;
        const auto t1 = breakdown ? Clock::now() : Clock::time_point();
        // A read that succeeds but returns fewer bytes than the member holds also ends the
        // program, since its time would not be comparable.
        if (!opened || !QFileReadFile(unit, buffer.data(), e.size, &read) || read != e.size) {
            std::fprintf(stderr, "read failed: %s\n", e.name.c_str());
            std::exit(1);
        }
        const auto t2 = breakdown ? Clock::now() : Clock::time_point();
        QFileCloseFile(unit);
        if (breakdown) {
            const auto t3 = Clock::now();
            breakdown->open += Seconds(t0, t1);
            breakdown->read += Seconds(t1, t2);
            breakdown->close += Seconds(t2, t3);
            breakdown->Add(e.size, Seconds(t0, t3));
        }
        sum += buffer[e.size / 2];
    }
    auto end = Clock::now();
    *checksum = sum;
    return Seconds(start, end);
}

// The same stored sectors with zlib's uncompress, on this thread.
double ReadWithZlib(int fd, const std::vector<Entry>& entries, Bytes& stored, Bytes& buffer, uint64_t* checksum,
                    Breakdown* breakdown = nullptr)
{
    uint64_t sum = 0;
    auto start = Clock::now();
    for (const Entry& e : entries) {
        // The attributes member is stored plain, so this test drops it too and no comparison by
        // name is needed.
        if ((e.flags & k_storageMask) == 0)
            continue;
        const auto t0 = breakdown ? Clock::now() : Clock::time_point();
        // Fetches the whole stored member in one call, so its sector table lies at the start of
        // stored and the table's offsets index straight into that buffer.
        if (pread(fd, stored.data(), e.stored, static_cast<off_t>(e.offset)) != static_cast<ssize_t>(e.stored))
            std::exit(1);
        const uint32_t sectors = GetSectorCount(e.size, k_sectorSize);
        for (uint32_t i = 0; i < sectors; ++i) {
            uint32_t from = LoadU32LE(stored.data() + 4ull * i);
            // A sector's stored length is the distance to the next offset. This works for the last
            // sector too, because the table has an entry for the end of the data.
            uint32_t length = LoadU32LE(stored.data() + 4ull * (i + 1)) - from;
            uint32_t expected = GetExpectedSectorLength(i, e.size, k_sectorSize);
            uint8_t* out = buffer.data() + uint64_t(i) * k_sectorSize;
            // Nothing in the table marks a raw sector; it is recognised by a stored length equal
            // to its unpacked length, which for the last sector may be less than 4096.
            if (length == expected) {
                std::memcpy(out, stored.data() + from, length);
            } else {
                uLongf produced = expected;
                // The first byte of a compressed sector names the method and is not part of the
                // zlib stream, so it is skipped: a sector stored in 1500 bytes hands 1499 to
                // uncompress.
                if (uncompress(out, &produced, stored.data() + from + 1, length - 1) != Z_OK || produced != expected)
                    std::exit(1);
            }
        }
        if (breakdown)
            breakdown->Add(e.size, Seconds(t0, Clock::now()));
        sum += buffer[e.size / 2];
    }
    auto end = Clock::now();
    *checksum = sum;
    return Seconds(start, end);
}

double ReadPlainWithRead(int fd, const std::vector<Entry>& entries, Bytes& buffer, uint64_t* checksum)
{
    uint64_t sum = 0;
    auto start = Clock::now();
    for (const Entry& e : entries) {
        if ((e.flags & k_storageMask) != 0 || e.name == k_attributesName)
            continue;
        // Plain members are stored without a sector table, so the bytes at the entry's offset are
        // the data itself. A short read counts as a failure.
        if (lseek(fd, static_cast<off_t>(e.offset), SEEK_SET) < 0 ||
            read(fd, buffer.data(), e.size) != static_cast<ssize_t>(e.size))
            std::exit(1);
        sum += buffer[e.size / 2];
    }
    auto end = Clock::now();
    *checksum = sum;
    return Seconds(start, end);
}

// The compressed members read in requests of a fixed size, as a program
// that reads in pieces does (the last request of a member may be shorter).
double ReadInRequests(QFileArchive archive, const std::vector<Entry>& entries, uint32_t request, Bytes& buffer,
                      uint64_t* checksum)
{
    uint64_t sum = 0;
    auto start = Clock::now();
    for (const Entry& e : entries) {
        if ((e.flags & k_storageMask) == 0 || e.name == k_attributesName)
            continue;
        IOKarvoUnit* unit = nullptr;
        if (QFileOpenFile(archive, e.name.c_str(), 0, &unit) != QFILE_OPENED_MEMBER) {
            std::fprintf(stderr, "open failed: %s\n", e.name.c_str());
            std::exit(1);
        }
        for (uint32_t at = 0; at < e.size;) {
            // Each request carries on where the previous one stopped. With requests of 65,536
            // bytes, a member of 150,000 is read as 65,536, 65,536 and 18,928. The request must
            // not be 0, or the loop would not advance.
            const uint32_t n = std::min(request, e.size - at);
            uint32_t read = 0;
            if (!QFileReadFile(unit, buffer.data() + at, n, &read) || read != n) {
                std::fprintf(stderr, "read failed: %s\n", e.name.c_str());
                std::exit(1);
            }
            at += n;
        }
        QFileCloseFile(unit);
        sum += buffer[e.size / 2];
    }
    *checksum = sum;
    return Seconds(start, Clock::now());
}

uint32_t EmptyJob(void*)
{
    return 0;
}

// The pool's own cost per parallel request: taking the workers, posting a
// job to each, waiting for them and giving them back.
double HandOverMicroseconds()
{
    constexpr int k_rounds = 2000;
    constexpr uint32_t k_workers = 7;
    IOWorkerPool* pool = IOWorkerPool::GetShared();
    IOWorker* workers[k_workers];
    auto start = Clock::now();
    for (int round = 0; round < k_rounds; ++round) {
        IOWorkerPool::Take(pool, k_workers, workers);
        // Remembers which posts succeeded, because only those workers have a job to wait for. All
        // waits are done before the workers are given back.
        bool posted[k_workers];
        for (uint32_t w = 0; w < k_workers; ++w)
            posted[w] = IOWorker::Post(workers[w], EmptyJob, nullptr);
        for (uint32_t w = 0; w < k_workers; ++w)
            if (posted[w])
                IOWorker::WaitDone(workers[w]);
        IOWorkerPool::GiveBack(pool, k_workers, workers);
    }
    // Average per round in microseconds: 0.05 s for 2000 rounds gives 25.
    return 1e6 * Seconds(start, Clock::now()) / k_rounds;
}

// Child process: copies the member to a file in 1 MiB pieces and prints its
// peak resident memory in KiB.
int CopyLargeMember(const char* archivePath, const char* outputPath)
{
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(archivePath, 0, 0, &archive))
        return 2;
    IOKarvoUnit* unit = nullptr;
    if (QFileOpenFile(archive, "large.bin", 0, &unit) != QFILE_OPENED_MEMBER)
        return 3;
    int out = open(outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Bytes piece(1u << 20);
    uint64_t total = 0;
    uint32_t read = 0;
    uLong crc = crc32(0, nullptr, 0);
    // Ends on a failed read as well as at the end of the member, so the parent relies on the byte
    // count and CRC to see whether the copy is complete. The last piece is one byte short of 1
    // MiB.
    while (QFileReadFile(unit, piece.data(), static_cast<uint32_t>(piece.size()), &read) && read > 0) {
        if (write(out, piece.data(), read) != static_cast<ssize_t>(read))
            return 4;
        crc = crc32(crc, piece.data(), read);
        total += read;
    }
    close(out);
    QFileCloseFile(unit);
    QFileCloseArchive(archive);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // The parent parses this line with a matching format, so the order and the number bases must
    // stay in step, and nothing else may be printed to standard output in this mode.
    std::printf("%llu %ld %08lx\n", static_cast<unsigned long long>(total), usage.ru_maxrss, crc);
    return 0;
}

// A 1 GiB member written in pieces, so that the writer never holds it.
bool WriteLargeArchive(const std::string& path, uint32_t* crcOut)
{
    // The member is one byte shorter than this. It still takes all 262,144 sectors, the last one
    // 4095 bytes long, so the short final sector is exercised too.
    constexpr uint64_t k_size = 1ull << 30;
    constexpr uint32_t k_sectors = static_cast<uint32_t>(k_size / k_sectorSize);
    ArchiveWriter writer(path);
    // The data: per sector 600 bytes of text-like bytes, the rest zeros.
    std::vector<uint32_t> table(k_sectors + 2);
    uLong crc = crc32(0, nullptr, 0);
    const uint64_t start = writer.Reserve("large.bin", static_cast<uint32_t>(k_size - 1),
                                          KRV_FILE_EXISTS | KRV_FILE_COMPRESSED | KRV_FILE_SECTOR_CHECKSUMS, 0);
    // Holds the place of the sector table, whose offsets are known only after the last sector is
    // compressed. The same buffer later carries the finished table.
    Bytes zeros(4ull * (k_sectors + 2), 0);
    uint64_t written = 0;
    writer.Append(zeros.data(), zeros.size(), &written);
    // hardware_concurrency may answer 0, so the count is kept between 1 and 8.
    const uint32_t threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    constexpr uint32_t k_chunkSectors = 4096;  // 16 MiB
    Bytes chunk(uint64_t(k_chunkSectors) * k_sectorSize);
    std::vector<Bytes> blocks(k_chunkSectors);
    const QCompMethod zlib{kCompMethodZlib, 0};
    // The first sector starts behind the table of 262,146 entries, at 1,048,584.
    uint32_t at = static_cast<uint32_t>(zeros.size());
    for (uint32_t first = 0; first < k_sectors; first += k_chunkSectors) {
        FillMixed(chunk.data(), chunk.size(), first);
        // Zeroing 3496 of the 4096 bytes makes each sector shrink, which the table relies on
        // further down when it leaves out the checksum block.
        for (uint32_t s = 0; s < k_chunkSectors; ++s)
            std::memset(chunk.data() + uint64_t(s) * k_sectorSize + 600, 0, k_sectorSize - 600);
        // Cuts the last chunk to the member's end, 16 MiB less one byte, so that the CRC covers
        // exactly the member's data.
        const uint64_t chunkBytes = std::min<uint64_t>(chunk.size(), (k_size - 1) - uint64_t(first) * k_sectorSize);
        crc = crc32(crc, chunk.data(), static_cast<uInt>(chunkBytes));
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                // Thread t takes sectors t, t + threads, t + 2 * threads and so on. No two threads
                // touch the same element of blocks, so no lock is needed.
                for (uint32_t s = t; s < k_chunkSectors; s += threads) {
                    uint32_t index = first + s;
                    uint32_t length = GetExpectedSectorLength(index, static_cast<uint32_t>(k_size - 1), k_sectorSize);
                    Bytes& b = blocks[s];
                    b.resize(length);
                    uint32_t stored = length;
                    bool needs = false;
                    System_QComp::Compress(b.data(), &stored, &needs, chunk.data() + uint64_t(s) * k_sectorSize, length,
                                           1, &zlib);
                    // Cut to the stored length, because the append loop takes both the sector's
                    // size and its offset from the size of the block.
                    b.resize(stored);
                }
            });
        for (auto& t : pool)
            t.join();
        // Runs after the join and in sector order: each offset is the sum of the stored sizes
        // before it, and the next round reuses chunk and blocks.
        for (uint32_t s = 0; s < k_chunkSectors; ++s) {
            table[first + s] = at;
            at += static_cast<uint32_t>(blocks[s].size());
            writer.Append(blocks[s].data(), blocks[s].size(), &written);
        }
    }
    table[k_sectors] = at;
    table[k_sectors + 1] = at;  // every sector compressed: no checksum block
    for (uint32_t i = 0; i < k_sectors + 2; ++i)
        StoreU32LE(zeros.data() + 4ull * i, table[i]);
    // Overwrites the placeholder with the real table, at the position Reserve answered.
    writer.WriteAt(start, zeros.data(), zeros.size());
    // The total includes the table placeholder, so it is the full stored size. The size and CRC
    // must be set before Finish, which copies them into the block table and the attributes.
    writer.entries[0].stored = static_cast<uint32_t>(written);
    writer.entries[0].crc = static_cast<uint32_t>(crc);
    *crcOut = static_cast<uint32_t>(crc);
    return writer.Finish();
}

}  // namespace

// Plays two parts: started with --copy-large it is the measured child and only copies the member;
// otherwise it builds the archives and runs the measurements.
int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--copy-large") == 0)
        return CopyLargeMember(argv[2], argv[3]);

    // Removed with everything in it on every way out.
    const Varnholt::Test::TempFolder temp;
    if (temp.Path().empty())
        return 1;
    const std::string& folder = temp.Path();
    const std::string archivePath = folder + "/mixed.krv";

    double load[3] = {};
    getloadavg(load, 3);
    std::printf("processors: %u physical, %u logical; load average %.1f\n", System::GetPhysicalCpuCount(),
                std::thread::hardware_concurrency(), load[0]);

    // --- The 1 GiB member first, in a fresh child process.
    {
        auto t0 = Clock::now();
        uint32_t crc = 0;
        const std::string largePath = folder + "/large.krv";
        const std::string copyPath = folder + "/large.out";
        if (!WriteLargeArchive(largePath, &crc))
            return 1;
        std::printf("1 GiB member archive written in %.1f s\n", Seconds(t0, Clock::now()));
        int pipes[2];
        if (pipe(pipes) != 0)
            return 1;
        pid_t child = fork();
        if (child == 0) {
            // The pipe becomes the child's standard output and survives execl, so the result line
            // printed by the copy reaches the parent.
            dup2(pipes[1], 1);
            execl("/proc/self/exe", argv[0], "--copy-large", largePath.c_str(), copyPath.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the parent's cleanup and its buffered
            // output, which the forked child would otherwise run a second time.
            _exit(127);
        }
        // The parent gives up its own write end; while it stayed open, the read below would not
        // see the end of the pipe if the child died without printing.
        close(pipes[1]);
        char text[256] = {};
        // One byte less than the array, which is zero-filled, so the text stays terminated for
        // sscanf.
        ssize_t got = read(pipes[0], text, sizeof text - 1);
        close(pipes[0]);
        int status = 0;
        auto t1 = Clock::now();
        waitpid(child, &status, 0);
        unsigned long long total = 0;
        long peak = 0;
        unsigned long copied = 0;
        if (got <= 0 || std::sscanf(text, "%llu %ld %lx", &total, &peak, &copied) != 3 || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::printf("1 GiB copy failed (status %d)\n", status);
        } else {
            // The peak arrives in KiB, so it is divided by 1024 for printing and compared with 64
            // * 1024 for the goal.
            std::printf("1 GiB member to a file in 1 MiB pieces: %llu bytes, CRC %s, peak resident %.1f MiB "
                        "(goal < 64 MiB) %s\n",
                        total, copied == crc ? "matches" : "DIFFERS", peak / 1024.0,
                        peak < 64 * 1024 ? "met" : "MISSED");
        }
        (void)t1;
        std::remove(largePath.c_str());
        std::remove(copyPath.c_str());
    }

    // --- The mixed archive.
    auto t0 = Clock::now();
    std::vector<MemberPlan> plan = PlanMembers();
    ArchiveWriter writer(archivePath);
    const uint32_t threads = std::max(1u, std::thread::hardware_concurrency());
    uint64_t plainBytes = 0, compressedBytes = 0, storedBytes = 0;
    uint32_t largest = 0;
    // Works in batches of one member per thread, so only the members of one batch are in memory at
    // a time. Each thread writes to its own slot of done.
    for (size_t first = 0; first < plan.size(); first += threads) {
        size_t count = std::min<size_t>(threads, plan.size() - first);
        std::vector<StoredMember> done(count);
        std::vector<std::thread> pool;
        for (size_t t = 0; t < count; ++t)
            pool.emplace_back([&, t] {
                const MemberPlan& p = plan[first + t];
                Bytes data(p.size);
                FillMixed(data.data(), p.size, first + t);
                if (p.plain) {
                    done[t].bytes = data;
                    done[t].size = p.size;
                    done[t].flags = KRV_FILE_EXISTS;
                    done[t].crc = static_cast<uint32_t>(crc32(0, data.data(), p.size));
                } else {
                    done[t] = EncodeSectored(data.data(), p.size);
                }
            });
        for (auto& t : pool)
            t.join();
        for (size_t t = 0; t < count; ++t) {
            // The writer has no lock, so members are added here after the join, in plan order.
            writer.Add(plan[first + t].name, done[t]);
            (plan[first + t].plain ? plainBytes : compressedBytes) += done[t].size;
            if (!plan[first + t].plain)
                storedBytes += done[t].bytes.size();
            // Sizes the read buffers below, which must hold the biggest member.
            largest = std::max(largest, done[t].size);
        }
    }
    if (!writer.Finish())
        return 1;
    // Taken after Finish, so the list also holds the attributes member, which the readers have to
    // skip.
    std::vector<Entry> entries = writer.entries;
    std::printf("archive: %zu members, %.1f MiB compressed members (stored %.1f MiB), %.1f MiB plain members; "
                "written in %.1f s\n",
                plan.size(), compressedBytes / 1048576.0, storedBytes / 1048576.0, plainBytes / 1048576.0,
                Seconds(t0, Clock::now()));

    Bytes buffer(largest + k_sectorSize);
    // Must take the largest member as stored. Sectors are never longer than their data, and table
    // and checksums add about 8 bytes per 4096, so the extra half leaves ample room.
    Bytes stored(largest + largest / 2 + 65536);
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return 1;
    int fd = open(archivePath.c_str(), O_RDONLY);

    uint64_t sumA = 0, sumB = 0, sumC = 0, sumD = 0, sumE = 0;
    // Best of several runs: the machine is shared, and a run that another
    // process slowed down says nothing about the code.
    constexpr int k_runs = 5;
    // Warm the page cache and the worker pool.
    ReadThroughLibrary(archive, entries, false, buffer, &sumA);
    ReadThroughLibrary(archive, entries, true, buffer, &sumD);

    const double a = Best(k_runs, [&] { return ReadThroughLibrary(archive, entries, false, buffer, &sumA); });
    // With a count of 1 the request stays on the calling thread. The setting lasts beyond the
    // call, so it is put back to 0, the state in which (a) ran, before the next case.
    SetSectorReadProcessorCount(1);
    const double b = Best(k_runs, [&] { return ReadThroughLibrary(archive, entries, false, buffer, &sumB); });
    SetSectorReadProcessorCount(0);
    // How (a) scales with the threads a request may use (the caller and up to
    // count - 1 workers), to tell lost parallelism from per-request costs.
    double scaling[4] = {};
    const uint32_t scalingCounts[4] = {2, 4, 6, 8};
    for (int i = 0; i < 4; ++i) {
        SetSectorReadProcessorCount(scalingCounts[i]);
        uint64_t sum = 0;
        scaling[i] = Best(k_runs, [&] { return ReadThroughLibrary(archive, entries, false, buffer, &sum); });
    }
    SetSectorReadProcessorCount(0);
    // Requests of 16, 32 and 64 sectors, with the workers and without: the
    // split gives them 4 to 8 parts of 4 to 8 sectors, where the hand-over
    // costs most beside the work.
    const uint32_t requestSectors[3] = {16, 32, 64};
    double requestPool[3] = {}, requestAlone[3] = {};
    for (int i = 0; i < 3; ++i) {
        uint64_t sum = 0;
        const uint32_t request = requestSectors[i] * k_sectorSize;
        requestPool[i] = Best(k_runs, [&] { return ReadInRequests(archive, entries, request, buffer, &sum); });
        SetSectorReadProcessorCount(1);
        requestAlone[i] = Best(k_runs, [&] { return ReadInRequests(archive, entries, request, buffer, &sum); });
        SetSectorReadProcessorCount(0);
    }
    const double c = Best(k_runs, [&] { return ReadWithZlib(fd, entries, stored, buffer, &sumC); });
    const double d = Best(k_runs, [&] { return ReadThroughLibrary(archive, entries, true, buffer, &sumD); });
    const double e = Best(k_runs, [&] { return ReadPlainWithRead(fd, entries, buffer, &sumE); });
    // The plain members once more without their recorded CRC-32, which the
    // library otherwise checks on every read: the chain's own cost.
    for (BlockEntry& entry : archive->blockTable)
        if ((entry.flags & k_storageMask) == 0)
            entry.crc32 = 0;
    uint64_t sumF = 0;
    // The CRCs were cleared only in the opened archive's memory; the file is unchanged. This has
    // to be the last pass over the plain members, and the ones that follow read compressed members
    // only.
    const double f = Best(k_runs, [&] { return ReadThroughLibrary(archive, entries, true, buffer, &sumF); });
    // One more pass of (a) and (c), timed member by member.
    Breakdown parallel, direct;
    ReadThroughLibrary(archive, entries, false, buffer, &sumA, &parallel);
    ReadWithZlib(fd, entries, stored, buffer, &sumC, &direct);
    close(fd);
    QFileCloseArchive(archive);

    // Counts unpacked bytes, so the MiB/s figures are the rate of data delivered and not of bytes
    // read from the file.
    const double mib = compressedBytes / 1048576.0;
    const double plainMib = plainBytes / 1048576.0;
    std::printf("(a) library, worker pool:    %7.3f s  %8.1f MiB/s\n", a, mib / a);
    std::printf("(b) library, no workers:     %7.3f s  %8.1f MiB/s\n", b, mib / b);
    std::printf("(c) zlib uncompress, 1 thread: %5.3f s  %8.1f MiB/s\n", c, mib / c);
    std::printf("(d) plain, library:          %7.3f s  %8.1f MiB/s\n", d, plainMib / d);
    std::printf("(e) plain, read(2):          %7.3f s  %8.1f MiB/s\n", e, plainMib / e);
    std::printf("(f) plain, library, no CRC:  %7.3f s  %8.1f MiB/s\n", f, plainMib / f);
    // A, B and C cover the compressed members and D, E and F the plain ones, so sums are compared
    // only within each group.
    std::printf("results agree: %s\n", sumA == sumB && sumB == sumC && sumD == sumE && sumE == sumF ? "yes" : "NO");
    std::printf("ratio (b)/(c) time: %.3f (goal <= 1.10) %s\n", b / c, b / c <= 1.10 ? "met" : "MISSED");
    std::printf("speed-up (c)/(a): %.2fx (goal >= 4 with 8+ cores) %s\n", c / a, c / a >= 4.0 ? "met" : "MISSED");
    // Speeds are the inverse of times, so read(2)'s time is divided by the library's: 0.045 s
    // against 0.050 s prints 90%. The verdict looks at the run with the CRC check first and at the
    // one without only if that misses.
    std::printf("plain library / read(2) speed: %.1f%% with the CRC-32 check, %.1f%% without (goal >= 80%%) %s\n",
                100.0 * e / d, 100.0 * e / f,
                e / d >= 0.8 ? "met" : (e / f >= 0.8 ? "met without the check" : "MISSED"));

    std::printf("(a) with at most N threads per request, speed-up over (c):");
    for (int i = 0; i < 4; ++i)
        std::printf("  N=%u %.2fx", scalingCounts[i], c / scaling[i]);
    std::printf("\n");
    std::printf("requests of N sectors, speed-up of the worker pool over none (goal > 1):");
    for (int i = 0; i < 3; ++i)
        std::printf("  N=%u %.2fx", requestSectors[i], requestAlone[i] / requestPool[i]);
    std::printf("\n");
    std::printf("worker hand-over (take 7, post, wait, give back), empty jobs: %.1f us per request\n",
                HandOverMicroseconds());
    std::printf("breakdown of (a), one pass: open %.1f ms, read %.1f ms, close %.1f ms\n", 1e3 * parallel.open,
                1e3 * parallel.read, 1e3 * parallel.close);
    // The order must match the class numbers that ClassOf returns. A class without members has no
    // time recorded, and its speed-up is printed as 0 to avoid a division by zero.
    static const char* classNames[Breakdown::k_classes] = {"below 64 KiB", "64 KiB to 1 MiB", "1 MiB and more"};
    for (int k = 0; k < Breakdown::k_classes; ++k)
        std::printf("  members %-16s %4u, %7.1f MiB: (a) %7.1f ms, (c) %7.1f ms, speed-up %.2fx\n", classNames[k],
                    parallel.classMembers[k], parallel.classBytes[k] / 1048576.0, 1e3 * parallel.classSeconds[k],
                    1e3 * direct.classSeconds[k],
                    parallel.classSeconds[k] > 0 ? direct.classSeconds[k] / parallel.classSeconds[k] : 0.0);

    return 0;
}
