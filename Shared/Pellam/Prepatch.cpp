/*
 * Authenticates an archive on disk and then acts on the text list inside it, extracting members
 * beside the archive, launching files there or deleting them. RunPrepatchList opens, checks and
 * loads; RunPrepatchLines hands each line to RunLine, and the walk stops at the first failure. The
 * outcome travels in one PrepatchResult, whose code stays k_prepatchUnfinished until a step fails
 * or the walk ends. Lines carried out before a failure are not undone. The key path is kept
 * between calls, guarded by a mutex.
 */
#include "Shared/Pellam/Prepatch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "Engine/WorkingFile.h"
#include "InstallerFile.h"
#include "InstallerStatus.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Packages/Karvo/Authenticate.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/QFile.h"
#include "Packages/Karvo/ReadFile.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Services/Services.h"

namespace Pellam
{
namespace
{

namespace File = Varnholt::File;

// Members are copied through a buffer of this size, never loaded whole.
constexpr uint32_t k_copyPiece = 1024 * 1024;

// Held whenever s_keyPath is read or written; GetReplacementKeyPath returns a copy made under it.
std::mutex s_keyMutex;
std::string s_keyPath; // empty: the program's own settings folder

// The program's settings folder: inside a bundle its resources'
// "Data/Settings/", in a development build the application folder's.
std::string ProgramSettingsFolder()
{
    char bundle[1024];
    if (!Varnholt::System::GetApplicationBundlePath(bundle, sizeof bundle))
        return std::string();
    const std::size_t length = std::strlen(bundle);
    // The length test comes first because the subtraction would wrap for a shorter path.
    // "/Apps/X.app" gives "/Apps/X.app/Contents/Resources/Data/Settings/".
    if (length > 4 && std::strcmp(bundle + length - 4, ".app") == 0)
        return std::string(bundle) + "/Contents/Resources/Data/Settings/";
    char folder[1024];
    if (!Varnholt::System::GetApplicationDirectory(folder, sizeof folder))
        return std::string();
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path.push_back('/');
    return path + "Data/Settings/";
}

// Closes the archive on every way out of the function that holds it. Null means there is nothing
// to close, which is why a failed open resets the handle.
struct ArchiveCloser
{
    QFileArchive archive = nullptr;
    ~ArchiveCloser()
    {
        if (archive)
            QFileCloseArchive(archive);
    }
};

struct MemberCloser
{
    Varnholt::IOKarvoUnit* member = nullptr;
    ~MemberCloser()
    {
        if (member)
            QFileCloseFile(member);
    }
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Adds no separator, so folder must be empty or end with one. "/dl/" and "sub\tool" give
// "/dl/sub/tool"; backslashes in folder itself are turned as well.
std::string JoinInFolder(const std::string& folder, const std::string& name)
{
    std::string path = folder + name;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

enum class Extracted
{
    ok,
    noMember,    // the archive cannot deliver it (missing, damaged, 2 GiB or more)
    notWritten,  // the folder, the file or its data could not be written
};

// Copies the member in pieces into the file.
Extracted CopyMember(Varnholt::IOKarvoUnit* member, uint64_t size, InstallerFile& out)
{
    // An empty member still gets a one-byte buffer, though the loop then does not run. A member of
    // 2,621,440 bytes is copied as 1,048,576, 1,048,576 and 524,288.
    std::vector<uint8_t> piece(static_cast<std::size_t>(std::min<uint64_t>(k_copyPiece, size > 0 ? size : 1)));
    for (uint64_t done = 0; done < size;)
    {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece.size(), size - done));
        uint32_t read = 0;
        // The size came from the member itself, so a short read means damaged data, not a normal
        // end.
        if (!QFileReadFile(member, piece.data(), want, &read) || read != want)
            return Extracted::noMember;
        if (out.Overwrite(static_cast<uint32_t>(done), want, piece.data()).IsFatal())
            return Extracted::notWritten;
        done += want;
    }
    return Extracted::ok;
}

// Copies the member into the destination, creating its folder. The copy is
// written under a working name beside the destination and renamed over it
// once complete: a failure or a kill part way leaves the old file (or none).
Extracted ExtractMember(QFileArchive archive, const std::string& name, const std::string& destination)
{
    MemberCloser member;
    if (QFileOpenFile(archive, name.c_str(), 0, &member.member) != QFILE_OPENED_MEMBER || !member.member)
        return Extracted::noMember;
    uint64_t size = 0;
    // This limit also keeps every offset in CopyMember within the 32 bits it is cast to.
    if (!member.member->GetSize(&size) || size > static_cast<uint64_t>(INT_MAX))
        return Extracted::noMember;
    const std::size_t slash = destination.find_last_of('/');
    // A slash at position 0 stands for the root folder and no slash for the current one; neither
    // has to be created.
    if (slash != std::string::npos && slash > 0 && !File::IsDirectory(destination.substr(0, slash).c_str()) &&
        !File::CreateDirectory(destination.substr(0, slash).c_str(), true))
        return Extracted::notWritten;
    InstallerFile out;
    std::string workingPath;
    if (Engine::CreateWorkingFile(out, destination, workingPath).IsFatal())
        return Extracted::notWritten;
    Extracted copied = CopyMember(member.member, size, out);
    const InstallerStatus failure(ERROR, std::string());
    // Runs after a failed copy too and is then given the failure status, so the destination is
    // replaced only by a complete copy.
    const InstallerStatus finished =
        Engine::FinishWorkingFile(out, copied == Extracted::ok ? InstallerStatus() : failure, workingPath,
                                  destination, Engine::FinalName::k_replace, failure);
    // Only a good copy is downgraded here. An earlier noMember must survive, because RunLine
    // chooses the reported item by it.
    if (copied == Extracted::ok && finished.IsFatal())
        copied = Extracted::notWritten;
    return copied;
}

struct ListWalk
{
    QFileArchive archive;
    PrepatchResult* result;
};

void Fail(PrepatchResult& result, int32_t code, const std::string& item)
{
    result.code = code;
    result.item = item;
}

// Carries out one line; true when the walk goes on.
bool RunLine(const std::string& line, const ListWalk& walk)
{
    PrepatchResult& result = *walk.result;
    static const struct
    {
        const char* keyword;
        uint32_t skip;
        int32_t failure;
    } k_keywords[] = {
        {"extract ", k_skipExtract, k_prepatchExtractFailed},
        {"execute ", k_skipExecute, k_prepatchExecuteFailed},
        {"delete ", k_skipDelete, k_prepatchDeleteFailed},
    };
    for (const auto& keyword : k_keywords)
    {
        const std::size_t length = std::strlen(keyword.keyword);
        // Matches from the start of the line, in lower case and with the space included, so
        // "Extract a" or a bare "extract" is an unknown keyword.
        if (line.compare(0, length, keyword.keyword) != 0)
            continue;
        // The skip flag is tested before the name, so a skipped line passes even when its name is
        // empty or would be refused.
        if (result.flags & keyword.skip)
            return true;
        const std::string name = line.substr(length);
        if (name.empty())
        {
            Fail(result, keyword.failure, std::string());
            return false;
        }
        if (!IsSafePrepatchName(name))
        {
            Fail(result, keyword.failure, name);
            return false;
        }
        const std::string path = JoinInFolder(result.folder, name);
        // The failure code doubles as the keyword's identity. The last branch is the delete line,
        // where a file that does not exist counts as already deleted.
        if (keyword.failure == k_prepatchExtractFailed)
        {
            const Extracted extracted = ExtractMember(walk.archive, name, path);
            if (extracted != Extracted::ok)
            {
                // A copy that is only partly written must not be cached.
                Fail(result, keyword.failure, extracted == Extracted::noMember ? result.archivePath : path);
                return false;
            }
        }
        else if (keyword.failure == k_prepatchExecuteFailed)
        {
            if (!Varnholt::System::LaunchApplication(path.c_str(), nullptr, nullptr))
            {
                Fail(result, keyword.failure, path);
                return false;
            }
        }
        else if (File::Exists(path.c_str()) && !File::Delete(path.c_str()))
        {
            Fail(result, keyword.failure, path);
            return false;
        }
        return true;
    }
    return true; // unknown keywords are passed over
}

// Calls visit for every line ended by CR LF until a NUL starts a line or
// visit answers false.
template <class Visit> void WalkLines(const char* list, uint32_t size, Visit visit)
{
    uint32_t at = 0;
    while (at < size && list[at] != '\0')
    {
        uint32_t end = at;
        // The bound keeps the look at the next byte inside the list. For "delete a" with CR LF the
        // size is 10: end stops at 8, visit gets "delete a" and at becomes 10, which ends the
        // walk. A lone CR or LF stays part of the line.
        while (end + 1 < size && !(list[end] == '\r' && list[end + 1] == '\n'))
            ++end;
        if (end + 1 >= size)
            return; // a last line without CR LF is not a line
        if (!visit(std::string(list + at, end - at)))
            return;
        at = end + 2;
    }
}

} // namespace

void SetReplacementKeyPath(const char* path)
{
    std::lock_guard<std::mutex> lock(s_keyMutex);
    s_keyPath = path ? path : "";
}

std::string GetReplacementKeyPath()
{
    {
        std::lock_guard<std::mutex> lock(s_keyMutex);
        if (!s_keyPath.empty())
            return s_keyPath;
    }
    const std::string folder = ProgramSettingsFolder();
    // An unknown settings folder gives an empty path, not the bare file name, which would be
    // looked up in the working directory. AuthenticateDownloadedArchive fails on the empty path.
    return folder.empty() ? std::string() : folder + k_replacementKeyFile;
}

bool AuthenticateDownloadedArchive(const char* archivePath)
{
    // The key is read on every check: a missing key must fail, never fall
    // back to the library's default (a null key would select it).
    const std::string keyPath = GetReplacementKeyPath();
    Varnholt::Memory::ByteBuffer modulus, exponent;
    if (keyPath.empty() || !Varnholt::Karvo::ReadSignatureKeyFile(keyPath.c_str(), modulus, exponent) ||
        modulus.Length() == 0 || exponent.Length() == 0)
        return false;
    ArchiveCloser archive;
    if (!QFileOpenArchive(archivePath, 0, 0, &archive.archive))
    {
        archive.archive = nullptr;
        return false;
    }
    // Starts as not checked, so a call that writes no verdict fails the comparison below. Weaker
    // verdicts fail it too.
    int32_t result = QFILE_AUTH_NOT_CHECKED;
    QFileAuthenticateArchiveEx(archive.archive, &result, modulus.Data(), static_cast<int32_t>(modulus.Length()),
                               exponent.Data(), static_cast<int32_t>(exponent.Length()), k_downloadSignatureTag);
    return result == QFILE_AUTH_STRONG_SIGNATURE;
}

bool IsSafePrepatchName(const std::string& name)
{
    if (name.empty() || IsSeparator(name[0]) || name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    // The bound includes name.size() so that a trailing separator is seen as an empty component.
    // For "a/" start becomes 2, equal to the size, and the name is refused; for "a" it becomes 2,
    // past the size of 1, and the loop ends.
    while (start <= name.size())
    {
        std::size_t end = start;
        while (end < name.size() && !IsSeparator(name[end]))
            ++end;
        const std::string component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, are not
    // negative and mistaken for control bytes.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Names are passed on as they stand, including empty ones and ones IsSafePrepatchName refuses, so
// visit must check a name before using it as a path.
void ListExtractNames(const char* list, uint32_t size, void (*visit)(const std::string& name, void* data), void* data)
{
    WalkLines(list, size, [&](const std::string& line) {
        if (line.compare(0, 8, "extract ") == 0)
            visit(line.substr(8), data);
        return true;
    });
}

PrepatchResult RunPrepatchList(const char* archivePath, uint32_t flags)
{
    PrepatchResult result;
    result.archivePath = archivePath ? archivePath : "";
    result.flags = flags;

    ArchiveCloser archive;
    // Opening comes first so that an archive that cannot be opened reports k_prepatchOpenFailed
    // and not k_prepatchNotSigned.
    if (!archivePath || !QFileOpenArchive(archivePath, 0, 0, &archive.archive))
    {
        archive.archive = nullptr;
        Fail(result, k_prepatchOpenFailed, result.archivePath);
        return result;
    }
    // Must stay ahead of loading the list, since the list decides what is launched and deleted.
    if (!AuthenticateDownloadedArchive(archivePath))
    {
        VARNHOLT_INTERNAL_ERROR("!\"Downloaded karvo is not signed.\"", "Downloaded karvo is not signed.");
        Fail(result, k_prepatchNotSigned, result.archivePath);
        return result;
    }
    const std::size_t slash = result.archivePath.find_last_of('/');
    // Keeps the slash, as JoinInFolder needs: "/dl/a.bin" gives "/dl/". A path without a slash
    // gives an empty folder, so names are then relative to the working directory.
    result.folder = slash == std::string::npos ? std::string() : result.archivePath.substr(0, slash + 1);

    void* list = nullptr;
    uint32_t size = 0;
    if (!QFileLoadFile(archive.archive, k_prepatchListName, &list, &size, 0, 0))
    {
        Fail(result, k_prepatchNoList, result.archivePath);
        return result;
    }
    RunPrepatchLines(archive.archive, static_cast<const char*>(list), size, result);
    // The lines and the result's texts are copies, so nothing points into the list any more.
    Varnholt::Memory::Free(list);
    return result;
}

void RunPrepatchLines(void* archive, const char* list, uint32_t size, PrepatchResult& result)
{
    const ListWalk walk{static_cast<QFileArchive>(archive), &result};
    WalkLines(list, size, [&](const std::string& line) { return RunLine(line, walk); });
    // A failing line has set its own code by now, so k_prepatchUnfinished means that no line
    // failed; an empty list ends as done too. The caller must pass the result in with that code,
    // or done is not reported.
    if (result.code == k_prepatchUnfinished)
    {
        result.code = k_prepatchDone;
        result.item.clear();
    }
}

} // namespace Pellam
