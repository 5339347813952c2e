// Processor and memory figures on Linux (sysconf, /proc/cpuinfo, /sys, CPUID).
#pragma once

#include <cstdint>
#include <string>

namespace Varnholt::Platform {

// Online logical processors; 0 when unknown.
uint32_t LogicalProcessorCount();

// Distinct (physical id, core id) pairs of /proc/cpuinfo; 0 when unknown.
uint32_t PhysicalCoreCount();
// The same over a /proc/cpuinfo text.
uint32_t CountPhysicalCores(const std::string& cpuinfo);

// Feature bits (0x2 MMX, 0x4 SSE, 0x10 SSE2, 0x80 SSE3, 0x100 SSE4.1; 0x20
// AltiVec never on these processors) from CPUID leaf 1; 0 on other
// processors. The mapping is fixed: the machine fingerprint depends on it.
uint32_t CpuFeatureBits();
// The mapping alone, from leaf 1's ECX and EDX.
uint32_t FeatureBitsFromCpuid(uint32_t ecx, uint32_t edx);

// Maximum clock in Hz from cpufreq, else the "cpu MHz" of /proc/cpuinfo;
// 0 when neither is there (virtual machines, containers).
uint64_t CpuFrequencyHz();
// "cpu MHz" of the first processor in a /proc/cpuinfo text, in Hz; 0 if none.
uint64_t ParseCpuMegahertz(const std::string& cpuinfo);

// Installed memory in bytes; 0 when unknown.
uint64_t PhysicalMemoryBytes();

}  // namespace Varnholt::Platform
