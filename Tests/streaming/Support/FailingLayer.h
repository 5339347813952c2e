#pragma once

// A file-stack layer pushed on top of the chain that passes everything down,
// except writes the test chooses to fail: by their byte count (a block's data
// is 16384 bytes, a block record 20, a header 52) or all of them. Pushed once
// per test program; it stays, failing nothing, until a test arms it.

#include <cstdint>

namespace Varnholt::Test
{

// Pushes the layer when it is not pushed yet.
void InstallFailingLayer();
// Writes of exactly this many bytes fail (0: none by count).
void FailWritesOfCount(std::uint32_t count);
// Every write fails.
void FailAllWrites(bool on);
// Writes that reached the layer since the last ClearFailures.
std::uint32_t WritesSeen();
// Disarms the layer and zeroes the count.
void ClearFailures();

} // namespace Varnholt::Test
