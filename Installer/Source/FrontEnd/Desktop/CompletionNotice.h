// Telling the user that a successful install has finished while the
// installer is in the background.
//
// When none of the installer's windows has the focus, the main window and
// the current sheet ask for attention (their urgency hint, cleared as soon
// as one of them gains the focus), and when a desktop notification server
// runs it shows one notice: application name and summary the product
// title, body the success text, the bundle's "Icon.png" as its icon when
// the bundle has that file. With an installer window in front nothing
// happens.
//
// The install thread calls it; the focus test and the urgency hint run on
// the main thread (the caller waits for them), the notification on the
// calling thread. A server that refuses the notice, or does not answer
// within the time-out, leaves a line in the assertion log; the run goes on.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/MainThreadQueue.h"
#include "Platform/DesktopNotification.h"

namespace FrontEnd {

// Main thread: whether one of the program's windows is the active one.
bool IsInstallerFrontmost();
// Main thread: sets the urgency hint of the main window and the current
// sheet (those shown), until one of them gains the focus.
void RequestAttention(DesktopController& controller);

// "file://" and the escaped path of "<bundle>/Contents/Resources/Icon.png"
// when that is a plain file, else "".
std::string NotificationIconURL();

// Any thread; the main loop must be running (a main-thread caller runs the
// window part at once).
void NotifyCompletion(MainThreadQueue& queue, DesktopController& controller, const char* title, const char* message,
                      int timeoutMilliseconds = Varnholt::Platform::k_notificationTimeoutMilliseconds);

}  // namespace FrontEnd
