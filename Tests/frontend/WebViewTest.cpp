// The sheets' web view: loads, scripts, and where links go under each policy.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FrontEnd/Desktop/SignalPipe.h"
#include "FrontEnd/Desktop/Views/WebView.h"
#include "Support/Display.h"
#include "Support/FakeOpener.h"
#include "platform/Support/TempFolder.h"
#include "streaming/Support/LoopbackHttpServer.h"

namespace {

using FrontEnd::WebView;
using FrontEnd::WebViewPolicy;
using VarnholtTest::WaitUntil;

// A page with links of every kind the tests click by script.
const char* k_linkPage =
    "<html><head><title>links</title></head><body>"
    "<a id='web' href='https://example.com/notes?a=1'>web</a>"
    "<a id='mail' href='mailto:support@example.com'>mail</a>"
    "<a id='file' href='second.html'>file</a>"
    "<a id='data' href='blob.bin'>data</a>"
    "<a id='blank' href='https://example.com/blank' target='_blank'"
    " style='position:absolute;left:0;top:0;width:120px;height:60px;display:block'>blank</a>"
    "<p style='height:3000px'>long</p></body></html>";

// One process as /proc shows it.
struct ProcessInfo {
    pid_t parent = 0;
    std::string name;     // the short command name
    std::string blocked;  // the SigBlk mask, in hex
};

std::map<pid_t, ProcessInfo> ReadProcesses()
{
    std::map<pid_t, ProcessInfo> processes;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return processes;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        ProcessInfo info;
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Name:\t", 0) == 0)
                info.name = line.substr(6);
            else if (line.rfind("PPid:\t", 0) == 0)
                info.parent = static_cast<pid_t>(std::atoi(line.c_str() + 6));
            else if (line.rfind("SigBlk:\t", 0) == 0)
                info.blocked = line.substr(8);
        }
        if (!info.name.empty())
            processes[pid] = info;
    }
    ::closedir(proc);
    return processes;
}

// WebKit's processes below this one (a sandbox may stand in between).
std::map<pid_t, ProcessInfo> WebKitDescendants()
{
    const std::map<pid_t, ProcessInfo> all = ReadProcesses();
    std::set<pid_t> below{::getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, info] : all)
            if (below.count(info.parent) != 0 && below.insert(pid).second)
                grew = true;
    }
    std::map<pid_t, ProcessInfo> found;
    for (const auto& [pid, info] : all)
        if (pid != ::getpid() && below.count(pid) != 0 && info.name.rfind("WebKit", 0) == 0)
            found[pid] = info;
    return found;
}

class WebViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        ASSERT_FALSE(m_folder.Path().empty());
        ASSERT_TRUE(m_opener.IsValid());
        VarnholtTest::WriteFile(m_folder / "links.html", k_linkPage);
        VarnholtTest::WriteFile(m_folder / "second.html", "<html><head><title>second</title></head></html>");
        VarnholtTest::WriteFile(m_folder / "blob.bin", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
    }
    void TearDown() override
    {
        m_view.reset();
        if (m_window != nullptr)
            gtk_widget_destroy(m_window);
    }

    WebView& Make(WebViewPolicy policy)
    {
        m_view = std::make_unique<WebView>(policy);
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 400, 300);
        gtk_container_add(GTK_CONTAINER(m_window), m_view->Widget());
        gtk_widget_show_all(m_window);
        EXPECT_TRUE(VarnholtTest::ShowWindowAt(m_window, 0, 0));
        return *m_view;
    }

    // Loads the file and waits until the load has ended.
    bool LoadAndWait(const std::string& name)
    {
        const int before = m_view->FinishedLoads();
        m_view->Load("file://" + (m_folder / name));
        return WaitUntil([&] { return m_view->FinishedLoads() > before; }, "the load to end");
    }

    // The title arrives after the load has ended.
    bool WaitForTitle(const std::string& title)
    {
        return WaitUntil([&] { return m_view->Title() == title; }, title.c_str());
    }

    // Runs a script and waits for its result.
    FrontEnd::WebScriptResult Run(const std::string& script)
    {
        bool done = false;
        FrontEnd::WebScriptResult result;
        m_view->RunScript(script, [&](const FrontEnd::WebScriptResult& r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done; }, "the script's result"));
        return result;
    }

    void Click(const char* id) { Run(std::string("document.getElementById('") + id + "').click(); 0"); }

    // A real click at a point of the page.
    void ClickAt(int x, int y)
    {
        const GdkRectangle area = VarnholtTest::RootRectangle(m_view->Widget());
        VarnholtTest::MovePointer(area.x + x, area.y + y);
        VarnholtTest::PressPointerButton();
        VarnholtTest::ReleasePointerButton();
    }

    VarnholtTest::TempFolder m_folder;
    VarnholtTest::FakeOpener m_opener;
    std::unique_ptr<WebView> m_view;
    GtkWidget* m_window = nullptr;
};

TEST_F(WebViewTest, LoadsAPageAndRunsScripts)
{
    WebView& view = Make(WebViewPolicy::kFollowLinks);
    ASSERT_TRUE(LoadAndWait("links.html"));
    EXPECT_TRUE(view.LastLoadSucceeded());
    EXPECT_TRUE(WaitForTitle("links"));
    EXPECT_EQ(view.Address(), "file://" + (m_folder / "links.html"));

    FrontEnd::WebScriptResult number = Run("6 * 7");
    EXPECT_TRUE(number.ok);
    EXPECT_TRUE(number.isNumber);
    EXPECT_EQ(number.number, 42.0);
    FrontEnd::WebScriptResult text = Run("document.title");
    EXPECT_TRUE(text.ok);
    EXPECT_FALSE(text.isNumber);
    EXPECT_EQ(text.text, "links");
    EXPECT_FALSE(Run("throw new Error('x')").ok);
}

TEST_F(WebViewTest, AMissingPageLeavesTheViewEmpty)
{
    WebView& view = Make(WebViewPolicy::kOpenExternallyButOwnDocument);
    ASSERT_TRUE(LoadAndWait("missing.html"));
    EXPECT_FALSE(view.LastLoadSucceeded());
    // A later page still loads.
    ASSERT_TRUE(LoadAndWait("second.html"));
    EXPECT_TRUE(view.LastLoadSucceeded());
    EXPECT_TRUE(WaitForTitle("second"));
}

// WebKit reports nothing more for a load whose web process has gone (a
// crash looks the same to the view as this call): the view ends the load as
// failed, so no one waits for it, and the next load starts a new process.
TEST_F(WebViewTest, ALoadWhoseWebProcessEndsEndsAsFailed)
{
    WebView& view = Make(WebViewPolicy::kFollowLinks);
    ASSERT_TRUE(LoadAndWait("links.html"));
    std::vector<bool> reported;
    view.SetLoadHandler([&](bool loaded) { reported.push_back(loaded); });
    view.Load("file://" + (m_folder / "second.html"));
    webkit_web_view_terminate_web_process(view.View());
    ASSERT_TRUE(WaitUntil([&] { return view.FinishedLoads() > 1; }, "the cut load to end"));
    EXPECT_EQ(reported, std::vector<bool>{false});
    EXPECT_FALSE(view.LastLoadSucceeded());
    ASSERT_TRUE(LoadAndWait("second.html"));
    EXPECT_TRUE(view.LastLoadSucceeded());
    EXPECT_TRUE(WaitForTitle("second"));
    EXPECT_EQ(reported, (std::vector<bool>{false, true}));
}

TEST_F(WebViewTest, FollowingLinksNavigatesTheViewItself)
{
    WebView& view = Make(WebViewPolicy::kFollowLinks);
    ASSERT_TRUE(LoadAndWait("links.html"));
    const int loads = view.FinishedLoads();
    Click("file");
    ASSERT_TRUE(WaitUntil([&] { return view.FinishedLoads() > loads; }, "the link followed"));
    EXPECT_TRUE(WaitForTitle("second"));
}

// What the view cannot show is not saved as a download either (WebKit's
// default, which the view keeps).
TEST_F(WebViewTest, AResponseTheViewCannotShowIsDropped)
{
    WebView& view = Make(WebViewPolicy::kFollowLinks);
    int downloads = 0;
    WebKitWebContext* context = webkit_web_view_get_context(view.View());
    const gulong handler = g_signal_connect(context, "download-started",
                                            G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer count) {
                                                ++*static_cast<int*>(count);
                                                webkit_download_cancel(download);
                                            }),
                                            &downloads);
    ASSERT_TRUE(LoadAndWait("links.html"));
    ASSERT_TRUE(WaitForTitle("links"));
    const int loads = view.FinishedLoads();
    Click("data");
    // The response refused ends that load, and the view stays on its page.
    ASSERT_TRUE(WaitUntil([&] { return view.FinishedLoads() > loads || downloads > 0; }, "the response handled"));
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(view.Title(), "links");
    g_signal_handler_disconnect(context, handler);
}

// A page the view follows may answer with an attachment; WebKit's default
// would save it into the user's download folder. It is dropped instead,
// whatever its type, and so is a type the view cannot show.
TEST_F(WebViewTest, AnAttachmentIsNeverSavedAsADownload)
{
    Varnholt::Test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"/setup.html", "Content-Type: text/html"},
        {"/setup.sh", "Content-Type: application/x-sh"},
    };
    for (const auto& [path, type] : answers) {
        server.AddResource(path, "<html><head><title>attachment</title></head></html>");
        Varnholt::Test::LoopbackHttpServer::Behaviour behaviour;
        behaviour.extraHeaders = {type, "Content-Disposition:  Attachment ; filename=\"setup.sh\""};
        server.SetBehaviour(path, behaviour);
    }
    WebView& view = Make(WebViewPolicy::kFollowLinks);
    int downloads = 0;
    WebKitWebContext* context = webkit_web_view_get_context(view.View());
    const gulong handler = g_signal_connect(context, "download-started",
                                            G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer count) {
                                                ++*static_cast<int*>(count);
                                                webkit_download_cancel(download);
                                            }),
                                            &downloads);
    for (const auto& [path, type] : answers) {
        SCOPED_TRACE(path);
        const int loads = view.FinishedLoads();
        view.Load("http://127.0.0.1:" + std::to_string(server.Port()) + path);
        ASSERT_TRUE(WaitUntil([&] { return view.FinishedLoads() > loads || downloads > 0; }, "the response handled"));
        EXPECT_EQ(downloads, 0);
        EXPECT_NE(view.Title(), "attachment");
    }
    // A download may start only after its load has ended.
    EXPECT_EQ(downloads, 0);
    g_signal_handler_disconnect(context, handler);
}

// Under both external policies a link opens in the browser, a link the
// allow-list refuses opens nothing, and the view keeps its page.
TEST_F(WebViewTest, ExternalPoliciesHandLinksToTheBrowserAndKeepThePage)
{
    for (WebViewPolicy policy : {WebViewPolicy::kOpenExternally, WebViewPolicy::kOpenExternallyButOwnDocument}) {
        SCOPED_TRACE(static_cast<int>(policy));
        const size_t before = m_opener.Opened().size();
        WebView& view = Make(WebViewPolicy::kFollowLinks);
        ASSERT_TRUE(LoadAndWait("links.html"));
        ASSERT_TRUE(WaitForTitle("links"));
        view.SetPolicy(policy);
        Click("file");
        Click("web");
        ASSERT_TRUE(m_opener.WaitForOpened(before + 1, "the web link opened"));
        Click("mail");
        ASSERT_TRUE(m_opener.WaitForOpened(before + 2, "the mail link opened"));
        // A page's own script may open no window; the user's click on a
        // link to one is a new-window request.
        ClickAt(60, 30);
        ASSERT_TRUE(m_opener.WaitForOpened(before + 3, "the new-window link opened"));
        std::vector<std::string> opened = m_opener.Opened();
        opened.erase(opened.begin(), opened.begin() + static_cast<long>(before));
        // The file link came first and never reached the handler.
        EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/notes?a=1", "mailto:support@example.com",
                                                    "https://example.com/blank"}));
        EXPECT_EQ(view.Title(), "links");
        EXPECT_EQ(view.Address(), "file://" + (m_folder / "links.html"));
        // An ignored link is no load of the view: nothing ended or failed.
        EXPECT_EQ(view.FinishedLoads(), 1);
        EXPECT_TRUE(view.LastLoadSucceeded());
        TearDown();
        m_window = nullptr;
    }
}

TEST_F(WebViewTest, OwnDocumentPolicyLoadsItsDocumentAndOpensEverythingElse)
{
    WebView& view = Make(WebViewPolicy::kOpenExternallyButOwnDocument);
    ASSERT_TRUE(LoadAndWait("links.html"));
    EXPECT_TRUE(view.LastLoadSucceeded());
    ASSERT_TRUE(WaitForTitle("links"));
    Run("location.href = 'https://example.com/moved'; 0");
    ASSERT_TRUE(m_opener.WaitForOpened(1, "the script's navigation opened"));
    EXPECT_EQ(m_opener.Opened().back(), "https://example.com/moved");
    EXPECT_EQ(view.Title(), "links");
}

TEST_F(WebViewTest, AScriptOutlivedByItsViewIsDropped)
{
    WebView& view = Make(WebViewPolicy::kFollowLinks);
    ASSERT_TRUE(LoadAndWait("links.html"));
    bool ran = false;
    view.RunScript("1", [&](const FrontEnd::WebScriptResult&) { ran = true; });
    TearDown();
    m_window = nullptr;
    VarnholtTest::SettleDisplay();
    EXPECT_FALSE(ran);
}

// The program's signal handling blocks nothing, so the processes WebKit
// starts inherit no blocked signal and can be stopped like any other.
TEST_F(WebViewTest, WebKitProcessesHaveNoSignalBlocked)
{
    FrontEnd::SignalPipe signals;
    ASSERT_TRUE(signals.Install([](void*) {}, nullptr));
    Make(WebViewPolicy::kFollowLinks);
    ASSERT_TRUE(LoadAndWait("links.html"));
    ASSERT_TRUE(WaitForTitle("links"));
    std::map<pid_t, ProcessInfo> processes;
    ASSERT_TRUE(WaitUntil(
        [&] {
            processes = WebKitDescendants();
            std::set<std::string> names;
            for (const auto& [pid, info] : processes)
                names.insert(info.name.substr(0, 12));
            return names.count("WebKitWebPro") != 0 && names.count("WebKitNetwor") != 0;
        },
        "WebKit's web and network processes"));
    for (const auto& [pid, info] : processes)
        EXPECT_EQ(info.blocked, "0000000000000000") << info.name << " " << pid;
    signals.Remove();
}

}  // namespace
