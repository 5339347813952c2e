/*
 * Gives each test a temporary working directory, a new key cache and no loaded manifests, feeds
 * manifest text to the readers and reports what they recorded. Each read method passes a private
 * copy of its text, so the caller's string stays as it was. Results come back through the error
 * chain: SetUp, TearDown and ClearMessages empty it, and the message and code lists take the same
 * filtered records in the same order, so equal positions belong together as long as nothing is
 * recorded in between.
 */
#include "Support/ManifestFolder.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/ManifestReaders.h"
#include "Streaming/Manifests/Manifests.h"
#include "System/Error/Error.h"

namespace Varnholt::Test
{

namespace
{

// The readers write into their text and need a NUL after it.
std::vector<char> Writable(const std::string& text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

// The manifests' records (source 20); the file layer's own records beside
// them are not the manifests' to check.
std::vector<Error::ErrorRecord*> RecordsOldestFirst()
{
    std::vector<Error::ErrorRecord*> records;
    for (Error::ErrorRecord* record = Error::GetErrorChain(); record != nullptr; record = record->next)
        if (record->source == Error::kSourceStreaming || record->source == Error::kSourceDownload)
            records.push_back(record);
    // The chain is walked from its newest record, so the list has to be turned round to match the
    // order in which a test caused the messages.
    std::reverse(records.begin(), records.end());
    return records;
}

} // namespace

void ManifestFolder::SetUp()
{
    ASSERT_FALSE(m_folder.Path().empty());
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_savedDirectory = cwd;
    ASSERT_EQ(chdir(m_folder.Path().c_str()), 0);
    // Asked again after the change, because the system may name the folder differently from
    // m_folder, for instance when a symbolic link is on the way. InFolder and KeyOf build on this
    // form.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_workingDirectory = cwd;
    FileStack_Streaming::CreateKeyCache();
    Manifests::Destroy();
    Error::SetErrorChain(nullptr);
}

void ManifestFolder::TearDown()
{
    Manifests::Destroy();
    Manifests::SetTimeOfDayClock(nullptr);
    FileStack_Streaming::DeleteKeyCache();
    Error::SetErrorChain(nullptr);
    // Empty when SetUp stopped before it had saved the directory; TearDown runs even then, and
    // there is nothing to return to.
    if (!m_savedDirectory.empty())
    {
        EXPECT_EQ(chdir(m_savedDirectory.c_str()), 0);
    }
}

std::string ManifestFolder::WriteFile(const std::string& name, const std::string& text)
{
    const std::string path = InFolder(name);
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
}

std::string ManifestFolder::KeyOf(const std::string& name) const
{
    std::string key = InFolder(name);
    // Only the ASCII letters are folded, so "/tmp/X/Data.BIN" becomes "/tmp/x/data.bin" while the
    // bytes of other characters stay unchanged.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return key;
}

bool ManifestFolder::ReadTopLevel(const std::string& text)
{
    std::vector<char> buffer = Writable(text);
    // The length leaves out the added NUL: a text of 7 characters has a buffer of 8 bytes but is
    // passed as 7.
    return ManifestInfo::ReadDirectFileFromBuffer(Manifests::Instance(), buffer.data(), uint32_t(text.size()));
}

bool ManifestFolder::ReadFileManifest(const std::string& text)
{
    std::vector<char> buffer = Writable(text);
    return FileManifest::ReadDirectFileFromBuffer(buffer.data(), uint32_t(text.size()));
}

bool ManifestFolder::ReadSourceManifest(const std::string& text)
{
    std::vector<char> buffer = Writable(text);
    return SourceManifest::ReadDirectfile(buffer.data(), uint32_t(text.size()));
}

bool ManifestFolder::ReadTransportManifest(const std::string& text)
{
    std::vector<char> buffer = Writable(text);
    return Transport::ReadDirectFile(buffer.data(), uint32_t(text.size()));
}

std::vector<std::string> ManifestFolder::Messages() const
{
    std::vector<std::string> messages;
    for (Error::ErrorRecord* record : RecordsOldestFirst())
        messages.push_back(record->message);
    return messages;
}

std::vector<int> ManifestFolder::Codes() const
{
    std::vector<int> codes;
    for (Error::ErrorRecord* record : RecordsOldestFirst())
    {
        // The shared filter also admits download records. One of those fails the test here, since
        // its code belongs to another source, but is still listed so that positions keep matching
        // Messages.
        EXPECT_EQ(record->source, Error::kSourceStreaming) << record->message;
        codes.push_back(record->code);
    }
    return codes;
}

std::string ManifestFolder::LastMessage() const
{
    const std::vector<std::string> messages = Messages();
    return messages.empty() ? "" : messages.back();
}

void ManifestFolder::ClearMessages() { Error::SetErrorChain(nullptr); }

} // namespace Varnholt::Test
