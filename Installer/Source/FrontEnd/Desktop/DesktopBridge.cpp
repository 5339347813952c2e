#include "FrontEnd/Desktop/DesktopBridge.h"

#include "Engine/InstallerEngine.h"
#include "FrontEnd/Desktop/CompletionNotice.h"
#include "FrontEnd/Desktop/Sheets/DiscRequestDialog.h"
#include "FrontEnd/Desktop/Sheets/MessageSheet.h"
#include "FrontEnd/PlatformQueries.h"
#include "FrontEnd/SheetTexts.h"
#include "FrontEnd/SingleInstance.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace FrontEnd {

DesktopBridge::DesktopBridge(MainThreadQueue& queue, DesktopController& controller)
    : UnattendedBridge(queue, stdout, stderr), m_controller(controller), m_mainQueue(queue)
{
    SetQuitHandler([this] { m_controller.RequestQuit(); });
}

void DesktopBridge::ServeToggle(void* bridge) { static_cast<DesktopBridge*>(bridge)->m_controller.ShowToggle(); }

void DesktopBridge::ServeWake(void* bridge) { static_cast<DesktopBridge*>(bridge)->m_controller.WakeUp(); }

void DesktopBridge::InstallerToggleProgressSheet() { m_mainQueue.Post(&ServeToggle, this, false); }

bool DesktopBridge::InstallerIsAlreadyRunning()
{
    const std::string name = InstallerProductData.Substitute("(Varnholt Entertainment) {ProductName} Installer");
    return GetInstanceEndpoint().FindOrRegister(name, [this] { m_mainQueue.Post(&ServeWake, this, false); });
}

std::string DesktopBridge::RequestDisc(const char* title, const char* checkFile, const char* discName)
{
    if (m_dialogs == nullptr)
        return UnattendedBridge::RequestDisc(title, checkFile, discName);
    return FrontEnd::RequestDisc(*m_dialogs, title, checkFile, discName);
}

// The waiting install thread's side of OK: lives on its stack until the
// press (or a request that finds no sheet) releases it.
struct OkWaiter {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;

    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        released.notify_all();
    }
};

struct DesktopBridge::SheetRequest {
    enum Kind { kShow, kHide, kBar, kMessage, kWaitForOk, kDisableStop };
    SheetRequest(DesktopBridge* owner, Kind what) : bridge(owner), kind(what) {}
    DesktopBridge* bridge;
    Kind kind;
    float value = 0.0f;
    std::string text;  // a copy: the caller's string may go at once
    OkWaiter* waiter = nullptr;
};

// Main thread. Requests that were not waited for are owned here and freed
// after use; with no current sheet a request has no effect, except that a
// waiter is let go rather than left blocked for a press that cannot come.
void DesktopBridge::ServeSheetRequest(void* argument)
{
    SheetRequest* request = static_cast<SheetRequest*>(argument);
    ProgressSheet* sheet = request->bridge->m_progressSheet;
    if (sheet == nullptr) {
        if (request->waiter != nullptr)
            request->waiter->Release();
        return;
    }
    switch (request->kind) {
    case SheetRequest::kShow:
        sheet->Show(request->text);
        break;
    case SheetRequest::kHide:
        sheet->Hide();
        break;
    case SheetRequest::kBar:
        sheet->UpdateBar(request->value);
        break;
    case SheetRequest::kMessage:
        sheet->SetMessage(request->text.c_str());
        break;
    case SheetRequest::kWaitForOk: {
        OkWaiter* waiter = request->waiter;
        sheet->WaitForOk([waiter] { waiter->Release(); });
        break;
    }
    case SheetRequest::kDisableStop:
        sheet->DisableStop();
        break;
    }
}

void DesktopBridge::ProgressSheetShow(const char* page)
{
    // A page path (the notes page) shows the HTML sheet.
    SheetRequest request{this, SheetRequest::kShow};
    request.text = page == nullptr ? "" : page;
    m_mainQueue.Post(&ServeSheetRequest, &request, true);
}

void DesktopBridge::ProgressSheetHide()
{
    SheetRequest request{this, SheetRequest::kHide};
    m_mainQueue.Post(&ServeSheetRequest, &request, true);
}

void DesktopBridge::ProgressSheetUpdateBar(float value, float, const char*)
{
    // Download lines come with -1 and would change nothing on the sheet.
    if (!(value > 0.0f))
        return;
    auto* request = new SheetRequest{this, SheetRequest::kBar};
    request->value = value;
    m_mainQueue.Post(&ServeAndFree, request, false);
}

void DesktopBridge::ProgressSheetSetMessage(const char* message, const char*, std::int32_t)
{
    auto* request = new SheetRequest{this, SheetRequest::kMessage};
    request->text = message == nullptr ? "" : message;
    m_mainQueue.Post(&ServeAndFree, request, false);
}

void DesktopBridge::ProgressSheetDisableStop()
{
    m_mainQueue.Post(&ServeAndFree, new SheetRequest{this, SheetRequest::kDisableStop}, false);
}

void DesktopBridge::ProgressSheetWaitForOK()
{
    // The main thread serves the press; waiting there would never end.
    if (m_mainQueue.IsMainThread())
        Varnholt::Error::AssertionFailed("!IsMainThread()", "ProgressSheetWaitForOK would deadlock", __FILE__,
                                         __LINE__);
    OkWaiter waiter;
    auto* request = new SheetRequest{this, SheetRequest::kWaitForOk};
    request->waiter = &waiter;
    m_mainQueue.Post(&ServeAndFree, request, false);
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.released.wait(lock, [&waiter] { return waiter.done; });
}

void DesktopBridge::ServeAndFree(void* argument)
{
    std::unique_ptr<SheetRequest> request(static_cast<SheetRequest*>(argument));
    ServeSheetRequest(request.get());
}

namespace {

// The agreement's request, with copies of its texts; it lives on the
// caller's stack, which waits until the sheet is up.
struct RtfSheetRequest {
    DesktopBridge* bridge;
    std::string document;  // '/' form
    std::string firstTitle;
    std::string secondTitle;
    RtfSheetCallback callback;
    bool scrollToEnd;
};

std::string Copy(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

AgreementSheet& DesktopBridge::Agreement()
{
    if (!m_agreementSheet)
        m_agreementSheet = std::make_unique<AgreementSheet>(m_controller);
    return *m_agreementSheet;
}

void DesktopBridge::ShowRtfSheet(const char* document, const char*, const char* firstButton,
                                 const char* secondButton, RtfSheetCallback callback, bool scrollToEndGate)
{
    RtfSheetRequest request{this,
                            ToSlashPath(Copy(document)),
                            StripAccelerator(Copy(firstButton)),
                            StripAccelerator(Copy(secondButton)),
                            callback,
                            scrollToEndGate};
    // The engine calls this on the main thread, where the post runs at once.
    m_mainQueue.Post(
        [](void* argument) {
            RtfSheetRequest& r = *static_cast<RtfSheetRequest*>(argument);
            r.bridge->Agreement().Show(r.document, r.firstTitle, r.secondTitle, r.callback, r.scrollToEnd);
        },
        &request, true);
}

std::string DesktopBridge::InstallerGetBaseInstallLocation() { return GetBaseInstallLocation(); }

void DesktopBridge::ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                                  std::uint64_t installSize, bool, std::int32_t folderRequirement,
                                  InstallSheetCallback callback)
{
    if (!m_pathSheet)
        m_pathSheet = std::make_unique<PathSheet>(m_controller);
    m_pathSheet->Show(baseFolder != nullptr ? baseFolder : "", productName != nullptr ? productName : "",
                      appendFolder != nullptr ? appendFolder : "", installSize, folderRequirement, callback);
}

std::int32_t DesktopBridge::ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title,
                                           const char* firstButton, const char* secondButton,
                                           std::int32_t defaultAnswer)
{
    Engine::InstallerEngine& engine = Engine::GetInstallerEngine();
    if (engine.IsHiddenProcessingActive()) {
        // No controlling process answers, so the caller's own default
        // stands (not the answer of some earlier sheet).
        if (CommClient* client = engine.GetChannelClient())
            SendHiddenMessages(*client, statuses, title != nullptr ? title : "",
                               secondButton != nullptr ? secondButton : "", engine.IsCancelRequested());
        return defaultAnswer;
    }
    if (m_dialogs == nullptr)
        return UnattendedBridge::ShowErrorSheet(statuses, title, firstButton, secondButton, defaultAnswer);
    return ShowMessageSheet(*m_dialogs, m_controller, statuses, title, firstButton, secondButton, defaultAnswer);
}

void DesktopBridge::InstallerNotifyUser(const char* title, const char* message)
{
    NotifyCompletion(m_mainQueue, m_controller, title, message);
}

}  // namespace FrontEnd
