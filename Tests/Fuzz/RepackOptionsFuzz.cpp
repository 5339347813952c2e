// Reads arbitrary bytes as the values a repack element and its repack_into
// block take from the file list: the input is split at NUL bytes into the
// `size` value, the `md5` value, a folder target's option text and an
// archive target's option text, and its last 32 bytes are read as a fork
// trailer. Every reader must stay inside its text, keep its arithmetic
// defined, and give the same result when it reads the same text again.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FileOperations/Repack.h"
#include "RepackTargets/ForkTarget.h"
#include "RepackTargets/KRVTarget.h"
#include "System/String/String.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::vector<std::string> SplitAtNul(const std::string& input, std::size_t parts)
{
    std::vector<std::string> fields(parts);
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts && start <= input.size(); ++i) {
        const std::size_t end = i + 1 == parts ? std::string::npos : input.find('\0', start);
        fields[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return fields;
}

struct FolderOptions
{
    std::vector<std::string> pairs;
    std::uint32_t type = 0;
    std::uint32_t creator = 0;
    bool set = false;
    bool operator==(const FolderOptions& other) const = default;
};

FolderOptions ReadFolderOptions(const std::string& text)
{
    FolderOptions options;
    ForEachOptionPair(text, [&](const std::string& key, const std::string& value) {
        Check(!key.empty() && !value.empty());
        Check(key.size() + value.size() < text.size());
        options.pairs.push_back(key + "=" + value);
        if (key == "type_and_creator" && ParseTypeAndCreator(value, &options.type, &options.creator))
            options.set = true;
    });
    return options;
}

bool SameFloat(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> fields = SplitAtNul(input, 4);

    std::uint32_t stated = 0;
    bool estimate = false;
    ParseRepackSize(fields[0], &stated, &estimate);
    std::uint32_t again = 0;
    bool estimateAgain = false;
    ParseRepackSize(fields[0], &again, &estimateAgain);
    Check(stated == again && estimate == estimateAgain);
    Check(estimate == (!fields[0].empty() && fields[0].back() == '?'));

    std::uint8_t md5[16] = {};
    std::uint8_t md5Again[16] = {};
    Varnholt::String::ParseMD5Hex(md5, fields[1].c_str());
    Varnholt::String::ParseMD5Hex(md5Again, fields[1].c_str());
    Check(std::memcmp(md5, md5Again, 16) == 0);

    Check(ReadFolderOptions(fields[2]) == ReadFolderOptions(fields[2]));

    const KRVTargetOptions archive = KRVTargetOptions::Read(fields[3]);
    const KRVTargetOptions archiveAgain = KRVTargetOptions::Read(fields[3]);
    Check(SameFloat(archive.compressionRatio, archiveAgain.compressionRatio));
    Check(archive.type == archiveAgain.type && archive.creator == archiveAgain.creator);
    Check(archive.compressionDisabled == archiveAgain.compressionDisabled);
    Check(HasDeleteMarkerOption(fields[3]) == HasDeleteMarkerOption(fields[3]));
    // The disk-space figure of any ratio is defined.
    const float bytes = static_cast<float>(stated) * 1.9f * archive.compressionRatio;
    const std::uint32_t space = SaturatingDiskSpace(bytes);
    Check(space == SaturatingDiskSpace(bytes));
    Check(!(bytes <= 0.0f) || space == 0);

    // The tail lies in a buffer of exactly its size.
    const std::size_t tailSize = size < ForkTrailer::k_size ? size : ForkTrailer::k_size;
    std::unique_ptr<std::uint8_t[]> tail(new std::uint8_t[tailSize == 0 ? 1 : tailSize]);
    if (tailSize != 0)
        std::memcpy(tail.get(), data + (size - tailSize), tailSize);
    ForkTrailer trailer;
    const bool read = ForkTrailer::Read(tail.get(), static_cast<std::uint32_t>(tailSize), &trailer);
    Check(!read || tailSize == ForkTrailer::k_size);
    Check(!read || std::memcmp(tail.get(), ":VER", 4) == 0);
    return 0;
}
