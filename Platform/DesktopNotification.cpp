/*
 * Delivers a notice through a private bus connection that lives for one call of
 * ShowDesktopNotification. That function connects, lets ShowOn run the exchange, then closes and
 * releases the connection whatever the outcome. ShowOn asks three things in order: whether the
 * service has an owner, whether it reads markup, and finally that it show the notice; the second
 * answer decides how the body is written. A missing bus or owner is kept apart from a failed call,
 * and only the latter gives the caller a reason.
 */
#include "Platform/DesktopNotification.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

namespace Varnholt::Platform {

namespace {

// The service uses this same string as its interface name, so the calls below pass it twice.
constexpr const char* k_serviceName = "org.freedesktop.Notifications";
constexpr const char* k_servicePath = "/org/freedesktop/Notifications";

// Invalid bytes are replaced, not refused, so a damaged text still yields a notice. GLib allocates
// the copy, which must go back through g_free.
std::string ValidUtf8(const std::string& text)
{
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result = valid;
    g_free(valid);
    return result;
}

// The session bus the user's desktop runs. Without one nothing is started
// for the occasion (GLib's fallback would launch a bus of its own).
std::string SessionBusAddress()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0')
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0')
        return std::string();
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info = {};
    // Only a real socket counts; a missing or ordinary file means there is no bus to talk to.
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return std::string();
    // A D-Bus address gives characters such as ',' and ';' a meaning of their own, so the path is
    // escaped before it becomes a value.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string result = std::string("unix:path=") + escaped;
    g_free(escaped);
    return result;
}

// A connection of its own, closed after the notice, so that nothing of it
// outlives the call (and a bus that goes away cannot end the program).
GDBusConnection* ConnectSessionBus()
{
    const std::string address = SessionBusAddress();
    if (address.empty())
        return nullptr;
    // The second flag makes GLib send the Hello message, which a message bus demands before other
    // calls.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // The error is not collected: a bus that refuses the connection is treated like an absent one.
    // The caller owns the result and must close and unref it.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    if (bus != nullptr)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// One call with its time-out; the reply (of the given type) or null with
// the reason.
GVariant* Call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* arguments, const char* replyType, int timeout, std::string* reason)
{
    // Floating arguments are consumed by the call, even when it fails, so callers must not unref
    // them. A reply of another type than replyType counts as an error, which lets callers unpack
    // without checking. A non-null reply belongs to the caller; reason is written only on failure.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, G_VARIANT_TYPE(replyType),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &error);
    if (reply == nullptr) {
        *reason = std::string(method) + ": " + (error != nullptr ? error->message : "no reply");
        g_clear_error(&error);
    }
    return reply;
}

// The question goes to the bus itself, not to the notification service, so it can be answered when
// no such service runs. The reason for a failure is dropped, because the outcome is then
// kNoServer.
bool HasOwner(GDBusConnection* bus, int timeout)
{
    std::string reason;
    GVariant* reply = Call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", k_serviceName), "(b)", timeout, &reason);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Whether the server reads bodies as markup; answered false: the call
// failed (the reason says how).
bool ReadsMarkup(GDBusConnection* bus, int timeout, bool* answered, std::string* reason)
{
    GVariant* reply =
        Call(bus, k_serviceName, k_servicePath, k_serviceName, "GetCapabilities", nullptr, "(as)", timeout, reason);
    *answered = reply != nullptr;
    if (reply == nullptr)
        return false;
    bool markup = false;
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    const gchar* capability = nullptr;
    // "&s" lends a pointer into the reply instead of copying, so the reply may be released only
    // after this loop.
    while (g_variant_iter_next(capabilities, "&s", &capability))
        markup = markup || g_strcmp0(capability, "body-markup") == 0;
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    return markup;
}

bool Notify(GDBusConnection* bus, const DesktopNotice& notice, bool markup, int timeout, std::string* reason)
{
    // Repaired before escaping; the escapes add only ASCII, so the body stays valid UTF-8.
    const std::string body = ValidUtf8(notice.body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // g_variant_new copies the strings while the temporaries still live, and it empties both
    // builders, so neither needs clearing. The result is floating and passes to Call.
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", ValidUtf8(notice.appName).c_str(), 0u,
                                        ValidUtf8(notice.icon).c_str(), ValidUtf8(notice.summary).c_str(),
                                        (markup ? EscapeNotificationMarkup(body) : body).c_str(), &actions, &hints, -1);
    GVariant* reply =
        Call(bus, k_serviceName, k_servicePath, k_serviceName, "Notify", arguments, "(u)", timeout, reason);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);  // the notice's id: nothing to do with it
    return true;
}

NotificationOutcome ShowOn(GDBusConnection* bus, const DesktopNotice& notice, int timeout, std::string* reason)
{
    // The three calls each have the full time-out, so with the default of 5000 ms they can take up
    // to 15 seconds together.
    if (!HasOwner(bus, timeout))
        return NotificationOutcome::kNoServer;
    bool answered = false;
    const bool markup = ReadsMarkup(bus, timeout, &answered, reason);
    // A server that left the capabilities unanswered would leave Notify
    // unanswered too; waiting for it twice would only delay the run.
    if (!answered)
        return NotificationOutcome::kFailed;
    return Notify(bus, notice, markup, timeout, reason) ? NotificationOutcome::kShown : NotificationOutcome::kFailed;
}

}  // namespace

// One pass over the input, so an '&' that was just added is not escaped again: "R&D" grows from 3
// to 7 bytes. Text that already holds entities is escaped once more and shows literally. Bytes of
// multi-byte UTF-8 characters never equal the three ASCII signs and pass unchanged.
std::string EscapeNotificationMarkup(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

NotificationOutcome ShowDesktopNotification(const DesktopNotice& notice, std::string* failure, int timeoutMilliseconds)
{
    GDBusConnection* bus = ConnectSessionBus();
    if (bus == nullptr)
        return NotificationOutcome::kNoServer;
    std::string reason;
    const NotificationOutcome outcome = ShowOn(bus, notice, timeoutMilliseconds, &reason);
    // Closing comes before the unref, which drops only this reference and would not by itself
    // promise that the connection ends here.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // In the other outcomes the caller's string keeps its old contents.
    if (outcome == NotificationOutcome::kFailed && failure != nullptr)
        *failure = reason;
    return outcome;
}

}  // namespace Varnholt::Platform
