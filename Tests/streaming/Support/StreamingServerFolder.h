#pragma once

// A fixture for tests of streaming end to end: a fresh temporary folder that
// is the working directory while the test runs, the streaming globals as at
// program start, and a loopback HTTP server that serves the streamed files.
// A test writes a manifest naming the server and starts streaming with it;
// everything is shut down and undone after each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Support/LoopbackHttpServer.h"
#include "Support/TemporaryFolder.h"
#include "System/File/FileStack.h"

namespace Varnholt::Test
{

class StreamingServerFolder : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The folder as the host names it, and a name in it.
    const std::string& Folder() const { return m_workingDirectory; }
    std::string InFolder(const std::string& name) const { return m_workingDirectory + "/" + name; }

    // The server item of the loopback server: every failed download may
    // switch it off when canDeactivate.
    std::string ServerLines(std::uint32_t maxRetry = 1, bool canDeactivate = false) const;
    // A file item served under "/<name>".
    static std::string FileLines(const std::string& name, std::uint64_t size, std::uint32_t flags = 0);
    // Puts Content(size) on the server under "/<name>".
    void Serve(const std::string& name, std::uint64_t size);

    // Writes the manifest into the folder ("game.mfil") and starts streaming
    // with it.
    bool StartStreaming(const std::string& manifestText);
    std::string WriteText(const std::string& name, const std::string& text);

    // Opens through the head (read, existing only); null on failure.
    static Varnholt::File::FileHandle* OpenRead(const std::string& path);
    // Reads through the head; *got is the count the layers answer.
    static bool ReadAt(Varnholt::File::FileHandle* handle, std::uint64_t position, std::uint32_t count,
                       std::vector<std::uint8_t>* out, std::uint32_t* got = nullptr);
    // True when the bytes equal Content's at the position.
    static bool MatchesContent(const std::vector<std::uint8_t>& bytes, std::uint64_t position);
    // Byte i is (i * 7 + i / 16384) & 0xff, so a misplaced block shows.
    static std::vector<std::uint8_t> Content(std::uint64_t size);

    // The "Range" values of the server's requests for "/<name>", in order.
    std::vector<std::string> Ranges(const std::string& name) const;

    // The newest record of this thread's error chain with the source ("" when none).
    static std::string MessageOfSource(int source);

    LoopbackHttpServer m_server;

private:
    TemporaryFolder m_folder;
    std::string m_savedDirectory;
    std::string m_workingDirectory;
};

} // namespace Varnholt::Test
