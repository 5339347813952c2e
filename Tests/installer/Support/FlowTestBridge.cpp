/*
 * Plays the user's part in an install run: a sheet call is recorded and its scripted answer handed
 * to RunOnMainThread instead of being given at once. The callback and answer travel in a heap
 * object that the matching Deliver function frees after the call. The message and stop button
 * overrides pass to EngineTestBridge first and then run their hook, which is used up by firing.
 */
#include "Support/FlowTestBridge.h"

namespace Varnholt::Test {

namespace {

struct AgreementPost {
    RtfSheetCallback callback;
    int32_t button;
};
void DeliverAgreement(void* argument)
{
    auto* post = static_cast<AgreementPost*>(argument);
    post->callback(post->button);
    delete post;
}

struct PathPost {
    InstallSheetCallback callback;
    std::string path;
    std::string appended;
};
void DeliverPath(void* argument)
{
    auto* post = static_cast<PathPost*>(argument);
    // An empty path goes out as null, the cancelled case. Both pointers point into the post, so
    // the callback can use them only until it returns.
    post->callback(post->path.empty() ? nullptr : post->path.c_str(), post->appended.c_str());
    delete post;
}

}  // namespace

void FlowTestBridge::OnProgressText(std::string text, std::function<void()> hook)
{
    m_hookText = std::move(text);
    m_hook = std::move(hook);
}

void FlowTestBridge::ProgressSheetSetMessage(const char* message, const char* detail, int32_t flag)
{
    EngineTestBridge::ProgressSheetSetMessage(message, detail, flag);
    if (m_hook && m_hookText == message) {
        // The member is emptied before the call, so the same text posted again finds no hook, and
        // a hook that sets a new one does not have it wiped.
        auto hook = std::move(m_hook);
        m_hook = nullptr;
        hook();
    }
}

void FlowTestBridge::ProgressSheetDisableStop()
{
    EngineTestBridge::ProgressSheetDisableStop();
    if (m_disableStopHook) {
        auto hook = std::move(m_disableStopHook);
        m_disableStopHook = nullptr;
        hook();
    }
}

void FlowTestBridge::ProgressSheetShow(const char* page)
{
    RecordCall("ProgressSheetShow", {page});
}

void FlowTestBridge::ProgressSheetHide() { RecordCall("ProgressSheetHide", {}); }

void FlowTestBridge::ProgressSheetWaitForOK() { RecordCall("ProgressSheetWaitForOK", {}); }

void FlowTestBridge::ShowRtfSheet(const char* document, const char* title, const char* firstButton,
                                  const char* secondButton, RtfSheetCallback callback, bool scrollToEndGate)
{
    RecordCall("ShowRtfSheet", {document, title, firstButton, secondButton, scrollToEndGate ? "gate" : "no gate"});
    RunOnMainThread(DeliverAgreement, new AgreementPost{callback, m_agreement}, false);
}

void FlowTestBridge::ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                                   uint64_t installSize, bool, int32_t, InstallSheetCallback callback)
{
    RecordCall("ShowPathSheet", {baseFolder, productName, appendFolder, std::to_string(installSize)});
    std::string path;
    // No separator is put between the parts: the answer "\Games\" with "Zyrhold" gives
    // "\Games\Zyrhold\", so the answer must bring its own final '\'.
    if (!m_pathAnswer.empty())
        path = m_pathAnswer + appendFolder + "\\";
    RunOnMainThread(DeliverPath, new PathPost{callback, path, appendFolder}, false);
}

InstallerStatus FlowTestBridge::InstallerCanInstallToPath(const char* path)
{
    RecordCall("InstallerCanInstallToPath", {path});
    return InstallerStatus();
}

void FlowTestBridge::InstallerNotifyUser(const char* title, const char* message)
{
    RecordCall("InstallerNotifyUser", {title, message});
}

void FlowTestBridge::InstallerCancelAndQuit()
{
    EngineTestBridge::InstallerCancelAndQuit();
    // Set last, so a thread that sees QuitAsked() true knows the base class's handling has
    // returned.
    m_quit = true;
}

}  // namespace Varnholt::Test
