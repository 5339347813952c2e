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
//
// LIST holds method bytes in hexadecimal separated by commas ("02",
// "10,02"); without one members are stored plainly. Exit status 0 on
// success; otherwise one line on standard error and status 1.
#include <cerrno>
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
#include "Packages/IOUnit/MemberUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/Authenticate.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/ReadFile.h"
#include "System/Checksum/CRC32.h"
#include "System/Checksum/MD5.h"
#include "System/File/FileStack.h"

using namespace Varnholt;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t k_piece = 0x10000;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "krvtool: %s\n", message.c_str());
    return 1;
}

bool ReadHostFile(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteHostFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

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

// Reads a whole member through the library; false with a reason.
bool LoadMember(QFileArchive archive, const char* name, Bytes* out, std::string* why)
{
    IOKarvoUnit* member = nullptr;
    if (QFileOpenFile(archive, name, 0, &member) != QFILE_OPENED_MEMBER) {
        *why = "cannot open member " + std::string(name) + " (error " + std::to_string(QFileGetLastError()) + ")";
        return false;
    }
    std::uint64_t size = 0;
    bool ok = member->GetSize(&size) && size < 0x100000000ull;
    out->assign(size, 0);
    for (std::uint64_t at = 0; ok && at < size;) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(k_piece, size - at));
        std::uint32_t read = 0;
        ok = QFileReadFile(member, out->data() + at, n, &read) && read == n;
        at += n;
    }
    const std::uint32_t crc = member->GetCRC();
    std::uint8_t md5[MD5::k_digestSize];
    std::memcpy(md5, member->GetMD5(), sizeof md5);
    QFileCloseFile(member);
    if (!ok) {
        *why = "cannot read member " + std::string(name);
        return false;
    }
    if (crc != 0 && CRC32::Compute(out->data(), static_cast<std::uint32_t>(out->size()), 0) != crc) {
        *why = "CRC-32 mismatch in member " + std::string(name);
        return false;
    }
    static const std::uint8_t k_noDigest[MD5::k_digestSize] = {};
    if (std::memcmp(md5, k_noDigest, sizeof md5) != 0) {
        MD5::Context context;
        MD5::Init(context);
        MD5::Update(context, out->data(), static_cast<std::uint32_t>(out->size()));
        std::uint8_t digest[MD5::k_digestSize];
        MD5::Final(context, digest);
        if (std::memcmp(digest, md5, sizeof md5) != 0) {
            *why = "MD5 mismatch in member " + std::string(name);
            return false;
        }
    }
    return true;
}

struct ListedMember {
    std::string name;
    bool marker;
};

// Every member and deletion marker the archive's name set knows.
bool ListMembers(QFileArchive archive, std::vector<ListedMember>* out, std::string* why)
{
    out->clear();
    Karvo::Enumerator* enumerator = nullptr;
    if (!QFileOpenArchiveEnumerator(archive, nullptr,
                                    QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES | QFILE_ENUM_DELETION_MARKERS,
                                    &enumerator)) {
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
            std::fprintf(stderr, "krvtool: the archive's name list is incomplete\n");
        break;
    }
    QFileCloseArchiveEnumerator(enumerator);
    return true;
}

bool OpenArchiveFile(const char* path, bool writable, QFileArchive* out)
{
    return QFileOpenArchive(path, 0, writable ? QFILE_OPEN_READ_WRITE : 0, out);
}

// A member name that may become a path below a folder.
bool IsSafeName(const std::string& name)
{
    if (name.empty() || name[0] == '\\' || name[0] == '/' || File::GetRootLength(name.c_str()) != 0)
        return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i)
        if (i == name.size() || name[i] == '\\' || name[i] == '/') {
            if (name.compare(start, i - start, "..") == 0 && i - start == 2)
                return false;
            start = i + 1;
        }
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
    std::vector<std::pair<std::string, std::string>> files;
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
            files.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
        }
    }
    Bytes userData;
    if (!userDataPath.empty() && !ReadHostFile(userDataPath, &userData))
        return Fail("create: cannot read user data " + userDataPath);
    if (userData.size() > 0xFFFFF000u)
        return Fail("create: user data too large");

    IOUnit* unit = IOFileUnit::Create(path, File::OpenRead | File::OpenWrite | File::OpenNoLock |
                                                File::OpenCreateOrTruncate);
    if (!unit)
        return Fail("create: cannot create " + std::string(path));
    QFileArchive archive = nullptr;
    const auto userSize = static_cast<std::uint32_t>(userData.size());
    bool ok = QFileCreateArchive(unit, path, 0, userSize, &archive, &settings);
    if (ok && userSize)
        ok = unit->Write(userData.data(), 12, userSize);
    IOUnit::Release(unit);
    if (!ok) {
        if (archive)
            QFileCloseArchive(archive);
        return Fail("create: cannot create the archive");
    }
    QFileSetCompression(archive, static_cast<std::uint32_t>(methods.size()), methods.data());
    std::uint32_t flags = 0;
    if (!methods.empty())
        flags = Karvo::KRV_FILE_COMPRESSED | (singleUnit ? Karvo::KRV_FILE_SINGLE_UNIT : 0);

    std::string error;
    for (const auto& [file, name] : files) {
        Bytes data;
        if (!ReadHostFile(file, &data) || data.size() > 0xFFFFFFFFull) {
            error = "create: cannot read " + file;
            break;
        }
        IOKarvoUnit* member = nullptr;
        if (!QFileCreateFile(archive, name.c_str(), static_cast<std::uint32_t>(data.size()), flags, &member)) {
            error = "create: cannot create member " + name;
            break;
        }
        bool written = true;
        for (std::size_t at = 0; written && at < data.size(); at += k_piece) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(k_piece, data.size() - at));
            written = QFileWriteFile(member, data.data() + at, n);
        }
        if (!QFileCloseFile(member) || !written) {
            error = "create: cannot write member " + name;
            break;
        }
    }
    if (!QFileCloseArchive(archive) && error.empty())
        error = "create: writing the archive failed";
    return error.empty() ? 0 : Fail(error);
}

int List(int argc, char** argv)
{
    if (argc != 1)
        return Fail("list: expected ARCHIVE");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("list: cannot open " + std::string(argv[0]));
    std::vector<ListedMember> members;
    std::string why;
    bool ok = ListMembers(archive, &members, &why);
    for (const ListedMember& m : members) {
        Karvo::ArchiveLock lock(archive);
        std::int32_t slot = Karvo::FindHashEntry(archive, m.name.c_str(), nullptr);
        if (slot < 0)
            continue;
        const Karvo::BlockEntry& entry = archive->blockTable[archive->hashTable[slot].blockIndex];
        std::printf("%s %" PRIu32 " %" PRIu32 " %08" PRIx32 "\n", m.name.c_str(), entry.size, entry.storedSize,
                    entry.flags);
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
        return Fail("extract: cannot open " + std::string(argv[0]));
    Bytes data;
    std::string why;
    bool ok = LoadMember(archive, argv[1], &data, &why);
    QFileCloseArchive(archive);
    if (!ok)
        return Fail("extract: " + why);
    if (!WriteHostFile(argv[2], data))
        return Fail("extract: cannot write " + std::string(argv[2]));
    return 0;
}

int ExtractAll(int argc, char** argv)
{
    if (argc != 2)
        return Fail("extract-all: expected ARCHIVE FOLDER");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("extract-all: cannot open " + std::string(argv[0]));
    std::vector<ListedMember> members;
    std::string why;
    bool ok = ListMembers(archive, &members, &why);
    for (const ListedMember& m : members) {
        if (!ok)
            break;
        if (m.marker)
            continue;
        if (!IsSafeName(m.name)) {
            ok = false;
            why = "member name leaves the folder: " + m.name;
            break;
        }
        Bytes data;
        if (!LoadMember(archive, m.name.c_str(), &data, &why)) {
            ok = false;
            break;
        }
        std::string relative = m.name;
        for (char& c : relative)
            if (c == '\\')
                c = '/';
        std::filesystem::path target = std::filesystem::path(argv[1]) / relative;
        std::error_code ignored;
        std::filesystem::create_directories(target.parent_path(), ignored);
        if (!WriteHostFile(target.string(), data)) {
            ok = false;
            why = "cannot write " + target.string();
        }
    }
    QFileCloseArchive(archive);
    return ok ? 0 : Fail("extract-all: " + why);
}

int Verify(int argc, char** argv)
{
    if (argc != 1)
        return Fail("verify: expected ARCHIVE");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], false, &archive))
        return Fail("verify: cannot open " + std::string(argv[0]));
    std::vector<ListedMember> members;
    std::string why;
    bool ok = ListMembers(archive, &members, &why);
    std::uint32_t count = 0;
    for (const ListedMember& m : members) {
        if (!ok)
            break;
        if (m.marker)
            continue;
        Bytes data;
        ok = LoadMember(archive, m.name.c_str(), &data, &why);
        ++count;
    }
    QFileCloseArchive(archive);
    if (!ok)
        return Fail("verify: " + why);
    std::printf("%" PRIu32 " members verified\n", count);
    return 0;
}

int Delete(int argc, char** argv)
{
    if (argc < 2)
        return Fail("delete: expected ARCHIVE NAME...");
    QFileArchive archive = nullptr;
    if (!OpenArchiveFile(argv[0], true, &archive))
        return Fail("delete: cannot open " + std::string(argv[0]));
    std::string error;
    for (int i = 1; i < argc && error.empty(); ++i)
        if (QFileDeleteFile(archive, argv[i], 0) != QFILE_DELETED_MEMBER)
            error = "delete: no member " + std::string(argv[i]);
    if (!QFileCloseArchive(archive) && error.empty())
        error = "delete: writing the archive failed";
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
        return Fail("authenticate: cannot open " + std::string(argv[0]));
    std::int32_t result = QFILE_AUTH_NOT_CHECKED;
    QFileAuthenticateArchiveEx(archive, &result, modulus.Data(), static_cast<std::int32_t>(modulus.Length()),
                               exponent.Data(), static_cast<std::int32_t>(exponent.Length()),
                               haveTag ? tag.c_str() : nullptr);
    QFileCloseArchive(archive);
    std::printf("%d\n", result);
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "krvtool: usage: krvtool create|list|extract|extract-all|verify|delete|authenticate ARCHIVE ...\n");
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
    return Usage();
}
