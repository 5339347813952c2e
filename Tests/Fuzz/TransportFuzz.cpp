// Range downloads over fuzzed transports: the file size, md5size, splitsize,
// range and the bytes the "server" sends all come from the input. A fake
// transport stands in for HTTP: it checks that every request lies within its
// split file, then serves the transport bytes of a generated file, damaged as
// the input says (a flipped byte, a cut or longer body, or the input's own
// bytes). The destination is a block of exactly the range's length, so a copy
// past it is caught. A fetch that succeeds over MD5-checked chunks must have
// delivered exactly the file's bytes; a fetch over undamaged answers must
// succeed exactly when the range lies inside the file.
#include "Streaming/Downloads/RangeDownload.h"
#include "Streaming/Downloads/TransportLayout.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/URL/DownloadURL.h"
#include "System/Checksum/MD5.h"
#include "System/Error/Error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Varnholt;
using namespace Varnholt::File::Transport;

namespace
{

enum class Damage : uint8_t { none, flip, cut, longer, raw, count };

struct Scenario
{
    uint64_t fileSize = 0;
    int32_t md5size = 0;
    int32_t splitsize = 0;
    bool transported = false;
    Damage damage = Damage::none;
    uint32_t damageAt = 0;
    std::string raw;
    bool damaged = false; // a damaged body was served
};

Scenario g_scenario;

const char* const k_url = "http://fuzz.invalid/f";

uint8_t FileByte(uint64_t position)
{
    return static_cast<uint8_t>((position * 2654435761u) >> 13 ^ position);
}

// Transport bytes [from, from + count) of the generated file.
std::string TransportBytes(uint64_t from, uint64_t count)
{
    const Scenario& s = g_scenario;
    std::string bytes;
    bytes.reserve(count);
    if (s.md5size <= 0) {
        for (uint64_t t = from; t < from + count; ++t) bytes.push_back(static_cast<char>(FileByte(t)));
        return bytes;
    }
    const uint64_t c = static_cast<uint64_t>(s.md5size);
    const uint64_t stride = c + k_md5TextSize;
    for (uint64_t t = from; t < from + count;) {
        const uint64_t k = t / stride;
        const uint64_t dataLength = std::min(c, s.fileSize - k * c);
        std::string chunk;
        for (uint64_t i = 0; i < dataLength; ++i) chunk.push_back(static_cast<char>(FileByte(k * c + i)));
        MD5::Context context;
        MD5::Init(context);
        MD5::Update(context, chunk.data(), static_cast<uint32_t>(chunk.size()));
        uint8_t digest[16];
        MD5::Final(context, digest);
        for (uint8_t d : digest) {
            chunk.push_back("0123456789abcdef"[d >> 4]);
            chunk.push_back("0123456789abcdef"[d & 15]);
        }
        const uint64_t within = t - k * stride;
        const uint64_t take = std::min<uint64_t>(chunk.size() - within, from + count - t);
        bytes.append(chunk, within, take);
        t += take;
    }
    return bytes;
}

uint64_t TransportSize()
{
    const Scenario& s = g_scenario;
    if (s.md5size <= 0) return s.fileSize;
    const uint64_t c = static_cast<uint64_t>(s.md5size);
    return s.fileSize + (s.fileSize + c - 1) / c * k_md5TextSize;
}

void ApplyDamage(std::string& body, uint64_t wanted)
{
    Scenario& s = g_scenario;
    switch (s.damage) {
    case Damage::none:
    case Damage::count: return;
    case Damage::flip:
        if (body.empty()) return;
        body[s.damageAt % body.size()] ^= 0x01;
        break;
    case Damage::cut:
        if (body.empty()) return;
        body.resize(s.damageAt % body.size());
        break;
    case Damage::longer:
        // Bytes past the range are cut by the callback; bytes that fill a
        // short answer up are a lie that only MD5 texts can uncover.
        if (body.size() >= wanted) {
            body.append(1 + s.damageAt % 100, 'x');
            return;
        }
        body.append(1 + s.damageAt % 100, 'x');
        break;
    case Damage::raw: body = s.raw; break;
    }
    s.damaged = true;
}

bool FakeTransport(const char* url, URL::DownloadCallback* callback)
{
    const Scenario& s = g_scenario;
    const URL::ByteRange range = callback->GetRange();
    if (range.first < 0 || range.last < range.first) std::abort();
    const std::string text(url);
    uint64_t fileStart = 0;
    uint64_t fileBytes = s.transported ? TransportSize() : s.fileSize;
    if (text != k_url) {
        // A split file: "<url>.<i>".
        const uint64_t split = TransportSplitBytes(s.splitsize, s.md5size);
        if (!s.transported || split == 0 || text.compare(0, std::strlen(k_url) + 1, std::string(k_url) + ".") != 0)
            std::abort();
        const uint64_t i = std::strtoull(text.c_str() + std::strlen(k_url) + 1, nullptr, 10);
        fileStart = i * split;
        if (fileStart >= fileBytes) std::abort(); // no such split file
        fileBytes = std::min(split, fileBytes - fileStart);
    } else if (s.transported && s.splitsize > 0) {
        std::abort(); // a split transport is never asked for as a whole
    }
    const uint64_t first = static_cast<uint64_t>(range.first);
    const uint64_t last = static_cast<uint64_t>(range.last);
    // Every request lies within its (split) file; the callback's range is
    // what the server would serve.
    if (s.transported && last >= fileBytes) std::abort();
    const uint64_t end = std::min(last + 1, fileBytes);
    std::string body = first < end ? (s.transported ? TransportBytes(fileStart + first, end - first)
                                                    : TransportBytes(first, end - first))
                                   : std::string();
    ApplyDamage(body, last - first + 1);
    callback->OnData(body.data(), static_cast<int32_t>(body.size()));
    callback->OnComplete(URL::k_completeOK);
    return true;
}

class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Take(int bytes)
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | (m_at < m_size ? m_data[m_at++] : 0);
        return value;
    }
    std::string Rest() const { return std::string(reinterpret_cast<const char*>(m_data + m_at), m_size - m_at); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool installed = (URL::SetTransport(FakeTransport), true);
    (void)installed;
    Input input(data, size);
    Scenario& s = g_scenario;
    s = Scenario();
    s.fileSize = 1 + input.Take(5) % static_cast<uint64_t>(Manifests::k_maxFileSize);
    const uint64_t shape = input.Take(1);
    s.transported = (shape & 1) != 0;
    s.md5size = (shape & 2) ? static_cast<int32_t>(1 + input.Take(2)) : 0;
    const uint64_t splits = input.Take(2);
    if (shape & 4)
        s.splitsize = s.md5size > 0 ? s.md5size * static_cast<int32_t>(1 + splits % 64)
                                    : static_cast<int32_t>(1 + splits * 16);
    s.damage = static_cast<Damage>(input.Take(1) % static_cast<uint64_t>(Damage::count));
    s.damageAt = static_cast<uint32_t>(input.Take(3));
    // Keep each fetch small: tiny chunks multiply the bytes on the wire.
    const uint32_t maxLength = s.md5size > 0 && s.md5size < 64 ? 4096 : 65536;
    const uint32_t length = static_cast<uint32_t>(1 + input.Take(2) % maxLength);
    const uint64_t offsetBase = input.Take(6);
    const uint64_t offset = (shape & 8) ? offsetBase % (s.fileSize + 70000) : offsetBase % s.fileSize;
    const uint32_t attempts = static_cast<uint32_t>(1 + input.Take(1) % 2);
    s.raw = input.Rest();

    Manifests::TransportItem item;
    item.md5size = s.md5size;
    item.splitsize = s.splitsize;
    if (!s.transported) s.md5size = s.splitsize = 0;
    const TransportSource source{s.transported ? &item : nullptr, k_url, attempts};

    std::unique_ptr<uint8_t[]> destination(new uint8_t[length]);
    const bool fetched = FetchRange(source, destination.get(), s.fileSize, offset, length);
    Error::SetErrorChain(nullptr);

    const bool inside = offset + length <= s.fileSize;
    if (fetched && (!s.damaged || s.md5size > 0)) {
        if (!inside) std::abort();
        for (uint32_t i = 0; i < length; ++i)
                if (destination[i] != FileByte(offset + i)) std::abort();
    } else if (!s.damaged && inside) {
        std::abort();
    }
    return 0;
}
