// krvtool: builds and inspects KRV archives through the archive library's
// functions, for fixtures and for looking at archives by hand.
//
//   krvtool create ARCHIVE [--sector-shift N] [--compression LIST] [--single-unit]
//                  [--user-data FILE] FILE=NAME...
//   krvtool list ARCHIVE
//   krvtool extract ARCHIVE NAME OUTFILE
//   krvtool extract-all ARCHIVE FOLDER
//   krvtool verify ARCHIVE
//   krvtool delete ARCHIVE NAME...
//   krvtool authenticate ARCHIVE [--key FILE] [--tag TEXT]
//   krvtool sign ARCHIVE --key PRIVATE-KEY-FILE [--tag TEXT]
//
// LIST holds method bytes in hexadecimal separated by commas ("02",
// "10,02"); without one members are stored plainly. Exit status 0 on
// success; otherwise status 1, and the last line on standard error starts
// with "krvtool:" and gives the reason.
//
// What each command guarantees:
// - create writes the archive under a temporary name in the target's folder
//   and renames it over the target only when it is complete and synced; the
//   old archive (or none) stays until then. Inputs must be regular files of
//   at most 4 GiB - 1 bytes, and the names the format reserves are refused.
// - extract and extract-all write each file under a temporary name and
//   rename it into place; extract-all never follows a symbolic link inside
//   the output folder and never writes outside it. Files get mode 0666 and
//   folders 0777, less the umask.
// - delete removes all the names given or none of them.
// - every change goes through the library, which commits it all or nothing,
//   and takes the writer's lock: a second writer fails.
// - authenticate prints the result code and succeeds only when the strong
//   signature verifies.
// - sign appends the strong signature of the archive's bytes and the tag,
//   made with the private key file (a key file of Tests/Data/Keys with its
//   "private-exponent=" line, for tests only), writing the signed copy under
//   a temporary name and renaming it over the archive when it is synced.
//
// Members are read and written in requests of 1 MiB, which the sector units
// spread over their workers; extract-all and verify read several members at
// once, and create reads its inputs ahead of the member it compresses. Every
// check of one pass stays: sector checksums, the CRC-32 and the MD5.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Packages/Crypto/BigNumber.h"
#include "Packages/Crypto/SHA1.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/Authenticate.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/AuthenticateVerifier.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Packages/Karvo/WriteArchiveChanges.h"
#include "System/Checksum/CRC32.h"
#include "System/Checksum/MD5.h"
#include "System/File/FileStack.h"

using namespace Varnholt;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Members are read and written in requests of this size: large enough that
// the sector units split each request over their full count of workers.
constexpr std::uint32_t k_piece = 1u << 20;
constexpr std::uint64_t k_largestMember = 0xFFFFFFFFull;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "krvtool: %s\n", message.c_str());
    return 1;
}

// ": reason" from an errno value; nothing for 0.
std::string Reason(int error)
{
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

// ": reason" of the archive library's last failure: its own codes first,
// then the host's reason behind a failed file operation.
std::string ArchiveReason()
{
    switch (QFileGetLastError()) {
    case QFILE_ERROR_ARCHIVE_IN_USE: return ": archive is in use by another process";
    case QFILE_ERROR_NOT_ARCHIVE: return ": not an archive";
    default: break;
    }
    const int host = File::GetLastHostError();
    if (host != 0)
        return Reason(host);
    if (QFileGetLastError() == QFILE_ERROR_FILE_NOT_FOUND)
        return Reason(ENOENT);
    return QFileGetLastError() != 0 ? ": error " + std::to_string(QFileGetLastError()) : std::string();
}

void ClearReasons()
{
    QFileSetLastError(0);
    File::ClearLastHostError();
}

// ---------------------------------------------------------------------------
// Host files

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; a short file is EIO.
bool ReadAll(int fd, std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file under a temporary name in a folder, created exclusively with mode
// 0666 less the umask, and put in place by renaming it when complete.
class TemporaryFile {
public:
    // folderFd: the folder's descriptor, or AT_FDCWD with a folder path in
    // the name. Returns false with errno set.
    bool Create(int folderFd, const std::string& folderPrefix, const std::string& finalName)
    {
        m_folderFd = folderFd;
        m_final = finalName;
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
            m_name = folderPrefix + "." + BaseOf(finalName) + ".krvtool-" + suffix;
            const int fd = ::openat(folderFd, m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                m_fd.Reset(fd);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }
    ~TemporaryFile()
    {
        if (!m_name.empty())
            ::unlinkat(m_folderFd, m_name.c_str(), 0);
    }
    int Fd() const { return m_fd.Get(); }
    const std::string& Name() const { return m_name; }

    // Syncs the data, renames the file over the final name and syncs the
    // folder. With keepModeOf, the file first takes that file's permissions.
    bool Commit(const struct stat* keepModeOf)
    {
        if (keepModeOf && ::fchmod(m_fd.Get(), keepModeOf->st_mode & 07777) != 0)
            return false;
        if (::fsync(m_fd.Get()) != 0)
            return false;
        m_fd.Reset();
        if (::renameat(m_folderFd, m_name.c_str(), m_folderFd, m_final.c_str()) != 0)
            return false;
        m_name.clear();
        SyncFolder();
        return true;
    }

private:
    void SyncFolder() const
    {
        const std::string folder = m_folderFd == AT_FDCWD ? FolderOf(m_final) : std::string(".");
        const int fd = ::openat(m_folderFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    int m_folderFd = AT_FDCWD;
    Descriptor m_fd;
    std::string m_name;
    std::string m_final;
};

// ---------------------------------------------------------------------------
// Arguments

bool ParseNumber(const char* text, int base, unsigned long max, unsigned long* out)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, base);
    if (errno != 0 || *end != 0 || value > max || text[0] == '-')
        return false;
    *out = value;
    return true;
}

bool ParseMethods(const std::string& text, std::vector<QCompMethod>* out)
{
    out->clear();
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        unsigned long value = 0;
        if (!ParseNumber(item.c_str(), 16, 0xFF, &value) || !System_QComp::IsKnownMethod(std::uint8_t(value)) ||
            value == kCompMethodDCL)
            return false;
        out->push_back(QCompMethod{std::uint8_t(value), 0});
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return !out->empty();
}

// The names the library keeps for itself, in any letter case (names are
// matched ignoring it).
bool IsReservedName(const std::string& name)
{
    for (const char* reserved : {Karvo::k_listFileName, Karvo::k_attributesName, Karvo::k_signatureName})
        if (strcasecmp(name.c_str(), reserved) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Reading archives

bool OpenArchiveFile(const char* path, bool writable, QFileArchive* out)
{
    ClearReasons();
    return QFileOpenArchive(path, 0, writable ? QFILE_OPEN_READ_WRITE : 0, out);
}

// Opening and closing members touch the archive's shared tables and its
// last error; the member chains themselves are read on several threads at
// once, each chain by one thread.
std::mutex s_archiveCalls;

// Where ReadMember puts a member's bytes, piece by piece.
class MemberSink {
public:
    virtual ~MemberSink() = default;
    // Once, with the member's size, before any piece.
    virtual bool Begin(std::uint64_t size, std::string* why) = 0;
    // Where the piece of `length` bytes at `at` is to be read.
    virtual std::uint8_t* Place(std::uint64_t at, std::uint32_t length) = 0;
    // The piece at Place has been read.
    virtual bool Take(const std::uint8_t* piece, std::uint32_t length, std::string* why) = 0;
};

// A member's CRC-32 and MD5 as its attributes give them; 0 and a zero
// digest for none.
struct MemberChecks {
    std::uint32_t crc = 0;
    std::uint8_t md5[MD5::k_digestSize] = {};

    bool HasMD5() const
    {
        static const std::uint8_t k_noDigest[MD5::k_digestSize] = {};
        return std::memcmp(md5, k_noDigest, sizeof md5) != 0;
    }
};

IOKarvoUnit* OpenMember(QFileArchive archive, const char* name, MemberChecks* checks, std::string* why)
{
    std::lock_guard<std::mutex> lock(s_archiveCalls);
    IOKarvoUnit* member = nullptr;
    if (QFileOpenFile(archive, name, 0, &member) != QFILE_OPENED_MEMBER) {
        *why = "cannot open member " + std::string(name) + " (error " + std::to_string(QFileGetLastError()) + ")";
        return nullptr;
    }
    checks->crc = member->GetCRC();
    std::memcpy(checks->md5, member->GetMD5(), sizeof checks->md5);
    return member;
}

void CloseMember(IOKarvoUnit* member)
{
    std::lock_guard<std::mutex> lock(s_archiveCalls);
    QFileCloseFile(member);
}

// Reads a whole member through the library into the sink, and checks its
// CRC-32 and MD5 over the bytes read, each piece while it is still in the
// cache; false with a reason.
bool ReadMember(QFileArchive archive, const char* name, MemberSink* sink, std::string* why)
{
    MemberChecks checks;
    IOKarvoUnit* member = OpenMember(archive, name, &checks, why);
    if (!member)
        return false;
    std::uint64_t size = 0;
    bool ok = member->GetSize(&size) && size <= k_largestMember;
    bool failedBySink = false;
    if (ok && !sink->Begin(size, why))
        ok = !(failedBySink = true);
    std::uint32_t crc = 0;
    MD5::Context context;
    MD5::Init(context);
    for (std::uint64_t at = 0; ok && at < size;) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(k_piece, size - at));
        std::uint8_t* piece = sink->Place(at, n);
        std::uint32_t read = 0;
        ok = QFileReadFile(member, piece, n, &read) && read == n;
        if (!ok)
            break;
        crc = CRC32::Compute(piece, n, crc);
        MD5::Update(context, piece, n);
        if (!sink->Take(piece, n, why))
            ok = !(failedBySink = true);
        at += n;
    }
    CloseMember(member);
    if (!ok) {
        if (!failedBySink)
            *why = "cannot read member " + std::string(name);
        return false;
    }
    if (checks.crc != 0 && crc != checks.crc) {
        *why = "CRC-32 mismatch in member " + std::string(name);
        return false;
    }
    if (checks.HasMD5()) {
        std::uint8_t digest[MD5::k_digestSize];
        MD5::Final(context, digest);
        if (std::memcmp(digest, checks.md5, sizeof digest) != 0) {
            *why = "MD5 mismatch in member " + std::string(name);
            return false;
        }
    }
    return true;
}

// The member's bytes in memory.
class BytesSink final : public MemberSink {
public:
    explicit BytesSink(Bytes* out) : m_out(out) {}
    bool Begin(std::uint64_t size, std::string*) override
    {
        m_out->assign(size, 0);
        return true;
    }
    std::uint8_t* Place(std::uint64_t at, std::uint32_t) override { return m_out->data() + at; }
    bool Take(const std::uint8_t*, std::uint32_t, std::string*) override { return true; }

private:
    Bytes* m_out;
};

// The member's bytes counted and dropped (verify).
class DiscardSink final : public MemberSink {
public:
    bool Begin(std::uint64_t size, std::string*) override
    {
        m_piece.resize(std::min<std::uint64_t>(size, k_piece));
        return true;
    }
    std::uint8_t* Place(std::uint64_t, std::uint32_t) override { return m_piece.data(); }
    bool Take(const std::uint8_t*, std::uint32_t, std::string*) override { return true; }

private:
    Bytes m_piece;
};

// The member's bytes into a file under a temporary name in its folder,
// written while the member is read; Commit puts it in place once every check
// has passed, and a file never committed is removed.
class FileSink final : public MemberSink {
public:
    // folderFd: the folder's descriptor, or AT_FDCWD with a folder path in
    // the prefix.
    FileSink(int folderFd, std::string folderPrefix, std::string name)
        : m_folderFd(folderFd), m_prefix(std::move(folderPrefix)), m_name(std::move(name))
    {
    }

    bool Begin(std::uint64_t size, std::string* why) override
    {
        m_replacing = ::fstatat(m_folderFd, Path().c_str(), &m_old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(m_old.st_mode);
        if (!m_file.Create(m_folderFd, m_prefix, Path())) {
            *why = "cannot create a file beside " + Path() + Reason(errno);
            return false;
        }
        m_piece.resize(std::min<std::uint64_t>(size, k_piece));
        return true;
    }
    std::uint8_t* Place(std::uint64_t, std::uint32_t) override { return m_piece.data(); }
    bool Take(const std::uint8_t* piece, std::uint32_t length, std::string* why) override
    {
        if (WriteAll(m_file.Fd(), piece, length))
            return true;
        *why = "cannot write " + Path() + Reason(errno);
        return false;
    }
    bool Commit(std::string* why)
    {
        if (m_file.Commit(m_replacing ? &m_old : nullptr))
            return true;
        *why = "cannot write " + Path() + Reason(errno);
        return false;
    }

private:
    std::string Path() const { return m_prefix + m_name; }

    int m_folderFd;
    std::string m_prefix;
    std::string m_name;
    TemporaryFile m_file;
    struct stat m_old = {};
    bool m_replacing = false;
    Bytes m_piece;
};

// Reads a whole member into a file beside the final name and puts it in
// place when every check passed.
bool ExtractMemberTo(QFileArchive archive, const char* name, int folderFd, const std::string& folderPrefix,
                     const std::string& fileName, std::string* why)
{
    FileSink sink(folderFd, folderPrefix, fileName);
    return ReadMember(archive, name, &sink, why) && sink.Commit(why);
}

// Runs job(i) for every i in [0, count) on a few threads at once, taking the
// indices in increasing order; once stop is set no further index is begun.
// Members are read so, each by its own thread: one member's checks then
// overlap the next member's reading, and a small member leaves the workers
// of the sector units to a large one.
template <typename Job> void RunInFlight(std::size_t count, const std::atomic<bool>& stop, Job job)
{
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>(count, std::clamp(processors / 2, 1u, 8u));
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; !stop.load(std::memory_order_acquire) && (i = next.fetch_add(1)) < count;)
            job(i);
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(run);
    run();
    for (std::thread& thread : pool)
        thread.join();
}

// Reads a whole member through the library; false with a reason.
bool LoadMember(QFileArchive archive, const char* name, Bytes* out, std::string* why)
{
    BytesSink sink(out);
    return ReadMember(archive, name, &sink, why);
}

struct ListedMember {
    std::string name;
    bool marker;
};

// Every member and deletion marker the archive's name set knows. *complete
// tells whether the name list named every member.
bool ListMembers(QFileArchive archive, std::vector<ListedMember>* out, bool* complete, std::string* why)
{
    out->clear();
    *complete = true;
    Karvo::Enumerator* enumerator = nullptr;
    if (!QFileOpenArchiveEnumerator(
            archive, nullptr, QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES | QFILE_ENUM_DELETION_MARKERS, &enumerator)) {
        *why = "cannot enumerate the archive";
        return false;
    }
    char name[QFILE_MAX_PATH];
    for (;;) {
        std::uint32_t code = QFileEnumeratorNext(enumerator, name, sizeof name);
        if (code == QFILE_ENUM_FILE || code == QFILE_ENUM_DELETION_MARKER) {
            out->push_back({name, code == QFILE_ENUM_DELETION_MARKER});
            continue;
        }
        if (code == QFILE_ENUM_END_INCOMPLETE)
            *complete = false;
        break;
    }
    QFileCloseArchiveEnumerator(enumerator);
    return true;
}

// The used hash slots no known name leads to.
std::uint32_t CountUnnamedSlots(QFileArchive archive, const std::vector<ListedMember>& members)
{
    Karvo::ArchiveLock lock(archive);
    std::set<std::int32_t> named;
    for (const ListedMember& m : members)
        named.insert(Karvo::FindHashEntry(archive, m.name.c_str(), nullptr));
    for (const char* reserved : {Karvo::k_listFileName, Karvo::k_attributesName, Karvo::k_signatureName})
        named.insert(Karvo::FindHashEntry(archive, reserved, nullptr));
    std::uint32_t unnamed = 0;
    for (std::size_t slot = 0; slot < archive->hashTable.size(); ++slot)
        if (archive->hashTable[slot].blockIndex <= Karvo::k_hashSlotLastUsed &&
            named.count(static_cast<std::int32_t>(slot)) == 0)
            ++unnamed;
    return unnamed;
}

std::string IncompleteListReason(QFileArchive archive, const std::vector<ListedMember>& members)
{
    return "the archive's name list is incomplete: " + std::to_string(CountUnnamedSlots(archive, members)) +
           " members have no name";
}

// ---------------------------------------------------------------------------
// create

struct Input {
    std::string path;
    std::string name;
};

// Opens an input and checks it before a byte is read: a regular file no
// larger than a member can be.
bool OpenInput(const std::string& path, Descriptor* fd, std::uint64_t* size, std::string* why)
{
    fd->Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status;
    if (fd->Get() < 0 || ::fstat(fd->Get(), &status) != 0) {
        *why = "cannot read " + path + Reason(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = "input " + path + " is not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(status.st_size) > k_largestMember) {
        *why = "input " + path + " is larger than a member can be (4 GiB - 1 bytes)";
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// Reads the inputs of create, in order and piece by piece, on a thread of
// its own and a few pieces ahead of the writer, so that reading the next
// input overlaps compressing the current member. Each input gives first an
// item with its size (after the checks of OpenInput), then its pieces; a
// failure is an item of its own, after which nothing more is read.
class InputReader {
public:
    struct Item {
        std::uint64_t size = 0;
        Bytes bytes;
        std::string failure;
    };

    explicit InputReader(const std::vector<Input>& inputs) : m_inputs(inputs), m_thread([this] { ReadInputs(); }) {}
    ~InputReader()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // The next item, waiting for it.
    Item Next()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_items.empty(); });
        Item item = std::move(m_items.front());
        m_items.pop_front();
        m_changed.notify_all();
        return item;
    }

private:
    // Pieces read ahead at most.
    static constexpr std::size_t k_ahead = 8;

    // False once the writer has gone away.
    bool Put(Item item)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stop || m_items.size() < k_ahead; });
        if (m_stop)
            return false;
        m_items.push_back(std::move(item));
        m_changed.notify_all();
        return true;
    }

    void ReadInputs()
    {
        for (const Input& input : m_inputs)
            if (!ReadOne(input))
                return;
    }

    bool ReadOne(const Input& input)
    {
        Item first;
        Descriptor fd;
        if (!OpenInput(input.path, &fd, &first.size, &first.failure)) {
            Put(std::move(first));
            return false;
        }
        const std::uint64_t size = first.size;
        if (!Put(std::move(first)))
            return false;
        for (std::uint64_t at = 0; at < size;) {
            Item piece;
            piece.bytes.resize(std::min<std::uint64_t>(k_piece, size - at));
            if (!ReadAll(fd.Get(), piece.bytes.data(), piece.bytes.size())) {
                piece.failure = "cannot read " + input.path + Reason(errno);
                Put(std::move(piece));
                return false;
            }
            at += piece.bytes.size();
            if (!Put(std::move(piece)))
                return false;
        }
        return true;
    }

    const std::vector<Input>& m_inputs;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
    bool m_stop = false;
    std::thread m_thread;  // last: starts once the rest is ready
};

// Streams the reader's next input into a new member.
bool AddMember(QFileArchive archive, const Input& input, std::uint32_t flags, InputReader* reader, std::string* why)
{
    InputReader::Item first = reader->Next();
    if (!first.failure.empty()) {
        *why = first.failure;
        return false;
    }
    const std::uint64_t size = first.size;
    ClearReasons();
    IOKarvoUnit* member = nullptr;
    if (!QFileCreateFile(archive, input.name.c_str(), static_cast<std::uint32_t>(size), flags, &member)) {
        *why = "cannot create member " + input.name + ArchiveReason();
        return false;
    }
    std::string failure;
    for (std::uint64_t at = 0; failure.empty() && at < size;) {
        InputReader::Item piece = reader->Next();
        const auto n = static_cast<std::uint32_t>(piece.bytes.size());
        if (!piece.failure.empty())
            failure = piece.failure;
        else if (!QFileWriteFile(member, piece.bytes.data(), n))
            failure = "cannot write member " + input.name + ArchiveReason();
        at += n;
    }
    const bool closed = QFileCloseFile(member);
    if (failure.empty() && !closed)
        failure = "cannot write member " + input.name + ArchiveReason();
    if (!failure.empty()) {
        *why = failure;
        return false;
    }
    return true;
}

bool ReadUserData(const std::string& path, Bytes* out, std::string* why)
{
    Descriptor fd;
    std::uint64_t size = 0;
    if (!OpenInput(path, &fd, &size, why))
        return false;
    if (size > 0xFFFFF000u) {
        *why = "user data too large";
        return false;
    }
    out->resize(size);
    if (!ReadAll(fd.Get(), out->data(), out->size())) {
        *why = "cannot read user data " + path + Reason(errno);
        return false;
    }
    return true;
}

// The writer's lock on an archive that create will replace, so that no
// other writer's change to it is lost under the rename.
bool LockTarget(const char* path, File::FileHandle** out, std::string* why)
{
    *out = nullptr;
    struct stat status;
    if (::stat(path, &status) != 0)
        return true;  // nothing to replace
    if (S_ISDIR(status.st_mode)) {
        *why = std::string(path) + Reason(EISDIR);
        return false;
    }
    File::FileHandle* file = nullptr;
    if (!File::Open(path, File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenExistingOnly, &file))
        return true;  // a file we cannot write can still be renamed over
    if (!File::LockForWriting(file) || !File::IsSameFile(file, path)) {
        File::Close(file);
        *why = "cannot replace " + std::string(path) + ": archive is in use by another process";
        return false;
    }
    *out = file;
    return true;
}

int Create(int argc, char** argv)
{
    if (argc < 1)
        return Fail("create: no archive given");
    const char* path = argv[0];
    QFileCreationSettings settings;
    std::vector<QCompMethod> methods;
    bool singleUnit = false;
    std::string userDataPath;
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sector-shift" && i + 1 < argc) {
            unsigned long shift = 0;
            if (!ParseNumber(argv[++i], 10, 11, &shift))
                return Fail("create: bad sector shift");
            settings.sectorSize = 512u << shift;
        } else if (arg == "--compression" && i + 1 < argc) {
            if (!ParseMethods(argv[++i], &methods))
                return Fail("create: bad compression list");
        } else if (arg == "--single-unit") {
            singleUnit = true;
        } else if (arg == "--user-data" && i + 1 < argc) {
            userDataPath = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            return Fail("create: unknown option " + arg);
        } else {
            std::size_t equals = arg.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == arg.size())
                return Fail("create: expected FILE=NAME, got " + arg);
            inputs.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
            if (IsReservedName(inputs.back().name))
                return Fail("create: the name " + inputs.back().name + " is reserved for the archive itself");
        }
    }
    std::string why;
    Bytes userData;
    if (!userDataPath.empty() && !ReadUserData(userDataPath, &userData, &why))
        return Fail("create: " + why);
    // Every input is checked before anything is written.
    for (const Input& input : inputs) {
        Descriptor fd;
        std::uint64_t size = 0;
        if (!OpenInput(input.path, &fd, &size, &why))
            return Fail("create: " + why);
    }

    File::FileHandle* target = nullptr;
    if (!LockTarget(path, &target, &why))
        return Fail("create: " + why);
    struct stat old;
    const bool replacing = ::stat(path, &old) == 0;
    const std::string folder = FolderOf(path);
    TemporaryFile temporary;
    int result = 0;
    if (!temporary.Create(AT_FDCWD, folder + "/", path)) {
        result = Fail("create: cannot create a file beside " + std::string(path) + Reason(errno));
    } else {
        ClearReasons();
        IOUnit* unit = IOFileUnit::Create(temporary.Name().c_str(),
                                          File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenExistingOnly);
        QFileArchive archive = nullptr;
        const auto userSize = static_cast<std::uint32_t>(userData.size());
        bool ok = unit && QFileCreateArchive(unit, path, 0, userSize, &archive, &settings);
        if (ok && userSize)
            ok = unit->Write(userData.data(), 12, userSize);
        if (!ok)
            why = "cannot create the archive" + ArchiveReason();
        if (ok) {
            QFileSetCompression(archive, static_cast<std::uint32_t>(methods.size()), methods.data());
            std::uint32_t flags = 0;
            if (!methods.empty())
                flags = Karvo::KRV_FILE_COMPRESSED | (singleUnit ? Karvo::KRV_FILE_SINGLE_UNIT : 0);
            InputReader reader(inputs);
            for (const Input& input : inputs)
                if (!(ok = AddMember(archive, input, flags, &reader, &why)))
                    break;
        }
        if (archive) {
            if (!ok)
                Karvo::AbandonArchiveChanges(archive);
            ClearReasons();
            if (!QFileCloseArchive(archive) && ok) {
                ok = false;
                why = "writing the archive failed" + ArchiveReason();
            }
        }
        if (unit)
            IOUnit::Release(unit);
        if (ok && !temporary.Commit(replacing ? &old : nullptr)) {
            ok = false;
            why = "cannot put the archive in place" + Reason(errno);
        }
        if (!ok)
            result = Fail("create: " + why);
    }
    if (target)
        File::Close(target);
    return result;
}

// ---------------------------------------------------------------------------
// list, extract, extract-all, verify

int List(int argc, char** argv)
{
    if (argc != 1)
        return Fail("list: expected ARCHIVE");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("list: cannot open " + std::string(argv[0]) + ArchiveReason());
    std::vector<ListedMember> members;
    std::string why;
    bool complete = true;
    bool ok = ListMembers(archive, &members, &complete, &why);
    for (const ListedMember& m : members) {
        Karvo::ArchiveLock lock(archive);
        std::int32_t slot = Karvo::FindHashEntry(archive, m.name.c_str(), nullptr);
        if (slot < 0)
            continue;
        const Karvo::BlockEntry& entry = archive->blockTable[archive->hashTable[slot].blockIndex];
        std::printf("%s %" PRIu32 " %" PRIu32 " %08" PRIx32 "\n", m.name.c_str(), entry.size, entry.storedSize,
                    entry.flags);
    }
    if (ok && !complete) {
        ok = false;
        why = IncompleteListReason(archive, members);
    }
    QFileCloseArchive(archive);
    return ok ? 0 : Fail("list: " + why);
}

int Extract(int argc, char** argv)
{
    if (argc != 3)
        return Fail("extract: expected ARCHIVE NAME OUTFILE");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("extract: cannot open " + std::string(argv[0]) + ArchiveReason());
    std::string why;
    const std::string out = argv[2];
    const bool ok = ExtractMemberTo(archive, argv[1], AT_FDCWD, FolderOf(out) + "/", BaseOf(out), &why);
    QFileCloseArchive(archive);
    return ok ? 0 : Fail("extract: " + why);
}

// The member name's components, or false when it could leave the folder:
// rooted, empty, "." or ".." components.
bool SplitMemberName(const std::string& name, std::vector<std::string>* parts)
{
    parts->clear();
    if (name.empty() || File::GetRootLength(name.c_str()) != 0)
        return false;
    std::string part;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '\\' || name[i] == '/') {
            if (part.empty() || part == "." || part == "..")
                return false;
            parts->push_back(part);
            part.clear();
        } else {
            part += name[i];
        }
    }
    return true;
}

// Opens (creating it when missing) the folder below `parent`, never through
// a symbolic link.
int OpenSubfolder(int parent, const std::string& name, std::string* why)
{
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        *why = "cannot create folder " + name + Reason(errno);
        return -1;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            *why = "refusing to follow " + name + ": not a folder of the output folder";
        else
            *why = "cannot open folder " + name + Reason(errno);
    }
    return fd;
}

// Writes one member below the output folder, component by component.
bool ExtractInto(QFileArchive archive, int root, const ListedMember& member, std::string* why)
{
    std::vector<std::string> parts;
    if (!SplitMemberName(member.name, &parts)) {
        *why = "member name leaves the folder: " + member.name;
        return false;
    }
    Descriptor folder(::dup(root));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = OpenSubfolder(folder.Get(), parts[i], why);
        if (next < 0)
            return false;
        folder.Reset(next);
    }
    struct stat existing;
    if (::fstatat(folder.Get(), parts.back().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(existing.st_mode)) {
        *why = "cannot write " + parts.back() + Reason(EISDIR);
        return false;
    }
    return ExtractMemberTo(archive, member.name.c_str(), folder.Get(), "", parts.back(), why);
}

int ExtractAll(int argc, char** argv)
{
    if (argc != 2)
        return Fail("extract-all: expected ARCHIVE FOLDER");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("extract-all: cannot open " + std::string(argv[0]) + ArchiveReason());
    std::vector<ListedMember> members;
    std::string why;
    bool complete = true;
    bool ok = ListMembers(archive, &members, &complete, &why);
    if (ok && !complete) {
        ok = false;
        why = IncompleteListReason(archive, members);
    }
    Descriptor root;
    if (ok) {
        if (::mkdir(argv[1], 0777) != 0 && errno != EEXIST) {
            ok = false;
            why = "cannot create folder " + std::string(argv[1]) + Reason(errno);
        } else {
            root.Reset(::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (root.Get() < 0) {
                ok = false;
                why = "cannot open folder " + std::string(argv[1]) + Reason(errno);
            }
        }
    }
    if (ok) {
        // Members are begun in list order and none after a failure, so the
        // failure reported is the first in list order, as in one pass. No
        // two members become one file: names are unique ignoring case and
        // the kind of separator (a name listed twice is one member, and both
        // of its writers put the same bytes in place).
        std::vector<std::string> failures(members.size());
        std::atomic<bool> failed{false};
        RunInFlight(members.size(), failed, [&](std::size_t i) {
            if (!members[i].marker && !ExtractInto(archive, root.Get(), members[i], &failures[i]))
                failed.store(true, std::memory_order_release);
        });
        for (const std::string& failure : failures)
            if (ok && !failure.empty()) {
                ok = false;
                why = failure;
            }
    }
    QFileCloseArchive(archive);
    return ok ? 0 : Fail("extract-all: " + why);
}

// The attributes member is read whole and must have a length its flags
// allow.
bool CheckAttributes(QFileArchive archive, std::string* why)
{
    Bytes data;
    if (!LoadMember(archive, Karvo::k_attributesName, &data, why))
        return false;
    std::uint32_t entries = 0;
    {
        Karvo::ArchiveLock lock(archive);
        entries = static_cast<std::uint32_t>(archive->blockTable.size());
    }
    if (data.size() < 8 || !Karvo::IsAttributesLengthValid(data.size(), Karvo::LoadU32LE(data.data() + 4), entries)) {
        *why = "the attributes member is damaged";
        return false;
    }
    return true;
}

int Verify(int argc, char** argv)
{
    if (argc != 1)
        return Fail("verify: expected ARCHIVE");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("verify: cannot open " + std::string(argv[0]) + ArchiveReason());
    std::vector<ListedMember> members;
    std::string why;
    bool complete = true;
    if (!ListMembers(archive, &members, &complete, &why)) {
        QFileCloseArchive(archive);
        return Fail("verify: " + why);
    }
    std::uint32_t checked = 0;
    std::uint32_t failed = 0;
    std::uint32_t verified = 0;
    auto problem = [&](const std::string& text) {
        std::fprintf(stderr, "krvtool: verify: %s\n", text.c_str());
        ++failed;
    };
    // Members are checked several at once; their problems are told in list
    // order.
    std::vector<std::string> failures(members.size());
    const std::atomic<bool> never{false};
    RunInFlight(members.size(), never, [&](std::size_t i) {
        if (members[i].marker)
            return;
        DiscardSink sink;
        if (!ReadMember(archive, members[i].name.c_str(), &sink, &failures[i]) && failures[i].empty())
            failures[i] = "cannot read member " + members[i].name;
    });
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].marker)
            continue;
        ++checked;
        if (failures[i].empty())
            ++verified;
        else
            problem(failures[i]);
    }
    // The library's own members: the name list and the attributes.
    if (Karvo::FindHashEntry(archive, Karvo::k_listFileName, nullptr) >= 0) {
        Bytes data;
        ++checked;
        if (!LoadMember(archive, Karvo::k_listFileName, &data, &why))
            problem("the name list cannot be read: " + why);
    }
    if (Karvo::FindHashEntry(archive, Karvo::k_attributesName, nullptr) >= 0) {
        ++checked;
        if (!CheckAttributes(archive, &why))
            problem(why);
    }
    // Every used slot must be reachable by a name; those that are not
    // cannot be checked at all.
    const std::uint32_t unnamed = CountUnnamedSlots(archive, members);
    if (unnamed != 0 || !complete) {
        checked += unnamed;
        failed += unnamed;
        std::fprintf(stderr, "krvtool: verify: %s\n", IncompleteListReason(archive, members).c_str());
        if (unnamed == 0)
            ++failed;
    }
    QFileCloseArchive(archive);
    if (failed != 0)
        return Fail("verify: " + std::to_string(failed) + " of " + std::to_string(checked) + " members failed");
    std::printf("%" PRIu32 " members verified\n", verified);
    return 0;
}

// ---------------------------------------------------------------------------
// delete, authenticate

int Delete(int argc, char** argv)
{
    if (argc < 2)
        return Fail("delete: expected ARCHIVE NAME...");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], true, &archive))
        return Fail("delete: cannot open " + std::string(argv[0]) + ArchiveReason());
    // Names count once, whatever their case.
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        bool seen = false;
        for (const std::string& name : names)
            seen = seen || strcasecmp(name.c_str(), argv[i]) == 0;
        if (!seen)
            names.push_back(argv[i]);
    }
    std::string error;
    for (const std::string& name : names)
        if (error.empty() &&
            (IsReservedName(name) || QFileLocateFile(archive, name.c_str(), 0, nullptr) != QFILE_LOCATE_MEMBER))
            error = "delete: no member " + name;
    for (const std::string& name : names)
        if (error.empty() && QFileDeleteFile(archive, name.c_str(), 0) != QFILE_DELETED_MEMBER)
            error = "delete: cannot delete " + name + ArchiveReason();
    // All or none: a deletion that failed drops the others too.
    if (!error.empty())
        Karvo::AbandonArchiveChanges(archive);
    ClearReasons();
    if (!QFileCloseArchive(archive) && error.empty())
        error = "delete: writing the archive failed" + ArchiveReason();
    return error.empty() ? 0 : Fail(error);
}

int Authenticate(int argc, char** argv)
{
    if (argc < 1)
        return Fail("authenticate: expected ARCHIVE");
    std::string keyPath;
    std::string tag;
    bool haveTag = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--key" && i + 1 < argc)
            keyPath = argv[++i];
        else if (arg == "--tag" && i + 1 < argc) {
            tag = argv[++i];
            haveTag = true;
        } else
            return Fail("authenticate: unknown argument " + arg);
    }
    Memory::ByteBuffer modulus;
    Memory::ByteBuffer exponent;
    if (!keyPath.empty() && !Karvo::ReadSignatureKeyFile(keyPath.c_str(), modulus, exponent))
        return Fail("authenticate: cannot read key " + keyPath);
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("authenticate: cannot open " + std::string(argv[0]) + ArchiveReason());
    std::int32_t result = QFILE_AUTH_NOT_CHECKED;
    QFileAuthenticateArchiveEx(archive, &result, modulus.Data(), static_cast<std::int32_t>(modulus.Length()),
                               exponent.Data(), static_cast<std::int32_t>(exponent.Length()),
                               haveTag ? tag.c_str() : nullptr);
    QFileCloseArchive(archive);
    std::printf("%d\n", result);
    std::fflush(stdout);
    if (result == QFILE_AUTH_STRONG_SIGNATURE)
        return 0;
    return Fail(result == QFILE_AUTH_BAD_SIGNATURE ? "authenticate: the strong signature does not verify"
                                                   : "authenticate: the archive could not be checked");
}

// The private exponent of a test key file: the hexadecimal digits after
// "private-exponent=".
bool ReadPrivateExponent(const std::string& path, Bytes& exponent)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("private-exponent=", 0) != 0)
            continue;
        const std::string hex = line.substr(17);
        exponent.clear();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            unsigned long byte = 0;
            if (!ParseNumber(hex.substr(i, 2).c_str(), 16, 255, &byte))
                return false;
            exponent.push_back(static_cast<std::uint8_t>(byte));
        }
        return !exponent.empty();
    }
    return false;
}

// Replaces the file with the bytes, keeping its mode: the old file stays
// until the new one is complete and synced.
bool WriteWhole(const std::string& path, const Bytes& bytes)
{
    struct stat old;
    if (::stat(path.c_str(), &old) != 0)
        return false;
    TemporaryFile temporary;
    return temporary.Create(AT_FDCWD, FolderOf(path) + "/", path) &&
           WriteAll(temporary.Fd(), bytes.data(), bytes.size()) && temporary.Commit(&old);
}

int Sign(int argc, char** argv)
{
    if (argc < 1)
        return Fail("sign: expected ARCHIVE");
    std::string keyPath;
    std::string tag;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--key" && i + 1 < argc)
            keyPath = argv[++i];
        else if (arg == "--tag" && i + 1 < argc)
            tag = argv[++i];
        else
            return Fail("sign: unknown argument " + arg);
    }
    if (keyPath.empty())
        return Fail("sign: expected --key PRIVATE-KEY-FILE");
    Memory::ByteBuffer modulus;
    Memory::ByteBuffer exponent;
    Bytes privateExponent;
    if (!Karvo::ReadSignatureKeyFile(keyPath.c_str(), modulus, exponent) ||
        !ReadPrivateExponent(keyPath, privateExponent))
        return Fail("sign: cannot read the private key " + keyPath);

    const std::string archive = argv[0];
    Bytes message;
    {
        std::ifstream in(archive, std::ios::binary);
        if (!in)
            return Fail("sign: cannot open " + archive + ": " + std::strerror(errno));
        message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return Fail("sign: cannot read " + archive);
    }
    const std::size_t archiveSize = message.size();
    if (archiveSize > 0xFFFFFFFFu - tag.size())
        return Fail("sign: the archive is too large to sign");
    message.insert(message.end(), tag.begin(), tag.end());

    // The block: 'N','G','I','S' and S = E^d mod n, where E is the SHA-1 of
    // the message in a field of the key's length.
    const std::uint32_t k = static_cast<std::uint32_t>(modulus.Length());
    if (k < SHA1::k_digestLength + 1)
        return Fail("sign: the key is too short");
    Bytes encoded(k, Karvo::k_signatureFill);
    encoded[k - 1] = Karvo::k_signatureTerminator;
    SHA1::Digest(encoded.data(), message.data(), static_cast<std::uint32_t>(message.size()));
    BigNumber e, d, n, signature;
    e.LoadBytes(encoded.data(), k);
    d.LoadBytes(privateExponent.data(), static_cast<std::uint32_t>(privateExponent.size()));
    n.LoadBytes(modulus.Data(), k);
    if (!signature.ModExp(e, d, n))
        return Fail("sign: the signature could not be computed");
    Bytes block = {'N', 'G', 'I', 'S'};
    block.resize(4 + k);
    signature.WriteBytes(block.data() + 4, k);

    message.resize(archiveSize);
    message.insert(message.end(), block.begin(), block.end());
    return WriteWhole(archive, message) ? 0 : Fail("sign: cannot write " + archive + ": " + std::strerror(errno));
}

int Usage()
{
    std::fprintf(
        stderr,
        "krvtool: usage: krvtool create|list|extract|extract-all|verify|delete|authenticate|sign ARCHIVE ...\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    int rest = argc - 2;
    char** args = argv + 2;
    if (command == "create")
        return Create(rest, args);
    if (command == "list")
        return List(rest, args);
    if (command == "extract")
        return Extract(rest, args);
    if (command == "extract-all")
        return ExtractAll(rest, args);
    if (command == "verify")
        return Verify(rest, args);
    if (command == "delete")
        return Delete(rest, args);
    if (command == "authenticate")
        return Authenticate(rest, args);
    if (command == "sign")
        return Sign(rest, args);
    return Usage();
}
