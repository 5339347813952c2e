// The file-list elements that reach the emulated registry: registry_key sets
// a value, remove_registry_key removes one, and add_remove_programs enters
// the product in the platform's list of installed programs (nothing is made
// on this platform). registry_key and add_remove_programs also leave a line
// in the uninstall data, so an uninstaller can undo them.
//
// The values change only in the postflight phase, after the run's files are
// in place, and every failure there is a warning: the installed files stay.
#pragma once

#include <cstdint>
#include <string>

#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

// The registry roots a destination number selects.
inline constexpr std::uint32_t k_registryUser = 1;
inline constexpr std::uint32_t k_registryOnlineService = 2;
inline constexpr std::uint32_t k_registryMachine = 4;

// A number of the registry elements as the C library's atoi reads one
// (blanks, a sign, then a prefix of digits; 0 when there are none), but
// false instead of a wrapped or saturated number when the value lies beyond
// the signed 32-bit range.
bool ParseRegistryNumber(const char* text, std::int32_t* number);

class CreateRegistryKey : public FileOperation
{
  public:
    enum Kind : std::uint32_t
    {
        k_kindUnset = 0,
        k_kindString = 1,
        k_kindDword = 2,
        k_kindTargetPath = 3,
        k_kindTargetAlias = 4,
    };

    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Checks the attributes and leaves the uninstall line.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Stores the value.
    InstallerStatus Postflight() override;

    // Attribute handlers; where is a keyword taken as written.
    InstallerStatus SetKey(const char* value);
    InstallerStatus SetValueName(const char* value);
    InstallerStatus SetRegistryDestination(const char* value);
    InstallerStatus SetString(const char* value);
    InstallerStatus SetDword(const char* value);
    InstallerStatus SetTargetPath(const char* value);
    InstallerStatus SetTargetAlias(const char* value);

    std::uint32_t GetDestination() const { return m_destination; }
    std::uint32_t GetKind() const { return m_kind; }
    std::int32_t GetNumber() const { return m_number; }
    const std::string& GetValueText() const { return m_valueText; }

  private:
    InstallerStatus SetText(const char* value, std::uint32_t kind);
    // The value of a target path or alias joined to the target folder, in
    // '/' form.
    InstallerStatus TargetPathValue(std::string* path) const;
    InstallerStatus StoreAlias(const std::string& path) const;
    InstallerStatus Warning(const char* tail) const;

    std::string m_key;
    std::string m_valueName;
    std::uint32_t m_destination = 0;
    std::string m_valueText;
    std::int32_t m_number = 0;
    std::uint32_t m_kind = k_kindUnset;
};

class RemoveRegistryKey : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Removes the value.
    InstallerStatus Postflight() override;

    InstallerStatus SetKey(const char* value);
    InstallerStatus SetValueName(const char* value);
    InstallerStatus SetFlags(const char* value);
    InstallerStatus SetOptional(const char* value);

    std::uint32_t GetFlags() const { return m_flags; }
    bool IsOptional() const { return m_optional; }

  private:
    std::string m_key;
    std::string m_valueName;
    std::uint32_t m_flags = 0;
    bool m_optional = false;
};

class CreateAddRemoveProgramsEntry : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Checks the attributes and leaves the uninstall line.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Hands the entry to the front end.
    InstallerStatus Postflight() override;

    InstallerStatus SetProduct(const char* value);
    InstallerStatus SetIconPath(const char* value);
    InstallerStatus SetUninstallerPath(const char* value);

  private:
    std::string m_product;
    std::string m_iconPath;
    std::string m_uninstallerPath;
};
