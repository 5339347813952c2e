#pragma once

// A stand-in for the install engine. The test sets the answers (options,
// stop flag, bootstrap path, data-file lookups, log path, dialog buttons);
// every log line, status, post-launch program and dialog is recorded. Safe to
// call from several threads; the accessors answer copies.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Seams/EngineServices.h"

namespace Varnholt::Test {

class ScriptedEngine : public EngineServices {
public:
    // One ShowMessages call as it was made, with the button it was answered.
    struct Dialog {
        std::vector<InstallerStatus> statuses;
        std::string title;
        std::string firstButton;
        std::string secondButton;
        int32_t defaultButton = 0;
        int32_t answer = 0;
    };

    // --- Script.
    void SetOption(int32_t index, std::string value);
    void SetBootstrapPath(std::string path);
    // FindDataFile(relativePath) answers fullPath; others answer "".
    void SetDataFile(std::string relativePath, std::string fullPath);
    // FindDataFileInArchive(archive, name) answers memberPath; others "".
    void SetDataFileInArchive(QFileArchive archive, std::string name, std::string memberPath);
    void SetInstallLogPath(std::string path);
    // Answers of the next ShowMessages calls, in order; once they are used
    // up every call answers its default button.
    void ScriptButtons(std::vector<int32_t> buttons);
    // Clears or sets the stop request.
    void SetCancelRequested(bool requested);
    void SetPatchList(std::vector<std::string> list);
    // The preset install path before anything sets it.
    void SetInstallPath(std::string path);
    void SetGameStreaming(bool streaming);
    void SetTemporaryDataFolder(std::string folder);

    // --- Records.
    std::vector<std::string> LogLines() const;
    std::vector<InstallerStatus> LogStatuses() const;
    // Every program set, in call order, in '/' form (as the engine keeps it).
    std::vector<std::string> PostLaunchPrograms() const;
    std::vector<Dialog> Dialogs() const;
    uint32_t CancelCalls() const { return m_cancelCalls.load(); }
    // Option indexes asked for, in order.
    std::vector<int32_t> OptionsAsked() const;
    // Every InstallerSetInstallPath argument, in order.
    std::vector<std::string> InstallPathsSet() const;
    // Every InstallerInitializeGameStreaming manifest, in order.
    std::vector<std::string> StreamingManifests() const;

    // --- EngineServices.
    std::string InstallerOption(int32_t index) override;
    bool IsCancelRequested() override;
    void Cancel() override;
    std::string InstallerGetBootstrapPath() override;
    std::string FindDataFile(const char* relativePath) override;
    std::string FindDataFileInArchive(QFileArchive archive, const char* name) override;
    std::string GetInstallLogPath() override;
    void InstallLogAddLine(const char* text) override;
    void InstallLogAddStatus(const InstallerStatus& status) override;
    void InstallerSetPostLaunchProgram(const char* path) override;
    int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title, const char* firstButton,
                         const char* secondButton, int32_t defaultButton) override;
    std::vector<std::string> InstallerGetPatchList() override;
    std::string InstallerGetInstallPath() override;
    void InstallerSetInstallPath(const char* path) override;
    bool InstallerIsGameStreaming() override;
    // Records the manifest and sets the streaming flag to whether it is a
    // plain file, as the engine does; nothing streams.
    void InstallerInitializeGameStreaming(const char* manifestPath) override;
    std::string GetTemporaryDataFolder() override;

private:
    mutable std::mutex m_mutex;
    std::map<int32_t, std::string> m_options;
    std::string m_bootstrapPath;
    std::map<std::string, std::string> m_dataFiles;
    std::map<std::pair<QFileArchive, std::string>, std::string> m_archiveDataFiles;
    std::string m_installLogPath;
    std::deque<int32_t> m_buttons;
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<uint32_t> m_cancelCalls{0};

    std::vector<std::string> m_logLines;
    std::vector<InstallerStatus> m_logStatuses;
    std::vector<std::string> m_postLaunchPrograms;
    std::vector<Dialog> m_dialogs;
    std::vector<int32_t> m_optionsAsked;

    std::vector<std::string> m_patchList;
    std::string m_installPath;
    bool m_gameStreaming = false;
    std::string m_temporaryDataFolder;
    std::vector<std::string> m_installPathsSet;
    std::vector<std::string> m_streamingManifests;
};

}  // namespace Varnholt::Test
