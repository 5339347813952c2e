// The statistics announce against the loopback server as its endpoint: the
// exact queries, the endpoint chosen once, the escapes, the peer id, and the
// announces that must send nothing or must not fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Streaming/Engine/StreamingEngineCalls.h"
#include "Streaming/Progress/StreamingProgress.h"
#include "Streaming/Tracker/Tracker.h"
#include "Support/LoopbackHttpServer.h"
#include "System/File/StreamingSeam.h"

using Varnholt::Test::LoopbackHttpServer;

namespace
{

// Compared at the very start of a target. A region other than EU would put its own query, such as
// "?us", right after the path and fail the match.
const char* k_started = "/announce?info_hash=WBHAVGSJSFYXIGFDOBDQ&peer_id=";

// Points the process-wide tracker at a local server for each test. The chosen endpoint, peer id
// and key would otherwise carry over from one test to the next, hence the reset on both sides.
class TrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Tracker::ResetForTesting();
        ASSERT_TRUE(m_server.Start());
        // A bencoded dictionary with the single entry interval = 1800, the form in which
        // BitTorrent trackers answer.
        m_server.AddResource("/announce", "d8:intervali1800ee");
        UseEndpoint(m_server.Url("/announce"));
    }
    void TearDown() override
    {
        Tracker::SetEndpointsForTesting(nullptr);
        Tracker::SetFingerprintForTesting(nullptr);
        Tracker::ResetForTesting();
    }

    // Every region goes to the URL, but EU is told apart by its path.
    static void UseEndpoint(const std::string& url)
    {
        const Tracker::EndpointTable table = {
            {"US", url + "?us"}, {"EU", url}, {"KR", url + "?kr"}, {"CN", url + "?cn"}, {"TW", url + "?tw"}};
        Tracker::SetEndpointsForTesting(&table);
    }

    // The language decides where announces go: with frFR or deDE they reach the EU endpoint, with
    // ptBR there is none and nothing is sent.
    static void SetRun(const char* language)
    {
        Tracker::SetApplication("TOPA");
        Tracker::SetVersion("1234");
        Tracker::SetLanguage(language);
    }

    // Lists the targets, query included, since the server started. The list grows over a test, so
    // later calls are checked at higher indices.
    std::vector<std::string> Targets() const
    {
        std::vector<std::string> targets;
        for (const auto& request : m_server.Requests()) targets.push_back(request.target);
        return targets;
    }

    // The statistics text of a started request (after "&stats=").
    static std::string StatsOf(const std::string& target)
    {
        // The marker is 7 characters long. Stopped requests carry no statistics and give an empty
        // text.
        const std::size_t at = target.find("&stats=");
        return at == std::string::npos ? std::string() : target.substr(at + 7);
    }

    LoopbackHttpServer m_server;
};

TEST_F(TrackerTest, StageZeroSendsStartedThenStopped)
{
    SetRun("frFR");
    Tracker::SendStage(0, 0, 0);
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 2u);
    // The two groups capture the peer id and the key, so that the stopped request can be required
    // to repeat exactly the same values.
    const std::regex started(
        "/announce\\?info_hash=WBHAVGSJSFYXIGFDOBDQ&peer_id=([0-9A-F]{20})&key=([0-8]{8})&port=3781"
        "&uploaded=0&downloaded=0&left=1&event=started&stats=app=TOPA,ver=1234,lang=frFR,stg=0,sta=0");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(targets[0], match, started)) << targets[0];
    // The stopped request turns the counters round, from downloaded=0 and left=1 to downloaded=1
    // and left=0.
    EXPECT_EQ(targets[1], "/announce?info_hash=WBHAVGSJSFYXIGFDOBDQ&peer_id=" + match[1].str() + "&key=" +
                              match[2].str() + "&port=3781&uploaded=0&downloaded=1&left=0&event=stopped");

    // Peer id and key are kept for the process.
    Tracker::SendStage(0, 0, 0);
    const std::vector<std::string> again = Targets();
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[2], targets[0]);
    EXPECT_EQ(again[3], targets[1]);
}

// Each call sends a started and a stopped request, so three calls give six targets with the
// statistics at the even indices. The third stage argument appears as err= only when it is not
// zero.
TEST_F(TrackerTest, StagesAndMessagesEndTheStatisticsText)
{
    SetRun("frFR");
    Tracker::SendStage(2, 1, 0);
    Tracker::SendStage(2, 2, 5);
    Tracker::SendMessage(StreamingStatisticsText().c_str());
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(StatsOf(targets[0]), "app=TOPA,ver=1234,lang=frFR,stg=2,sta=1");
    EXPECT_EQ(StatsOf(targets[2]), "app=TOPA,ver=1234,lang=frFR,stg=2,sta=2,err=5");
    // Compared without escaping, so this holds only while the text consists of bytes that the
    // escape keeps.
    EXPECT_EQ(StatsOf(targets[4]), "app=TOPA,ver=1234,lang=frFR,msg=" + StreamingStatisticsText());
    for (int stopped : {1, 3, 5}) EXPECT_EQ(StatsOf(targets[stopped]), "") << targets[stopped];
}

TEST_F(TrackerTest, FirstKnownLocaleChoosesTheEndpoint)
{
    Tracker::SetLanguage("ptBR"); // outside the table: still none
    Tracker::SendStage(0, 0, 0);
    EXPECT_TRUE(Targets().empty());
    EXPECT_EQ(Tracker::EndpointForTesting(), "");

    Tracker::SetLanguage("FRfr"); // case does not matter: EU
    EXPECT_EQ(Tracker::EndpointForTesting(), m_server.Url("/announce"));
    Tracker::SetLanguage("enUS"); // the language changes, the endpoint does not
    EXPECT_EQ(Tracker::EndpointForTesting(), m_server.Url("/announce"));
    Tracker::SendStage(0, 0, 0);
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 2u);
    // The statistics already name enUS while the target still has the plain EU path: the language
    // and the endpoint are kept apart.
    EXPECT_EQ(targets[0].rfind(k_started, 0), 0u) << targets[0];
    EXPECT_NE(targets[0].find("lang=enUS,stg=0"), std::string::npos) << targets[0];
}

TEST_F(TrackerTest, NothingWithoutAnEndpointOrAfterDisable)
{
    SetRun("ptBR");
    Tracker::SendStage(0, 0, 0);
    Tracker::SendMessage("b,0");
    EXPECT_EQ(m_server.Requests().size(), 0u);

    // deDE has an endpoint, so from here on only Disable can explain the silence.
    Tracker::SetLanguage("deDE");
    Tracker::Disable();
    Tracker::SendStage(2, 0, 0);
    Tracker::SendMessage("b,0");
    EXPECT_EQ(m_server.Requests().size(), 0u);
}

TEST_F(TrackerTest, FailingEndpointsStillGetBothRequests)
{
    LoopbackHttpServer::Behaviour failing;
    failing.status = 500;
    m_server.SetBehaviour("/announce", failing);
    SetRun("deDE");
    Tracker::SendStage(0, 0, 0);
    // The error answer to the started request does not hold back the stopped one.
    EXPECT_EQ(m_server.RequestCount("/announce"), 2);

    // A closed port: both requests fail at once and the call returns.
    Tracker::ResetForTesting();
    const std::uint16_t closed = LoopbackHttpServer::FreePort();
    ASSERT_NE(closed, 0);
    // The reset above lets the endpoint be chosen anew. If the first choice remained, the two
    // announces below would reach the loopback server and raise its count to 4.
    UseEndpoint("http://127.0.0.1:" + std::to_string(closed) + "/announce");
    SetRun("deDE");
    Tracker::SendStage(0, 0, 0);
    EXPECT_EQ(m_server.RequestCount("/announce"), 2);
}

// A raw '&' would begin a new query key and a raw '#' would end the query, so both are escaped, as
// are the space, '+' and '%'. The commas, '=', ':' and '/' of the message stay readable.
TEST_F(TrackerTest, StatisticsTextCannotAddQueryKeys)
{
    SetRun("frFR");
    Tracker::SendMessage("b,0,http://a b&c=1#x+%,1,0");
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(StatsOf(targets[0]), "app=TOPA,ver=1234,lang=frFR,msg=b,0,http://a%20b%26c=1%23x%2B%25,1,0");
}

// The bytes are 0A FF 22 33 up to FF. 0A shows that a leading zero is kept, and FF that the digits
// are upper case.
bool PeerFingerprint(std::uint8_t out[16])
{
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(0x11 * i);
    out[0] = 0x0A;
    out[1] = 0xFF;
    return true;
}

bool FailedFingerprint(std::uint8_t[16]) { return false; }

// Skips the 9 characters of "&peer_id=" and stops at the key. An '&' inside the id cannot end it
// early, because it would be escaped.
std::string PeerIdOf(const std::string& target)
{
    const std::size_t begin = target.find("&peer_id=") + 9;
    return target.substr(begin, target.find("&key=") - begin);
}

TEST_F(TrackerTest, PeerIdFromTheFingerprint)
{
    Tracker::SetFingerprintForTesting(PeerFingerprint);
    SetRun("frFR");
    Tracker::SendStage(0, 0, 0);
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 2u);
    // Ten bytes make the 20 digits; the last six bytes of the fingerprint do not show up.
    EXPECT_EQ(PeerIdOf(targets[0]), "0AFF2233445566778899");
}

// Decodes %XX; every other byte must be one the escape keeps.
bool Unescape(const std::string& text, std::string& out)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must be present: "%4" has size 2 and is refused at index 0, while "%41"
            // passes.
            if (i + 2 >= text.size()) return false;
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            // Steps over the two digits; the loop's own increment passes the '%'.
            i += 2;
        } else if (std::isalnum(static_cast<unsigned char>(text[i])) || std::strchr("_.-/", text[i])) {
            out.push_back(text[i]);
        } else {
            return false;
        }
    }
    return true;
}

// Without a fingerprint the id is 20 raw bytes instead of 20 hexadecimal digits. Escaping can make
// it up to three times as long in the query, so it is decoded before it is counted.
TEST_F(TrackerTest, RandomPeerIdWhenTheFingerprintFails)
{
    Tracker::SetFingerprintForTesting(FailedFingerprint);
    SetRun("frFR");
    Tracker::SendStage(0, 0, 0);
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 2u);
    std::string peer;
    ASSERT_TRUE(Unescape(PeerIdOf(targets[0]), peer)) << targets[0];
    ASSERT_EQ(peer.size(), 20u);
    for (char c : peer) {
        // Where char is signed, a byte above 127 would be negative and fail the lower bound
        // without this cast.
        const int code = static_cast<unsigned char>(c);
        EXPECT_GE(code, 33);
        EXPECT_LE(code, 254);
    }
}

TEST(TrackerEscape, KeepsOnlyTheUnreservedBytes)
{
    const struct
    {
        // A string rather than a pointer, so that the case with a zero byte keeps its length of 2.
        std::string in;
        const char* out;
    } cases[] = {
        {"\xC8", "%C8"}, {"!", "%21"}, {"/.-_", "/.-_"}, {"aZ09", "aZ09"},
        {"a&b c", "a%26b%20c"}, {std::string("\0\x7F", 2), "%00%7F"}, {"%", "%25"},
    };
    for (const auto& entry : cases) EXPECT_EQ(Tracker::Escape(entry.in.data(), entry.in.size()), entry.out);
}

// Unlike Escape, this one leaves '!' alone, and also ',', '=' and '~'. Control bytes and bytes
// above 127 are still encoded.
TEST(TrackerEscape, StatisticsTextKeepsItsSeparators)
{
    const struct
    {
        std::string in;
        const char* out;
    } cases[] = {
        {"app=TOPA,ver=1,lang=frFR", "app=TOPA,ver=1,lang=frFR"},
        {"msg=a&b c", "msg=a%26b%20c"},
        {"#+%", "%23%2B%25"},
        {"\x01\x7F\xC8~!", "%01%7F%C8~!"},
    };
    for (const auto& entry : cases) EXPECT_EQ(Tracker::EscapeStatisticsText(entry.in), entry.out);
}

TEST(TrackerEndpoints, TableFileFormat)
{
    Tracker::EndpointTable table;
    // Covers a comment, an empty line, a CRLF ending and an unknown region, none of which makes
    // the parse fail.
    const std::string good = "# comment\n\nUS=http://a:3781/announce\r\nEU=http://b:3781/announce\nXX=ignored\n";
    ASSERT_TRUE(Tracker::ParseEndpointTable(good.data(), good.size(), table));
    EXPECT_EQ(table["US"], "http://a:3781/announce");
    EXPECT_EQ(table["EU"], "http://b:3781/announce");
    // A line without '=', a region given twice and an empty region name each refuse the whole
    // text. The table ends up empty, even of a valid line read before the bad one.
    for (const std::string bad : {"US=a\nEU\n", "US=a\nUS=b\n", "=x\n"}) {
        EXPECT_FALSE(Tracker::ParseEndpointTable(bad.data(), bad.size(), table)) << bad;
        EXPECT_TRUE(table.empty());
    }
    EXPECT_STREQ(Tracker::RegionOfLocale("esMX"), "US");
    EXPECT_STREQ(Tracker::RegionOfLocale("ruru"), "EU");
    EXPECT_STREQ(Tracker::RegionOfLocale("zhTW"), "TW");
    // An unknown locale gives an empty string, not null.
    EXPECT_STREQ(Tracker::RegionOfLocale("ptBR"), "");
}

TEST(TrackerEndpoints, ShippedSettingNamesLocalhost)
{
    // The shipped table is read from the program's settings folder; nothing
    // is sent here, only the choice is looked at.
    Tracker::SetEndpointsForTesting(nullptr);
    Tracker::ResetForTesting();
    Tracker::SetLanguage("koKR");
    EXPECT_EQ(Tracker::EndpointForTesting(), "http://localhost:3781/announce");
    // This test runs without the fixture, so it has to drop its endpoint choice itself.
    Tracker::ResetForTesting();
}

} // namespace

namespace
{

bool StreamingOn() { return true; }

// The engine's announces, as the install thread makes them.
TEST_F(TrackerTest, EngineAnnouncesOnlyWhileStreaming)
{
    AnnounceInstallStart("frFR", 7); // not streaming: nothing
    EXPECT_TRUE(Targets().empty());

    // Static, so the installed pointer stays valid for the whole time it is in use.
    static StreamingServices services = {};
    services.isStreamingActive = StreamingOn;
    InstallStreamingServices(&services);
    // The product definitions are never filled: the language stays a
    // reference, which names no region, so nothing is sent.
    AnnounceInstallStart("{LocCode}", 7);
    AnnounceInstallOutcome(0);
    EXPECT_TRUE(Targets().empty());

    AnnounceInstallStart("frFR", -1);
    AnnounceInstallOutcome(1);
    // Taken out before the assertions, because a failing ASSERT returns at once and would leave
    // the services installed for later tests.
    InstallStreamingServices(nullptr);
    const std::vector<std::string> targets = Targets();
    // The start sends a stage and a message, the outcome one more stage, and each of these is a
    // pair of requests.
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(StatsOf(targets[0]), "app=TOPA,ver=-1,lang=frFR,stg=0,sta=0");
    EXPECT_EQ(StatsOf(targets[2]), "app=TOPA,ver=-1,lang=frFR,msg=" + Tracker::EscapeStatisticsText(StreamingStatisticsText()));
    EXPECT_EQ(StatsOf(targets[4]), "app=TOPA,ver=-1,lang=frFR,stg=2,sta=1");
}

} // namespace
