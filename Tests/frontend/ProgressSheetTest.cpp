// The plain progress sheet driven through the desktop bridge from a worker
// thread, as the install thread drives it.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Sheets/ProgressSheet.h"
#include "FrontEnd/Desktop/Views/RolloverImageButton.h"
#include "FrontEnd/Desktop/Views/VHProgress.h"
#include "Support/Display.h"
#include "SymbolTable.h"

namespace {

using VarnholtTest::WaitUntil;

class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

class RecordingEngine : public FrontEnd::ProgressSheetEngine {
public:
    void Cancel() override { ++cancels; }
    void ReportProgress(std::int32_t value, std::int32_t maximum) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(value);
        maxima.push_back(maximum);
    }
    void ReportMessage(const char* text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(text);
    }
    bool IsHiddenProcessing() override { return hidden; }

    std::mutex mutex;
    std::vector<std::int32_t> reports;
    std::vector<std::int32_t> maxima;
    std::vector<std::string> messages;
    std::atomic<int> cancels{0};
    bool hidden = false;
};

class ProgressSheetTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        m_controller.BuildWindows("Demo");
        m_sheetHolder = std::make_unique<FrontEnd::ProgressSheet>(m_controller, m_engine);
        m_bridge.SetProgressSheet(m_sheetHolder.get());
    }
    void TearDown() override
    {
        if (m_sheetHolder)
            Sheet().Hide();
        m_bridge.SetProgressSheet(nullptr);
    }

    // Runs the call on a worker and serves the main loop until it returns.
    void OnWorker(const std::function<void()>& call, const char* what)
    {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            call();
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }, what));
        worker.join();
    }

    // A message posted after other requests: once it is shown, everything
    // before it has been served.
    void Flush(const std::string& marker)
    {
        OnWorker([&] { m_bridge.ProgressSheetSetMessage(marker.c_str(), "", 0); }, "the marker posted");
        EXPECT_TRUE(WaitUntil([&] { return gtk_label_get_text(GTK_LABEL(Sheet().Text())) == marker; },
                              "the marker shown"));
    }

    void Show()
    {
        OnWorker([&] { m_bridge.ProgressSheetShow(""); }, "the sheet shown");
    }

    FrontEnd::ProgressSheet& Sheet() { return *m_sheetHolder; }

    double BarValue() { return VHProgressDoubleValue(VH_PROGRESS(Sheet().Bar())); }

    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    IdleEngine m_idle;
    RecordingEngine m_engine;
    FrontEnd::DesktopController m_controller{m_idle};
    FrontEnd::DesktopBridge m_bridge{m_queue, m_controller};
    // Built once the display is there.
    std::unique_ptr<FrontEnd::ProgressSheet> m_sheetHolder;

};

TEST_F(ProgressSheetTest, ShowReturnsOnceThePlainSheetIsUpAndReset)
{
    Show();
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));
    EXPECT_TRUE(WaitUntil([&] { return gtk_widget_get_mapped(Sheet().Window()) != 0; }, "the sheet mapped"));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(Sheet().Window())), FrontEnd::ToGtkText(GetProductTitle()));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(Sheet().Text())),
              FrontEnd::ToGtkText(InstallerLocalization.Substitute("{PreparingToInstall}")));
    EXPECT_EQ(BarValue(), 0.0);
    EXPECT_TRUE(RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())));
    EXPECT_EQ(m_controller.SheetCount(), 1);

    // Hidden and shown again: everything starts over.
    OnWorker([&] { m_bridge.ProgressSheetUpdateBar(0.5f, 0.0f, ""); }, "bar posted");
    Flush("marker");
    OnWorker([&] { m_bridge.ProgressSheetHide(); }, "the sheet hidden");
    EXPECT_FALSE(gtk_widget_get_visible(Sheet().Window()));
    EXPECT_EQ(m_controller.SheetCount(), 0);
    Show();
    EXPECT_EQ(BarValue(), 0.0);
    EXPECT_EQ(m_controller.SheetCount(), 1);
}

TEST_F(ProgressSheetTest, BarMovesOnlyForwardAndReportsEachMove)
{
    Show();
    OnWorker(
        [&] {
            for (float value : {0.1f, 0.05f, 0.2f, 0.0f, -1.0f, std::nanf("")})
                m_bridge.ProgressSheetUpdateBar(value, 0.7f, "ignored");
        },
        "bar values posted");
    Flush("after the bar");
    EXPECT_DOUBLE_EQ(BarValue(), static_cast<double>(0.2f));
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    EXPECT_EQ(m_engine.reports, (std::vector<std::int32_t>{100000, 200000}));
    EXPECT_EQ(m_engine.maxima, (std::vector<std::int32_t>{1000000, 1000000}));
}

TEST_F(ProgressSheetTest, MessageShowsTheTextOnlyAndRepairsInvalidUtf8)
{
    Show();
    Flush("Copying files");
    {
        std::lock_guard<std::mutex> lock(m_engine.mutex);
        ASSERT_FALSE(m_engine.messages.empty());
        EXPECT_EQ(m_engine.messages.back(), "Copying files");
    }
    OnWorker([&] { m_bridge.ProgressSheetSetMessage("bad \xff name", "detail", 1); }, "posted");
    const std::string repaired = FrontEnd::ToGtkText("bad \xff name");
    EXPECT_TRUE(WaitUntil([&] { return gtk_label_get_text(GTK_LABEL(Sheet().Text())) == repaired; },
                          "the repaired text"));
    EXPECT_TRUE(g_utf8_validate(repaired.c_str(), -1, nullptr));
    EXPECT_EQ(repaired.find("detail"), std::string::npos);
}

TEST_F(ProgressSheetTest, StopCancelsOnceAndIsInertOnceDisabled)
{
    Show();
    gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_FALSE(RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())));
    gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
    EXPECT_EQ(m_engine.cancels.load(), 1);

    Show();
    OnWorker([&] { m_bridge.ProgressSheetDisableStop(); }, "posted");
    EXPECT_TRUE(WaitUntil([&] { return !RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())); },
                          "the stop button disabled"));
    gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
    EXPECT_EQ(m_engine.cancels.load(), 1);
}

TEST_F(ProgressSheetTest, WaitForOkBlocksUntilOkByClickOrReturn)
{
    for (bool byReturn : {false, true}) {
        SCOPED_TRACE(byReturn ? "Return" : "click");
        Show();
        std::atomic<bool> released{false};
        std::thread worker([&] {
            m_bridge.ProgressSheetWaitForOK();
            released = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return Sheet().State().Button() == FrontEnd::ProgressButton::kOk; },
                              "the OK button"));
        EXPECT_FALSE(released.load());
        EXPECT_TRUE(RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())));
        if (byReturn)
            EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(Sheet().Window()), GDK_KEY_Return, GdkModifierType(0)));
        else
            gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
        EXPECT_TRUE(WaitUntil([&] { return released.load(); }, "the waiter released"));
        worker.join();
        // A second press has no one to release and cancels nothing.
        gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
        EXPECT_EQ(m_engine.cancels.load(), 0);
    }
    // A new show takes the Return key away again.
    Show();
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(Sheet().Window()), GDK_KEY_Return, GdkModifierType(0)));
}

TEST_F(ProgressSheetTest, CloseBoxTable)
{
    // Hidden processing: the close box only hides the sheet.
    Show();
    m_engine.hidden = true;
    gtk_window_close(GTK_WINDOW(Sheet().Window()));
    EXPECT_TRUE(WaitUntil([&] { return !gtk_widget_get_visible(Sheet().Window()); }, "the sheet hidden"));
    m_engine.hidden = false;
    Sheet().Hide();

    // Stop enabled: a cancel; the window stays up.
    Show();
    Sheet().CloseBox();
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));
    // Stop disabled: nothing.
    Sheet().CloseBox();
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));

    // Waiting for OK: closing confirms.
    Show();
    std::atomic<bool> released{false};
    std::thread worker([&] {
        m_bridge.ProgressSheetWaitForOK();
        released = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return Sheet().State().Button() == FrontEnd::ProgressButton::kOk; }, "OK"));
    Sheet().CloseBox();
    EXPECT_TRUE(WaitUntil([&] { return released.load(); }, "the waiter released"));
    worker.join();
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));
}

TEST_F(ProgressSheetTest, RequestsWithoutASheetHaveNoEffectAndReleaseAWaiter)
{
    m_bridge.SetProgressSheet(nullptr);
    OnWorker(
        [&] {
            m_bridge.ProgressSheetDisableStop();
            m_bridge.ProgressSheetUpdateBar(0.5f, 0.0f, "");
            m_bridge.ProgressSheetWaitForOK();
        },
        "the requests dropped");
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    EXPECT_TRUE(m_engine.reports.empty());
}

}  // namespace
