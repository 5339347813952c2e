/*
 * Writes and removes registry values and enters the product among the installed programs.
 * Attribute handlers fill the members while the list is parsed, Validate refuses incomplete
 * operations, and the registry is touched only in Postflight, where a failed save or removal is a
 * WARNING. The Validate methods of the two creating operations also add a line to InstallerState's
 * extra uninstall lines, so the undo step is noted before the change is made. Paths are built from
 * the target root that InstallerState holds at that moment, so operations that use it belong
 * inside a target element.
 */
#include "FileOperations/RegistryOperations.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "FileOperations/ExpandedAttribute.h"
#include "InstallerState.h"
#include "KeywordTable.h"
#include "Platform/AliasRecord.h"
#include "Seams/Registry.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"

// Reads a decimal number the way atoi does, but reports overflow. Reading stops at the first
// character that is no digit, so "12abc" gives 12 and "0x10" gives 0. Null or text without digits
// gives 0 and true; false means out of range, and the number is then 0.
bool ParseRegistryNumber(const char* text, std::int32_t* number)
{
    *number = 0;
    if (text == nullptr)
        return true;
    // The cast matters: isspace is undefined for a negative value, which a plain char beyond ASCII
    // can be.
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // The magnitude grows only up to one past the largest positive value,
    // which the negative side still takes, so it never overflows.
    const std::int64_t limit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Before this step the magnitude is at most 2147483648, so the result is at most
        // 21474836489, which 64 bits hold easily. The check has to follow every digit to keep that
        // bound.
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit)
            return false;
    }
    // The two ranges differ by one: "-2147483648" is accepted, "2147483648" is not.
    if (!negative && magnitude == limit)
        return false;
    *number = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

namespace
{

InstallerStatus OutOfRange(const std::string& text, const char* tail)
{
    return InstallerStatus(ERROR, FormatLocalized("Registry value \"%s\" is out of range. {ContactTechSupport} %s",
                                                  text.c_str(), tail));
}

InstallerStatus Unspecified(const char* what, const char* tail)
{
    return InstallerStatus(ERROR, FormatLocalized("%s left unspecified. {ContactTechSupport} %s", what, tail));
}

} // namespace

// ---------------------------------------------------------------------------
// CreateRegistryKey

namespace
{

const AttributeParser<CreateRegistryKey>& CreateRegistryKeyAttributes()
{
    static const AttributeParser<CreateRegistryKey> table{
        {"key_name", &CreateRegistryKey::SetKey},
        {"value_name", &CreateRegistryKey::SetValueName},
        {"where", &CreateRegistryKey::SetRegistryDestination},
        {"string", &CreateRegistryKey::SetString},
        {"dword", &CreateRegistryKey::SetDword},
        {"target_path", &CreateRegistryKey::SetTargetPath},
        {"target_alias", &CreateRegistryKey::SetTargetAlias},
    };
    return table;
}

const KeywordTable& RegistryDestinations()
{
    static const KeywordTable table("user", int(k_registryUser), "vostrel", int(k_registryOnlineService),
                                    "machine", int(k_registryMachine), static_cast<const char*>(nullptr));
    return table;
}

constexpr char k_validateTail[] = "(CreateRegistryKey::Validate)";

} // namespace

InstallerStatus CreateRegistryKey::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, CreateRegistryKeyAttributes());
}

InstallerStatus CreateRegistryKey::SetKey(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_key);
}

InstallerStatus CreateRegistryKey::SetValueName(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_valueName);
}

InstallerStatus CreateRegistryKey::SetRegistryDestination(const char* value)
{
    // Unlike the other attributes, the keyword is looked up as written, without expansion. The
    // member changes only after a successful lookup, and its value 0 means to Validate that no
    // destination was given.
    std::int32_t destination = 0;
    if (value == nullptr || !RegistryDestinations().Lookup(value, destination))
        return InstallerStatus(ERROR, FormatLocalized("Unknown registry key destination \"%s\"! {ContactTechSupport} "
                                                      "(CreateRegistryKey::SetRegistryDestination)",
                                                      value != nullptr ? value : ""));
    m_destination = static_cast<std::uint32_t>(destination);
    return InstallerStatus();
}

// The value attributes share the kind and the text: the last one decides
// the kind, and a dword leaves an earlier text where it was.
InstallerStatus CreateRegistryKey::SetText(const char* value, std::uint32_t kind)
{
    return StoreExpanded(value, [this, kind](const std::string& text) {
        m_valueText = text;
        m_kind = kind;
    });
}

InstallerStatus CreateRegistryKey::SetString(const char* value)
{
    return SetText(value, k_kindString);
}

InstallerStatus CreateRegistryKey::SetDword(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) {
        std::int32_t number = 0;
        // The range is checked before either member is set, so a refused number leaves the kind
        // and value of an earlier attribute as they were.
        if (!ParseRegistryNumber(text.c_str(), &number))
            return OutOfRange(text, "(CreateRegistryKey::SetDword)");
        m_number = number;
        m_kind = k_kindDword;
        return InstallerStatus();
    });
}

InstallerStatus CreateRegistryKey::SetTargetPath(const char* value)
{
    return SetText(value, k_kindTargetPath);
}

InstallerStatus CreateRegistryKey::SetTargetAlias(const char* value)
{
    return SetText(value, k_kindTargetAlias);
}

// Joins the text to the current target root and gives the result with forward slashes. Validate
// calls it as a check and Postflight to get the value to store. On a fatal status the caller's
// path is left untouched, and the message names Validate in both cases because the tail is shared.
InstallerStatus CreateRegistryKey::TargetPathValue(std::string* path) const
{
    std::string joined;
    InstallerStatus status =
        JoinFileListPath(g_installerState.GetString(k_targetRoot), m_valueText, k_validateTail, &joined);
    if (!status.IsFatal())
        *path = ToSlashPath(joined);
    return status;
}

// A stored path feeds later installs and clean-ups, so a value that climbs
// out of the target folder is refused before anything changes.
InstallerStatus CreateRegistryKey::Validate()
{
    if (m_destination == 0)
        return Unspecified("Registry key flags", k_validateTail);
    // The kind, not the text, shows that a value attribute was given, so an empty string value
    // passes.
    if (m_kind == k_kindUnset)
        return Unspecified("Registry key type", k_validateTail);
    if (m_key.empty())
        return Unspecified("Registry key name", k_validateTail);
    if (m_valueName.empty())
        return Unspecified("Registry value name", k_validateTail);
    // Only the status counts here and the path is dropped. Storing it in m_valueText would make
    // Postflight join a full path to the target root a second time. The check also has to come
    // before the uninstall line is added, or a refused operation would leave its line behind.
    if (m_kind == k_kindTargetPath || m_kind == k_kindTargetAlias) {
        std::string path;
        InstallerStatus status = TargetPathValue(&path);
        if (status.IsFatal())
            return status;
    }
    // Built whole: names of any length give a line an uninstaller can read.
    g_installerState.AddExtraUninstallLine("<remove_registry_key key=\"" + XMLEscape(m_key) + "\" value=\"" +
                                           XMLEscape(m_valueName) + "\" flags=\"" + std::to_string(m_destination) +
                                           "\" />");
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration()
{
    // Flat estimates, the same for a dword as for a long string.
    installDuration = 1024.0f;
    diskSpace = 256;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::Warning(const char* tail) const
{
    return InstallerStatus(WARNING, FormatLocalized("{CouldntCreateRegistryKey%s%s} %s", m_key.c_str(),
                                                    m_valueName.c_str(), tail));
}

// Makes the alias record for the path and saves it as binary data. Each of the three ways to fail
// gives a WARNING with its own tail, so the message shows which step went wrong.
InstallerStatus CreateRegistryKey::StoreAlias(const std::string& path) const
{
    std::vector<std::uint8_t> record;
    if (!Varnholt::Platform::MakeAliasRecord(path, record))
        return Warning("(CreateRegistryKey::Postflight/aliasWithPath)");
    // Success with no bytes is treated as a failure, so that an empty value is not saved as if it
    // were an alias.
    if (record.empty())
        return Warning("(CreateRegistryKey::Postflight/alias data)");
    if (!QRegSaveData(m_key.c_str(), m_valueName.c_str(), m_destination, record.data(),
                      static_cast<std::uint32_t>(record.size())))
        return Warning("(CreateRegistryKey::Postflight/QRegSaveData)");
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::Postflight()
{
    bool stored = true;
    switch (m_kind) {
    case k_kindDword:
        // The sign is reinterpreted, not lost: a dword of "-1" is saved as 4294967295. That
        // unsigned spelling itself is beyond what ParseRegistryNumber accepts.
        stored = QRegSaveDword(m_key.c_str(), m_valueName.c_str(), m_destination,
                               static_cast<std::uint32_t>(m_number));
        break;
    case k_kindTargetPath: {
        std::string path;
        InstallerStatus status = TargetPathValue(&path);
        // Validate returns this failure as it came and so stops early; here it goes through
        // LoweredForOptional first.
        if (status.IsFatal())
            return status.LoweredForOptional();
        // Kept converted, as the value the registry now holds.
        m_valueText = path;
        stored = QRegSaveString(m_key.c_str(), m_valueName.c_str(), m_destination, m_valueText.c_str());
        break;
    }
    case k_kindString:
        stored = QRegSaveString(m_key.c_str(), m_valueName.c_str(), m_destination, m_valueText.c_str());
        break;
    case k_kindTargetAlias: {
        std::string path;
        InstallerStatus status = TargetPathValue(&path);
        if (status.IsFatal())
            return status.LoweredForOptional();
        // From here on the member holds the full path and no longer the attribute's text, so this
        // phase must run once per operation.
        m_valueText = path;
        return StoreAlias(m_valueText);
    }
    // An unset kind ends here with nothing written; Validate has refused it beforehand.
    default:
        return InstallerStatus();
    }
    return stored ? InstallerStatus() : Warning("(CreateRegistryKey::Postflight)");
}

// ---------------------------------------------------------------------------
// RemoveRegistryKey

namespace
{

const AttributeParser<RemoveRegistryKey>& RemoveRegistryKeyAttributes()
{
    // The names key, value and flags are the ones CreateRegistryKey::Validate writes into its
    // remove_registry_key line, so a change on one side needs the same change on the other.
    static const AttributeParser<RemoveRegistryKey> table{
        {"key", &RemoveRegistryKey::SetKey},
        {"value", &RemoveRegistryKey::SetValueName},
        {"flags", &RemoveRegistryKey::SetFlags},
        {"optional", &RemoveRegistryKey::SetOptional},
    };
    return table;
}

} // namespace

InstallerStatus RemoveRegistryKey::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, RemoveRegistryKeyAttributes());
}

InstallerStatus RemoveRegistryKey::SetKey(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_key);
}

InstallerStatus RemoveRegistryKey::SetValueName(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_valueName);
}

InstallerStatus RemoveRegistryKey::SetFlags(const char* value)
{
    // The flags are a number, not a keyword such as "machine": a word without leading digits reads
    // as 0, which Validate then reports as unspecified. A destination that CreateRegistryKey wrote
    // in decimal is read back here.
    return StoreExpanded(value, [this](const std::string& text) {
        std::int32_t number = 0;
        if (!ParseRegistryNumber(text.c_str(), &number))
            return OutOfRange(text, "(RemoveRegistryKey::SetFlags)");
        m_flags = static_cast<std::uint32_t>(number);
        return InstallerStatus();
    });
}

InstallerStatus RemoveRegistryKey::SetOptional(const char* value)
{
    return StoreExpandedFlag(value, m_optional);
}

InstallerStatus RemoveRegistryKey::Validate()
{
    static const char k_tail[] = "(RemoveRegistryKey::Validate)";
    if (m_flags == 0)
        return Unspecified("Registry key flags", k_tail);
    if (m_key.empty())
        return Unspecified("Registry key name", k_tail);
    if (m_valueName.empty())
        return Unspecified("Registry value name", k_tail);
    return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::Postflight()
{
    // The deletion stands first so that it is tried for optional values as well; with the operands
    // swapped, m_optional would skip it. The flag only silences the WARNING.
    if (QRegDeleteValue(m_key.c_str(), m_valueName.c_str(), m_flags) || m_optional)
        return InstallerStatus();
    return InstallerStatus(WARNING,
                           FormatLocalized("{ErrorRemovingRegistryKey%s%s}", m_key.c_str(), m_valueName.c_str()));
}

// ---------------------------------------------------------------------------
// CreateAddRemoveProgramsEntry

namespace
{

const AttributeParser<CreateAddRemoveProgramsEntry>& AddRemoveProgramsAttributes()
{
    static const AttributeParser<CreateAddRemoveProgramsEntry> table{
        {"product", &CreateAddRemoveProgramsEntry::SetProduct},
        {"icon_path", &CreateAddRemoveProgramsEntry::SetIconPath},
        {"uninstaller_path", &CreateAddRemoveProgramsEntry::SetUninstallerPath},
    };
    return table;
}

} // namespace

InstallerStatus CreateAddRemoveProgramsEntry::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, AddRemoveProgramsAttributes());
}

InstallerStatus CreateAddRemoveProgramsEntry::SetProduct(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_product);
}

InstallerStatus CreateAddRemoveProgramsEntry::SetIconPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_iconPath);
}

InstallerStatus CreateAddRemoveProgramsEntry::SetUninstallerPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_uninstallerPath);
}

InstallerStatus CreateAddRemoveProgramsEntry::Validate()
{
    static const char k_tail[] = "(CreateAddRemoveProgramsEntry::Validate)";
    // All three attributes are required, and the uninstall line is added after the last check. It
    // carries the product name alone, so that name is what the uninstall step has to find the
    // entry by.
    if (m_product.empty())
        return Unspecified("Product name", k_tail);
    if (m_iconPath.empty())
        return Unspecified("Path to icon file", k_tail);
    if (m_uninstallerPath.empty())
        return Unspecified("Path to uninstaller", k_tail);
    g_installerState.AddExtraUninstallLine("<uninstall_add_remove_programs product=\"" + XMLEscape(m_product) +
                                           "\" />");
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration()
{
    // Fixed estimates again, but 32 times the duration and 4 times the space that
    // CreateRegistryKey counts for one value.
    installDuration = 32768.0f;
    diskSpace = 1024;
    return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Postflight()
{
    // The icon lies under the target root, the uninstaller under the uninstall location. The parts
    // are joined without adding a separator: a target root of "C:\Game\" and "game.ico" give
    // "C:\Game\game.ico", which works because GetLocationFolder ends its non-empty folders in '\'.
    const std::string& targetRoot = g_installerState.GetString(k_targetRoot);
    const std::string iconPath = targetRoot + m_iconPath;
    const std::string uninstallerPath = g_installerState.GetString(k_uninstallLocation) + m_uninstallerPath;
    return InstallerCreateAddRemoveProgramsEntry(m_product.c_str(), iconPath.c_str(), uninstallerPath.c_str(),
                                                 targetRoot.c_str(), g_installerState.GetBytesWritten());
}
