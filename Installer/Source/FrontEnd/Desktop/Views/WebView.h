// The web view of the sheets: a WebKitWebView (WebKitGTK renders pages in
// web processes of its own) with the treatment of links that every page of
// the installer gets.
//
// Pages come from archives and may hold anything. A page opens no window
// (a new-window request gets no view) and shows no context menu; WebKit's
// defaults are kept for the rest: scripts cannot read other local files or
// open windows by themselves. What the view cannot show, and any attachment,
// is dropped, never downloaded. Which navigations the view follows itself is
// its policy: links the view does not follow are handed to the user's
// browser through OpenLinkExternally and the view keeps its page. Main
// thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace FrontEnd {

enum class WebViewPolicy {
    // The view follows every navigation itself (WebKit's own behaviour).
    kFollowLinks,
    // Every navigation and new-window request opens in the browser and is
    // ignored: the view stays on its page.
    kOpenExternally,
    // As kOpenExternally, except the load of the document given to Load,
    // so a page's links open in the browser while the page itself loads.
    kOpenExternallyButOwnDocument,
};

// Hands a link taken from a page to the user's browser (the core's OpenURL:
// http, https, ftp and mailto only; anything else is dropped). True when a
// handler was started.
bool OpenLinkExternally(const char* uri);

// The result of a script run in the page.
struct WebScriptResult {
    bool ok = false;        // the script ran; false: it threw, or the page went
    bool isNumber = false;  // the value is a number (then in number)
    double number = 0.0;
    std::string text;  // the value as text
};

class WebView {
public:
    using LoadHandler = std::function<void(bool loaded)>;
    using ScriptHandler = std::function<void(const WebScriptResult&)>;

    explicit WebView(WebViewPolicy policy = WebViewPolicy::kFollowLinks);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // The widget to put into a container; the view keeps its own reference.
    GtkWidget* Widget() const { return m_widget; }
    WebKitWebView* View() const { return WEBKIT_WEB_VIEW(m_widget); }

    void SetPolicy(WebViewPolicy policy) { m_policy = policy; }
    WebViewPolicy Policy() const { return m_policy; }

    // Loads an address (a "file://" URL for pages unpacked to disk). A page
    // that cannot be loaded leaves the view empty.
    void Load(const std::string& address);
    // Runs after each load of the main document has ended: loaded is false
    // when it failed (the view is then empty). A load whose web process
    // ended first (a crash, WebKit's memory limit) ends as failed too; the
    // next Load starts a new process.
    void SetLoadHandler(LoadHandler handler) { m_loadHandler = std::move(handler); }
    // Loads that have ended, and whether the last one succeeded.
    int FinishedLoads() const { return m_finishedLoads; }
    bool LastLoadSucceeded() const { return m_lastLoadSucceeded; }

    // Runs a script in the page; the handler runs later on the main thread,
    // unless the view is destroyed first.
    void RunScript(const std::string& script, ScriptHandler handler);

    // The page's title and the view's current address ("" when none).
    std::string Title() const;
    std::string Address() const;

private:
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer view);
    static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer view);
    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer view);
    static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer view);
    static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer view);
    static void OnScriptDone(GObject* source, GAsyncResult* result, gpointer record);

    bool DecideNavigation(WebKitPolicyDecision* decision, bool newWindow);
    void EndLoad();

    GtkWidget* m_widget = nullptr;
    GCancellable* m_scripts = nullptr;
    WebViewPolicy m_policy;
    LoadHandler m_loadHandler;
    // The next main-document navigation is the load Load started.
    bool m_ownLoadPending = false;
    // A load of the main document has started and not yet ended.
    bool m_loading = false;
    bool m_loadFailed = false;
    int m_finishedLoads = 0;
    bool m_lastLoadSucceeded = false;
};

}  // namespace FrontEnd
