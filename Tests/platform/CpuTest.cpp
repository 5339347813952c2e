/*
 * Checks the processor figures in two ways. The functions that interpret CPUID registers and
 * cpuinfo text get fixed input, so their results are exact on any machine; the ones that query the
 * running machine can be held to bounds alone.
 */
#include "Platform/Cpu.h"

#include <gtest/gtest.h>

#include <string>

using namespace Varnholt::Platform;

namespace {

TEST(CpuTest, FeatureBitMappingIsFixed)
{
    struct Case {
        uint32_t ecx;
        uint32_t edx;
        uint32_t bits;
    };
    // Each single-bit row pins one register bit to one result bit, for example EDX bit 23 to 0x2.
    // The all-ones row gives 0x196, so the remaining register bits add nothing.
    const Case cases[] = {
        {0, 0, 0},
        {0, 1u << 23, 0x2},
        {0, 1u << 25, 0x4},
        {0, 1u << 26, 0x10},
        {1u << 0, 0, 0x80},
        {1u << 19, 0, 0x100},
        {1u << 20, 0, 0},  // SSE4.2 alone is not the SSE4 bit
        {0xFFFFFFFF, 0xFFFFFFFF, 0x2 | 0x4 | 0x10 | 0x80 | 0x100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FeatureBitsFromCpuid(c.ecx, c.edx), c.bits) << c.ecx << " " << c.edx;
}

TEST(CpuTest, PhysicalCoresFromCpuinfo)
{
    const std::string twoSocketsHyperThreaded = "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                                                "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
                                                "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                                                "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n\n"
                                                "processor\t: 4\nphysical id\t: 1\ncore id\t\t: 0\n";
    // A core is a distinct pair of physical id and core id. The five entries hold (0,0), (0,1) and
    // (1,0), two of them twice, which makes 3.
    EXPECT_EQ(CountPhysicalCores(twoSocketsHyperThreaded), 3u);
    EXPECT_EQ(CountPhysicalCores("processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n"), 0u);  // no topology
    EXPECT_EQ(CountPhysicalCores(""), 0u);
}

TEST(CpuTest, MegahertzFromCpuinfo)
{
    EXPECT_EQ(ParseCpuMegahertz("processor\t: 0\ncpu MHz\t\t: 2400.000\n"), 2400000000u);
    // The first line wins, and its fraction counts: 1796.5 MHz is 1,796,500,000 Hz.
    EXPECT_EQ(ParseCpuMegahertz("cpu MHz\t\t: 1796.5\ncpu MHz\t\t: 3000\n"), 1796500000u);
    EXPECT_EQ(ParseCpuMegahertz("processor\t: 0\n"), 0u);
    EXPECT_EQ(ParseCpuMegahertz("cpu MHz\t\t: garbage\n"), 0u);
}

TEST(CpuTest, FiguresOfThisMachine)
{
    EXPECT_GE(LogicalProcessorCount(), 1u);
    EXPECT_LE(PhysicalCoreCount(), LogicalProcessorCount());
    EXPECT_GT(PhysicalMemoryBytes(), 1u << 20);
    // 0x20 is a bit the mapping above does not produce, even from all ones.
    EXPECT_EQ(CpuFeatureBits() & 0x20, 0u);
}

}  // namespace
