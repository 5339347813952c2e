/*
 * Signals the end of an install in two steps, one per thread. NotifyCompletion posts a request
 * held on its own stack to the main thread, which tests the focus and, if no window is active,
 * sets the urgency hints. The calling thread then reads the result back and either stops or sends
 * the desktop notice. The marked windows sit in one main-thread list, which a focus gain, a
 * destroyed window or a new request brings up to date.
 */
#include "FrontEnd/Desktop/CompletionNotice.h"

#include <algorithm>
#include <vector>

#include "StringUtilities.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "System/Services/Services.h"

namespace FrontEnd {

namespace {

// The windows whose urgency hint is set; main thread. A window destroyed
// meanwhile leaves the list.
std::vector<GtkWidget*> g_urgent;

gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer);
void OnDestroyed(GtkWidget* window, gpointer);

void Forget(GtkWidget* window)
{
    // Handlers are matched by function and data together, so the null here must equal the data
    // given when MarkUrgent connected them.
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&OnFocusIn), nullptr);
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&OnDestroyed), nullptr);
}

void ClearAttention()
{
    // Forget leaves the list alone, so the loop can walk it; the list is emptied only afterwards.
    for (GtkWidget* window : g_urgent) {
        gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
        Forget(window);
    }
    g_urgent.clear();
}

// The user has come back to the installer: the request is answered.
gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer)
{
    ClearAttention();
    // FALSE lets GTK go on with its own handling of the focus event.
    return FALSE;
}

void OnDestroyed(GtkWidget* window, gpointer)
{
    Forget(window);
    // Without this, a later ClearAttention would use a destroyed window.
    g_urgent.erase(std::remove(g_urgent.begin(), g_urgent.end(), window), g_urgent.end());
}

void MarkUrgent(GtkWidget* window)
{
    if (window == nullptr || !gtk_widget_get_visible(window))
        return;
    gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&OnFocusIn), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(&OnDestroyed), nullptr);
    g_urgent.push_back(window);
}

struct AttentionRequest {
    DesktopController* controller;
    bool frontmost = false;
};

void ServeAttention(void* argument)
{
    auto* request = static_cast<AttentionRequest*>(argument);
    request->frontmost = IsInstallerFrontmost();
    if (!request->frontmost)
        RequestAttention(*request->controller);
}

}  // namespace

bool IsInstallerFrontmost()
{
    bool active = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && !active; w = w->next)
        active = gtk_window_is_active(GTK_WINDOW(w->data));
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(windows);
    return active;
}

void RequestAttention(DesktopController& controller)
{
    // Starting from an empty list keeps a repeated request from connecting the handlers twice to
    // one window.
    ClearAttention();
    MarkUrgent(controller.MainWindow());
    // The current sheet can be the main window itself, which is already marked.
    if (controller.CurrentSheet() != controller.MainWindow())
        MarkUrgent(controller.CurrentSheet());
}

std::string NotificationIconURL()
{
    char bundle[1024];
    if (!Varnholt::System::GetApplicationBundlePath(bundle, sizeof bundle))
        return std::string();
    // Linux desktops take a picture file where the Mac took "Icon.icns".
    const std::string icon = std::string(bundle) + "/Contents/Resources/Icon.png";
    if (!Varnholt::File::IsPlainFile(icon.c_str()))
        return std::string();
    return "file://" + EscapeFileURL(icon);
}

void NotifyCompletion(MainThreadQueue& queue, DesktopController& controller, const char* title, const char* message,
                      int timeoutMilliseconds)
{
    AttentionRequest request{&controller};
    // The waiting post (true) keeps the request on this stack alive until ServeAttention has
    // filled in frontmost.
    queue.Post(&ServeAttention, &request, true);
    if (request.frontmost)
        return;
    const std::string name = title != nullptr ? title : "";
    const Varnholt::Platform::DesktopNotice notice = {name, name, message != nullptr ? message : "",
                                                      NotificationIconURL()};
    std::string failure;
    // Only kFailed is logged; any other outcome passes silently.
    if (Varnholt::Platform::ShowDesktopNotification(notice, &failure, timeoutMilliseconds) ==
        Varnholt::Platform::NotificationOutcome::kFailed)
        Varnholt::Error::ReportInternalError("[error count] == 0", failure.c_str(), "InstallerNotification", __LINE__);
}

}  // namespace FrontEnd
