// The seven converters of the repack element, chosen by its `type` keyword:
//
//   "raw"          PassthroughConverter   copies input 0 unchanged, in chunks
//   "emptyfile"    EmptyFileConverter     writes an empty output
//   "krvcopy"      KarvoCopyConverter     copies an archive member's stored bytes
//   "deletemarker" DeleteMarkerConverter  places an archive deletion marker
//   "ogg"          OggConverter           decodes an Ogg Vorbis sound to WAV
//   "patch"        PatchConverter         applies inputs 1..7 as patches to input 0
//   "copypatch"    CopyPatchConverter     a container that carries its whole output
//
// Each reads through the shared input machinery of Converter.h and hands its
// output to the current repack target.
#pragma once

#include <memory>

#include "FileOperations/Converter.h"

#define VARNHOLT_CONVERTER_REPACK                                                                                    \
    InstallerStatus Repack(RepackTarget* target, const std::string* inputs, const std::uint32_t* channels,             \
                           const std::uint8_t(*md5s)[16], const std::string& to, const std::string& options,           \
                           std::uint32_t size, bool sizeIsEstimate) override

class PassthroughConverter : public Converter
{
  public:
    // Inputs of more than this many bytes go to a target that takes partial
    // writes in chunks of k_chunkSize.
    static constexpr std::uint32_t k_wholeLimit = 0x3FFFFF;
    static constexpr std::uint32_t k_chunkSize = 0x80000;
    VARNHOLT_CONVERTER_REPACK;
};

class EmptyFileConverter : public Converter
{
  public:
    VARNHOLT_CONVERTER_REPACK;
    bool AcceptsInputCount(std::int32_t n) override { return n == 0; }
};

class KarvoCopyConverter : public Converter
{
  public:
    VARNHOLT_CONVERTER_REPACK;
    float GetDurationFactor() override { return 0.2f; }
};

class DeleteMarkerConverter : public Converter
{
  public:
    VARNHOLT_CONVERTER_REPACK;
    bool AcceptsInputCount(std::int32_t n) override { return n == 0; }
};

class OggConverter : public Converter
{
  public:
    VARNHOLT_CONVERTER_REPACK;
    float GetDiskSpaceFactor() override { return 1.9f; }
    float GetDurationFactor() override { return 18.0f; }
};

class PatchConverter : public Converter
{
  public:
    VARNHOLT_CONVERTER_REPACK;
    float GetDurationFactor() override { return 1.5f; }
    bool AcceptsInputCount(std::int32_t n) override { return n > 1; }
};

class CopyPatchConverter : public Converter
{
  public:
    VARNHOLT_CONVERTER_REPACK;
};

#undef VARNHOLT_CONVERTER_REPACK

// The converter of a `type` keyword (case-sensitive); null for an unknown one.
std::unique_ptr<Converter> CreateConverter(const char* keyword);
