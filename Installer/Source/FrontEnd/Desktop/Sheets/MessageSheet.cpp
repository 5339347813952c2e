#include "FrontEnd/Desktop/Sheets/MessageSheet.h"

#include <gdk/gdkkeysyms.h>

#include <cmath>
#include <utility>

#include "FrontEnd/Desktop/Views/CustomWindow.h"
#include "FrontEnd/Desktop/Views/RolloverImageButton.h"
#include "FrontEnd/MessageList.h"
#include "FrontEnd/SheetTexts.h"
#include "Platform/Bundle.h"
#include "Shared/CommChannel/CommClient.h"
#include "SymbolTable.h"
#include "System/Services/Services.h"

namespace FrontEnd {

namespace {

std::string TextOrEmpty(const char* text) { return text != nullptr ? text : std::string(); }

// A second answer needs a second button; anything else is the first.
std::int32_t ValidAnswer(std::int32_t answer, const std::string& secondTitle)
{
    return answer == 2 && !secondTitle.empty() ? 2 : 1;
}

// The pictures never change while the program runs, so they are read once;
// a missing or bad file stays null and its entries show no picture.
GdkPixbuf* LoadResourceIcon(const char* name)
{
    std::string folder;
    if (!Varnholt::Platform::GetMainBundleResourcesFolder(folder))
        return nullptr;
    const std::string path = folder + name + ".png";
    return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
}

// The skin's background, scaled to the content, drawn before the content's
// children so that they lie on it.
gboolean DrawBackground(GtkWidget* widget, cairo_t* cairo, gpointer image)
{
    GdkPixbuf* pixbuf = static_cast<Varnholt::Skin::SkinImage*>(image)->Pixbuf();
    if (pixbuf == nullptr)
        return FALSE;
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    if (width <= 0 || height <= 0)
        return FALSE;
    cairo_save(cairo);
    cairo_scale(cairo, double(gtk_widget_get_allocated_width(widget)) / width,
                double(gtk_widget_get_allocated_height(widget)) / height);
    gdk_cairo_set_source_pixbuf(cairo, pixbuf, 0, 0);
    cairo_paint(cairo);
    cairo_restore(cairo);
    return FALSE;
}

void ApplyTag(GtkTextBuffer* buffer, GtkTextTag* tag, std::size_t start, std::size_t length)
{
    GtkTextIter from;
    GtkTextIter to;
    gtk_text_buffer_get_iter_at_offset(buffer, &from, gint(start));
    gtk_text_buffer_get_iter_at_offset(buffer, &to, gint(start + length));
    gtk_text_buffer_apply_tag(buffer, tag, &from, &to);
}

void Append(GtkTextBuffer* buffer, const std::string& text, GtkTextTag* tag)
{
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (tag != nullptr)
        gtk_text_buffer_insert_with_tags(buffer, &end, text.data(), gint(text.size()), tag, nullptr);
    else
        gtk_text_buffer_insert(buffer, &end, text.data(), gint(text.size()));
}

// One character either way, so the layout's offsets hold: the icon, or an
// empty attachment when its picture could not be read.
void AppendIcon(GtkTextBuffer* buffer, GdkPixbuf* icon)
{
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (icon != nullptr)
        gtk_text_buffer_insert_pixbuf(buffer, &end, icon);
    else
        gtk_text_buffer_create_child_anchor(buffer, &end);
}

// The address of the link under the buffer position, or null.
const char* LinkTargetAt(GtkTextIter* at)
{
    const char* target = nullptr;
    GSList* tags = gtk_text_iter_get_tags(at);
    for (GSList* t = tags; t != nullptr && target == nullptr; t = t->next)
        target = static_cast<const char*>(g_object_get_data(G_OBJECT(t->data), k_linkTargetKey));
    g_slist_free(tags);
    return target;
}

}  // namespace

GdkPixbuf* MessageIcon(std::int32_t level)
{
    static GdkPixbuf* const message = LoadResourceIcon("Message");
    static GdkPixbuf* const warning = LoadResourceIcon("Warning");
    static GdkPixbuf* const error = LoadResourceIcon("Error");
    const std::string name = MessageIconName(level);
    if (name == "Warning")
        return warning;
    if (name == "Error")
        return error;
    return message;
}

const char* ButtonImageForTitle(const std::string& title)
{
    if (title == LocalizedFormat("{Cancel}"))
        return "btn_cancel";
    if (title == LocalizedFormat("{RepairButton}"))
        return "btn_repair";
    return "btn_ok";  // "{OK}", "{Install}" and every other title
}

void SelectButtonImage(GtkWidget* button, const std::string& title)
{
    RolloverImageButtonSetImagesWithFilename(ROLLOVER_IMAGE_BUTTON(button), ButtonImageForTitle(title));
}

std::string HiddenMessageText(const std::vector<InstallerStatus>& statuses, const std::string& headline)
{
    std::string text = headline + "||";
    for (const InstallerStatus& status : statuses) {
        if (!status.GetMessage().empty())
            text += status.GetMessage() + "\n";
    }
    return text;
}

void SendHiddenMessages(CommClient& client, const std::vector<InstallerStatus>& statuses,
                        const std::string& headline, const std::string& secondButton, bool cancelRequested)
{
    const bool repair = !secondButton.empty() && secondButton == LocalizedFormat("{RepairButton}");
    const std::int32_t kind =
        cancelRequested ? CommClient::kKindErrorWhileCancelling : CommClient::kKindErrorReport;
    // Nobody answers: the controlling process only reports the list.
    client.SendMessage(HiddenMessageText(statuses, headline).c_str(), kind, repair);
}

MessageSheet::MessageSheet(DesktopController& controller, std::vector<InstallerStatus> statuses,
                           std::string headline, std::string firstButton, std::string secondButton,
                           std::int32_t defaultAnswer)
    : m_controller(controller),
      m_statuses(std::move(statuses)),
      m_headlineText(std::move(headline)),
      m_firstTitle(std::move(firstButton)),
      m_secondTitle(std::move(secondButton)),
      m_defaultAnswer(ValidAnswer(defaultAnswer, m_secondTitle)),
      m_result(m_defaultAnswer)
{
}

MessageSheet::~MessageSheet()
{
    // Answered sheets are hidden already; this only guards a sheet
    // destroyed on the main thread while still shown.
    if (m_window != nullptr)
        Hide();
}

void MessageSheet::Build()
{
    m_window = CustomWindowNew();
    gtk_window_set_title(GTK_WINDOW(m_window), ToGtkText(GetProductTitle()).c_str());
    gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&MessageSheet::OnDelete), this);

    // The background fills the window; the content keeps a margin inside.
    GtkWidget* backdrop = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(content), 16);
    gtk_box_pack_start(GTK_BOX(backdrop), content, TRUE, TRUE, 0);
    // A missing skin image leaves the background empty; the sheet works.
    m_backgroundImage = Varnholt::Skin::SkinImageNamed("pref_backgnd.png", true);
    g_signal_connect(backdrop, "draw", G_CALLBACK(&DrawBackground), &m_backgroundImage);

    // Texts come from archives and localisations: plain text, never markup.
    m_headline = gtk_label_new(ToGtkText(m_headlineText).c_str());
    gtk_label_set_use_markup(GTK_LABEL(m_headline), FALSE);
    gtk_label_set_line_wrap(GTK_LABEL(m_headline), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(m_headline), 60);
    gtk_label_set_xalign(GTK_LABEL(m_headline), 0.0f);
    // Light and bold on the skin's dark background.
    PangoAttrList* look = pango_attr_list_new();
    pango_attr_list_insert(look, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_attr_list_insert(look, pango_attr_foreground_new(0xFFFF, 0xFFFF, 0xFFFF));
    gtk_label_set_attributes(GTK_LABEL(m_headline), look);
    pango_attr_list_unref(look);
    gtk_box_pack_start(GTK_BOX(content), m_headline, FALSE, FALSE, 0);

    m_list = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(m_list), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(m_list), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(m_list), GTK_WRAP_WORD_CHAR);
    g_signal_connect(m_list, "button-press-event", G_CALLBACK(&MessageSheet::OnListPress), this);
    g_signal_connect(m_list, "button-release-event", G_CALLBACK(&MessageSheet::OnListRelease), this);
    // A long list scrolls inside a list of fixed size.
    m_scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(m_scrolled), GTK_SHADOW_IN);
    gtk_widget_set_size_request(m_scrolled, 440, 200);
    gtk_container_add(GTK_CONTAINER(m_scrolled), m_list);
    gtk_box_pack_start(GTK_BOX(content), m_scrolled, TRUE, TRUE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    m_button1 = RolloverImageButtonNew(ToGtkText(StripAccelerator(m_firstTitle)).c_str());
    m_button2 = RolloverImageButtonNew(ToGtkText(StripAccelerator(m_secondTitle)).c_str());
    g_signal_connect(m_button1, "clicked", G_CALLBACK(&MessageSheet::OnFirst), this);
    g_signal_connect(m_button2, "clicked", G_CALLBACK(&MessageSheet::OnSecond), this);
    gtk_box_pack_end(GTK_BOX(row), m_button1, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row), m_button2, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(m_window), backdrop);
    gtk_widget_show_all(backdrop);
    // Return presses the first button: it is the default and has the focus,
    // which the read-only list would otherwise take.
    gtk_widget_set_can_default(m_button1, TRUE);
    gtk_window_set_default(GTK_WINDOW(m_window), m_button1);
    gtk_window_set_focus(GTK_WINDOW(m_window), m_button1);
    if (m_secondTitle.empty()) {
        gtk_widget_hide(m_button2);
    } else {
        // Escape presses the second button; without one it does nothing.
        m_escape = gtk_accel_group_new();
        gtk_widget_add_accelerator(m_button2, "clicked", m_escape, GDK_KEY_Escape, GdkModifierType(0),
                                   GtkAccelFlags(0));
        gtk_window_add_accel_group(GTK_WINDOW(m_window), m_escape);
    }
}

void MessageSheet::FillList()
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_list));
    const GdkRGBA grey = {0.5, 0.5, 0.5, 1.0};
    // Created first, so the link tags made later take precedence over it.
    GtkTextTag* greyTag = gtk_text_buffer_create_tag(buffer, "grey", "foreground-rgba", &grey, nullptr);
    GtkTextTag* textTag = gtk_text_buffer_create_tag(buffer, "text", "size-points", 12.0, nullptr);
    GtkTextTag* gapTag = gtk_text_buffer_create_tag(buffer, "gap", "size-points", 7.0, nullptr);

    const MessageListLayout layout = LayoutMessageList(m_statuses);
    std::size_t status = 0;
    for (const MessageListEntry& entry : layout.entries) {
        // The layout skips the empty texts; find the status of this entry.
        while (m_statuses[status].GetMessage().empty())
            ++status;
        AppendIcon(buffer, MessageIcon(m_statuses[status++].GetLevel()));
        Append(buffer, " ", nullptr);
        Append(buffer, entry.text, textTag);
        Append(buffer, "\n", nullptr);
        if (entry.smallBreak != std::string::npos)
            Append(buffer, "\n", gapTag);
    }
    ApplyTag(buffer, greyTag, 0, layout.length);
    for (const MessageListEntry& entry : layout.entries) {
        for (const TextLink& link : entry.links) {
            GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, nullptr, "foreground", "blue", "underline",
                                                         PANGO_UNDERLINE_SINGLE, nullptr);
            g_object_set_data_full(G_OBJECT(tag), k_linkTargetKey, g_strdup(link.target.c_str()), g_free);
            ApplyTag(buffer, tag, link.start, link.length);
        }
    }
    // The list starts at its top, however long it is.
    GtkTextIter top;
    gtk_text_buffer_get_start_iter(buffer, &top);
    gtk_text_buffer_place_cursor(buffer, &top);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_scrolled)), 0.0);
}

void MessageSheet::Show()
{
    m_result = m_defaultAnswer;
    Build();
    FillList();
    m_controller.BeginSheet(m_window);
    m_begun = true;
}

void MessageSheet::Hide()
{
    if (m_window == nullptr)
        return;
    if (m_begun)
        m_controller.EndSheet(m_window);
    m_begun = false;
    if (m_escape != nullptr) {
        gtk_window_remove_accel_group(GTK_WINDOW(m_window), m_escape);
        g_object_unref(m_escape);
        m_escape = nullptr;
    }
    gtk_widget_destroy(m_window);
    m_window = nullptr;
    m_headline = m_scrolled = m_list = m_button1 = m_button2 = nullptr;
    m_pressed = false;
}

void MessageSheet::Press(std::int32_t button)
{
    m_result = button;
    Answer();
}

void MessageSheet::OnFirst(GtkButton*, gpointer sheet) { static_cast<MessageSheet*>(sheet)->Press(1); }

void MessageSheet::OnSecond(GtkButton*, gpointer sheet) { static_cast<MessageSheet*>(sheet)->Press(2); }

gboolean MessageSheet::OnDelete(GtkWidget*, GdkEvent*, gpointer sheet)
{
    // The close box is the first button; answering hides the window.
    static_cast<MessageSheet*>(sheet)->Press(1);
    return TRUE;
}

gboolean MessageSheet::OnListPress(GtkWidget*, GdkEventButton* event, gpointer sheet)
{
    MessageSheet& self = *static_cast<MessageSheet*>(sheet);
    if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
        self.m_pressed = true;
        self.m_pressX = event->x;
        self.m_pressY = event->y;
    }
    return FALSE;
}

// A release over a link where the button went down, with nothing selected,
// is a click on the link; a drag that selects text opens nothing.
gboolean MessageSheet::OnListRelease(GtkWidget* widget, GdkEventButton* event, gpointer sheet)
{
    MessageSheet& self = *static_cast<MessageSheet*>(sheet);
    if (event->button != GDK_BUTTON_PRIMARY || !self.m_pressed)
        return FALSE;
    self.m_pressed = false;
    GtkTextView* view = GTK_TEXT_VIEW(widget);
    if (event->window != gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT))
        return FALSE;
    if (gtk_drag_check_threshold(widget, int(self.m_pressX), int(self.m_pressY), int(event->x), int(event->y)))
        return FALSE;
    GtkTextIter start;
    GtkTextIter end;
    if (gtk_text_buffer_get_selection_bounds(gtk_text_view_get_buffer(view), &start, &end))
        return FALSE;
    int x = 0;
    int y = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, int(event->x), int(event->y), &x, &y);
    GtkTextIter at;
    if (!gtk_text_view_get_iter_at_location(view, &at, x, y))
        return FALSE;
    // OpenURL opens only the schemes it allows; any other link is shown
    // but opens nothing.
    if (const char* target = LinkTargetAt(&at))
        Varnholt::System::OpenURL(target);
    return FALSE;
}

std::int32_t ShowMessageSheet(BlockingDialogQueue& dialogs, DesktopController& controller,
                              const std::vector<InstallerStatus>& statuses, const char* headline,
                              const char* firstButton, const char* secondButton, std::int32_t defaultAnswer)
{
    MessageSheet sheet(controller, statuses, TextOrEmpty(headline), TextOrEmpty(firstButton),
                       TextOrEmpty(secondButton), defaultAnswer);
    dialogs.Run(sheet);
    return sheet.Result();
}

}  // namespace FrontEnd
