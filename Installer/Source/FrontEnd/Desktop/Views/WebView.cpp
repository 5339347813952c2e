#include "FrontEnd/Desktop/Views/WebView.h"

#include "System/Services/Services.h"

#include <cstring>
#include <memory>

namespace FrontEnd {

bool OpenLinkExternally(const char* uri)
{
    return uri != nullptr && Varnholt::System::OpenURL(uri);
}

namespace {

// A script's handler, kept until WebKit answers; dropped unrun when the view
// has gone (its cancellable is cancelled then).
struct ScriptRecord {
    WebView::ScriptHandler handler;
};

// WebKit's own test for an attachment: the disposition type before any
// parameter, in any letter case.
bool IsAttachment(WebKitURIResponse* response)
{
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* value = headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (value == nullptr)
        return false;
    std::string type(value, std::strcspn(value, ";"));
    g_strstrip(type.data());
    return g_ascii_strcasecmp(type.c_str(), "attachment") == 0;
}

// A page from an archive may answer with an attachment, which WebKit's
// default would save into the user's download folder unasked. The view takes
// only what it can show and drops everything else, downloads included.
gboolean DecideResponse(WebKitPolicyDecision* decision)
{
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response) &&
        !IsAttachment(webkit_response_policy_decision_get_response(response)))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

WebScriptResult ReadScriptValue(JSCValue* value)
{
    WebScriptResult result;
    result.ok = true;
    if (jsc_value_is_number(value)) {
        result.isNumber = true;
        result.number = jsc_value_to_double(value);
    }
    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
        char* text = jsc_value_to_string(value);
        if (text != nullptr)
            result.text = text;
        g_free(text);
    }
    return result;
}

}  // namespace

WebView::WebView(WebViewPolicy policy) : m_policy(policy)
{
    // WebKit's default settings are kept: they already refuse file access
    // from file URLs to other files and universal access, and scripts stay
    // on, since a notes page reads its locale from its query string.
    m_widget = webkit_web_view_new();
    g_object_ref_sink(m_widget);
    m_scripts = g_cancellable_new();
    g_signal_connect(m_widget, "decide-policy", G_CALLBACK(&WebView::OnDecidePolicy), this);
    g_signal_connect(m_widget, "create", G_CALLBACK(&WebView::OnCreate), this);
    g_signal_connect(m_widget, "context-menu", G_CALLBACK(&WebView::OnContextMenu), this);
    g_signal_connect(m_widget, "load-changed", G_CALLBACK(&WebView::OnLoadChanged), this);
    g_signal_connect(m_widget, "load-failed", G_CALLBACK(&WebView::OnLoadFailed), this);
    g_signal_connect(m_widget, "web-process-terminated", G_CALLBACK(&WebView::OnWebProcessTerminated), this);
}

WebView::~WebView()
{
    g_cancellable_cancel(m_scripts);
    g_object_unref(m_scripts);
    g_signal_handlers_disconnect_by_data(m_widget, this);
    gtk_widget_destroy(m_widget);
    g_object_unref(m_widget);
}

void WebView::Load(const std::string& address)
{
    m_ownLoadPending = true;
    m_loading = true;
    m_loadFailed = false;
    webkit_web_view_load_uri(View(), address.c_str());
}

void WebView::RunScript(const std::string& script, ScriptHandler handler)
{
    auto* record = new ScriptRecord{std::move(handler)};
    webkit_web_view_evaluate_javascript(View(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        m_scripts, &WebView::OnScriptDone, record);
}

void WebView::OnScriptDone(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<ScriptRecord> record(static_cast<ScriptRecord*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) {
        const bool viewGone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (!viewGone && record->handler)
            record->handler(WebScriptResult{});
        return;
    }
    WebScriptResult read = ReadScriptValue(value);
    g_object_unref(value);
    if (record->handler)
        record->handler(read);
}

std::string WebView::Title() const
{
    const char* title = webkit_web_view_get_title(View());
    return title != nullptr ? title : "";
}

std::string WebView::Address() const
{
    const char* uri = webkit_web_view_get_uri(View());
    return uri != nullptr ? uri : "";
}

// Answers whether the decision was taken here; false leaves it to WebKit.
bool WebView::DecideNavigation(WebKitPolicyDecision* decision, bool newWindow)
{
    if (m_policy == WebViewPolicy::kFollowLinks)
        return false;
    if (!newWindow && m_ownLoadPending && m_policy == WebViewPolicy::kOpenExternallyButOwnDocument) {
        m_ownLoadPending = false;
        return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // The request's address is already in WebKit's standard form.
    OpenLinkExternally(webkit_uri_request_get_uri(request));
    webkit_policy_decision_ignore(decision);
    return true;
}

gboolean WebView::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data)
{
    WebView* self = static_cast<WebView*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        return self->DecideNavigation(decision, false);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return self->DecideNavigation(decision, true);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return DecideResponse(decision);
    default:
        return FALSE;
    }
}

// A page that asks for a window gets none.
GtkWidget* WebView::OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Handled with no menu shown.
gboolean WebView::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE;
}

gboolean WebView::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data)
{
    static_cast<WebView*>(data)->m_loadFailed = true;
    // WebKit's error page would show a path; the view stays empty instead.
    return TRUE;
}

void WebView::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    WebView* self = static_cast<WebView*>(data);
    if (event == WEBKIT_LOAD_STARTED)
        self->m_loading = true;
    else if (event == WEBKIT_LOAD_FINISHED && self->m_loading)
        self->EndLoad();
}

// WebKit reports no end for a load whose web process has gone: without
// this, whoever waits for the page would wait for ever.
void WebView::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    WebView* self = static_cast<WebView*>(data);
    if (!self->m_loading)
        return;
    self->m_loadFailed = true;
    self->EndLoad();
}

void WebView::EndLoad()
{
    m_loading = false;
    m_ownLoadPending = false;
    ++m_finishedLoads;
    m_lastLoadSucceeded = !m_loadFailed;
    m_loadFailed = false;
    if (m_loadHandler) {
        // The handler may replace itself or the page; it runs from a copy.
        LoadHandler handler = m_loadHandler;
        handler(m_lastLoadSucceeded);
    }
}

}  // namespace FrontEnd
