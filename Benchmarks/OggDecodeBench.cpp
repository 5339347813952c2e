// Decoding a sound: a 5-minute stereo 44.1 kHz Ogg Vorbis sound, made once
// with libvorbisenc and kept in the build folder's bench-data/.
//
// Timed, best of five, in the same run:
//   (a) read the Ogg file, InstallerDecompressOgg, write the WAV file
//       without syncing;
//   (b) `oggdec -Q -o sound.wav sound.ogg`.
// Goal: (a) at most 1.1 times (b). Also printed: the decoder's peak buffer
// bytes, measured as the growth of the peak resident memory during the first
// decode (the decoded PCM is held twice: its blocks and the WAV file).
//
// A plain program (no benchmark framework loop): it prints its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "FileOperations/Converter.h"
#include "OggToWav.h"
#include "Support/OggMaker.h"
#include "Support/PeerProgram.h"
#include "gamebuilder/PatchContainerBuilder.h"

namespace PCB = Varnholt::Test::PatchContainerBuilder;
using PCB::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long k_rate = 44100;
constexpr std::uint32_t k_frames = 5 * 60 * k_rate;

double Best(int runs, const std::function<double()>& run)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, run());
    return best;
}

bool PrepareSound(const std::filesystem::path& folder)
{
    const std::filesystem::path sound = folder / "sound.ogg";
    if (std::filesystem::exists(sound))
        return true;
    std::filesystem::create_directories(folder);
    std::printf("OggDecodeBench: encoding the sound once in %s\n", folder.c_str());
    std::fflush(stdout);
    const Bytes ogg = Varnholt::Test::OggMaker::MakeOgg(2, k_rate, k_frames);
    const std::string partial = sound.string() + ".partial";
    if (ogg.empty() || !PCB::WriteFile(partial, ogg))
        return false;
    std::filesystem::rename(partial, sound);
    return true;
}

long PeakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

RepackWorkBuffer g_wav;

double TimeDecoder(const std::filesystem::path& folder)
{
    const auto start = Clock::now();
    const Bytes ogg = PCB::ReadFile((folder / "sound.ogg").string());
    const InstallerStatus status = InstallerDecompressOgg(ogg.data(), static_cast<std::uint32_t>(ogg.size()), g_wav);
    if (status.GetLevel() != SUCCESS) {
        std::printf("OggDecodeBench: %s\n", status.GetText());
        return 1e30;
    }
    std::FILE* out = std::fopen((folder / "decoded.wav").c_str(), "wb");
    std::fwrite(g_wav.Data(), 1, g_wav.Size(), out);
    std::fclose(out);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeOggdec(const std::filesystem::path& folder)
{
    const auto start = Clock::now();
    if (Varnholt::Test::RunPeerProgram(
            "oggdec", {"-Q", "-o", (folder / "oggdec.wav").string(), (folder / "sound.ogg").string()}) != 0) {
        std::printf("OggDecodeBench: oggdec failed\n");
        return 1e30;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main()
{
    if (Varnholt::Test::FindPeerProgram("oggdec").empty()) {
        std::printf("OggDecodeBench: oggdec is not installed; skipped\n");
        return 0;
    }
    const std::filesystem::path folder = std::filesystem::path(VARNHOLT_BENCH_DATA) / "OggDecode";
    if (!PrepareSound(folder))
        return 1;
    const long before = PeakResidentKiB();
    TimeDecoder(folder);
    const long peakKiB = PeakResidentKiB() - before;
    TimeOggdec(folder);
    const double decoder = Best(5, [&] { return TimeDecoder(folder); });
    const double oggdec = Best(5, [&] { return TimeOggdec(folder); });
    const std::uintmax_t pcm = g_wav.Size() - k_wavHeaderSize;
    const bool written = PCB::ReadFile((folder / "decoded.wav").string()).size() == g_wav.Size();
    const double ratio = decoder / oggdec;
    std::printf("OggDecodeBench: 5 minutes of stereo at 44.1 kHz, %.1f MB of Ogg, %.1f MB of PCM\n",
                double(std::filesystem::file_size(folder / "sound.ogg")) / 1e6, double(pcm) / 1e6);
    std::printf("  decoder (read, InstallerDecompressOgg, write): %.3f s\n", decoder);
    std::printf("  oggdec:                                        %.3f s\n", oggdec);
    std::printf("  ratio %.2f (goal: at most 1.1) %s\n", ratio, ratio <= 1.1 ? "met" : "NOT met");
    std::printf("  decoder's peak buffer bytes: %.1f MB (%.2f times the PCM)\n", double(peakKiB) * 1024 / 1e6,
                double(peakKiB) * 1024 / double(pcm));
    std::filesystem::remove(folder / "decoded.wav");
    std::filesystem::remove(folder / "oggdec.wav");
    return written ? 0 : 1;
}
