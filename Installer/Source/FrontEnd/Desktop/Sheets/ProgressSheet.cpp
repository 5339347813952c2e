/*
 * Shows an install's progress in one of two prebuilt windows and turns the single button into the
 * user's answer. Show picks the current window, resets the shared state and begins the sheet;
 * UpdateBar and SetMessage then write to that window and pass the same news to the engine;
 * WaitForOk stores a callback for a later press. A click, the close box, AnswerOk and the
 * controlling process's reply can each lead to PressButton, which asks ProgressSheetState what a
 * press means. SendCompletion waits for that reply on a worker, which posts the result back to the
 * main loop as an idle source.
 */
#include "FrontEnd/Desktop/Sheets/ProgressSheet.h"

#include "FrontEnd/Desktop/Views/CustomWindow.h"
#include "FrontEnd/Desktop/Views/RolloverImageButton.h"
#include "FrontEnd/Desktop/Views/VHProgress.h"
#include "Shared/CommChannel/CommClient.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

#include <gdk/gdkkeysyms.h>

namespace FrontEnd {

std::string NotesPageAddress(const std::string& page, const std::string& localeCode)
{
    // With FALSE, non-ASCII bytes are escaped as well as reserved characters: "a&b" becomes
    // "a%26b". The result is allocated by GLib, hence the g_free.
    char* code = g_uri_escape_string(localeCode.c_str(), nullptr, FALSE);
    std::string address = "file://" + EscapeFileURL(ToSlashPath(page)) + "?" + (code != nullptr ? code : "");
    g_free(code);
    return address;
}

ProgressSheet::ProgressSheet(DesktopController& controller, ProgressSheetEngine& engine)
    : m_controller(controller), m_engine(engine)
{
    Build(m_plain, false);
    Build(m_html, true);
}

ProgressSheet::~ProgressSheet()
{
    // The worker and its idle source both hold this sheet's pointer, so they must be finished
    // before any member or widget goes.
    JoinCompletion();
    m_webView.reset();
    for (SheetSet* set : {&m_plain, &m_html}) {
        // Destroying drops GTK's hold on the window; the unref then gives back the reference Build
        // took.
        gtk_widget_destroy(set->window);
        g_object_unref(set->window);
        g_object_unref(set->returnKey);
    }
}

void ProgressSheet::Build(SheetSet& set, bool html)
{
    set.window = CustomWindowNew();
    // Keeps a reference of the sheet's own, so the pointer stays valid until the destructor even
    // if GTK lets go of the window earlier.
    g_object_ref_sink(set.window);
    GtkWidget* layout = gtk_overlay_new();
    set.background = gtk_image_new();
    gtk_container_add(GTK_CONTAINER(layout), set.background);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    // The plain column sits at the bottom over the background; the HTML column fills the height so
    // that the expanding web box gets the spare room.
    gtk_widget_set_valign(column, html ? GTK_ALIGN_FILL : GTK_ALIGN_END);
    gtk_container_set_border_width(GTK_CONTAINER(column), 16);
    if (html) {
        // The notes page's box; its web view comes with the first show.
        set.webBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_size_request(set.webBox, 360, 220);
        gtk_box_pack_start(GTK_BOX(column), set.webBox, TRUE, TRUE, 0);
    }
    set.bar = VHProgressNew();
    gtk_widget_set_size_request(set.bar, 360, 20);
    set.text = gtk_label_new("");
    // Messages can hold '<' or '&', which must appear as typed and not be parsed as markup. The
    // ellipsis keeps a long path from widening the window.
    gtk_label_set_use_markup(GTK_LABEL(set.text), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(set.text), PANGO_ELLIPSIZE_MIDDLE);
    set.button = RolloverImageButtonNew("");
    gtk_widget_set_halign(set.button, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(column), set.bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), set.text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), set.button, FALSE, FALSE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(layout), column);
    gtk_container_add(GTK_CONTAINER(set.window), layout);
    // Shows the contents only; the window itself waits for BeginSheet.
    gtk_widget_show_all(layout);
    g_signal_connect(set.button, "clicked", G_CALLBACK(&ProgressSheet::OnClicked), this);
    g_signal_connect(set.window, "delete-event", G_CALLBACK(&ProgressSheet::OnDelete), this);
    set.returnKey = gtk_accel_group_new();
}

void ProgressSheet::SetButton(const char* images, bool enabled, bool returnKey)
{
    // Works on m_current, so Show must have chosen the sheet first. returnAttached is kept per
    // window, so repeated calls neither add the accelerator twice nor remove one that is absent.
    SheetSet& set = *m_current;
    RolloverImageButton* button = ROLLOVER_IMAGE_BUTTON(set.button);
    RolloverImageButtonSetImagesWithFilename(button, images);
    RolloverImageButtonSetEnabled(button, enabled);
    // Return presses the button only while it is the OK button.
    if (returnKey && !set.returnAttached) {
        gtk_widget_add_accelerator(set.button, "clicked", set.returnKey, GDK_KEY_Return, GdkModifierType(0),
                                   GTK_ACCEL_VISIBLE);
        gtk_window_add_accel_group(GTK_WINDOW(set.window), set.returnKey);
        set.returnAttached = true;
    } else if (!returnKey && set.returnAttached) {
        gtk_widget_remove_accelerator(set.button, set.returnKey, GDK_KEY_Return, GdkModifierType(0));
        gtk_window_remove_accel_group(GTK_WINDOW(set.window), set.returnKey);
        set.returnAttached = false;
    }
}

void ProgressSheet::LoadSkin(bool html)
{
    // A missing skin image leaves that image empty; the sheet still works.
    m_backgroundImage = Varnholt::Skin::SkinImageNamed(html ? "main_backgnd_patchnote.png" : "main_backgnd.png", true);
    gtk_image_set_from_pixbuf(GTK_IMAGE(m_current->background), m_backgroundImage.Pixbuf());
    VHProgress* bar = VH_PROGRESS(m_current->bar);
    VHProgressSetProgressImage(bar, Varnholt::Skin::SkinImageNamed("progressbar.png", true),
                               Varnholt::Skin::SkinImageNamed("progressbar_empty.png", true));
    VHProgressSetSpace(bar, 13.0f, 13.0f);
    // The range matches the fractions UpdateBar passes on, so 0.5 is half the bar.
    VHProgressSetRange(bar, 0.0, 1.0);
}

void ProgressSheet::ShowPage(const std::string& page)
{
    if (!m_webView) {
        // Made once and kept; it fills its box less 2 pixels each way and
        // grows with it.
        m_webView = std::make_unique<WebView>(WebViewPolicy::kFollowLinks);
        GtkWidget* view = m_webView->Widget();
        gtk_widget_set_margin_end(view, 2);
        gtk_widget_set_margin_bottom(view, 2);
        gtk_box_pack_start(GTK_BOX(m_html.webBox), view, TRUE, TRUE, 0);
        gtk_widget_show(view);
        // Until the page has loaded the view loads it itself; from then on
        // its links open in the browser and the page stays.
        WebView* notes = m_webView.get();
        m_webView->SetLoadHandler([notes](bool loaded) {
            if (loaded)
                notes->SetPolicy(WebViewPolicy::kOpenExternally);
        });
    }
    // An earlier page's load left the view at kOpenExternally. It has to follow links again before
    // the next load, since the view loads the new page itself.
    m_webView->SetPolicy(WebViewPolicy::kFollowLinks);
    m_webView->Load(NotesPageAddress(page, InstallerProductData.Substitute("{ProductLocaleCode}")));
}

void ProgressSheet::Show(const std::string& page)
{
    const bool html = !page.empty();
    SheetSet* next = html ? &m_html : &m_plain;
    // Only the other window is ended here. When the same one is already up it stays, and
    // BeginSheet further down is skipped.
    if (m_shownWindow != nullptr && m_shownWindow != next->window) {
        m_controller.EndSheet(m_shownWindow);
        m_shownWindow = nullptr;
    }
    // From here on Window(), Bar(), Text() and Button() mean the new sheet, so this comes before
    // the calls that fill it. A release left from an earlier wait is dropped without being run.
    m_current = next;
    m_state.Reset();
    m_release = nullptr;
    LoadSkin(html);
    if (html)
        ShowPage(page);
    VHProgressSetProgress(VH_PROGRESS(m_current->bar), 0.0);
    gtk_window_set_title(GTK_WINDOW(Window()), ToGtkText(GetProductTitle()).c_str());
    gtk_label_set_text(GTK_LABEL(Text()), ToGtkText(InstallerLocalization.Substitute("{PreparingToInstall}")).c_str());
    // Also takes Return off the button if this window last showed OK, so a stray key press cannot
    // stop the new run.
    SetButton("btn_cancel", true, false);
    m_controller.SetProgressSheet(Window());
    if (m_shownWindow == nullptr) {
        m_controller.BeginSheet(Window());
        m_shownWindow = Window();
    }
    if (m_engine.IsHiddenProcessing())
        m_controller.ShowToggle();
}

void ProgressSheet::Hide()
{
    if (m_shownWindow == nullptr)
        return;
    GtkWidget* window = m_shownWindow;
    // Cleared before the controller is called, so a nested Hide finds nothing to end.
    m_shownWindow = nullptr;
    m_controller.SetProgressSheet(nullptr);
    m_controller.EndSheet(window);
}

void ProgressSheet::UpdateBar(float value)
{
    // The bar never moves back within a show: after 0.5, a value of 0.3 reaches neither the widget
    // nor the engine. A value of 0.5 is reported as 500000 of 1000000.
    if (!m_state.AdvanceBar(value))
        return;
    VHProgressSetProgress(VH_PROGRESS(Bar()), value);
    m_engine.ReportProgress(ProgressReportValue(value), 1000000);
}

void ProgressSheet::SetMessage(const char* text)
{
    // Null counts as empty text. The engine receives the converted text, the same as the label
    // shows.
    const std::string shown = ToGtkText(text == nullptr ? "" : text);
    gtk_label_set_text(GTK_LABEL(Text()), shown.c_str());
    m_engine.ReportMessage(shown.c_str());
}

void ProgressSheet::DisableStop()
{
    m_state.DisableStop();
    // The state ignores the request once the button is OK, so a late call leaves OK enabled.
    if (m_state.Button() == ProgressButton::kStopDisabled)
        RolloverImageButtonSetEnabled(ROLLOVER_IMAGE_BUTTON(Button()), false);
}

void ProgressSheet::WaitForOk(std::function<void()> release)
{
    // The callback and the state are in place before the completion is sent, so the reply finds a
    // waiter to release. Without hidden processing or a channel, the wait lasts until a press, the
    // close box or AnswerOk.
    m_release = std::move(release);
    m_state.BeginWaitForOk();
    SetButton("btn_ok", true, true);
    CommClient* client = m_engine.IsHiddenProcessing() ? m_engine.ChannelClient() : nullptr;
    if (client != nullptr)
        SendCompletion(client);
}

// The controlling process stands for the user who presses OK. Its reply may
// take up to the channel's time-out, so it is awaited on a worker: the main
// thread goes on serving everything else meanwhile.
void ProgressSheet::SendCompletion(CommClient* client)
{
    // Assigning to a std::thread that is still joinable ends the program, so the previous worker
    // is joined first. That can block until its send returns.
    JoinCompletion();
    m_completion = std::thread([this, client] {
        // Any reply, a refused send or a time-out ends the wait.
        client->SendComplete();
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, &ProgressSheet::OnCompletionReplied, this, nullptr);
        // The creating reference stays with m_completionSource while attaching adds the main
        // context's own. The pointer therefore remains valid for JoinCompletion even after the
        // callback has run and the context has dropped the source.
        m_completionSource.store(source);
        g_source_attach(source, nullptr);
    });
}

// Waits for the worker and drops a reply it posted that has not run yet.
void ProgressSheet::JoinCompletion()
{
    if (m_completion.joinable())
        m_completion.join();
    if (GSource* source = m_completionSource.exchange(nullptr)) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

gboolean ProgressSheet::OnCompletionReplied(gpointer data)
{
    ProgressSheet* self = static_cast<ProgressSheet*>(data);
    // A sheet shown again since then has a stop button, which this must not press.
    if (self->m_state.Button() == ProgressButton::kOk)
        self->PressButton();
    return G_SOURCE_REMOVE;
}

void ProgressSheet::PressButton()
{
    switch (m_state.Button()) {
    case ProgressButton::kStop:
        // The engine is told first, then the button goes to kStopDisabled, so a second click does
        // not cancel again.
        m_engine.Cancel();
        DisableStop();
        break;
    case ProgressButton::kOk:
        // PressOk is true once per wait. The callback is moved out before it runs because it may
        // show the sheet again or start another wait, and both write m_release.
        if (m_state.PressOk() && m_release) {
            std::function<void()> release = std::move(m_release);
            m_release = nullptr;
            release();
        }
        break;
    case ProgressButton::kStopDisabled:
        break;
    }
}

bool ProgressSheet::AnswerOk()
{
    // The button stays OK after it was pressed, until the next Show. A repeated call then still
    // answers true, but PressOk keeps the release from running twice.
    if (m_state.Button() != ProgressButton::kOk)
        return false;
    PressButton();
    return true;
}

void ProgressSheet::CloseBox()
{
    switch (m_state.CloseBox(m_engine.IsHiddenProcessing())) {
    case CloseBoxAction::kToggleHidden:
        m_controller.ShowToggle();
        break;
    case CloseBoxAction::kCancel:
    // Cancel and OK share one call because PressButton reads the same state: a waiting sheet has
    // the OK button, and kCancel is chosen only for kStop.
    case CloseBoxAction::kPressOk:
        PressButton();
        break;
    case CloseBoxAction::kNothing:
        break;
    }
}

void ProgressSheet::OnClicked(GtkButton*, gpointer sheet) { static_cast<ProgressSheet*>(sheet)->PressButton(); }

gboolean ProgressSheet::OnDelete(GtkWidget*, GdkEvent*, gpointer sheet)
{
    // The window stays up until the engine hides it, so the user sees the
    // rollback.
    static_cast<ProgressSheet*>(sheet)->CloseBox();
    return TRUE;
}

}  // namespace FrontEnd
