// The install-path sheet: asks where to install when no path is preset. It
// shows the destination as a path view, the installation size and the free
// space, the folder check's message, and the buttons Cancel, Install and
// Select Folder. It ends by calling the engine back with the chosen install
// path, or with no path when cancelled. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/Views/PathView.h"
#include "Seams/UIBridge.h"

namespace FrontEnd {

// Asks for a folder starting in start ('/' form); true with the chosen
// folder made canonical (links resolved), false when cancelled.
using FolderChooser = std::function<bool(GtkWindow* parent, const std::string& start, std::string& chosen)>;

// The real chooser: a modal GtkFileChooserDialog for one folder.
bool RunFolderChooser(GtkWindow* parent, const std::string& start, std::string& chosen);
// Its dialog, unshown: select-folder mode, folders may be made, starting in
// start, accepted with "{Choose}" and refused with "{Cancel}".
GtkWidget* NewFolderChooserDialog(GtkWindow* parent, const std::string& start);
// The folder as the sheet keeps it: canonical when it exists.
std::string CanonicalFolder(const std::string& folder);

class PathSheet {
public:
    PathSheet(DesktopController& controller, FolderChooser chooser = RunFolderChooser,
              std::unique_ptr<PathFileSystem> fileSystem = std::make_unique<HostPathFileSystem>());
    ~PathSheet();
    PathSheet(const PathSheet&) = delete;
    PathSheet& operator=(const PathSheet&) = delete;

    // Folders in internal form; the product name heads the sheet (plain
    // text; none when empty). Returns at once, the callback runs later.
    void Show(const std::string& baseFolder, const std::string& productName, const std::string& appendFolder,
              std::uint64_t installSize, std::int32_t folderRule, InstallSheetCallback callback);

    void ClickSelectFolder();
    void ClickInstall() { Finish(true); }
    void ClickCancel() { Finish(false); }

    GtkWidget* Window() const { return m_window; }
    GtkWidget* InstallButton() const { return m_install; }
    GtkWidget* CancelButton() const { return m_cancel; }
    GtkWidget* SelectButton() const { return m_select; }
    GtkWidget* ProductLabel() const { return m_product; }
    const PathView& View() const { return *m_view; }
    std::string ProductText() const;
    std::string Message() const;
    std::string SizeText() const;
    std::string FreeSpaceText() const;
    const std::string& Folder() const { return m_folder; }
    bool IsShown() const { return m_shown; }

private:
    void Build();
    void ShowProductName(const std::string& productName);
    void MeasureBaseHeight();
    void SetFolder(const std::string& folder);
    void Validate();
    void Finish(bool install);
    static void OnSelect(GtkButton*, gpointer sheet);
    static void OnInstall(GtkButton*, gpointer sheet);
    static void OnCancel(GtkButton*, gpointer sheet);

    DesktopController& m_controller;
    FolderChooser m_chooser;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_product = nullptr;
    GtkWidget* m_sizeValue = nullptr;
    GtkWidget* m_freeValue = nullptr;
    GtkWidget* m_message = nullptr;
    GtkWidget* m_cancel = nullptr;
    GtkWidget* m_install = nullptr;
    GtkWidget* m_select = nullptr;
    std::unique_ptr<PathFileSystem> m_pendingFileSystem;
    std::unique_ptr<PathView> m_view;
    std::string m_folder;  // '/' form
    std::string m_append;  // '/' form
    std::int32_t m_rule = 0;
    InstallSheetCallback m_callback = nullptr;
    bool m_shown = false;
};

}  // namespace FrontEnd
