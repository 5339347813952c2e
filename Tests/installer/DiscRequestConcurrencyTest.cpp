// A disc request on an install thread started through the bridge: the
// dialog runs on the main thread, reached through the bridge's queue, and
// the install thread waits for its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "FileOperations/DiscRequests.h"
#include "InstallerState.h"
#include "Support/ConflictTree.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"

namespace {

using Varnholt::Test::FindOperation;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedUIBridge;

// The recording bridge whose disc dialog is shown on the main thread, as
// the front end's is: the caller's thread blocks until the main thread has
// run it.
class MainThreadDialogBridge : public RecordingBridge {
public:
    std::atomic<bool> dialogOnMainThread{false};

    std::string RequestDisc(const char* title, const char* checkFile, const char* discName) override
    {
        Dialog dialog{this, title, checkFile, discName, {}};
        RunOnMainThread(&ShowDialog, &dialog, true);
        return dialog.answer;
    }

private:
    struct Dialog {
        MainThreadDialogBridge* bridge;
        const char* title;
        const char* checkFile;
        const char* discName;
        std::string answer;
    };

    static void ShowDialog(void* argument)
    {
        Dialog* dialog = static_cast<Dialog*>(argument);
        dialog->bridge->dialogOnMainThread = dialog->bridge->IsMainThread();
        dialog->answer = dialog->bridge->RecordingBridge::RequestDisc(dialog->title, dialog->checkFile,
                                                                      dialog->discName);
    }
};

struct InstallThread {
    RequestCD* request = nullptr;
    InstallerStatus status;
    std::string source;
    std::atomic<bool> done{false};
};

void RunRequest(void* argument)
{
    InstallThread* thread = static_cast<InstallThread*>(argument);
    thread->status = thread->request->Execute();
    thread->source = g_installerState.GetString(k_sourceRoot);
    thread->done = true;
}

TEST(DiscRequestConcurrencyTest, TheInstallThreadWaitsForTheDialogOnTheMainThread)
{
    ConflictTest::Session session;
    session.engine.SetBootstrapPath("\\nowhere\\");
    MainThreadDialogBridge bridge;
    ScopedUIBridge useBridge(bridge);
    bridge.ScriptDiscAnswers({"\\media\\user\\GAME1\\"});

    const Varnholt::Test::LoadedList loaded =
        LoadFileListText(R"(<disc name="Disc 1" with_title="GAME1" with_file="check.dat"></disc>)");
    InstallThread thread;
    thread.request = FindOperation<RequestCD>(*loaded.list);
    ASSERT_NE(thread.request, nullptr);

    StartUIThread(&RunRequest, &thread);
    ASSERT_TRUE(bridge.DrainUntil([&] { return thread.done.load(); }));
    bridge.FinishThreads();

    EXPECT_TRUE(bridge.dialogOnMainThread);
    EXPECT_EQ(thread.status.GetLevel(), SUCCESS) << thread.status.GetMessage();
    EXPECT_EQ(thread.source, "\\media\\user\\GAME1\\");
    EXPECT_EQ(bridge.CallsOf("RequestDisc").size(), 1u);
}

}  // namespace
