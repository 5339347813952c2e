// The one door through which the engine shows a list of results and learns
// which of one or two buttons was chosen.
//
// Without option "errors" the list goes to the front end's error sheet. With
// it the run is unattended: nothing is shown, the list is appended to the
// file the option names (the message log) and the caller's default answer
// is taken. A block of the log reads
//
//   (an empty line)
//   ====  Message Log Sat Dec 19 07:53:16 2026  ====
//   WARNING: <text>            one line per status, level names 7 wide
//     ERROR: <text>
//   CLICKED: <the button the default answer names>
//
// with CR LF after every line; a line longer than 1023 characters is cut
// there. The log only grows: it is created when missing (never through an
// existing file or link) and otherwise appended to; when it cannot be
// opened for appending it is left as it is and the block is dropped.
//
// Several threads may show lists at once (the main thread and the worker
// that unpacks the interface data); their blocks are written one at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "InstallerStatus.h"

namespace Engine
{

// The engine's ShowMessages (see above). secondButton "" means none.
std::int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                          const char* firstButton, const char* secondButton, std::int32_t defaultAnswer);

// Appends one block to the message log at path (the logging mode above).
void AppendMessageLog(const char* path, const std::vector<InstallerStatus>& statuses, const char* firstButton,
                      const char* secondButton, std::int32_t defaultAnswer);

// The local time of the moment as the C library's ctime writes it, without
// its newline: "Sat Dec 19 07:53:16 2026". Independent of the locale.
std::string CtimeText(std::time_t moment);

} // namespace Engine
