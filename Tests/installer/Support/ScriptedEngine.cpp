/*
 * Answers install engine calls with values a test stored beforehand and records what the calling
 * code did. Setters, engine calls and accessors share one mutex, held only inside a single method;
 * no method here calls another, so it is not locked twice by one thread. The stop request and its
 * call count are atomics outside that mutex. The install path, the streaming flag and the stop
 * request can be written from both sides, by the test and by engine calls, and a read gives the
 * latest write. Reading a record does not empty it.
 */
#include "ScriptedEngine.h"

#include "StringUtilities.h"
#include "System/File/FileStack.h"

namespace Varnholt::Test {

void ScriptedEngine::SetOption(int32_t index, std::string value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting the same index again replaces the earlier value, so a test can change an answer
    // midway.
    m_options[index] = std::move(value);
}

void ScriptedEngine::SetBootstrapPath(std::string path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bootstrapPath = std::move(path);
}

void ScriptedEngine::SetDataFile(std::string relativePath, std::string fullPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key is compared character by character, so a lookup must use the same case and slashes
    // as the path given here.
    m_dataFiles[std::move(relativePath)] = std::move(fullPath);
}

void ScriptedEngine::SetDataFileInArchive(QFileArchive archive, std::string name, std::string memberPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The archive is part of the key, so one name can have a different answer in each archive.
    m_archiveDataFiles[{archive, std::move(name)}] = std::move(memberPath);
}

void ScriptedEngine::SetInstallLogPath(std::string path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_installLogPath = std::move(path);
}

void ScriptedEngine::ScriptButtons(std::vector<int32_t> buttons)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the queue: answers left over from an earlier script are dropped, and an empty list
    // brings back the default buttons.
    m_buttons.assign(buttons.begin(), buttons.end());
}

// Leaves the count behind CancelCalls alone, so a test can request a stop and still tell whether
// the code under test called Cancel itself.
void ScriptedEngine::SetCancelRequested(bool requested) { m_cancelRequested.store(requested); }

std::vector<std::string> ScriptedEngine::LogLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logLines;
}

std::vector<InstallerStatus> ScriptedEngine::LogStatuses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logStatuses;
}

std::vector<std::string> ScriptedEngine::PostLaunchPrograms() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_postLaunchPrograms;
}

std::vector<ScriptedEngine::Dialog> ScriptedEngine::Dialogs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dialogs;
}

std::vector<int32_t> ScriptedEngine::OptionsAsked() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_optionsAsked;
}

std::string ScriptedEngine::InstallerOption(int32_t index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the lookup, so options that were never set are listed too, and repeated
    // questions appear repeatedly.
    m_optionsAsked.push_back(index);
    auto found = m_options.find(index);
    return found == m_options.end() ? std::string() : found->second;
}

bool ScriptedEngine::IsCancelRequested() { return m_cancelRequested.load(); }

void ScriptedEngine::Cancel()
{
    // The count rises before the flag is set, so a thread that sees the stop requested by this
    // call also sees it counted.
    m_cancelCalls.fetch_add(1);
    m_cancelRequested.store(true);
}

std::string ScriptedEngine::InstallerGetBootstrapPath()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bootstrapPath;
}

std::string ScriptedEngine::FindDataFile(const char* relativePath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_dataFiles.find(relativePath);
    return found == m_dataFiles.end() ? std::string() : found->second;
}

std::string ScriptedEngine::FindDataFileInArchive(QFileArchive archive, const char* name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_archiveDataFiles.find({archive, name});
    return found == m_archiveDataFiles.end() ? std::string() : found->second;
}

std::string ScriptedEngine::GetInstallLogPath()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installLogPath;
}

void ScriptedEngine::InstallLogAddLine(const char* text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logLines.emplace_back(text);
}

void ScriptedEngine::InstallLogAddStatus(const InstallerStatus& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logStatuses.push_back(status);
}

void ScriptedEngine::InstallerSetPostLaunchProgram(const char* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_postLaunchPrograms.push_back(ToSlashPath(path));
}

int32_t ScriptedEngine::ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                                     const char* firstButton, const char* secondButton, int32_t defaultButton)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The last two fields both start as the default button: one records what the caller passed,
    // the other is the answer unless a scripted one replaces it below.
    Dialog dialog{statuses, title, firstButton, secondButton, defaultButton, defaultButton};
    if (!m_buttons.empty())
    {
        // With buttons {2} and a default of 1, the first call answers 2 and the second 1. The
        // scripted number is not checked against the buttons offered.
        dialog.answer = m_buttons.front();
        m_buttons.pop_front();
    }
    // Stored only now because the record is a copy and must already hold the final answer.
    m_dialogs.push_back(dialog);
    return dialog.answer;
}

void ScriptedEngine::SetPatchList(std::vector<std::string> list)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_patchList = std::move(list);
}

void ScriptedEngine::SetInstallPath(std::string path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_installPath = std::move(path);
}

void ScriptedEngine::SetGameStreaming(bool streaming)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gameStreaming = streaming;
}

void ScriptedEngine::SetTemporaryDataFolder(std::string folder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_temporaryDataFolder = std::move(folder);
}

std::vector<std::string> ScriptedEngine::InstallPathsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installPathsSet;
}

std::vector<std::string> ScriptedEngine::StreamingManifests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamingManifests;
}

std::vector<std::string> ScriptedEngine::InstallerGetPatchList()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_patchList;
}

std::string ScriptedEngine::InstallerGetInstallPath()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installPath;
}

void ScriptedEngine::InstallerSetInstallPath(const char* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_installPath = path;
    // Only this engine call adds to the record; a path preset through SetInstallPath does not
    // appear there.
    m_installPathsSet.emplace_back(path);
}

bool ScriptedEngine::InstallerIsGameStreaming()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gameStreaming;
}

void ScriptedEngine::InstallerInitializeGameStreaming(const char* manifestPath)
{
    // Checked before the mutex is taken, so calls from other threads do not wait for it.
    const bool plainFile = Varnholt::File::IsPlainFile(manifestPath);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamingManifests.emplace_back(manifestPath);
    // Overwrites whatever SetGameStreaming chose: a path that is not a plain file turns streaming
    // off again.
    m_gameStreaming = plainFile;
}

std::string ScriptedEngine::GetTemporaryDataFolder()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_temporaryDataFolder;
}

}  // namespace Varnholt::Test
