/*
 * Adapts the queue to GSource callbacks: prepare and check ask it for pending work, dispatch runs
 * that work, and the wake function makes a sleeping loop ask again.
 */
#include "FrontEnd/Desktop/QueueSource.h"

namespace FrontEnd {

struct QueueSource::Source {
    // Must stay the first member: GLib allocates the whole struct but hands it around as a GSource
    // pointer, which QueueOf casts back.
    GSource base;
    MainThreadQueue* queue;
};

namespace {

GSourceFuncs g_queueSourceFuncs = {};

MainThreadQueue& QueueOf(GSource* source) { return *reinterpret_cast<QueueSource::Source*>(source)->queue; }

}  // namespace

QueueSource::QueueSource(MainThreadQueue& queue) : m_queue(queue)
{
    g_queueSourceFuncs.prepare = &Prepare;
    g_queueSourceFuncs.check = &Check;
    g_queueSourceFuncs.dispatch = &Dispatch;
    m_source = g_source_new(&g_queueSourceFuncs, sizeof(Source));
    reinterpret_cast<Source*>(m_source)->queue = &queue;
    g_source_set_can_recurse(m_source, TRUE);
    g_source_set_name(m_source, "main-thread queue");
    g_source_attach(m_source, nullptr);
    m_queue.SetWakeFunction(&Wake, nullptr);
}

QueueSource::~QueueSource()
{
    m_queue.SetWakeFunction(nullptr, nullptr);
    g_source_destroy(m_source);
    g_source_unref(m_source);
}

// Sets no timeout of its own, so an idle loop may sleep until Wake interrupts it.
gboolean QueueSource::Prepare(GSource* source, gint* timeout)
{
    *timeout = -1;
    return QueueOf(source).HasPending();
}

gboolean QueueSource::Check(GSource* source) { return QueueOf(source).HasPending(); }

gboolean QueueSource::Dispatch(GSource* source, GSourceFunc, gpointer)
{
    QueueOf(source).RunPending();
    // G_SOURCE_REMOVE here would destroy the source after its first batch.
    return G_SOURCE_CONTINUE;
}

void QueueSource::Wake(void*) { g_main_context_wakeup(nullptr); }

}  // namespace FrontEnd
