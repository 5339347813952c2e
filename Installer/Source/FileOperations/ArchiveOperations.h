// The `archive` element: OpenArchive at its start tag opens one archive and
// puts it on one of the eight channels of InstallerState's archive stack for
// the operations inside; CloseArchive at its end tag takes it off again.
// Both act in the preload and execute phases only; after every phase
// InstallerState closes whatever is still stacked.
//
// Every OpenArchive pushes exactly one entry, the archive or, when it has
// none to push (an optional archive that is missing, any failed open, a
// failed signature check, a failed view), an empty one. Its CloseArchive
// then always takes its own entry off, also inside a `nonfatal` block where
// the phase goes on after a lowered ERROR, and later operations never read
// from an enclosing archive by mistake.
//
// An archive opened with a `signature` is used only when its signature
// checks out against the key the file list names (or the library's default
// key): a tampered archive stops the run with "{File%sIsCorrupt}", unless
// the command line asks for the weak check, where it is a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileOperations/FileOperation.h"
#include "Packages/Karvo/QFile.h"

namespace Varnholt {
class IOUnit;
}

// Where an archive's path is taken from.
enum ArchiveOrigin : std::int32_t
{
    k_originSource = 0,    // the source root
    k_originTarget = 1,    // the target root
    k_originInstaller = 2, // the folder of the installer's bootstrap executable
    k_originBundle = 3,    // the application bundle's resource folder
    k_originRoot = 4,      // none: the path is a full path
};

class OpenArchive : public FileOperation
{
  public:
    // Attributes origin, path, channel (alias input), signature, optional
    // and view, each expanded through Symbols.
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Refuses an empty path, a channel outside 0 to 7 and a path that would
    // leave its origin's folder, so that a bad file list stops before the
    // install starts. Opens nothing.
    InstallerStatus Validate() override;
    InstallerStatus Preload() override { return Execute(); }
    InstallerStatus Execute() override;

    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetChannel(const char* value);
    // "modulus/exponent/usage tag", the key parts in hexadecimal (both empty:
    // the library's default key). Its presence alone requires a check.
    InstallerStatus SetSignature(const char* value);
    InstallerStatus SetOptional(const char* value);
    InstallerStatus SetView(const char* value);

    std::int32_t GetOrigin() const { return m_origin; }
    std::int32_t GetChannel() const { return m_channel; }
    const std::string& GetPath() const { return m_path; }
    // Cleared once a check passed, so that later phases do not check again.
    bool IsSignatureRequired() const { return m_signatureRequired; }

  private:
    InstallerStatus GetBaseFolder(std::string& folder) const;
    InstallerStatus Locate(std::string& base, std::string& location) const;
    InstallerStatus OpenLocation(const std::string& base, const std::string& location, QFileArchive* archive);
    InstallerStatus CheckSignature(const std::string& location, QFileArchive* archive);
    InstallerStatus OpenView(const std::string& location, QFileArchive* archive);
    InstallerStatus PushEmptyEntry(InstallerStatus status, bool counted);

    std::string m_path;
    std::string m_view;
    std::int32_t m_origin = k_originSource;
    std::int32_t m_channel = 0;
    bool m_signatureRequired = false;
    bool m_optional = false;
    std::vector<std::uint8_t> m_modulus;
    std::vector<std::uint8_t> m_exponent;
    std::string m_usageTag;
};

class CloseArchive : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    CloseArchive() = default;
    // Releases the unit reference Preload took.
    ~CloseArchive() override;

    InstallerStatus Validate() override { return InstallerStatus(); }
    // While the streaming layer still has requests in its queue 5, keeps a
    // reference on the top archive's stream unit, so that those requests can
    // read through it after the archive is closed; then Execute.
    InstallerStatus Preload() override;
    // Takes the most recently pushed entry off the stack and closes its
    // archive.
    InstallerStatus Execute() override;

    Varnholt::IOUnit* GetHeldUnit() const { return m_unit; }

  private:
    Varnholt::IOUnit* m_unit = nullptr;
};

// Test support: the two library calls of OpenArchive, so that tests can make
// an open fail without an error code or count the signature checks. A null
// member, or a null table, keeps the library's own function.
struct ArchiveOperationLibrary
{
    bool (*openArchiveFromIOUnit)(Varnholt::IOUnit* unit, const char* name, std::int32_t priority,
                                  std::uint32_t flags, QFileArchive* out);
    bool (*authenticateArchive)(QFileArchive archive, std::int32_t* result, const std::uint8_t* modulus,
                                std::int32_t modulusLength, const std::uint8_t* exponent,
                                std::int32_t exponentLength, const char* usageTag);
};
void SetArchiveOperationLibraryForTesting(const ArchiveOperationLibrary* library);
