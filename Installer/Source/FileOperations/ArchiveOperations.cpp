#include "FileOperations/ArchiveOperations.h"

#include <atomic>

#include "ConflictManager.h"
#include "FileListParser.h"
#include "InstallerState.h"
#include "KeywordTable.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/Authenticate.h"
#include "Platform/Bundle.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/File/StreamingSeam.h"
#include "System/String/String.h"

namespace
{

// The streaming layer's queue whose pending requests read through the
// stream units of archives being closed.
constexpr std::uint32_t k_archiveRequestQueue = 5;

std::atomic<const ArchiveOperationLibrary*> s_library{nullptr};

bool OpenFromUnit(Varnholt::IOUnit* unit, const char* name, std::int32_t priority, std::uint32_t flags,
                  QFileArchive* out)
{
    const ArchiveOperationLibrary* library = s_library.load();
    if (library && library->openArchiveFromIOUnit)
        return library->openArchiveFromIOUnit(unit, name, priority, flags, out);
    return QFileOpenArchiveFromIOUnit(unit, name, priority, flags, out);
}

bool Authenticate(QFileArchive archive, std::int32_t* result, const std::vector<std::uint8_t>& modulus,
                  const std::vector<std::uint8_t>& exponent, const std::string& usageTag)
{
    const ArchiveOperationLibrary* library = s_library.load();
    auto* check = library && library->authenticateArchive ? library->authenticateArchive : &QFileAuthenticateArchiveEx;
    return check(archive, result, modulus.empty() ? nullptr : modulus.data(), std::int32_t(modulus.size()),
                 exponent.empty() ? nullptr : exponent.data(), std::int32_t(exponent.size()),
                 usageTag.empty() ? nullptr : usageTag.c_str());
}

bool IsValidChannel(std::int32_t channel) { return static_cast<std::uint32_t>(channel) < k_archiveChannels; }

InstallerStatus InvalidChannelStatus(std::int32_t channel, const char* tail)
{
    return InstallerStatus(ERROR, FormatLocalized("Invalid channel %d. {ContactTechSupport} %s",
                                                  static_cast<int>(channel), tail));
}

// The next archive order number, which the archive (or its entry) is opened
// with, so that a later archive outranks every earlier one.
std::int32_t NextArchiveOrder()
{
    const std::int32_t order = g_installerState.GetArchiveOrder() + 1;
    g_installerState.SetArchiveOrder(order);
    return order;
}

// The core's digit value answers 0 for every other byte.
bool IsHexDigit(char c) { return c == '0' || Varnholt::String::HexDigitValue(c) != 0; }

// A key part: a non-empty, even number of hexadecimal digits, one byte per
// pair in text order (the library reads the bytes as a little-endian number).
bool ParseKeyPart(const std::string& text, std::vector<std::uint8_t>& bytes)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        if (!IsHexDigit(text[i]) || !IsHexDigit(text[i + 1]))
            return false;
        bytes.push_back(static_cast<std::uint8_t>(Varnholt::String::HexDigitValue(text[i]) * 16 +
                                                  Varnholt::String::HexDigitValue(text[i + 1])));
    }
    return true;
}

} // namespace

void SetArchiveOperationLibraryForTesting(const ArchiveOperationLibrary* library) { s_library.store(library); }

// ---------------------------------------------------------------------------
// Attributes

InstallerStatus OpenArchive::Create(FileOperationPointer& operation, const char** attributes)
{
    static const AttributeParser<OpenArchive> table{
        {"origin", &OpenArchive::SetOrigin},       {"path", &OpenArchive::SetPath},
        {"channel", &OpenArchive::SetChannel},     {"input", &OpenArchive::SetChannel},
        {"signature", &OpenArchive::SetSignature}, {"optional", &OpenArchive::SetOptional},
        {"view", &OpenArchive::SetView},
    };
    return CreateAndParse<OpenArchive>(operation, attributes, table);
}

InstallerStatus OpenArchive::SetOrigin(const char* value)
{
    static const KeywordTable origins("disc", k_originSource, "source", k_originSource, "target", k_originTarget,
                                      "installer", k_originInstaller, "bundle", k_originBundle, "root",
                                      k_originRoot, nullptr);
    std::string expanded;
    InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    if (status.IsFatal())
        return status;
    if (!origins.Lookup(expanded.c_str(), m_origin))
        return InstallerStatus(ERROR, FormatLocalized("Unrecognized origin \"%s\". {ContactTechSupport} "
                                                      "(OpenArchive::SetOrigin)",
                                                      expanded.c_str()));
    return status;
}

InstallerStatus OpenArchive::SetPath(const char* value) { return FileListParser::ExpandAttribute(value, m_path); }

InstallerStatus OpenArchive::SetView(const char* value) { return FileListParser::ExpandAttribute(value, m_view); }

InstallerStatus OpenArchive::SetChannel(const char* value)
{
    std::string expanded;
    InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    if (!status.IsFatal())
        m_channel = ParseAttributeNumber(expanded.c_str());
    return status;
}

InstallerStatus OpenArchive::SetOptional(const char* value)
{
    std::string expanded;
    InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    if (!status.IsFatal())
        m_optional = ParseAttributeFlag(expanded.c_str());
    return status;
}

InstallerStatus OpenArchive::SetSignature(const char* value)
{
    // Present at all, the attribute asks for a check: a key that cannot be
    // used must not turn the check off.
    m_signatureRequired = true;
    m_modulus.clear();
    m_exponent.clear();
    m_usageTag.clear();
    std::string expanded;
    InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    if (status.IsFatal())
        return status;

    // "modulus/exponent/usage tag"; the tag runs to the end.
    const std::size_t first = expanded.find('/');
    const std::size_t second = first == std::string::npos ? first : expanded.find('/', first + 1);
    bool usable = false;
    if (first != std::string::npos)
    {
        const std::string modulus = expanded.substr(0, first);
        const std::string exponent = expanded.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        // Both parts empty: the library's default key.
        usable = (modulus.empty() && exponent.empty()) ||
                 (ParseKeyPart(modulus, m_modulus) && ParseKeyPart(exponent, m_exponent));
        if (usable && second != std::string::npos)
            m_usageTag = expanded.substr(second + 1);
    }
    if (!usable)
    {
        m_modulus.clear();
        m_exponent.clear();
        return InstallerStatus(ERROR, FormatLocalized("Unusable archive signature key \"%s\". {ContactTechSupport} "
                                                      "(OpenArchive::SetSignature)",
                                                      expanded.c_str()));
    }
    return status;
}

// ---------------------------------------------------------------------------
// Phases

InstallerStatus OpenArchive::Validate()
{
    if (m_path.empty())
        return InstallerStatus(ERROR, FormatLocalized("Path left unspecified. {ContactTechSupport} "
                                                      "(OpenArchive::Validate)"));
    if (!IsValidChannel(m_channel))
        return InvalidChannelStatus(m_channel, "(OpenArchive::Validate)");
    return CheckFileListPath(m_path, m_origin == k_originRoot, "(OpenArchive::Validate)");
}

InstallerStatus OpenArchive::Execute()
{
    // Validate refused such a channel before the install started; no entry
    // can be pushed on it.
    if (!IsValidChannel(m_channel))
        return InvalidChannelStatus(m_channel, "(OpenArchive::Execute)");

    std::string base;
    std::string location;
    InstallerStatus status = Locate(base, location);
    if (status.IsFatal())
        return PushEmptyEntry(status, false);

    QFileArchive archive = nullptr;
    status = OpenLocation(base, location, &archive);
    if (!archive)
        return PushEmptyEntry(status, true);
    status.Combine(CheckSignature(location, &archive));
    if (!archive)
        return PushEmptyEntry(status, true);
    if (!m_view.empty())
    {
        const InstallerStatus viewed = OpenView(location, &archive);
        if (!archive)
            return PushEmptyEntry(viewed, true);
    }
    g_installerState.PushArchive(m_channel, archive);
    return status;
}

InstallerStatus OpenArchive::GetBaseFolder(std::string& folder) const
{
    folder.clear();
    switch (m_origin)
    {
    case k_originSource:
        folder = g_installerState.GetString(k_sourceRoot);
        break;
    case k_originTarget:
        folder = g_installerState.GetString(k_targetRoot);
        break;
    case k_originInstaller:
        folder = InstallerGetBootstrapPath();
        break;
    case k_originBundle:
    {
        // A bundle that cannot be found leaves no folder; the path is then
        // not absolute and refused as such.
        std::string bundle;
        if (Varnholt::Platform::GetMainBundlePath(bundle))
            folder = ToBackslashPath(bundle) + "\\Contents\\Resources\\";
        break;
    }
    default:
        break;
    }
    return InstallerStatus();
}

// The archive's location: where the file lies at the start of this pass,
// a working copy when an earlier pass of this install replaced it.
InstallerStatus OpenArchive::Locate(std::string& base, std::string& location) const
{
    InstallerStatus status = GetBaseFolder(base);
    std::string full;
    status.Combine(JoinFileListPath(base, m_path, "(OpenArchive::Execute)", &full));
    if (status.IsFatal())
        return status;
    // An origin without a folder would leave a relative path, which the file
    // stack would take from the program's working folder.
    status.Combine(IsAbsolutePath(full));
    if (status.IsFatal())
        return status;
    location = g_conflictManager.GetWorkingPathBeforePass(g_installerState.GetPassIndex(), full);
    return status;
}

InstallerStatus OpenArchive::OpenLocation(const std::string& base, const std::string& location,
                                          QFileArchive* archive)
{
    Varnholt::IOUnit* unit = Varnholt::IOFileUnit::Create(location.c_str(), QFILE_MODE_READ);
    const std::int32_t order = NextArchiveOrder();
    bool opened = false;
    if (unit)
    {
        opened = OpenFromUnit(unit, location.c_str(), order, 0, archive);
        // The archive holds its own reference.
        Varnholt::IOUnit::Release(unit);
    }
    else
    {
        // As the library's own open reports a file it cannot open.
        QFileSetLastError(QFILE_ERROR_FILE_NOT_FOUND);
    }
    if (opened && *archive)
        return InstallerStatus();
    *archive = nullptr;

    // An optional archive that cannot be had is no error at all.
    const std::uint32_t code = QFileGetLastError();
    if (m_optional)
        return InstallerStatus();
    const std::string shown = ToSlashPath(location);
    switch (code & 0xFFFF)
    {
    case 2:
        return InstallerStatus(ERROR, FormatLocalized("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)",
                                                      shown.c_str()));
    case 131:
        return InstallerStatus(ERROR, FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                                      "(OpenArchive::Execute)",
                                                      131, shown.c_str(), GetVolumeRoot(base).c_str()));
    default:
        // Also a failure the library gave no code for: it is a failure all
        // the same.
        return InstallerStatus(ERROR, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                                      "(OpenArchive::Execute)",
                                                      static_cast<int>(code), shown.c_str()));
    }
}

InstallerStatus OpenArchive::CheckSignature(const std::string& location, QFileArchive* archive)
{
    if (!m_signatureRequired)
        return InstallerStatus();
    std::int32_t result = 0;
    if (Authenticate(*archive, &result, m_modulus, m_exponent, m_usageTag))
    {
        m_signatureRequired = false;
        return InstallerStatus();
    }
    const std::string text = FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}", ToSlashPath(location).c_str());
    if (!InstallerOption(InstallerOptions::weaksignaturecheck).empty())
        return InstallerStatus(WARNING, text);
    // A tampered archive is never read, also where a `nonfatal` block lowers
    // the ERROR and the phase goes on.
    QFileCloseArchive(*archive);
    *archive = nullptr;
    return InstallerStatus(ERROR, text);
}

InstallerStatus OpenArchive::OpenView(const std::string& location, QFileArchive* archive)
{
    QFileArchive view = nullptr;
    const std::int32_t order = NextArchiveOrder();
    const bool opened = QFileOpenArchiveView(*archive, m_view.c_str(), order, &view) && view;
    const std::uint32_t code = QFileGetLastError();
    // The view keeps what it needs of the archive; without a view the
    // archive is of no use either.
    QFileCloseArchive(*archive);
    *archive = opened ? view : nullptr;
    if (!opened)
        return InstallerStatus(ERROR, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                                      "(OpenArchive::Execute/QFileOpenArchiveView)",
                                                      static_cast<int>(code), ToSlashPath(location).c_str()));
    return InstallerStatus();
}

InstallerStatus OpenArchive::PushEmptyEntry(InstallerStatus status, bool counted)
{
    // The entry takes an order number of its own, so that it is the top of
    // the stack whatever channel the enclosing archives are on.
    if (!counted)
        NextArchiveOrder();
    g_installerState.PushArchive(m_channel, nullptr);
    return status;
}

// ---------------------------------------------------------------------------
// CloseArchive

InstallerStatus CloseArchive::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<CloseArchive>(operation);
}

CloseArchive::~CloseArchive() { Varnholt::IOUnit::Release(m_unit); }

InstallerStatus CloseArchive::Preload()
{
    ArchiveStackEntry entry;
    if (g_installerState.TopArchive(entry) && entry.archive && StreamingQueueLength(k_archiveRequestQueue) != 0)
    {
        Varnholt::IOUnit* unit = nullptr;
        if (!QFileGetArchiveIOUnit(entry.archive, &unit) || !unit)
            return MakeErrorStatus("QFileGetArchiveIOUnit failed. (CloseArchive::Preload)");
        Varnholt::IOUnit::Acquire(unit);
        Varnholt::IOUnit::Release(m_unit);
        m_unit = unit;
    }
    return Execute();
}

InstallerStatus CloseArchive::Execute() { return g_installerState.PopArchive(); }
