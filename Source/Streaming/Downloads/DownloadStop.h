// The streaming downloads' stop flag. The download queues raise it when
// streaming stops; a range fetch looks at it between attempts and between
// pieces, so that a stop never waits longer than the request in flight.
#pragma once

namespace Varnholt::File::Transport
{

// Raises (true) or lowers (false) the flag. Any thread may call it.
void SetDownloadStop(bool stop);
// True while the flag is raised.
bool IsDownloadStopRequested();

} // namespace Varnholt::File::Transport
