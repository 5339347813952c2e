#pragma once

// Transport files for range-download tests, made with the project's own MD5:
// a file's data cut into chunks, each followed by its digest as 32
// hexadecimal characters, and the transport file cut into numbered split
// files, as the servers of a streamed game hold them.

#include <cstdint>
#include <string>
#include <vector>

namespace Varnholt::Test
{

class LoopbackHttpServer;

// Deterministic, position-dependent bytes (so a shifted range shows).
std::string TransportTestData(size_t size, uint32_t seed = 1);

// The 32 hexadecimal characters of the bytes' MD5.
std::string MD5Hex(const std::string& bytes, bool upperCase = false);

// The transport file of data; data itself when md5size is 0.
std::string MakeTransportFile(const std::string& data, int32_t md5size);

// The split files of a transport file, splitsize data bytes each (the
// transport file itself, alone, when splitsize is 0).
std::vector<std::string> SplitTransportFile(const std::string& transport, int32_t splitsize, int32_t md5size);

// Offers data through the server as a transport of the given sizes: the
// transport file at path, or its split files at path + ".0", ".1", ...
void ServeTransportFile(LoopbackHttpServer& server, const std::string& path, const std::string& data,
                        int32_t md5size, int32_t splitsize);

} // namespace Varnholt::Test
