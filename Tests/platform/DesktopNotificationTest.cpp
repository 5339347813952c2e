// Desktop notifications against a fake notification server on a private
// session bus (GTestDBus starts a dbus-daemon of its own for this process).
#include "Platform/DesktopNotification.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Support/FakeNotificationServer.h"

namespace {

using Varnholt::Platform::DesktopNotice;
using Varnholt::Platform::NotificationOutcome;
using Varnholt::Platform::ShowDesktopNotification;
using VarnholtTest::FakeNotificationServer;
using Notice = FakeNotificationServer::Notice;

// One private session bus for the whole test program.
class PrivateSessionBus : public testing::Environment {
public:
    // Bringing the bus up sets DBUS_SESSION_BUS_ADDRESS to the private daemon, so the tests do not
    // reach the desktop session of whoever runs them.
    void SetUp() override
    {
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(m_bus);
    }
    void TearDown() override
    {
        g_test_dbus_down(m_bus);
        g_object_unref(m_bus);
    }

private:
    GTestDBus* m_bus = nullptr;
};

// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may do so.
[[maybe_unused]] testing::Environment* const g_bus = testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// Sets an environment variable for one scope, then puts the old value back.
class ScopedVariable {
public:
    // The name is kept as a pointer and must outlive this object; string literals do. A null value
    // removes the variable for the scope.
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied, because the text getenv points to may change once setenv runs.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        // An empty optional means the variable was not set before, which differs from being set to
        // an empty string, so it is removed again.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Quotes, a non-ASCII letter and markup characters are all present, so a change to any of the
// texts on the way shows up in the comparison.
const DesktopNotice k_notice = {"Zyrhold \"Deluxe\" \xC3\x9C", "Zyrhold \"Deluxe\" \xC3\x9C", "Done & <ready>",
                                "file:///opt/Game/Installer.app/Contents/Resources/Icon.png"};

TEST(DesktopNotificationTest, WithoutABusOrAServerNothingIsShownQuietly)
{
    {
        // Both variables are diverted because the session bus can also be found through a socket
        // in XDG_RUNTIME_DIR when no address is given.
        ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", nullptr);
        ScopedVariable runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
        std::string failure;
        EXPECT_EQ(ShowDesktopNotification(k_notice, &failure), NotificationOutcome::kNoServer);
        EXPECT_EQ(failure, "");
    }
    {
        ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus/socket");
        EXPECT_EQ(ShowDesktopNotification(k_notice), NotificationOutcome::kNoServer);
    }
    // The bus runs, nobody owns the name.
    std::string failure;
    // A missing server is an ordinary outcome, so the failure text stays empty, unlike with
    // kFailed in the tests below.
    EXPECT_EQ(ShowDesktopNotification(k_notice, &failure), NotificationOutcome::kNoServer);
    EXPECT_EQ(failure, "");
}

TEST(DesktopNotificationTest, OneNotifyWithTheTextsUnchangedAndTheBodyEscapedForMarkup)
{
    const struct {
        FakeNotificationServer::Mode mode;
        const char* body;
    } cases[] = {{FakeNotificationServer::Mode::kPlain, "Done & <ready>"},
                 {FakeNotificationServer::Mode::kMarkup, "Done &amp; &lt;ready&gt;"}};
    for (const auto& c : cases) {
        // A new server for each mode starts with no recorded notices or queries, which lets the
        // exact counts below hold in both rounds.
        FakeNotificationServer server(c.mode);
        ASSERT_TRUE(server.IsServing());
        EXPECT_EQ(ShowDesktopNotification(k_notice), NotificationOutcome::kShown);
        // The body alone depends on the mode. The summary has characters that escaping could touch
        // as well, but it must arrive unchanged.
        const Notice expected = {k_notice.appName, 0, k_notice.icon, k_notice.summary, c.body, 0, 0, -1};
        EXPECT_EQ(server.Notices(), (std::vector<Notice>{expected}));
        EXPECT_EQ(server.CapabilityQueries(), 1);
    }
}

TEST(DesktopNotificationTest, TextsThatAreNotUtf8ArriveRepaired)
{
    FakeNotificationServer server(FakeNotificationServer::Mode::kPlain);
    ASSERT_TRUE(server.IsServing());
    // The stray 0xFF and the cut-short 0xC3 each become U+FFFD, the bytes EF BF BD, since D-Bus
    // strings have to be valid UTF-8.
    DesktopNotice notice = {"Game \xFF", "Game \xFF", "ok \xC3", ""};
    EXPECT_EQ(ShowDesktopNotification(notice), NotificationOutcome::kShown);
    ASSERT_EQ(server.Notices().size(), 1u);
    EXPECT_EQ(server.Notices()[0].summary, "Game \xEF\xBF\xBD");
    EXPECT_EQ(server.Notices()[0].body, "ok \xEF\xBF\xBD");
    EXPECT_EQ(server.Notices()[0].icon, "");
}

TEST(DesktopNotificationTest, AServerThatNeverAnswersCostsOneTimeOut)
{
    FakeNotificationServer server(FakeNotificationServer::Mode::kSilent);
    ASSERT_TRUE(server.IsServing());
    std::string failure;
    // The capability query comes first and its failure ends the attempt. No Notify follows, so the
    // caller does not wait out a second time limit.
    EXPECT_EQ(ShowDesktopNotification(k_notice, &failure, 200), NotificationOutcome::kFailed);
    EXPECT_NE(failure.find("GetCapabilities"), std::string::npos) << failure;
    EXPECT_TRUE(server.Notices().empty());
}

TEST(DesktopNotificationTest, ARefusedNotifyIsAFailureWithTheServersReason)
{
    FakeNotificationServer server(FakeNotificationServer::Mode::kNotifyFails);
    ASSERT_TRUE(server.IsServing());
    std::string failure;
    // The server records the call before refusing it. One notice therefore means that Notify was
    // sent once and not repeated, and the failure text names the call along with the server's own
    // reason.
    EXPECT_EQ(ShowDesktopNotification(k_notice, &failure), NotificationOutcome::kFailed);
    EXPECT_NE(failure.find("Notify"), std::string::npos) << failure;
    EXPECT_NE(failure.find("refused by the test"), std::string::npos) << failure;
    EXPECT_EQ(server.Notices().size(), 1u);
}

TEST(DesktopNotificationTest, MarkupEscapes)
{
    // An ampersand is escaped even where it already begins an entity, so "&amp;" is shown
    // literally. Ampersands have to be handled before or together with the angle brackets; doing
    // them afterwards would turn "&lt;" into "&amp;lt;". Quotes stay as they are.
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {{"", ""},
                 {"plain", "plain"},
                 {"a&b", "a&amp;b"},
                 {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
                 {"&amp;", "&amp;amp;"},
                 {"\"quotes\" '", "\"quotes\" '"}};
    for (const auto& c : cases)
        EXPECT_EQ(Varnholt::Platform::EscapeNotificationMarkup(c.text), c.escaped) << c.text;
}

}  // namespace
