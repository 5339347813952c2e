// Mixed benchmark data shared by the archive benchmarks, so that reading and
// writing measure the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Varnholt::Bench {

inline uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// Mixed data: 64 KiB regions of text-like, binary-like or zero bytes.
inline void FillMixed(uint8_t* out, uint64_t length, uint64_t seed)
{
    static const char* words[] = {"archive ",   "member ", "sector ", "the ",   "of ",  "data ",    "patch ",
                                  "installer ", "game ",   "and ",    "table ", "\r\n", "version ", "file "};
    for (uint64_t region = 0; region * 65536 < length; ++region) {
        uint8_t* p = out + region * 65536;
        uint64_t n = std::min<uint64_t>(65536, length - region * 65536);
        uint64_t h = Mix(seed * 1000003 + region);
        switch (h % 3) {
        case 0: {  // text
            uint64_t i = 0, x = h;
            while (i < n) {
                x = Mix(x);
                const char* w = words[x % 14];
                for (; *w && i < n; ++w)
                    p[i++] = static_cast<uint8_t>(*w);
            }
            break;
        }
        case 1: {  // binary: records of small counters with noise
            uint64_t x = h;
            for (uint64_t i = 0; i < n; ++i) {
                if (i % 8 == 0)
                    x = Mix(x);
                p[i] = (i % 8 < 3) ? static_cast<uint8_t>(x >> (8 * (i % 8))) : static_cast<uint8_t>((i / 8) & 0x3F);
            }
            break;
        }
        default: std::memset(p, 0, n);
        }
    }
}

// The members of the benchmark archive: sizes log-uniform from 4 KiB to
// 16 MiB (some ending inside a sector) adding up to total bytes, each at its
// offset in the generated data; about a quarter are marked plain.
struct MemberPlan {
    std::string name;
    uint32_t size;
    uint64_t offset;
    bool plain;
};

inline std::vector<MemberPlan> PlanMembers(uint64_t totalBytes)
{
    std::vector<MemberPlan> plan;
    uint64_t total = 0;
    for (uint64_t i = 0; total < totalBytes; ++i) {
        uint64_t h = Mix(i + 77);
        double e = static_cast<double>(h % 10000) / 10000.0 * 12.0;
        uint32_t size = static_cast<uint32_t>(4096.0 * std::pow(2.0, e));
        if (h & 0x10000)
            size -= static_cast<uint32_t>((h >> 20) % 4000);
        size = static_cast<uint32_t>(std::min<uint64_t>(size, totalBytes - total));
        if (size == 0)
            break;
        char name[64];
        std::snprintf(name, sizeof name, "data\\%05u.bin", static_cast<unsigned>(i));
        plan.push_back({name, size, total, (h >> 40) % 4 == 0});
        total += size;
    }
    return plan;
}

}  // namespace Varnholt::Bench
