/*
 * Drives the message log and the temporary-folder lookup from several threads at once and checks
 * for the result that orderly calls would give. The first test points the engine at a log file
 * through a parsed command line, lets two threads show messages, and matches the finished file
 * block by block. The second has eight threads ask for the temporary folder, compares their
 * answers and counts what is on disk. A static initializer redirects the cache home, so that count
 * starts from an empty private folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/ProgramServices.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "Seams/EngineServices.h"
#include "Support/ScopedSeam.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::TempFolder;

namespace {

TempFolder& CacheHome()
{
    // A function-local static is built on first use, so the initializer below can rely on it
    // during static initialization.
    static TempFolder s_folder;
    return s_folder;
}
const bool s_cacheHomeSet = [] { return ::setenv("XDG_CACHE_HOME", CacheHome().Path().c_str(), 1) == 0; }();

constexpr int k_blocksPerThread = 40;

TEST(EngineServicesConcurrency, BlocksOfTwoThreadsInTheMessageLogNeverInterleave)
{
    TempFolder folder;
    const std::string log = folder.File("messages.log");
    const std::string option = "--errors=" + log;
    const char* arguments[] = {"installer", option.c_str()};
    Engine::ResetStartupState();
    ASSERT_EQ(Engine::ParseCommandLine(2, arguments, "/"), InstallerStatus(SUCCESS));
    Engine::ProgramServices services;
    ScopedEngineServices use(services);

    auto show = [](const char* who) {
        const std::vector<InstallerStatus> list{{WARNING, std::string(who) + " one"},
                                                {ERROR, std::string(who) + " two"}};
        for (int i = 0; i < k_blocksPerThread; ++i) ShowMessages(list, "T", who, nullptr, 1);
    };
    std::thread mainFlow(show, "main");
    std::thread worker(show, "worker");
    mainFlow.join();
    worker.join();

    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The back-reference \1 ties the second message and the CLICKED line to the name in the first,
    // so a block mixing main and worker lines does not match.
    const std::regex block(
        "\r\n====  Message Log [^\r\n]{24}  ====\r\n"
        "WARNING: (main|worker) one\r\n  ERROR: \\1 two\r\nCLICKED: \\1\r\n");
    const std::string all = text.str();
    // Whole blocks, one after the other, and nothing else.
    int blocks = 0;
    long end = 0;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), block); it != std::sregex_iterator(); ++it) {
        // The regex search skips text it cannot match, so stray bytes between blocks show up only
        // as a gap here. Bytes after the last block are caught by the size comparison below.
        EXPECT_EQ(it->position(), end) << "block " << blocks;
        end = it->position() + it->length();
        ++blocks;
    }
    EXPECT_EQ(blocks, 2 * k_blocksPerThread);
    EXPECT_EQ(end, static_cast<long>(all.size()));
    Engine::ResetStartupState();
}

TEST(EngineServicesConcurrency, ConcurrentFirstCallsMakeOneTemporaryDataFolder)
{
    ASSERT_TRUE(s_cacheHomeSet);
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    // The vector already has its final size, so the captured references stay valid and each thread
    // writes its own element.
    for (std::string& answer : answers) threads.emplace_back([&answer] { answer = Engine::GetTemporaryDataFolder(); });
    for (std::thread& thread : threads) thread.join();
    ASSERT_FALSE(answers[0].empty());
    for (const std::string& answer : answers) EXPECT_EQ(answer, answers[0]);
    size_t folders = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CacheHome().Path() + "/Varnholt/Temporary")) {
        EXPECT_EQ(entry.path().filename().string().rfind("Varnholt Installer Temporary Data - ", 0), 0u);
        ++folders;
    }
    EXPECT_EQ(folders, 1u);
}

}  // namespace
