// The uninstall data: an XML file ("Uninstall.xml") that lists what a run
// installed, so that an uninstaller can remove it later.
//
// create_uninstall_data writes a new file: every file and folder the run
// installed or replaced, the texts the uninstaller shows and the extra lines
// other operations left (registry values, the programs-list entry).
// update_uninstall_data merges a later run into the file an earlier install
// wrote: entries of what the run deleted disappear, entries of what it
// installed are appended, everything else is copied as it was.
//
// Both write a working file of the pass through the conflict manager, so
// the real file changes only when the run commits. A file that cannot be
// written, or an old file that cannot be read, is withdrawn from the pass:
// the old file stays as it was and never becomes half a record.
#pragma once

#include <cstdint>
#include <string>

#include "ConflictManager.h"
#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"
#include "LineIO.h"
#include "XMLParser.h"

// One CR LF line per recorded object, files first, then folders, each group
// in the maps' order (path, letter case ignored).
InstallerStatus WriteUninstallEntries(LineWriter& writer, const NetChangeList& files, const NetChangeList& folders);

class CreateUninstallData : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    // Registers the uninstall file as a file the pass creates.
    InstallerStatus ConflictCheck() override;
    // Writes the uninstall file.
    InstallerStatus Execute() override;

    InstallerStatus SetPath(const char* value);

  private:
    std::string m_path;
};

class UpdateUninstallData : public FileOperation
{
  public:
    // The platform's answer whether uninstall data can be updated.
    using PlatformCheck = InstallerStatus (*)();

    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);
    // Replaces the platform check (null restores the real one).
    static void SetPlatformCheckForTesting(PlatformCheck check);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    // Registers the uninstall file when an earlier one is there to update.
    InstallerStatus ConflictCheck() override;
    // Merges the run into the uninstall file.
    InstallerStatus Execute() override;

    InstallerStatus SetPath(const char* value);

    bool IsSkipped() const { return m_skip; }

  private:
    std::string m_path;
    bool m_skip = false;
};

// Copies an uninstall file while it is read, dropping the entries of
// deleted objects and appending the entries of installed ones before the
// root's end tag. All output stays in the writer's buffer until a file is
// created for it, so a document that fails to parse writes nothing.
class UninstallXMLUpdater : public XMLParser, public LineWriter
{
  public:
    // The net changes of all passes of the conflict manager.
    UninstallXMLUpdater();
    // The given changes, for callers that merge without a run.
    UninstallXMLUpdater(NetChangeList installedFiles, NetChangeList deletedFiles, NetChangeList installedFolders,
                        NetChangeList deletedFolders);

  protected:
    InstallerStatus BeginDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* data, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override;

  private:
    // Writes the '>' of a start tag still open.
    InstallerStatus ClosePendingTag();
    // Whether the element at this depth is copied (not inside a dropped
    // one). The skip depth is compared unsigned, so -1 copies everything.
    bool IsCopied(std::uint32_t depth) const { return depth < static_cast<std::uint32_t>(m_skipDepth); }

    bool m_pending = false;
    std::int32_t m_skipDepth = -1;
    std::uint32_t m_depth = 0;
    NetChangeList m_installedFiles;
    NetChangeList m_replacedFiles;
    NetChangeList m_deletedFiles;
    NetChangeList m_installedFolders;
    NetChangeList m_replacedFolders;
    NetChangeList m_deletedFolders;
};
