// The dialog that asks the user to insert a disc.
//
// A caller that needs a disc which is not mounted waits in RequestDisc while
// the dialog names the disc. Twice a second the dialog looks for it; when it
// is there the dialog closes by itself and the caller gets the disc's root,
// when it is not, every mounted optical disc is ejected so that a wrong one
// comes out of the drive. Cancel answers an empty text. There is no time
// limit. The dialog is modal and takes its turn among the other blocking
// dialogs, so each request gets its own answer; it is not a counted sheet.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "FrontEnd/Desktop/BlockingDialogs.h"
#include "FrontEnd/Discs.h"

namespace FrontEnd {

class DiscRequestDialog : public BlockingDialog {
public:
    // The volume name and check file select the disc (InstallerFindDisc);
    // the display name is what the user is told to insert.
    DiscRequestDialog(std::string volumeName, std::string checkFile, std::string displayName,
                      VolumeSources sources);
    ~DiscRequestDialog() override;
    DiscRequestDialog(const DiscRequestDialog&) = delete;
    DiscRequestDialog& operator=(const DiscRequestDialog&) = delete;

    void Show() override;
    void Hide() override;
    void SetCancelAnswer() override { m_response.clear(); }

    // The found disc's root in internal form; empty after Cancel. Read by
    // the caller once the dialog has been answered.
    const std::string& Response() const { return m_response; }

    // Main thread, while shown: the widgets, for the tests.
    GtkWidget* Window() const { return m_window; }
    GtkWidget* Prompt() const { return m_prompt; }
    GtkWidget* CancelButton() const { return m_cancel; }

private:
    static gboolean OnTick(gpointer dialog);
    static void OnCancel(GtkButton*, gpointer dialog);
    // True when the disc was found and the dialog answered.
    bool LookForDisc();

    const std::string m_volumeName;
    const std::string m_checkFile;
    const std::string m_displayName;
    const VolumeSources m_sources;
    std::string m_response;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_prompt = nullptr;
    GtkWidget* m_cancel = nullptr;
    guint m_timer = 0;
};

// Any thread: asks for the disc and waits for the answer: the disc's root in
// internal form, or "" when the user cancelled (or the program closes).
// Null texts count as empty.
std::string RequestDisc(BlockingDialogQueue& dialogs, const char* volumeName, const char* checkFile,
                        const char* displayName,
                        const VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());

}  // namespace FrontEnd
