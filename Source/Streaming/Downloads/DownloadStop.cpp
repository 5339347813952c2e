/*
 * Holds one process-wide stop flag, set, cleared and polled without a lock.
 */
#include "Streaming/Downloads/DownloadStop.h"

#include <atomic>

namespace Varnholt::File::Transport
{

namespace
{
std::atomic<bool> s_stop{false};
}

void SetDownloadStop(bool stop)
{
    // Pairs with the acquire load, so whoever reads this value also sees the caller's earlier
    // writes.
    s_stop.store(stop, std::memory_order_release);
}

bool IsDownloadStopRequested()
{
    return s_stop.load(std::memory_order_acquire);
}

} // namespace Varnholt::File::Transport
