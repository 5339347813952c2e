/*
 * Sets up the whole streaming stack for a test: temporary working directory, key cache, storage
 * thread and the streaming layer on top. A test usually loads a manifest built from FileLines,
 * opens the file through the layer, and puts blocks in place with StoreBlock instead of
 * downloading them. Content defines the expected bytes for a size, and StoreBlock cuts its blocks
 * from the same pattern, so what is read back can be compared with it directly.
 */
#include "Support/StreamingLayerFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <fstream>
#include <iterator>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Layer/FileStackStreaming.h"
#include "Streaming/Manifests/ManifestReaders.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Storage/StorageWriter.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"

namespace Varnholt::Test
{

using namespace FileStack_Streaming;

void StreamingLayerFolder::SetUp()
{
    // Manifests name files relative to the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    m_savedDirectory = cwd;
    ASSERT_EQ(::chdir(m_folder.Path().c_str()), 0);
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    m_workingDirectory = cwd;
    Testing::ResetStreamingGlobals();
    Manifests::Destroy();
    CreateKeyCache();
    ASSERT_TRUE(StartStorageThread());
    ASSERT_TRUE(PushStreamingLayer());
    // Cleared last, so that records left by the setup steps do not show up in the test's own
    // checks.
    Varnholt::Error::SetErrorChain(nullptr);
}

void StreamingLayerFolder::TearDown()
{
    Testing::ResetStreamingGlobals();
    Manifests::Destroy();
    DeleteKeyCache();
    InstallStreamingServices(nullptr);
    // This switch is global, so a test that turned it on would otherwise change how files open in
    // later tests.
    Varnholt::File::LockOnOpen = false;
    Varnholt::Error::SetErrorChain(nullptr);
    // The negation uses the result, because some compilers warn about an ignored chdir even when
    // it is cast to void.
    if (!m_savedDirectory.empty())
        (void)!::chdir(m_savedDirectory.c_str());
}

bool StreamingLayerFolder::LoadManifest(const std::string& text)
{
    std::vector<char> buffer(text.begin(), text.end());
    // The reader gets a writable copy ending in NUL, while the size passed below counts only the
    // text.
    buffer.push_back('\0');
    return ManifestInfo::ReadDirectFileFromBuffer(Manifests::Instance(), buffer.data(),
                                                  static_cast<std::uint32_t>(text.size()));
}

std::string StreamingLayerFolder::FileLines(const std::string& name, std::uint64_t size, std::uint32_t flags) const
{
    std::string lines = "file=" + name + "\nsize=" + std::to_string(size) + "\nfileversion=v1\n";
    // The flags line appears only when it is needed: ("a.bin", 10, 0) gives just the file, size
    // and fileversion lines.
    if (flags != 0)
        lines += "flags=" + std::to_string(flags) + "\n";
    return lines;
}

Varnholt::File::FileHandle* StreamingLayerFolder::OpenRead(const std::string& path)
{
    Varnholt::File::FileHandle* handle = nullptr;
    // A missing file is not created; the caller gets null and decides whether that is a failure.
    if (!Varnholt::File::Open(path.c_str(), Varnholt::File::OpenRead | Varnholt::File::OpenExistingOnly, &handle))
        return nullptr;
    return handle;
}

std::vector<std::uint8_t> StreamingLayerFolder::Content(std::uint64_t size)
{
    std::vector<std::uint8_t> bytes(size);
    // The first bytes are 0, 7, 14. The product alone repeats every 256 bytes, so the block index
    // is added to shift the pattern by one at each block boundary, which helps to show a block
    // that landed in the wrong place.
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / k_blockSize) & 0xff);
    return bytes;
}

void StreamingLayerFolder::StoreBlock(Varnholt::File::FileHandle* handle, std::uint64_t index)
{
    // The handle must be a streamed one with its record attached, as it is used here without a
    // check.
    StorageRecord* record = GetStreamingFileRecord(handle)->storage;
    const std::vector<std::uint8_t> all = Content(record->size);
    const std::uint64_t start = index * k_blockSize;
    // BlockLength bounds the copy, so the final block of a file that ends inside it does not run
    // past the content. The index must lie within the file.
    const std::uint32_t length = BlockLength(record, index);
    std::vector<std::uint8_t> block(all.begin() + static_cast<std::ptrdiff_t>(start),
                                    all.begin() + static_cast<std::ptrdiff_t>(start + length));
    StoreDownloadedBlock(Varnholt::File::FindLayer(&Varnholt::File::FileStack_Posix), handle, record, block.data(),
                         start, length, false);
}

std::vector<std::uint8_t> StreamingLayerFolder::ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void StreamingLayerFolder::WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool StreamingLayerFolder::FileExists(const std::string& path)
{
    struct stat status;
    // True for a directory as well, since only the success of stat counts.
    return ::stat(path.c_str(), &status) == 0;
}

std::string StreamingLayerFolder::LastMessage()
{
    const Varnholt::Error::ErrorRecord* record = Varnholt::Error::GetErrorChain();
    // Looks only at the head of the chain, whatever its source; no record and a record without
    // text both give an empty string.
    return record != nullptr && record->message != nullptr ? record->message : "";
}

bool StreamingLayerFolder::HasMessage(int source, const std::string& message)
{
    for (const Varnholt::Error::ErrorRecord* record = Varnholt::Error::GetErrorChain(); record != nullptr;
         record = record->next)
        if (record->source == source && record->message != nullptr && message == record->message)
            return true;
    return false;
}

} // namespace Varnholt::Test
