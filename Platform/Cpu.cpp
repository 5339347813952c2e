/*
 * Answers each hardware question from the kernel or the processor and reports failure as 0, so
 * callers have a single value to test. The functions that fetch text or registers pass them to
 * CountPhysicalCores, ParseCpuMegahertz and FeatureBitsFromCpuid, which touch no system state and
 * can run on prepared input. Nothing is cached: a call reads its source again.
 */
#include "Platform/Cpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <unistd.h>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Varnholt::Platform {

namespace {

// An unreadable file gives an empty text, which the parsers below turn into 0. The text grows
// chunk by chunk, since /proc files do not report their length, and stops growing at 4 MiB.
std::string ReadSmallFile(const char* path)
{
    std::string text;
    if (FILE* file = std::fopen(path, "re")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (4u << 20))
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// "key<tabs>: value" lines of /proc/cpuinfo.
bool SplitLine(const std::string& line, std::string& key, std::string& value)
{
    size_t colon = line.find(':');
    // Without a colon both outputs keep their old contents, so callers must test the result first.
    if (colon == std::string::npos)
        return false;
    key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.pop_back();
    value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
    return true;
}

}  // namespace

uint32_t LogicalProcessorCount()
{
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t CountPhysicalCores(const std::string& cpuinfo)
{
    // Threads of one core repeat its pair: four processors with (0,0), (0,1), (0,0), (0,1) count
    // as 2.
    std::set<std::pair<long, long>> cores;
    std::istringstream lines(cpuinfo);
    std::string line, key, value;
    long physical = -1, core = -1;
    bool sawProcessor = false;
    // Stores the record just ended. The reset to -1 keeps an incomplete record from borrowing the
    // ids before it, and makes a second run harmless when a blank line and then "processor" both
    // end the same record.
    auto finish = [&] {
        if (sawProcessor && physical >= 0 && core >= 0)
            cores.insert({physical, core});
        physical = core = -1;
    };
    while (std::getline(lines, line)) {
        if (!SplitLine(line, key, value)) {
            if (line.empty())
                finish();
            continue;
        }
        if (key == "processor") {
            finish();
            sawProcessor = true;
        } else if (key == "physical id") {
            physical = std::strtol(value.c_str(), nullptr, 10);
        } else if (key == "core id") {
            core = std::strtol(value.c_str(), nullptr, 10);
        }
    }
    // The text may end without a blank line, so the last record is stored here.
    finish();
    return static_cast<uint32_t>(cores.size());
}

uint32_t PhysicalCoreCount()
{
    return CountPhysicalCores(ReadSmallFile("/proc/cpuinfo"));
}

uint32_t FeatureBitsFromCpuid(uint32_t ecx, uint32_t edx)
{
    uint32_t bits = 0;
    if (edx & (1u << 23))
        bits |= 0x2;  // MMX
    if (edx & (1u << 25))
        bits |= 0x4;  // SSE
    if (edx & (1u << 26))
        bits |= 0x10;  // SSE2
    if (ecx & (1u << 0))
        bits |= 0x80;  // SSE3
    if (ecx & (1u << 19))
        bits |= 0x100;  // SSE4.1
    return bits;
}

uint32_t CpuFeatureBits()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    // For example, ECX 0x80001 and EDX 0x6000000 give 0x4 + 0x10 + 0x80 + 0x100 = 0x194.
    return FeatureBitsFromCpuid(ecx, edx);
#else
    return 0;
#endif
}

uint64_t ParseCpuMegahertz(const std::string& cpuinfo)
{
    std::istringstream lines(cpuinfo);
    std::string line, key, value;
    while (std::getline(lines, line)) {
        if (SplitLine(line, key, value) && key == "cpu MHz") {
            double mhz = std::strtod(value.c_str(), nullptr);
            // The cast truncates, so 0.5 is added to round to the nearest hertz. The first "cpu
            // MHz" line decides, even when its number is unusable.
            if (mhz > 0 && mhz < 1e7)
                return static_cast<uint64_t>(mhz * 1e6 + 0.5);
            return 0;
        }
    }
    return 0;
}

uint64_t CpuFrequencyHz()
{
    std::string khz = ReadSmallFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    uint64_t value = std::strtoull(khz.c_str(), nullptr, 10);
    // cpufreq counts in kHz: 3600000 becomes 3600000000 Hz. A missing file reads as 0 and leads to
    // the fallback.
    if (value > 0)
        return value * 1000;
    return ParseCpuMegahertz(ReadSmallFile("/proc/cpuinfo"));
}

uint64_t PhysicalMemoryBytes()
{
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Both factors are widened first, because the product can exceed a 32-bit long.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace Varnholt::Platform
