// Self-replacement over HTTP: the query and the download go through the
// shipped libcurl transport to the loopback server, which answers the query
// and serves a replacement archive signed at run time.

#include "Support/ReplacerFixture.h"
#include "streaming/Support/LoopbackHttpServer.h"

namespace
{

using namespace VarnholtTest::Replacer;
using Varnholt::Test::LoopbackHttpServer;

// Each test first calls Serve, which gives the server both resources, and then runs the replacer.
// SetUp and TearDown mirror each other: what the base class prepares first is taken down last.
class ReplacerOverHttp : public Replacer
{
  protected:
    void SetUp() override
    {
        Replacer::SetUp();
        // The fixture's scripted transport gives way to the shipped one.
        m_scripted = Varnholt::URL::SetTransport(nullptr);
        // A fatal failure here ends SetUp and skips the test body, so the query format below is
        // set only when the server has started.
        ASSERT_TRUE(m_server.Start());
        // The format takes a string, a number and a string, in that order. With the fixture's
        // product values it must expand to k_queryTarget: p=ZYR, b=5 and os=Linux.
        InstallerProductData.SetSymbol("ReplacementInstallerURL", m_server.Url("/q?p=%s&b=%d&os=%s").c_str());
    }

    void TearDown() override
    {
        // The scripted transport goes back before the base class tears down, so that the base
        // finds the one it had during its own SetUp.
        Varnholt::URL::SetTransport(m_scripted);
        Replacer::TearDown();
    }

    // The query answers with the archive's URL (and a second line that is
    // never fetched); the archive is the replacement of the version.
    void Serve(const std::string& version, bool sign = true)
    {
        // The archive lies beside the data folder, not in it, so removing m_root / "data" between
        // cases leaves it alone. A further call for the same version writes the same path again,
        // and its resources must take the place of the earlier ones: the unsigned case depends on
        // that.
        const std::string archive = m_root / ("source-" + version + ".KRV");
        ASSERT_TRUE(ReplacementArchive(version).Write(archive, sign));
        m_server.AddResource("/q", m_server.Url("/copy.KRV") + "\r\n" + m_server.Url("/second") + "\r\n");
        m_server.AddResource("/copy.KRV", ReadText(archive));
    }

    std::vector<std::string> Targets() const
    {
        // Targets include the query string and keep the order of the requests, so one comparison
        // shows a missing, extra or misplaced fetch.
        std::vector<std::string> targets;
        for (const LoopbackHttpServer::Request& request : m_server.Requests())
            targets.push_back(request.target);
        return targets;
    }

    static constexpr const char* k_queryTarget = "/q?p=ZYR&b=5&os=Linux";
    LoopbackHttpServer m_server;
    Varnholt::URL::Transport m_scripted = nullptr;
};

TEST_F(ReplacerOverHttp, DownloadsChecksCachesAndLaunchesTheNewCopy)
{
    Serve("2.0.0.7");
    // Called directly instead of through StartDownloadThread, so the log can be read as soon as
    // the call returns.
    InstallerReplacer::DownloadThread();
    const std::string log = Log();
    EXPECT_NE(log.find("Looking for replacement installer information at '" + m_server.Url(k_queryTarget) + "'."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Downloading from '" + m_server.Url("/copy.KRV") + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("File download succeeded."), std::string::npos) << log;
    EXPECT_NE(log.find("Prepatch file parsing succeeded."), std::string::npos);
    EXPECT_NE(log.find("Replacement installer's version is '2.0.0.7'."), std::string::npos);
    EXPECT_NE(log.find("Move succeeded.\n"), std::string::npos);
    EXPECT_NE(log.find("Launching replacement installer version '2.0.0.7'"), std::string::npos) << log;
    EXPECT_TRUE(Conditions::IsSet(InstallerReplacer::k_conditionName));
    EXPECT_EQ(Targets(), (std::vector<std::string>{k_queryTarget, "/copy.KRV"})) << "only the answer's first line";
    for (const LoopbackHttpServer::Request& request : m_server.Requests())
        EXPECT_EQ(request.method, "GET");

    // Byte equality with the helper program shows that neither the transfer, the archive nor the
    // extraction changed the executable.
    EXPECT_EQ(ReadText(Cache() + "/2.0.0.7/Installer.app/Contents/MacOS/installer"),
              ReadText(std::string(VARNHOLT_BIN_DIR) + "/helperapp"));
    EXPECT_EQ(DownloadFolders(), 0);
    // The launch does not wait for the new copy, so its marker may appear later than the return of
    // DownloadThread. Reading it without this wait would be a race.
    ASSERT_TRUE(WaitForMarker());
    EXPECT_NE(ReadText(Marker()).find("--path=/games/Zyrhold/Zyrhold"), std::string::npos);
}

LoopbackHttpServer::Behaviour Status(int status)
{
    LoopbackHttpServer::Behaviour behaviour;
    behaviour.status = status;
    return behaviour;
}

LoopbackHttpServer::Behaviour ClosedAtOnce()
{
    LoopbackHttpServer::Behaviour behaviour;
    behaviour.closeAtOnce = true;
    return behaviour;
}

// The length promises more than is sent before the connection closes.
LoopbackHttpServer::Behaviour CutShort()
{
    LoopbackHttpServer::Behaviour behaviour;
    // The failure lies in the transfer and not in the status, which is why the message expected
    // for this case has no HTTP code, unlike the one for the 500 answer.
    behaviour.lengthExcess = 5000;
    return behaviour;
}

TEST_F(ReplacerOverHttp, ServerFailuresLeaveNothingBehind)
{
    struct Case
    {
        const char* what;
        const char* path;
        LoopbackHttpServer::Behaviour behaviour;
        bool sign;
        const char* logged;
        // A query that yields no URL clears the condition. Once a URL has been received, a failed
        // download or check leaves it set.
        bool conditionAfter;
    } cases[] = {
        {"query answered 404", "/q", Status(404), true, "Server reports no replacement installer currently available",
         false},
        {"query answered 204", "/q", Status(204), true, "Server reports no replacement installer currently available",
         false},
        {"query connection closed", "/q", ClosedAtOnce(), true,
         "Server reports no replacement installer currently available", false},
        {"archive answered 500", "/copy.KRV", Status(500), true, "File download failed (HTTP error 500).\n", true},
        {"archive cut short", "/copy.KRV", CutShort(), true, "File download failed.\n", true},
        {"archive unsigned", "/copy.KRV", {}, false, "Failed to authenticate archive.\n", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        InstallerReplacer::ResetForTesting();
        Varnholt::Test::RemoveTree(m_root / "data");
        // Set beforehand, so that a condition the replacer clears can be told from one it leaves
        // alone.
        Conditions::Set(InstallerReplacer::k_conditionName, true);
        Serve("2.0.0.7", c.sign);
        // Both paths go back to the default behaviour first. Otherwise the 404 of an earlier case
        // would still answer the query when the archive is the one meant to fail.
        m_server.SetBehaviour("/q", {});
        m_server.SetBehaviour("/copy.KRV", {});
        m_server.SetBehaviour(c.path, c.behaviour);
        InstallerReplacer::DownloadThread();
        const std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Conditions::IsSet(InstallerReplacer::k_conditionName), c.conditionAfter);
        EXPECT_FALSE(Exists(Cache()));
        EXPECT_EQ(DownloadFolders(), 0);
    }
    EXPECT_FALSE(Exists(Marker()));
}

} // namespace
