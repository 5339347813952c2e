// A fake desktop notification server on the session bus the test process
// uses (DBUS_SESSION_BUS_ADDRESS: the display harness's private bus, or one
// started with GTestDBus). It owns "org.freedesktop.Notifications", serves
// GetCapabilities and Notify on a thread of its own and records every call.
//
// How it answers is chosen per server: with or without "body-markup" among
// its capabilities, never (the calls stay unanswered until the server ends),
// or Notify with a D-Bus error.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace VarnholtTest {

// The constructor starts the service thread and waits until the name request is decided; the
// destructor ends the loop and joins. In between, the thread appends to the records under m_mutex
// and the test reads them through the accessors. D-Bus objects are handled on the service thread
// alone, apart from the quit source attached by the destructor.
class FakeNotificationServer {
public:
    // kSilent holds back the answers to both methods, though the calls are still recorded.
    // kNotifyFails affects Notify only: GetCapabilities gets the same list as with kPlain.
    enum class Mode { kPlain, kMarkup, kSilent, kNotifyFails };

    struct Notice {
        std::string appName;
        std::uint32_t replacesId = 0;
        std::string icon, summary, body;
        std::size_t actions = 0, hints = 0;
        std::int32_t expireTimeout = 0;
        bool operator==(const Notice&) const = default;
        // GoogleTest finds this by argument-dependent lookup and prints readable fields when a
        // comparison of notices fails.
        friend void PrintTo(const Notice& n, std::ostream* out)
        {
            *out << "app=\"" << n.appName << "\" id=" << n.replacesId << " icon=\"" << n.icon << "\" summary=\""
                 << n.summary << "\" body=\"" << n.body << "\" actions=" << n.actions << " hints=" << n.hints
                 << " expire=" << n.expireTimeout;
        }
    };

    // Returns after a failure too, for example without a bus address, so a test has to ask
    // IsServing before it relies on the server.
    explicit FakeNotificationServer(Mode mode) : m_mode(mode)
    {
        m_thread = std::thread([this] { Serve(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        // Serve also notifies when it stores m_loop; the predicate keeps the constructor waiting
        // through that until m_started is set.
        m_changed.wait(lock, [this] { return m_started; });
    }

    ~FakeNotificationServer()
    {
        // Through the service's own context: a quit sent before its loop
        // runs would be lost.
        if (m_loop != nullptr) {
            // m_loop has its final value by now: it is stored before the loop runs, and the name
            // callbacks that release the constructor run inside the loop. It stays null when the
            // loop was never entered, and then only the join remains.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    // Removes the source after one run.
                    return G_SOURCE_REMOVE;
                },
                m_loop, nullptr);
            g_source_attach(quit, g_main_loop_get_context(m_loop));
            // The context holds its own reference after the attach.
            g_source_unref(quit);
        }
        // The thread still answers held calls and uses members while it winds down, so it must
        // finish before they are destroyed.
        m_thread.join();
    }

    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // True once the name is owned and the object exported.
    bool IsServing()
    {
        // Stays true after the first acquisition; OnNameLost does not reset it.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_serving;
    }

    std::vector<Notice> Notices()
    {
        // Returns a copy made under the lock, because the service thread may append at any time.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }
    int CapabilityQueries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_capabilityQueries;
    }

private:
    // GDBus checks incoming arguments against these signatures before it calls OnCall. They must
    // agree with the format strings in Handle, and the interface must stay the first one, as Serve
    // registers interfaces[0].
    static constexpr const char* k_introspection =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "</interface></node>";

    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
    {
        // The user data given at registration leads back from the C callback to the object.
        static_cast<FakeNotificationServer*>(self)->Handle(method, parameters, invocation);
    }

    void Handle(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation)
    {
        const std::string name = method;
        if (name == "GetCapabilities") {
            {
                // Counted before the answer goes out, so a caller that has its reply finds the
                // query in the count. The inner block releases the lock before GDBus is called.
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_capabilityQueries;
            }
            if (m_mode == Mode::kSilent) {
                // The invocation is kept rather than dropped, since each one has to be completed
                // at some point; Serve does so after its loop ends.
                m_unanswered.push_back(invocation);
                return;
            }
            const gchar* plain[] = {"body", "persistence", nullptr};
            const gchar* markup[] = {"body", "body-markup", nullptr};
            // "^as" builds the array from a null-terminated list of C strings, hence the nullptr
            // at the end of both lists.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(^as)", m_mode == Mode::kMarkup ? markup : plain));
            return;
        }
        // Only Notify can get here, as the introspection data declares no third method.
        Notice notice;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter *actions = nullptr, *hints = nullptr;
        // "&s" yields pointers into parameters without copying, so the texts are copied into the
        // notice below. The two arrays yield newly allocated iterators, which must be freed.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &notice.replacesId, &icon, &summary, &body, &actions,
                      &hints, &notice.expireTimeout);
        notice.appName = app;
        notice.icon = icon;
        notice.summary = summary;
        notice.body = body;
        // Counts strings, not buttons: an action is sent as a key and a label, so one action gives
        // 2.
        notice.actions = g_variant_iter_n_children(actions);
        notice.hints = g_variant_iter_n_children(hints);
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded in every mode and before any reply, so refused and unanswered notifications
            // appear in Notices as well.
            m_notices.push_back(notice);
        }
        if (m_mode == Mode::kSilent) {
            m_unanswered.push_back(invocation);
        } else if (m_mode == Mode::kNotifyFails) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                       "refused by the test");
        } else {
            // Every notification gets the same id, 7, whatever id it asked to replace.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        }
    }

    static void OnNameAcquired(GDBusConnection*, const gchar*, gpointer self)
    {
        auto* server = static_cast<FakeNotificationServer*>(self);
        std::lock_guard<std::mutex> lock(server->m_mutex);
        // Both flags change under one lock, so the constructor cannot wake up to a started server
        // that is not yet serving.
        server->m_serving = true;
        server->m_started = true;
        server->m_changed.notify_all();
    }

    static void OnNameLost(GDBusConnection*, const gchar*, gpointer self)
    {
        auto* server = static_cast<FakeNotificationServer*>(self);
        std::lock_guard<std::mutex> lock(server->m_mutex);
        // Without this a name already held by another server would leave the constructor waiting
        // for good. m_serving is left alone, which tells the test that the name was not obtained.
        server->m_started = true;
        server->m_changed.notify_all();
    }

    void Serve()
    {
        GMainContext* context = g_main_context_new();
        // Must come before the object is registered and the name requested: GDBus delivers their
        // callbacks to the context that is the thread's default at that moment, and this loop runs
        // only this one.
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        // A private connection instead of the process's shared one, so closing it below does not
        // cut off the code under test.
        GDBusConnection* bus = address != nullptr
                                   ? g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr)
                                   : nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_introspection, nullptr);
        guint object = 0;
        guint owner = 0;
        if (bus != nullptr && node != nullptr) {
            // A bus that goes away before the server must not end the test process.
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
            // Exported before the name is requested, so a client that sees the name appear also
            // finds the object.
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
            owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 &OnNameAcquired, &OnNameLost, this, nullptr);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Only makes the loop known to the destructor; m_started waits for one of the name
                // callbacks.
                m_loop = loop;
                m_changed.notify_all();
            }
            g_main_loop_run(loop);
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            // With no bus or no parsed interface there will be no callback, so the constructor is
            // released here. m_loop stays null.
            m_started = true;
            m_changed.notify_all();
        }
        // Calls left unanswered are answered now, long after their callers
        // gave up.
        for (GDBusMethodInvocation* invocation : m_unanswered)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "too late");
        // Each reply above has consumed its invocation, so the pointers are no longer valid.
        m_unanswered.clear();
        // A zero id means that the step never succeeded or was not reached. Name and object are
        // given up while the connection is still open.
        if (owner != 0)
            g_bus_unown_name(owner);
        if (object != 0)
            g_dbus_connection_unregister_object(bus, object);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        // Runs what the teardown has queued on this context, without blocking, before the context
        // is released.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Never changes after construction, so the service thread reads it without the lock.
    const Mode m_mode;
    // Guards the flags, the query count, the notices and the storing of m_loop.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_serving = false;
    int m_capabilityQueries = 0;
    std::vector<Notice> m_notices;
    std::vector<GDBusMethodInvocation*> m_unanswered;  // the service thread's
    GMainLoop* m_loop = nullptr;
    // Assigned in the constructor's body, when every member that the thread uses already exists.
    std::thread m_thread;
};

}  // namespace VarnholtTest
