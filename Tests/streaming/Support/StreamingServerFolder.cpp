/*
 * Gives each test its own working directory and HTTP server, and returns the process-wide
 * streaming state to a known start before and after it. A test puts bytes on the server with
 * Serve, joins ServerLines and FileLines into a manifest and passes it to StartStreaming. It then
 * reads through OpenRead and ReadAt and checks the result with MatchesContent, while Ranges shows
 * which requests the reads caused. The server must be running before its address can go into a
 * manifest.
 */
#include "Support/StreamingServerFolder.h"

#include <algorithm>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Streaming/Streaming.h"
#include "Support/StreamingLayerFolder.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"

namespace Varnholt::Test
{

using namespace FileStack_Streaming;

void StreamingServerFolder::SetUp()
{
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Stored before the change of directory; it stays empty when getcwd fails, and TearDown then
    // leaves the directory alone.
    m_savedDirectory = cwd;
    ASSERT_EQ(::chdir(m_folder.Path().c_str()), 0);
    // Asked again instead of using the folder's own path, because getcwd answers with symbolic
    // links resolved and the two names may differ.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    m_workingDirectory = cwd;
    Testing::ResetStreamingGlobals();
    Manifests::Destroy();
    DeleteKeyCache();
    Varnholt::Error::SetErrorChain(nullptr);
    ASSERT_TRUE(m_server.Start());
}

void StreamingServerFolder::TearDown()
{
    // Held responses must not keep a download thread from ending.
    for (const auto& request : m_server.Requests())
        m_server.Release(request.path);
    ShutdownStreaming();
    Testing::ResetStreamingGlobals();
    Manifests::Destroy();
    DeleteKeyCache();
    InstallStreamingServices(nullptr);
    SkipArchiveAttributes.store(1);
    Varnholt::File::LockOnOpen = false;
    Varnholt::Error::SetErrorChain(nullptr);
    // The fixture's members are destroyed after TearDown, so the process has left the folder by
    // the time it is removed. The negation uses chdir's result, which a plain void cast does not
    // do for GCC's unused-result warning.
    if (!m_savedDirectory.empty())
        (void)!::chdir(m_savedDirectory.c_str());
}

std::string StreamingServerFolder::ServerLines(std::uint32_t maxRetry, bool canDeactivate) const
{
    return "server=loopback\nlocation=" + m_server.Url("/") + "\nmaxretry=" + std::to_string(maxRetry) +
           "\ncandeactivate=" + (canDeactivate ? "1" : "0") + "\n";
}

std::string StreamingServerFolder::FileLines(const std::string& name, std::uint64_t size, std::uint32_t flags)
{
    return "file=" + name + "\nname=" + name + "\nsize=" + std::to_string(size) +
           "\nfileversion=v1\nflags=" + std::to_string(flags) + "\n";
}

void StreamingServerFolder::Serve(const std::string& name, std::uint64_t size)
{
    const std::vector<std::uint8_t> bytes = Content(size);
    m_server.AddResource("/" + name, std::string(bytes.begin(), bytes.end()));
}

// Replaces an existing file of that name. The stream closes on return, so the text is flushed
// before the caller uses the path.
std::string StreamingServerFolder::WriteText(const std::string& name, const std::string& text)
{
    const std::string path = InFolder(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

bool StreamingServerFolder::StartStreaming(const std::string& manifestText)
{
    const std::string path = WriteText("game.mfil", manifestText);
    return InitializeStreaming(path.c_str(), nullptr, nullptr, nullptr, false);
}

Varnholt::File::FileHandle* StreamingServerFolder::OpenRead(const std::string& path)
{
    Varnholt::File::FileHandle* handle = nullptr;
    if (!Varnholt::File::Open(path.c_str(), Varnholt::File::OpenRead | Varnholt::File::OpenExistingOnly, &handle))
        return nullptr;
    return handle;
}

bool StreamingServerFolder::ReadAt(Varnholt::File::FileHandle* handle, std::uint64_t position, std::uint32_t count,
                                   std::vector<std::uint8_t>* out, std::uint32_t* got)
{
    // The buffer keeps its full size after a short read, so only the first *got bytes count as
    // read.
    out->assign(count, 0);
    // Carries the wanted count in and the answered count out.
    std::uint32_t answered = count;
    const bool result = Varnholt::File::ReadAt(handle, out->data(), position, &answered);
    if (got != nullptr)
        *got = answered;
    return result;
}

std::vector<std::uint8_t> StreamingServerFolder::Content(std::uint64_t size)
{
    return StreamingLayerFolder::Content(size);
}

// Builds the content from byte 0 up to the end of the range and compares its tail. Byte 16384 is 1
// where byte 0 is 0, so neighbouring blocks differ.
bool StreamingServerFolder::MatchesContent(const std::vector<std::uint8_t>& bytes, std::uint64_t position)
{
    const std::vector<std::uint8_t> expected = Content(position + bytes.size());
    return std::equal(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(position));
}

std::vector<std::string> StreamingServerFolder::Ranges(const std::string& name) const
{
    std::vector<std::string> ranges;
    for (const auto& request : m_server.Requests())
        if (request.path == "/" + name)
        {
            const std::string* range = request.Header("Range");
            // A request without the header still adds an entry, so the size of the result is the
            // number of requests for the file.
            ranges.push_back(range != nullptr ? *range : "");
        }
    return ranges;
}

// The first match from the head of the chain wins; a record with a null message reads the same as
// no record.
std::string StreamingServerFolder::MessageOfSource(int source)
{
    for (const Varnholt::Error::ErrorRecord* record = Varnholt::Error::GetErrorChain(); record != nullptr;
         record = record->next)
        if (record->source == source)
            return record->message != nullptr ? record->message : "";
    return "";
}

} // namespace Varnholt::Test
