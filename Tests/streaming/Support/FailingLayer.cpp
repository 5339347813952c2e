/*
 * Puts a write hook into the file stack that counts writes and refuses the chosen ones, forwarding
 * the rest. Tests steer it through three atomics, so arming it needs no lock against writing
 * threads.
 */
#include "Support/FailingLayer.h"

#include <atomic>

#include "System/File/FileStack.h"

namespace Varnholt::Test
{

namespace
{

std::atomic<std::uint32_t> g_failCount{0};
std::atomic<bool> g_failAll{false};
std::atomic<std::uint32_t> g_writes{0};

bool FailingWriteAt(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params)
{
    // Counted before the verdict, so refused writes are included in WritesSeen.
    g_writes.fetch_add(1);
    const std::uint32_t failCount = g_failCount.load();
    if (g_failAll.load() || (failCount != 0 && params->count == failCount))
        return false;
    return Varnholt::File::Forward(layer, params);
}

} // namespace

void InstallFailingLayer()
{
    // Static storage keeps the pushed table valid for the rest of the program, and the static
    // initializer runs once even with concurrent callers.
    static Varnholt::File::FileStack table{};
    static const bool pushed = [] {
        table.prototype = &table;
        table.slots[Varnholt::File::SlotOf(Varnholt::File::OpWriteAt)] = FailingWriteAt;
        return Varnholt::File::PushStack(&table);
    }();
    (void)pushed;
}

void FailWritesOfCount(std::uint32_t count) { g_failCount.store(count); }

void FailAllWrites(bool on) { g_failAll.store(on); }

std::uint32_t WritesSeen() { return g_writes.load(); }

void ClearFailures()
{
    g_failCount.store(0);
    g_failAll.store(false);
    g_writes.store(0);
}

} // namespace Varnholt::Test
