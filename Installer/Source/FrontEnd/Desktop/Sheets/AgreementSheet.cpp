#include "FrontEnd/Desktop/Sheets/AgreementSheet.h"

#include "FrontEnd/Desktop/Sheets/PageSheetLayout.h"
#include "FrontEnd/Desktop/Views/WebView.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

namespace FrontEnd {

// scrollingElement is the element the page scrolls with (the root in
// standards mode, the body in quirks mode).
const char* const k_agreementDistanceScript =
    "(function () {"
    "  var e = document.scrollingElement || document.documentElement;"
    "  if (!e) return 0;"
    "  return Math.max(0, e.scrollHeight - e.clientHeight) - e.scrollTop;"
    "})()";

namespace {

constexpr int k_documentWidth = 560;
constexpr int k_documentHeight = 380;

std::string GateText(AgreementText text)
{
    switch (text) {
    case AgreementText::kScrollToEnd:
        return ToGtkText(InstallerLocalization.Substitute("{ScrollToEnd}"));
    case AgreementText::kConfirm:
        return ToGtkText(InstallerLocalization.Substitute("{ConfirmAgreement}"));
    case AgreementText::kNone:
        break;
    }
    return "";
}

}  // namespace

AgreementSheet::AgreementSheet(DesktopController& controller) : m_controller(controller) { Build(); }

AgreementSheet::~AgreementSheet()
{
    StopTimer();
    if (!m_gate.IsFinished())
        m_controller.EndSheet(m_window);
    // The view goes first: it takes its widget out of the window itself.
    m_view.reset();
    DestroyPageSheet(m_window);
}

void AgreementSheet::Build()
{
    // Links in the licence open in the browser; the licence itself loads.
    m_view = std::make_unique<WebView>(WebViewPolicy::kOpenExternallyButOwnDocument);
    PageSheetLayout layout = NewPageSheet(m_view->Widget(), k_documentWidth, k_documentHeight);
    m_window = layout.window;

    m_text = gtk_label_new("");
    gtk_label_set_use_markup(GTK_LABEL(m_text), FALSE);
    gtk_label_set_xalign(GTK_LABEL(m_text), 0.0f);
    gtk_box_pack_start(GTK_BOX(layout.column), m_text, FALSE, FALSE, 0);

    // Titles as plain labels: an '_' in a localised text stays an '_'.
    m_second = gtk_button_new_with_label("");
    m_first = gtk_button_new_with_label("");
    gtk_container_add(GTK_CONTAINER(layout.buttons), m_second);
    gtk_container_add(GTK_CONTAINER(layout.buttons), m_first);
    g_signal_connect(m_first, "clicked", G_CALLBACK(&AgreementSheet::OnFirst), this);
    g_signal_connect(m_second, "clicked", G_CALLBACK(&AgreementSheet::OnSecond), this);
    gtk_widget_show_all(layout.column);
}

void AgreementSheet::Show(const std::string& document, const std::string& firstTitle,
                          const std::string& secondTitle, RtfSheetCallback callback, bool scrollToEnd)
{
    // A sheet still up from an earlier call is replaced; its timer goes.
    const bool alreadyShown = !m_gate.IsFinished();
    StopTimer();
    m_callback = callback;
    m_readingPending = false;
    m_ticks = 0;
    m_readings = 0;
    const unsigned show = ++m_show;
    m_gate.Begin(scrollToEnd);

    m_view->SetLoadHandler([this, show](bool loaded) {
        if (show == m_show)
            DocumentLoaded(loaded);
    });
    m_view->Load("file://" + EscapeFileURL(document));
    gtk_button_set_label(GTK_BUTTON(m_first), ToGtkText(firstTitle).c_str());
    gtk_button_set_label(GTK_BUTTON(m_second), ToGtkText(secondTitle).c_str());
    ShowGate();
    if (m_gate.WantsTimer())
        m_timer = g_timeout_add(k_agreementReadingMilliseconds, &AgreementSheet::OnTick, this);
    if (!alreadyShown)
        m_controller.BeginSheet(m_window);
}

void AgreementSheet::ShowGate()
{
    gtk_label_set_text(GTK_LABEL(m_text), GateText(m_gate.Text()).c_str());
    gtk_widget_set_sensitive(m_first, m_gate.FirstButtonEnabled());
}

void AgreementSheet::StopTimer()
{
    if (m_timer != 0)
        g_source_remove(m_timer);
    m_timer = 0;
}

void AgreementSheet::DocumentLoaded(bool ok)
{
    m_gate.DocumentLoaded(ok);
    // The reading starts from the top of the licence, whatever the page's
    // own scripts did while it loaded.
    if (m_gate.WantsReading())
        m_view->RunScript("window.scrollTo(0, 0)", [](const WebScriptResult&) {});
}

gboolean AgreementSheet::OnTick(gpointer data)
{
    AgreementSheet* sheet = static_cast<AgreementSheet*>(data);
    ++sheet->m_ticks;
    if (!sheet->m_gate.WantsTimer()) {
        sheet->m_timer = 0;
        return G_SOURCE_REMOVE;
    }
    // The page answers asynchronously; one question at a time is enough.
    if (sheet->m_gate.WantsReading() && !sheet->m_readingPending)
        sheet->TakeReading();
    return G_SOURCE_CONTINUE;
}

void AgreementSheet::TakeReading()
{
    m_readingPending = true;
    const unsigned show = m_show;
    m_view->RunScript(k_agreementDistanceScript, [this, show](const WebScriptResult& result) {
        if (show != m_show)
            return;
        m_readingPending = false;
        ++m_readings;
        if (!result.ok || !result.isNumber || !m_gate.Reading(result.number))
            return;
        StopTimer();
        ShowGate();
    });
}

void AgreementSheet::Finish(int button)
{
    // A press of agree while the gate holds it back is no answer.
    if (button == 1 && !m_gate.FirstButtonEnabled())
        return;
    if (!m_gate.Finish())
        return;
    StopTimer();
    const RtfSheetCallback callback = m_callback;
    m_callback = nullptr;
    m_controller.EndSheet(m_window);
    if (callback != nullptr)
        callback(button);
}

void AgreementSheet::OnFirst(GtkButton*, gpointer sheet) { static_cast<AgreementSheet*>(sheet)->ClickFirst(); }
void AgreementSheet::OnSecond(GtkButton*, gpointer sheet) { static_cast<AgreementSheet*>(sheet)->ClickSecond(); }

}  // namespace FrontEnd
