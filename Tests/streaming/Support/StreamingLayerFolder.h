#pragma once

// A fixture for tests through the streaming layer: a fresh temporary folder,
// the file-key cache, the manifest text given loaded into the registry, the
// storage started, the layer pushed on top of the file stack (once per test
// process: the chain cannot drop a layer) and the streaming answers installed.
// Everything but the push is undone after each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "System/File/FileStack.h"
#include "Support/TemporaryFolder.h"

namespace Varnholt::Test
{

class StreamingLayerFolder : public ::testing::Test
{
public:
    // The bytes a test file of the size holds: byte i is (i * 7 + i / 16384) & 0xff.
    static std::vector<std::uint8_t> Content(std::uint64_t size);

protected:
    void SetUp() override;
    void TearDown() override;

    // The folder (the working directory while the test runs, as the host
    // names it) and a name in it.
    std::string InFolder(const std::string& name) const { return m_workingDirectory + "/" + name; }

    // Reads a top-level manifest text into the registry ("file=<path>\n
    // size=<n>\n..." items). False when the reader refuses it.
    bool LoadManifest(const std::string& text);
    // One file item of the folder (a name relative to it): its manifest lines.
    std::string FileLines(const std::string& name, std::uint64_t size, std::uint32_t flags = 0) const;

    // Opens through the head (read, existing only).
    Varnholt::File::FileHandle* OpenRead(const std::string& path);
    // Hands block index of the handle's file to the storage writer, filled
    // with the bytes of the file's content (Content).
    static void StoreBlock(Varnholt::File::FileHandle* handle, std::uint64_t index);


    static std::vector<std::uint8_t> ReadBytes(const std::string& path);
    static void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
    static bool FileExists(const std::string& path);

    // The newest message of this thread's error record ("" when none).
    static std::string LastMessage();
    // True when a record of the source with the message is in the chain.
    static bool HasMessage(int source, const std::string& message);

private:
    TemporaryFolder m_folder;
    std::string m_savedDirectory;
    std::string m_workingDirectory;
};

} // namespace Varnholt::Test
