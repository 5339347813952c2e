/*
 * Turns the attributes of one repack element into a conversion that writes to whatever target the
 * surrounding block holds open. Create runs the attribute handlers through a table built once, and
 * Validate then fills in defaults and checks the inputs. The later phases fetch the target afresh
 * from g_installerState and fail when none is held, except Preload, which concerns only the
 * inputs. The chosen converter does the work in Execute and also supplies the input rule and cost
 * factors used earlier.
 */
#include "FileOperations/Repack.h"

#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include "FileListParser.h"
#include "FileOperations/ConverterKinds.h"
#include "InstallerState.h"
#include "RepackTargets/RepackTarget.h"
#include "StringUtilities.h"
#include "System/String/String.h"

namespace
{

using Entry = AttributeParser<Repack>::Entry;

constexpr int k_inputs = Converter::k_inputCount;

// Expands to one entry per index, with input I / k_inputs and channel I % k_inputs. With eight
// inputs, index 10 gives input 1 on channel 2, which must match the name stored at names[10].
template <std::size_t... I>
void AddInputChannelHandlers(std::vector<Entry>& entries, const std::string* names, std::index_sequence<I...>)
{
    ((entries.push_back({names[I].c_str(), &Repack::SetInputOnChannel<I / k_inputs, I % k_inputs>})), ...);
}

template <std::size_t... I>
void AddMD5Handlers(std::vector<Entry>& entries, const std::string* names, std::index_sequence<I...>)
{
    ((entries.push_back({names[I].c_str(), &Repack::SetMD5OfInput<I>})), ...);
}

// The 80 names of the element: from, input0, input1, input<N>_channel<M>,
// md5, md5_input<N>, to, size, options and type.
const std::vector<Entry>& RepackEntries()
{
    // Static because the entries keep only the c_str pointers. The strings must stay in place and
    // unchanged once the list is built, or the names in the table would dangle.
    static std::string channelNames[k_inputs * k_inputs];
    static std::string md5Names[k_inputs];
    static const std::vector<Entry> entries = [] {
        for (int n = 0; n < k_inputs; ++n) {
            md5Names[n] = FormatString("md5_input%d", n);
            for (int m = 0; m < k_inputs; ++m)
                channelNames[n * k_inputs + m] = FormatString("input%d_channel%d", n, m);
        }
        std::vector<Entry> list = {
            {"type", &Repack::SetConverterTo},     {"from", &Repack::SetInputOnChannel<0, 0>},
            {"input0", &Repack::SetInputOnChannel<0, 0>}, {"input1", &Repack::SetInputOnChannel<1, 1>},
            {"md5", &Repack::SetMD5OfInput<0>},    {"to", &Repack::SetTo},
            {"size", &Repack::SetSize},            {"options", &Repack::SetOptions},
        };
        AddInputChannelHandlers(list, channelNames, std::make_index_sequence<k_inputs * k_inputs>());
        AddMD5Handlers(list, md5Names, std::make_index_sequence<k_inputs>());
        // The table is passed on as a bare pointer without a length, so this null entry marks its
        // end.
        list.push_back({nullptr, nullptr});
        return list;
    }();
    return entries;
}

InstallerStatus NoTarget(const char* phase)
{
    return MakeErrorStatus(FormatString("Repack target was unspecified. (Repack::%s)", phase));
}

} // namespace

// Works through blanks, sign and digits in that order and stops at the first other character, so a
// trailing '?' does not disturb the number. "1500?" gives 1500 as an estimate, while text with no
// digits gives 0.
void ParseRepackSize(const std::string& text, std::uint32_t* size, bool* isEstimate)
{
    *isEstimate = !text.empty() && text.back() == '?';
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulated as a magnitude that stops at the signed range's edge.
    const std::uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    std::uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so the product cannot wrap. For a positive number the limit is
        // 9223372036854775807: a magnitude of 922337203685477580 still takes a final 7 but
        // saturates on an 8. Further digits leave it at the limit.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Unsigned negation gives the two's complement pattern without signed overflow, so -5 ends as
    // 4294967291 in the low 32 bits, and 4294967297 ends as 1.
    const std::uint64_t value = negative ? 0 - magnitude : magnitude;
    *size = static_cast<std::uint32_t>(value);
}

std::uint32_t SaturatingDiskSpace(float bytes)
{
    if (std::isnan(bytes) || bytes <= 0.0f)
        return 0;
    // 2^32 is exact as a float, and converting it or anything larger to a 32-bit integer would be
    // undefined, so the test comes before the cast.
    if (bytes >= 4294967296.0f)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(bytes);
}

InstallerStatus Repack::Create(FileOperationPointer& operation, const char** attributes)
{
    static const AttributeParser<Repack> table(RepackEntries().data());
    return CreateAndParse<Repack>(operation, attributes, table);
}

InstallerStatus Repack::SetConverterTo(const char* keyword)
{
    std::unique_ptr<Converter> converter = CreateConverter(keyword);
    if (converter == nullptr)
        return UnrecognizedAttributeStatus(keyword);
    if (m_converter != nullptr)
        return MakeErrorStatus("Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    m_converter = std::move(converter);
    return InstallerStatus();
}

InstallerStatus Repack::SetPathAndChannelForInput(std::int32_t input, std::uint32_t channel, const char* value)
{
    const InstallerStatus status = FileListParser::ExpandAttribute(value, m_input[input]);
    m_channel[input] = channel;
    return status;
}

InstallerStatus Repack::SetMD5ForInput(std::int32_t input, const char* value)
{
    Varnholt::String::ParseMD5Hex(m_md5[input], value);
    return InstallerStatus();
}

InstallerStatus Repack::SetTo(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_to);
}

InstallerStatus Repack::SetOptions(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_options);
}

InstallerStatus Repack::SetSize(const char* value)
{
    std::string expanded;
    const InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    if (status.IsFatal())
        return status;
    ParseRepackSize(expanded, &m_size, &m_sizeIsEstimate);
    return status;
}

// Creates the default on first use and keeps it, so later phases get the same converter object.
Converter& Repack::EnsureConverter()
{
    if (m_converter == nullptr)
        m_converter = std::make_unique<PassthroughConverter>();
    return *m_converter;
}

InstallerStatus Repack::Validate()
{
    // An element without a destination writes under the name of its first input.
    if (m_to.empty())
        m_to = m_input[0];
    EnsureConverter();
    // Inputs name members or files below their folder; none may climb out.
    for (const std::string& input : m_input) {
        const InstallerStatus checked = CheckFileListPath(input, true, "(Repack::Validate)");
        if (checked.IsFatal())
            return checked;
    }
    const std::int32_t n = (m_input[0].empty() ? 0 : 1) + (m_input[1].empty() ? 0 : 1);
    const std::string shown = ToSlashPath(m_input[0]);
    if (!m_converter->AcceptsInputCount(n))
        return MakeErrorStatus(
            FormatString("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)", shown.c_str(), n));
    // Merely a warning, since the disk space estimate has a fallback for a missing size.
    if (m_size == Converter::k_noSize)
        return InstallerStatus(WARNING, FormatString("No size was given for \"%s\". (Repack::Validate)", shown.c_str()));
    return InstallerStatus();
}

InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    if (target == nullptr)
        return NoTarget("CalculateDiskSpaceAndInstallDuration");
    if (m_size == Converter::k_noSize) {
        diskSpace = 1;
        installDuration = 1.0f;
        return InstallerStatus();
    }
    // Both factors multiply the stated size: 1000 bytes with factors 1.5 and 2 need 3000 bytes. A
    // float holds every whole number exactly only up to 2^24, so larger sizes can give rounded
    // figures.
    const float size = static_cast<float>(m_size);
    diskSpace = SaturatingDiskSpace(size * EnsureConverter().GetDiskSpaceFactor() * target->GetDiskSpaceFactor());
    installDuration = size * EnsureConverter().GetDurationFactor() * target->GetDurationFactor();
    return InstallerStatus();
}

InstallerStatus Repack::ConflictCheck()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    return target != nullptr ? target->ConflictCheck(m_to) : NoTarget("ConflictCheck");
}

InstallerStatus Repack::Preflight()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    return target != nullptr ? target->Preflight(m_to) : NoTarget("Preflight");
}

InstallerStatus Repack::Postflight()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    return target != nullptr ? target->Postflight(m_to) : NoTarget("Postflight");
}

// Runs over every input slot, used or not, and goes on after a failure, so the combined status
// covers them all.
InstallerStatus Repack::Preload()
{
    InstallerStatus status;
    for (std::int32_t i = 0; i < k_inputs; ++i)
        status.Combine(Converter::Preload(m_input[i].c_str(), m_md5[i],
                                          g_installerState.GetArchiveSearchList(static_cast<std::int32_t>(m_channel[i]))));
    return status;
}

// The converter's status is returned even after the withdrawal, so the caller still sees the
// failure that caused it.
InstallerStatus Repack::Execute()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    if (target == nullptr)
        return NoTarget("Execute");
    const InstallerStatus status =
        EnsureConverter().Repack(target, m_input, m_channel, m_md5, m_to, m_options, m_size, m_sizeIsEstimate);
    // A failed output leaves what was there before; inside a nonfatal block
    // the install goes on with the earlier file or member.
    if (status.IsFatal())
        target->WithdrawOutput(m_to, m_input[0]);
    return status;
}
