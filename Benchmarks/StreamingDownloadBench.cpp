// How long a player waits for streamed data. The loopback test server (its
// source compiled in) serves a 256 MiB file from memory, and each way of
// getting it is timed in one run, alternating, best of three, every round
// writing into a fresh folder on one file system:
//   - the peer: curl fetching the whole file into a file;
//   - the whole file through streaming: a whole-file item fetched with
//     FetchWholeStreamedFile until every block is stored and its ".part"
//     file closed (goal: at most 1.5 times curl's time);
//   - on demand: a plain item read front to back through the file stack in
//     1 MiB reads (goal: at most 2.5 times curl's time);
//   - the whole file again with a transport of md5size 16384 and splitsize
//     64 MiB, every chunk checked (goal: at most 2.5 times curl's time).
//
// A plain program (no benchmark framework loop): it prints its figures.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Streaming/Storage/StorageWriter.h"
#include "Streaming/Streaming.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/TransportFiles.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"

extern char** environ;

namespace {

namespace File = Varnholt::File;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_fileBytes = 256ull << 20;
constexpr std::uint32_t k_readBytes = 1u << 20;
constexpr std::int32_t k_md5Size = 16384;
constexpr std::int32_t k_splitSize = 64 << 20;
constexpr int k_rounds = 3;

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "StreamingDownloadBench: %s\n", what.c_str());
    std::exit(1);
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh folder for one round, made the working directory.
std::string FreshFolder(const std::string& root, const std::string& name, int round)
{
    const std::string folder = root + "/" + name + std::to_string(round);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (::chdir(folder.c_str()) != 0)
        Fail("cannot enter " + folder);
    return folder;
}

double TimeCurl(const std::string& url, const std::string& folder)
{
    const std::string out = folder + "/curl.bin";
    std::vector<std::string> words = {"curl", "-s", "--noproxy", "*", "-o", out, url};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        Fail("cannot start curl (scripts/install-deps installs it)");
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("curl failed");
    const double seconds = Seconds(start);
    if (std::filesystem::file_size(out) != k_fileBytes)
        Fail("curl fetched a wrong size");
    return seconds;
}

std::string Manifest(const Varnholt::Test::LoopbackHttpServer& server, const std::string& name, int flags,
                     bool transport)
{
    std::string text = "server=loopback\nlocation=" + server.Url("/") + "\nmaxretry=2\ncandeactivate=0\n";
    if (transport)
        text += "transport=t16k\nmd5size=" + std::to_string(k_md5Size) + "\nsplitsize=" + std::to_string(k_splitSize) +
                "\n";
    text += "file=" + name + "\nname=" + name + "\nsize=" + std::to_string(k_fileBytes) +
            "\nfileversion=v1\nflags=" + std::to_string(flags) + "\n";
    if (transport)
        text += "transportitem=t16k\n";
    return text;
}

void Start(const std::string& folder, const std::string& manifest)
{
    const std::string path = folder + "/game.mfil";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(manifest.data(), 1, manifest.size(), out) != manifest.size() ||
        std::fclose(out) != 0)
        Fail("cannot write the manifest");
    if (!InitializeStreaming(path.c_str(), nullptr, nullptr, nullptr, false))
        Fail("streaming did not start");
}

void Stop()
{
    FileStack_Streaming::ShutdownStreaming();
    FileStack_Streaming::Testing::ResetStreamingGlobals();
}

double TimeWholeFile(const Varnholt::Test::LoopbackHttpServer& server, const std::string& folder,
                     const std::string& name, bool transport)
{
    Start(folder, Manifest(server, name, 2, transport));
    const std::string path = folder + "/" + name;
    const Clock::time_point start = Clock::now();
    // The fetch closes the file, which writes every stored block.
    if (!FetchWholeStreamedFile(path.c_str()))
        Fail("the whole-file fetch failed");
    const double seconds = Seconds(start);
    if (StreamingRangeState(path.c_str(), 0, UINT32_MAX, "check") != 1 ||
        StreamingRangeState(path.c_str(), k_fileBytes - 1, 1, "tail") != 1)
        Fail("blocks are missing after the whole-file fetch");
    Stop();
    return seconds;
}

double TimeOnDemand(const Varnholt::Test::LoopbackHttpServer& server, const std::string& folder)
{
    Start(folder, Manifest(server, "demand.bin", 0, false));
    const std::string path = folder + "/demand.bin";
    std::vector<std::uint8_t> buffer(k_readBytes);
    const Clock::time_point start = Clock::now();
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &handle))
        Fail("cannot open the streamed file");
    for (std::uint64_t at = 0; at < k_fileBytes; at += k_readBytes) {
        std::uint32_t count = k_readBytes;
        if (!File::ReadAt(handle, buffer.data(), at, &count) || count != k_readBytes)
            Fail("a streamed read failed");
    }
    File::Close(handle);
    const double seconds = Seconds(start);
    Stop();
    return seconds;
}

void Report(const char* what, double seconds, double peer, double goal)
{
    const double ratio = seconds / peer;
    std::printf("  %-34s %8.3f s  %5.2fx curl  (goal <= %.1fx: %s)\n", what, seconds, ratio, goal,
                ratio <= goal ? "met" : "missed");
}

}  // namespace

int main()
{
    const std::string data = Varnholt::Test::TransportTestData(k_fileBytes);
    Varnholt::Test::LoopbackHttpServer server;
    if (!server.Start())
        Fail("the loopback server did not start");
    server.AddResource("/whole.bin", data);
    server.AddResource("/demand.bin", data);
    Varnholt::Test::ServeTransportFile(server, "/checked.bin", data, k_md5Size, k_splitSize);

    const std::string root = std::filesystem::temp_directory_path() / ("streaming-bench-" + std::to_string(getpid()));
    double curl = 1e9;
    double whole = 1e9;
    double demand = 1e9;
    double checked = 1e9;
    for (int round = 0; round < k_rounds; ++round) {
        // One round's files at a time on the disk.
        if (::chdir("/") != 0)
            Fail("cannot leave the folders");
        std::filesystem::remove_all(root);
        curl = std::min(curl, TimeCurl(server.Url("/whole.bin"), FreshFolder(root, "curl", round)));
        whole = std::min(whole, TimeWholeFile(server, FreshFolder(root, "whole", round), "whole.bin", false));
        demand = std::min(demand, TimeOnDemand(server, FreshFolder(root, "demand", round)));
        checked = std::min(checked, TimeWholeFile(server, FreshFolder(root, "checked", round), "checked.bin", true));
    }
    if (::chdir("/") != 0)
        Fail("cannot leave the folders");
    std::filesystem::remove_all(root);

    std::printf("StreamingDownloadBench: 256 MiB from the loopback server, best of %d\n", k_rounds);
    std::printf("  %-34s %8.3f s\n", "curl (the peer)", curl);
    Report("whole file through streaming", whole, curl, 1.5);
    Report("on demand, 1 MiB reads", demand, curl, 2.5);
    Report("whole file, transport checked", checked, curl, 2.5);
    return 0;
}
