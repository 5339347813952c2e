// Repack: the operation of the `repack` element. It makes one output (a
// file, one fork of a file, an archive member or an archive deletion marker)
// from up to eight inputs, with the converter its `type` names, and writes
// it to the repack target of the enclosing `repack_into` block. The
// operation parses and checks its attributes, estimates its disk space and
// duration and hands each phase to the converter or the target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileOperations/Converter.h"
#include "FileOperations/FileOperation.h"

// The stated size read from the file list: a signed 64-bit decimal prefix
// (leading white space and a sign allowed, saturating beyond the range), of
// which the low 32 bits are kept; estimate when the text ends in '?'.
void ParseRepackSize(const std::string& text, std::uint32_t* size, bool* isEstimate);

// A disk-space figure in bytes: NaN and negative values give 0, values of
// 2^32 or more saturate, the rest are truncated.
std::uint32_t SaturatingDiskSpace(float bytes);

class Repack : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Preflight() override;
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;
    InstallerStatus Postflight() override;

    // Attribute handlers.
    InstallerStatus SetConverterTo(const char* keyword);
    InstallerStatus SetPathAndChannelForInput(std::int32_t input, std::uint32_t channel, const char* value);
    InstallerStatus SetMD5ForInput(std::int32_t input, const char* value);
    template <int N, int M>
    InstallerStatus SetInputOnChannel(const char* value)
    {
        return SetPathAndChannelForInput(N, M, value);
    }
    template <int N>
    InstallerStatus SetMD5OfInput(const char* value)
    {
        return SetMD5ForInput(N, value);
    }
    InstallerStatus SetTo(const char* value);
    InstallerStatus SetSize(const char* value);
    InstallerStatus SetOptions(const char* value);

    const std::string& GetInput(std::int32_t i) const { return m_input[i]; }
    std::uint32_t GetChannel(std::int32_t i) const { return m_channel[i]; }
    const std::uint8_t* GetMD5(std::int32_t i) const { return m_md5[i]; }
    const std::string& GetTo() const { return m_to; }
    const std::string& GetOptions() const { return m_options; }
    Converter* GetConverter() const { return m_converter.get(); }
    std::uint32_t GetSize() const { return m_size; }
    bool IsSizeEstimate() const { return m_sizeIsEstimate; }

  private:
    // The pass-through converter when no `type` chose one.
    Converter& EnsureConverter();

    std::uint32_t m_channel[Converter::k_inputCount] = {};
    std::string m_input[Converter::k_inputCount];
    std::uint8_t m_md5[Converter::k_inputCount][16] = {};
    std::string m_to;
    std::string m_options;
    std::unique_ptr<Converter> m_converter;
    std::uint32_t m_size = Converter::k_noSize;
    bool m_sizeIsEstimate = false;
};
