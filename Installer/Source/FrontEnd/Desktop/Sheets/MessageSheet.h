// The message sheet: a list of results (warnings of a phase, a failed
// install, a question such as whether to go on despite conflicts) with a
// headline and one or two buttons, and the button the user pressed as its
// answer.
//
// The sheet is a blocking dialog: each request waits its turn, shows alone
// and gets its own answer, whether it came from the install thread, the
// interface-data worker or the main thread. While it is up the sheet is
// counted (quitting is refused) and modal (the other windows take no input);
// functions posted from other threads keep running behind it.
//
//   list       a read-only text view, grey, word-wrapped, scrolled to the
//              top: for every status with a text, its level's icon, a blank,
//              the text in 12 points with its web and mail addresses as
//              links, then a gap (a line break and a 7-point one); the last
//              gap ends after its first line break
//   buttons    the callers' titles without their accelerators; Escape
//              presses the second while it is shown; the close box is the
//              first
//   links      open on a button release over them without a drag, through
//              OpenURL, which opens only the schemes it allows
//
// In hidden processing nothing is shown: the list goes to the controlling
// process and the caller's default answer comes back at once.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FrontEnd/Desktop/BlockingDialogs.h"
#include "FrontEnd/Desktop/DesktopController.h"
#include "InstallerStatus.h"
#include "Shared/SkinHandling/SkinImage.h"

class CommClient;

namespace FrontEnd {

class MessageSheet : public BlockingDialog {
public:
    // Any thread; nothing of GTK is touched before Show. An empty second
    // title gives a sheet with one button.
    MessageSheet(DesktopController& controller, std::vector<InstallerStatus> statuses, std::string headline,
                 std::string firstButton, std::string secondButton, std::int32_t defaultAnswer);
    ~MessageSheet() override;
    MessageSheet(const MessageSheet&) = delete;
    MessageSheet& operator=(const MessageSheet&) = delete;

    void Show() override;
    void Hide() override;
    // A closing program answers for the user with the caller's default.
    void SetCancelAnswer() override { m_result = m_defaultAnswer; }

    // 1 or 2; read by the caller once the sheet has been answered.
    std::int32_t Result() const { return m_result; }

    // Main thread, while shown: the widgets, for the tests.
    GtkWidget* Window() const { return m_window; }
    GtkWidget* Headline() const { return m_headline; }
    GtkWidget* List() const { return m_list; }
    GtkWidget* ScrolledList() const { return m_scrolled; }
    GtkWidget* FirstButton() const { return m_button1; }
    GtkWidget* SecondButton() const { return m_button2; }

private:
    void Build();
    void FillList();
    void Press(std::int32_t button);
    static void OnFirst(GtkButton*, gpointer sheet);
    static void OnSecond(GtkButton*, gpointer sheet);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer sheet);
    static gboolean OnListPress(GtkWidget*, GdkEventButton* event, gpointer sheet);
    static gboolean OnListRelease(GtkWidget*, GdkEventButton* event, gpointer sheet);

    DesktopController& m_controller;
    const std::vector<InstallerStatus> m_statuses;
    const std::string m_headlineText;
    const std::string m_firstTitle;
    const std::string m_secondTitle;
    const std::int32_t m_defaultAnswer;
    std::int32_t m_result;
    Varnholt::Skin::SkinImage m_backgroundImage;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_headline = nullptr;
    GtkWidget* m_scrolled = nullptr;
    GtkWidget* m_list = nullptr;
    GtkWidget* m_button1 = nullptr;
    GtkWidget* m_button2 = nullptr;
    GtkAccelGroup* m_escape = nullptr;
    bool m_begun = false;
    // Where the pointer went down in the list, to tell a click from a drag.
    double m_pressX = 0.0;
    double m_pressY = 0.0;
    bool m_pressed = false;
};

// The name of a text-view tag that makes a link, and the address it holds
// (as the tag's "varnholt-link" data).
constexpr const char* k_linkTargetKey = "varnholt-link";

// The picture of a level's icon ("Message.png", "Warning.png", "Error.png"
// of the bundle's resource folder, not of the skin), loaded once per
// process; null when the file is missing or bad. Main thread.
GdkPixbuf* MessageIcon(std::int32_t level);

// The skin images of a button by its title: "btn_ok" for the localised
// "{OK}", "btn_cancel" for "{Cancel}", "btn_repair" for "{RepairButton}",
// "btn_ok" for any other title. The sheet's buttons show their titles
// without images, so it does not use this.
const char* ButtonImageForTitle(const std::string& title);
void SelectButtonImage(GtkWidget* button, const std::string& title);

// The text a controlling process receives for a list: the headline, "||",
// then every non-empty text followed by "\n".
std::string HiddenMessageText(const std::vector<InstallerStatus>& statuses, const std::string& headline);
// Sends the list without waiting for a reply: kind 3 while a stop is
// requested, else 1; the repair flag when the second title is the localised
// "{RepairButton}".
void SendHiddenMessages(CommClient& client, const std::vector<InstallerStatus>& statuses,
                        const std::string& headline, const std::string& secondButton, bool cancelRequested);

// Any thread: shows the list as a message sheet in its turn and waits for
// the answer, 1 or 2. Null texts count as empty.
std::int32_t ShowMessageSheet(BlockingDialogQueue& dialogs, DesktopController& controller,
                              const std::vector<InstallerStatus>& statuses, const char* headline,
                              const char* firstButton, const char* secondButton, std::int32_t defaultAnswer);

}  // namespace FrontEnd
