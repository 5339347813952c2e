/*
 * Runs a fake disk service on a message bus private to the process, so that code which unmounts
 * and ejects volumes can be tested by the calls it makes. The constructor makes sure of the bus
 * through RequirePrivateSystemBus, then starts a thread whose Serve registers the objects, claims
 * the service name and runs a main loop. Handlers on that thread append to the list that tests
 * read through Calls, under one mutex. The loop pointer is guarded by the same mutex, so the
 * destructor can stop the loop before it joins the thread.
 */
#include "Support/FakeUDisks.h"

#include "Platform/Volumes.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace VarnholtTest {

namespace {

class PrivateBus {
public:
    PrivateBus()
    {
        char pattern[] = "/tmp/varnholt-bus-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        m_folder = pattern;
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        std::string listen = "--address=unix:path=" + m_folder + "/system_bus_socket";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(pipeFds[1], 3);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 2);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
                     "--print-address=3", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        char buffer[512];
        std::string line;
        ssize_t got;
        // The address may arrive in pieces, so reading goes on until a newline. The parent has
        // closed its own write end by now: if dbus-daemon cannot start, the child's exit ends the
        // pipe and read returns 0 instead of blocking.
        while (m_pid > 0 && line.find('\n') == std::string::npos &&
               (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            line.append(buffer, static_cast<std::size_t>(got));
        ::close(pipeFds[0]);
        if (line.find('\n') == std::string::npos) return;
        m_address = line.substr(0, line.find('\n'));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~PrivateBus()
    {
        // The check matters: after a failed fork m_pid is -1, and kill with -1 would signal every
        // process the user may signal. A child whose exec failed still has a positive id and is
        // reaped here.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Set even when the daemon never started, so the folder goes in that case too. The socket
        // is removed first because rmdir takes only an empty folder.
        if (!m_folder.empty()) {
            ::unlink((m_folder + "/system_bus_socket").c_str());
            ::rmdir(m_folder.c_str());
        }
    }
    const std::string& Address() const { return m_address; }

private:
    std::string m_folder;
    std::string m_address;
    pid_t m_pid = -1;
};

const char k_blockXml[] = "<node>"
                          " <interface name='org.freedesktop.UDisks2.Block'>"
                          "  <property name='Drive' type='o' access='read'/>"
                          " </interface>"
                          " <interface name='org.freedesktop.UDisks2.Filesystem'>"
                          "  <method name='Unmount'><arg name='options' type='a{sv}' direction='in'/></method>"
                          " </interface>"
                          "</node>";
const char k_driveXml[] = "<node>"
                          " <interface name='org.freedesktop.UDisks2.Drive'>"
                          "  <method name='Eject'><arg name='options' type='a{sv}' direction='in'/></method>"
                          " </interface>"
                          "</node>";

// Passed to the handlers as a raw pointer. Serve owns it and frees it only after the objects are
// unregistered.
struct ObjectData {
    FakeUDisks* service;
    std::string drivePath;
};

void OnMethod(GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* object_data = static_cast<ObjectData*>(data);
    GVariant* options = g_variant_get_child_value(parameters, 0);
    gboolean noInteraction = FALSE;
    // A missing key leaves noInteraction as it was, so a call without the option is recorded as
    // FALSE.
    g_variant_lookup(options, "auth.no_user_interaction", "b", &noInteraction);
    g_variant_unref(options);
    // Recorded before the reply is sent, so a caller that has its answer already finds the call in
    // Calls.
    object_data->service->Record({method, object, noInteraction == TRUE});
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                        gpointer data)
{
    const std::string& drive = static_cast<ObjectData*>(data)->drivePath;
    // An empty string is not a valid D-Bus object path, so a block without a drive answers "/".
    return g_variant_new_object_path(drive.empty() ? "/" : drive.c_str());
}

const GDBusInterfaceVTable k_vtable = {OnMethod, OnGetProperty, nullptr, {}};

} // namespace

std::string RequirePrivateSystemBus()
{
    // Built once, on the first call, and destroyed at process exit. A failed start is not tried
    // again: each later call returns "" and records another failure.
    static PrivateBus bus;
    if (bus.Address().empty()) ADD_FAILURE() << "the private system bus (dbus-daemon) could not be started";
    return bus.Address();
}

bool WaitForEjects()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Varnholt::Platform::PendingEjects() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "ejects still pending";
            return false;
        }
        ::usleep(1000);
    }
    return true;
}

FakeUDisks::FakeUDisks(std::vector<Block> blocks) : m_blocks(std::move(blocks))
{
    // Without a bus no thread starts, so IsServing stays false and the destructor has nothing to
    // join.
    if (RequirePrivateSystemBus().empty()) return;
    m_thread = std::thread([this] { Serve(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits for m_started rather than m_serving, because Serve sets m_started on failure as well;
    // a service that could not claim its name would otherwise block the test here.
    m_changed.wait(lock, [this] { return m_started; });
}

FakeUDisks::~FakeUDisks()
{
    if (!m_thread.joinable()) return;
    {
        // Quit from inside the loop, so a quit cannot come before the run.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock keeps the loop alive while the source is attached, since Serve must take the
        // same mutex to clear m_loop before it releases the loop.
        if (m_loop != nullptr) {
            auto* loop = static_cast<GMainLoop*>(m_loop);
            GSource* source = g_idle_source_new();
            g_source_set_callback(
                source, [](gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); return G_SOURCE_REMOVE; },
                loop, nullptr);
            g_source_attach(source, g_main_loop_get_context(loop));
            g_source_unref(source);
        }
    }
    m_thread.join();
}

std::vector<FakeUDisks::Call> FakeUDisks::Calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void FakeUDisks::Record(Call call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

void FakeUDisks::Serve()
{
    GMainContext* context = g_main_context_new();
    // GDBus runs an object's handlers in the context that is the thread default when the object is
    // registered. This push must therefore come before the registrations, or the loop below would
    // not dispatch them.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        RequirePrivateSystemBus().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* blockInfo = g_dbus_node_info_new_for_xml(k_blockXml, nullptr);
    GDBusNodeInfo* driveInfo = g_dbus_node_info_new_for_xml(k_driveXml, nullptr);
    std::vector<ObjectData*> objects;
    std::vector<guint> registrations;
    bool serving = connection != nullptr;
    for (const Block& block : m_blocks) {
        if (!serving) break;
        std::string drivePath = block.drive.empty() ? "" : "/org/freedesktop/UDisks2/drives/" + block.drive;
        std::string blockPath = "/org/freedesktop/UDisks2/block_devices/" + block.kernelName;
        auto* data = new ObjectData{this, drivePath};
        objects.push_back(data);
        // Both block interfaces go on one path with the same data. Block {"sr0", "DVD_A"} gives
        // two registrations at block_devices/sr0 and, below, one at drives/DVD_A.
        for (GDBusInterfaceInfo** interface = blockInfo->interfaces; *interface != nullptr; ++interface)
            registrations.push_back(g_dbus_connection_register_object(connection, blockPath.c_str(), *interface,
                                                                      &k_vtable, data, nullptr, nullptr));
        // Two blocks may name the same drive. The second registration then fails with id 0, and
        // the first one keeps answering for that path.
        if (!drivePath.empty())
            registrations.push_back(g_dbus_connection_register_object(
                connection, drivePath.c_str(), driveInfo->interfaces[0], &k_vtable, data, nullptr, nullptr));
    }
    // The name is claimed after the objects are exported, so a client that sees the name on the
    // bus can already reach them.
    if (serving) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.UDisks2", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        guint32 answer = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        serving = answer == 1; // the primary owner
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loop = loop;
        m_serving = serving;
        m_started = true;
    }
    m_changed.notify_all();
    if (serving) g_main_loop_run(loop);

    {
        // Cleared before the loop is released below, so a destructor running now finds null and
        // leaves the loop alone.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loop = nullptr;
    }
    // An id of 0 marks a failed registration, which has nothing to remove. Without a connection
    // the list is empty.
    for (guint id : registrations)
        if (id != 0) g_dbus_connection_unregister_object(connection, id);
    if (connection != nullptr) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    for (ObjectData* data : objects) delete data;
    g_dbus_node_info_unref(blockInfo);
    g_dbus_node_info_unref(driveInfo);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

} // namespace VarnholtTest
