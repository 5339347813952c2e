// The main-thread queue served by a bare GLib main loop (no display), and
// blocking dialogs over it, so that ThreadSanitizer sees every hand-over.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FrontEnd/Desktop/BlockingDialogs.h"
#include "FrontEnd/Desktop/QueueSource.h"

namespace {

using FrontEnd::BlockingDialog;
using FrontEnd::BlockingDialogQueue;
using FrontEnd::MainThreadQueue;
using FrontEnd::QueueSource;

// Runs the default context until the condition holds.
template <typename Condition>
void IterateUntil(Condition condition)
{
    while (!condition())
        g_main_context_iteration(nullptr, TRUE);
}

struct Record {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> offMainThread{0};
    std::thread::id mainThread = std::this_thread::get_id();
};

struct Call {
    Record* record;
    int value;
};

void Note(void* argument)
{
    Call& call = *static_cast<Call*>(argument);
    if (std::this_thread::get_id() != call.record->mainThread)
        call.record->offMainThread++;
    std::lock_guard<std::mutex> lock(call.record->mutex);
    call.record->order.push_back(call.value);
}

TEST(DesktopQueue, WaitOnTheMainThreadRunsAtOnceWithoutWaitLaterInOrder)
{
    MainThreadQueue queue;
    QueueSource source(queue);
    Record record;
    Call first{&record, 1}, second{&record, 2}, now{&record, 3};
    queue.Post(&Note, &first, false);
    queue.Post(&Note, &second, false);
    EXPECT_TRUE(record.order.empty());
    queue.Post(&Note, &now, true);
    EXPECT_EQ(record.order, std::vector<int>({3}));
    IterateUntil([&] { return record.order.size() == 3; });
    EXPECT_EQ(record.order, std::vector<int>({3, 1, 2}));
}

TEST(DesktopQueue, FourWorkersWithAndWithoutWaitKeepTheirOrderOnTheMainThread)
{
    MainThreadQueue queue;
    QueueSource source(queue);
    Record record;
    constexpr int k_workers = 4, k_posts = 50;
    std::vector<std::vector<Call>> calls(k_workers);
    std::atomic<int> released{0};
    std::atomic<bool> releasedEarly{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < k_workers; ++w) {
        for (int i = 0; i < k_posts; ++i)
            calls[w].push_back(Call{&record, w * 1000 + i});
        workers.emplace_back([&, w] {
            for (int i = 0; i < k_posts; ++i) {
                const bool wait = (w % 2 == 0) || (i % 3 == 0);
                queue.Post(&Note, &calls[w][i], wait);
                if (!wait)
                    continue;
                // Released only after its own function ran.
                std::lock_guard<std::mutex> lock(record.mutex);
                if (std::find(record.order.begin(), record.order.end(), w * 1000 + i) == record.order.end())
                    releasedEarly = true;
                released++;
            }
        });
    }
    IterateUntil([&] {
        std::lock_guard<std::mutex> lock(record.mutex);
        return record.order.size() == std::size_t(k_workers * k_posts);
    });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_FALSE(releasedEarly);
    EXPECT_EQ(record.offMainThread, 0);
    std::vector<int> last(k_workers, -1);
    for (int value : record.order) {
        const int w = value / 1000, i = value % 1000;
        EXPECT_GT(i, last[w]) << "worker " << w;
        last[w] = i;
    }
}

struct NestedState {
    MainThreadQueue* queue;
    std::atomic<bool> served{false};
    bool servedInside = false;
};

void MarkServed(void* state) { static_cast<NestedState*>(state)->served = true; }

// Posts from a worker while this function runs a nested loop of its own.
void RunNestedLoop(void* argument)
{
    NestedState& state = *static_cast<NestedState*>(argument);
    std::thread worker([&] { state.queue->Post(&MarkServed, &state, true); });
    IterateUntil([&] { return state.served.load(); });
    state.servedInside = true;
    worker.join();
}

TEST(DesktopQueue, PostsAreServedInsideANestedLoop)
{
    MainThreadQueue queue;
    QueueSource source(queue);
    NestedState state{&queue};
    queue.Post(&RunNestedLoop, &state, false);
    IterateUntil([&] { return state.servedInside; });
    EXPECT_TRUE(state.served);
}

// A dialog without a window: it records when it is shown; the test answers
// it from the main loop.
class TestDialog : public BlockingDialog {
public:
    TestDialog(std::vector<TestDialog*>& shown, std::atomic<int>& visible) : m_shown(shown), m_visible(visible) {}
    void Show() override
    {
        m_overlap = m_visible.fetch_add(1) != 0;
        m_shown.push_back(this);
    }
    void Hide() override { m_visible.fetch_sub(1); }
    void SetCancelAnswer() override { answer = -1; }

    int answer = 0;
    bool m_overlap = false;

private:
    std::vector<TestDialog*>& m_shown;
    std::atomic<int>& m_visible;
};

struct Answers {
    BlockingDialogQueue* dialogs;
    TestDialog* a;
    TestDialog* b;
    TestDialog* m;
};

// Main thread: answers the dialog on screen with the value of its caller.
void AnswerCurrent(void* argument)
{
    Answers& answers = *static_cast<Answers*>(argument);
    auto* dialog = static_cast<TestDialog*>(answers.dialogs->Current());
    if (dialog == nullptr)
        return;
    dialog->answer = dialog == answers.a ? 10 : dialog == answers.b ? 20 : 30;
    dialog->Answer();
}

void CancelAll(void* dialogs) { static_cast<BlockingDialogQueue*>(dialogs)->CancelAll(); }

TEST(DesktopDialogs, OneAtATimeInArrivalOrderEachCallerWithItsOwnAnswer)
{
    MainThreadQueue queue;
    QueueSource source(queue);
    BlockingDialogQueue dialogs(queue);
    std::vector<TestDialog*> shown;
    std::atomic<int> visible{0};
    TestDialog a(shown, visible), b(shown, visible), m(shown, visible);
    std::atomic<int> answerA{0}, answerB{0};

    std::thread workerA([&] {
        dialogs.Run(a);
        answerA = a.answer;
    });
    IterateUntil([&] { return dialogs.Count() == 1; });
    std::thread workerB([&] {
        dialogs.Run(b);
        answerB = b.answer;
    });
    IterateUntil([&] { return dialogs.Count() == 2; });

    // A driver answers from another thread while the main thread's own
    // caller waits in its nested loop; a posted function runs in between.
    Record record;
    Call call{&record, 7};
    Answers answers{&dialogs, &a, &b, &m};
    std::thread driver([&] {
        queue.Post(&Note, &call, true);
        for (int i = 0; i < 3; ++i)
            queue.Post(&AnswerCurrent, &answers, true);
    });
    dialogs.Run(m);
    driver.join();
    workerA.join();
    workerB.join();

    EXPECT_EQ(record.order, std::vector<int>({7}));
    EXPECT_EQ(answerA, 10);
    EXPECT_EQ(answerB, 20);
    EXPECT_EQ(m.answer, 30);
    EXPECT_EQ(shown, std::vector<TestDialog*>({&a, &b, &m}));
    for (TestDialog* dialog : shown)
        EXPECT_FALSE(dialog->m_overlap);
    EXPECT_EQ(visible, 0);
}

TEST(DesktopDialogs, CancelAllAnswersEveryOpenRequestAndLaterOnes)
{
    MainThreadQueue queue;
    QueueSource source(queue);
    BlockingDialogQueue dialogs(queue);
    std::vector<TestDialog*> shown;
    std::atomic<int> visible{0};
    TestDialog a(shown, visible), m(shown, visible), late(shown, visible);
    std::thread worker([&] { dialogs.Run(a); });
    IterateUntil([&] { return dialogs.Count() == 1; });
    // Served inside the nested loop of the main thread's caller, whose
    // dialog waits behind A.
    queue.Post(&CancelAll, &dialogs, false);
    dialogs.Run(m);
    worker.join();
    EXPECT_EQ(a.answer, -1);
    EXPECT_EQ(m.answer, -1);
    EXPECT_EQ(shown, std::vector<TestDialog*>({&a}));
    dialogs.Run(late);
    EXPECT_EQ(late.answer, -1);
    EXPECT_EQ(visible, 0);
}

// Termination closes the queue and then waits for the workers without
// serving posts. A worker's request still on its way, and one it makes
// after the close, are answered without the main loop; the stale post,
// served later, touches no dialog (the worker has destroyed it).
TEST(DesktopDialogs, ClosingAnswersRequestsOnTheirWayWithoutTheMainLoop)
{
    MainThreadQueue queue;
    QueueSource source(queue);
    BlockingDialogQueue dialogs(queue);
    std::vector<TestDialog*> shown;
    std::atomic<int> visible{0};
    std::atomic<int> onItsWay{0}, afterClose{0};
    std::thread worker([&] {
        auto dialog = std::make_unique<TestDialog>(shown, visible);
        dialogs.Run(*dialog);
        onItsWay = dialog->answer;
        dialog.reset();
        auto late = std::make_unique<TestDialog>(shown, visible);
        dialogs.Run(*late);
        afterClose = late->answer;
    });
    while (!queue.HasPending())
        std::this_thread::yield();
    dialogs.CancelAll();
    worker.join();
    EXPECT_EQ(onItsWay, -1);
    EXPECT_EQ(afterClose, -1);
    queue.RunPending();
    EXPECT_EQ(dialogs.Count(), 0u);
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(queue.HasPending());
}

}  // namespace
