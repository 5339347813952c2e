// Applies arbitrary patch containers to arbitrary sources: every input must
// end in SUCCESS or an ERROR naming the patch, never in a fault, and a
// success must be exactly the target the header names.
//
// Input layout: bytes 0-1 the container's length (modulo what follows), the
// container, then the source.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FileOperations/Converter.h"
#include "PatchContainer.h"

namespace {

RepackWorkBuffer g_output;

void Apply(const std::uint8_t* container, std::uint32_t length, const std::uint8_t* source, std::uint32_t sourceLength,
           std::uint32_t storedCRC)
{
    const InstallerStatus status =
        VNUpdate::PTCApply("fuzz.ptc", container, length, source, sourceLength, storedCRC, g_output);
    if (status.GetLevel() != SUCCESS && status.GetLevel() != ERROR)
        std::abort();
    if (status.GetLevel() == ERROR && status.GetMessage().find("fuzz.ptc") == std::string::npos &&
        status.GetMessage().find("Ogg") == std::string::npos)
        std::abort();
    // Every kind but the sound makes exactly the target size.
    if (status.GetLevel() == SUCCESS && length >= 24 && container[3] != 16) {
        std::uint32_t target;
        std::memcpy(&target, container + 12, 4);
        if (g_output.Size() != target)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 0x1000000)
        return 0;
    const std::uint32_t rest = static_cast<std::uint32_t>(size - 2);
    const std::uint32_t length = rest == 0 ? 0 : (data[0] | (data[1] << 8)) % (rest + 1);
    const std::uint8_t* container = data + 2;
    const std::uint8_t* source = container + length;
    const std::uint32_t sourceLength = rest - length;
    Apply(container, length, source, sourceLength, 0);
    // The header's own CRC, as an archive's stored CRC would be.
    if (length >= 8) {
        std::uint32_t crc;
        std::memcpy(&crc, container + 4, 4);
        Apply(container, length, source, sourceLength, crc);
    }
    return 0;
}
