// Decodes arbitrary bytes as Ogg Vorbis: every input must end in SUCCESS
// with a complete WAV file or in an ERROR, never in a fault.
#include <cstdint>
#include <cstdlib>

#include "FileOperations/Converter.h"
#include "OggToWav.h"

namespace {

RepackWorkBuffer g_output;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0x1000000)
        return 0;
    const InstallerStatus status = InstallerDecompressOgg(data, static_cast<std::uint32_t>(size), g_output);
    if (status.GetLevel() == SUCCESS) {
        const std::uint8_t* wav = g_output.Data();
        const std::uint32_t pcm = wav[40] | (wav[41] << 8) | (wav[42] << 16) | (std::uint32_t(wav[43]) << 24);
        if (g_output.Size() != pcm + k_wavHeaderSize)
            std::abort();
    } else if (status.GetLevel() != ERROR) {
        std::abort();
    }
    return 0;
}
