// Desktop notifications: one notice shown by the freedesktop notification
// service ("org.freedesktop.Notifications") on the user's session bus,
// through GDBus, on the calling thread.
//
//   bus       DBUS_SESSION_BUS_ADDRESS, else "$XDG_RUNTIME_DIR/bus" when
//             that socket exists; never a bus started for the occasion
//   running   the service's name has an owner (NameHasOwner)
//   calls     GetCapabilities, then Notify with no actions, no hints,
//             replaces_id 0 and expire_timeout -1; the body has '&', '<'
//             and '>' escaped when the server announces "body-markup", so
//             the text shows as written
//
// Each call waits at most the time-out, so a server that does not answer
// delays the caller by that much and no more. The server is a peer on the
// bus: its answers are only checked for errors; nothing it sends is shown or
// run. Texts are made valid UTF-8 first (the bus refuses anything else).
#pragma once

#include <string>

namespace Varnholt::Platform {

inline constexpr int k_notificationTimeoutMilliseconds = 5000;

struct DesktopNotice {
    std::string appName;
    std::string summary;
    std::string body;
    std::string icon;  // a "file://" URL or ""
};

enum class NotificationOutcome {
    kShown,     // Notify was answered
    kNoServer,  // no session bus, no owner of the name, or the name query failed
    kFailed,    // the server failed a call or did not answer in time
};

// Shows the notice when a notification server runs. On kFailed, failure (when
// given) receives the reason.
NotificationOutcome ShowDesktopNotification(const DesktopNotice& notice, std::string* failure = nullptr,
                                            int timeoutMilliseconds = k_notificationTimeoutMilliseconds);

// The text with '&', '<' and '>' written as entities, for a server that reads
// its bodies as markup.
std::string EscapeNotificationMarkup(const std::string& text);

}  // namespace Varnholt::Platform
