// The main-thread queue served by a GLib main loop.
//
// The source is attached to the default main context and may recurse, so
// every loop that runs on it dispatches posted functions: gtk_main, the
// nested loop of a blocking dialog on the main thread, GTK's own loops while
// the user drags a control. Posting wakes the context. The data travels in
// the queue's records, never in g_idle_add's pointer, so ThreadSanitizer
// sees the hand-over under the queue's lock.
#pragma once

#include <glib.h>

#include "FrontEnd/MainThreadQueue.h"

namespace FrontEnd {

class QueueSource {
public:
    // Main thread (the queue's).
    explicit QueueSource(MainThreadQueue& queue);
    ~QueueSource();
    QueueSource(const QueueSource&) = delete;
    QueueSource& operator=(const QueueSource&) = delete;

    struct Source;

private:
    static gboolean Prepare(GSource* source, gint* timeout);
    static gboolean Check(GSource* source);
    static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);
    static void Wake(void* context);

    MainThreadQueue& m_queue;
    GSource* m_source = nullptr;
};

}  // namespace FrontEnd
