/*
 * Synthesizes a tone with noise and runs it through libvorbis into Ogg pages appended to a byte
 * vector. MakeOgg sets up an Encoder, writes the headers, then alternates between filling the
 * analysis buffer and draining finished packets, and at last flushes the partly filled page. That
 * order matters, because the pages go out in the order of the calls. Chain simply joins finished
 * streams.
 */
#include "OggMaker.h"

#include <cmath>
#include <cstdlib>

#include <vorbis/vorbisenc.h>

namespace Varnholt::Test::OggMaker {

namespace {

constexpr float k_quality = 0.3f;
constexpr std::uint32_t k_blockFrames = 1024;

void AppendPage(Bytes& out, const ogg_page& page)
{
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}

// The encoder's state, torn down in the order it was built.
struct Encoder {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state stream;
    bool ready = false;

    Encoder(int channels, long rate, int serial)
    {
        vorbis_info_init(&info);
        // When the format is refused, nothing but info has been set up; ready stays false and the
        // destructor clears info alone.
        if (vorbis_encode_init_vbr(&info, channels, rate, k_quality) != 0)
            return;
        vorbis_comment_init(&comment);
        vorbis_analysis_init(&dsp, &info);
        vorbis_block_init(&dsp, &block);
        ogg_stream_init(&stream, serial);
        ready = true;
    }
    ~Encoder()
    {
        if (ready) {
            // Cleared in reverse of the construction, because the block refers to dsp and dsp
            // refers to info.
            ogg_stream_clear(&stream);
            vorbis_block_clear(&block);
            vorbis_dsp_clear(&dsp);
            vorbis_comment_clear(&comment);
        }
        vorbis_info_clear(&info);
    }

    void WriteHeaders(Bytes& out)
    {
        ogg_packet identification;
        ogg_packet comments;
        ogg_packet codebooks;
        vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &codebooks);
        ogg_stream_packetin(&stream, &identification);
        ogg_stream_packetin(&stream, &comments);
        ogg_stream_packetin(&stream, &codebooks);
        ogg_page page;
        // Flushing, not pageout, closes the page after the headers, so the audio starts on a fresh
        // page as Vorbis in Ogg requires.
        while (ogg_stream_flush(&stream, &page) != 0)
            AppendPage(out, page);
    }

    // Encodes what the analysis holds so far.
    void Drain(Bytes& out)
    {
        ogg_packet packet;
        ogg_page page;
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            // No packet is taken here: the block goes through the bitrate management, which hands
            // out the packets below.
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
                ogg_stream_packetin(&stream, &packet);
                // Pageout gives a page once enough data has gathered; the remainder waits in the
                // stream for a later packet or for Finish.
                while (ogg_stream_pageout(&stream, &page) != 0)
                    AppendPage(out, page);
            }
        }
    }

    void Finish(Bytes& out)
    {
        ogg_page page;
        while (ogg_stream_flush(&stream, &page) != 0)
            AppendPage(out, page);
    }
};

}  // namespace

Bytes MakeOgg(int channels, long rate, std::uint32_t frames, int serial)
{
    Encoder encoder(channels, rate, serial);
    Bytes out;
    if (!encoder.ready)
        return out;
    encoder.WriteHeaders(out);
    // The serial seeds the noise, so streams with different serials differ in sound too. Unsigned
    // arithmetic wraps without harm.
    std::uint32_t noise = static_cast<std::uint32_t>(serial) * 2654435761u + 1;
    for (std::uint32_t done = 0; done < frames;) {
        // 2500 frames are fed as 1024, 1024 and 452.
        const std::uint32_t n = frames - done < k_blockFrames ? frames - done : k_blockFrames;
        float** buffer = vorbis_analysis_buffer(&encoder.dsp, static_cast<int>(n));
        for (int channel = 0; channel < channels; ++channel) {
            const double pitch = 220.0 * (channel + 1);
            for (std::uint32_t i = 0; i < n; ++i) {
                noise = noise * 1103515245u + 12345u;
                const double tone = 0.5 * std::sin(2.0 * M_PI * pitch * (done + i) / double(rate));
                // The upper 16 bits give 0 to just under 1, so the noise stays within 0.025 and
                // the sum within 0.525, clear of full scale.
                buffer[channel][i] = static_cast<float>(tone + ((noise >> 16) / 65536.0 - 0.5) * 0.05);
            }
        }
        vorbis_analysis_wrote(&encoder.dsp, static_cast<int>(n));
        encoder.Drain(out);
        done += n;
    }
    // Zero frames tell the encoder that the input has ended. The Drain after it is needed to get
    // the last blocks, with the end-of-stream mark.
    vorbis_analysis_wrote(&encoder.dsp, 0);
    encoder.Drain(out);
    encoder.Finish(out);
    return out;
}

Bytes Chain(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace Varnholt::Test::OggMaker
