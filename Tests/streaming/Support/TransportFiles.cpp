/*
 * Prepares the server's side of a chunked download: data gets an MD5 text after each chunk, is cut
 * into split files and is put on a loopback server. ServeTransportFile runs these steps in that
 * order with the same sizes, so a full split ends on a chunk boundary when splitsize is a multiple
 * of md5size.
 */
#include "Support/TransportFiles.h"

#include "Support/LoopbackHttpServer.h"
#include "System/Checksum/MD5.h"

namespace Varnholt::Test
{

std::string TransportTestData(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        bytes[i] = static_cast<char>((state >> 24) ^ (i / 4096));
    }
    return bytes;
}

std::string MD5Hex(const std::string& bytes, bool upperCase)
{
    MD5::Context context;
    MD5::Init(context);
    MD5::Update(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint8_t digest[MD5::k_digestSize];
    MD5::Final(context, digest);
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string MakeTransportFile(const std::string& data, int32_t md5size)
{
    if (md5size <= 0) return data;
    std::string transport;
    // The last chunk may be shorter: 1000 bytes in chunks of 300 give three of 300 and one of 100,
    // 1128 bytes with the texts.
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(md5size)) {
        const std::string chunk = data.substr(at, static_cast<size_t>(md5size));
        transport += chunk;
        transport += MD5Hex(chunk);
    }
    return transport;
}

std::vector<std::string> SplitTransportFile(const std::string& transport, int32_t splitsize, int32_t md5size)
{
    if (splitsize <= 0) return {transport};
    size_t splitBytes = static_cast<size_t>(splitsize);
    // Room for the texts: 1048576 / 16384 is 64 chunks, so a split grows by 2048 bytes to 1050624.
    if (md5size > 0) splitBytes += static_cast<size_t>(splitsize / md5size) * 32;
    std::vector<std::string> splits;
    for (size_t at = 0; at < transport.size(); at += splitBytes) splits.push_back(transport.substr(at, splitBytes));
    return splits;
}

void ServeTransportFile(LoopbackHttpServer& server, const std::string& path, const std::string& data,
                        int32_t md5size, int32_t splitsize)
{
    const std::vector<std::string> splits = SplitTransportFile(MakeTransportFile(data, md5size), splitsize, md5size);
    if (splitsize <= 0) {
        server.AddResource(path, splits.front());
        return;
    }
    for (size_t i = 0; i < splits.size(); ++i) server.AddResource(path + "." + std::to_string(i), splits[i]);
}

} // namespace Varnholt::Test
