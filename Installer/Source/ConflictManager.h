// ConflictManager: one model of every file and folder that an installer file
// list touches, recorded pass by pass, and the commit that carries it out.
//
// During the conflict check each operation registers what it will create,
// replace or delete. Nothing is written then: new data goes into working
// objects ("name.temp") beside their targets, made ahead of the install.
// Resolution puts every working object in place, moving the previous
// occupant aside to "name.Trash", and only once every rename has succeeded
// deletes what the passes remove; a failure before that undoes the renames.
// A kill at any moment of resolution leaves each target with its old or its
// new content: each object takes its name in one step (a swap of the two
// names), and every step is undone the same way.
//
// Paths are internal paths ('\' separators); either separator is accepted.
// Every path is normalised lexically first, so one object has one key.
// Registrations accept only paths inside the run's write folders (the
// install path, the uninstall location, the desktop and My Documents).
//
// Threads: registration on the main thread, the rest on the install thread,
// never both at once. No lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ConflictResolution.h"
#include "InstallerStatus.h"
#include "System/Module/Module.h"

enum ObjectState : std::int32_t
{
    nothingIsHere = 0,
    fileWillBeRemoved = 1,
    fileWillBeCreated = 2,
    fileWillBeReplacedByFile = 3,
    fileWillBeReplacedByFolder = 4,
    fileIsHere = 5,
    folderWillBeRemoved = 6,
    folderWillBeCreated = 7,
    folderWillBeReplacedByFile = 8,
    folderIsHere = 9,
};

// Byte order ignoring ASCII case (as strcasecmp in the C locale), whatever
// the locale: a folder sorts before everything inside it.
struct LessIgnoringAsciiCase
{
    bool operator()(const std::string& a, const std::string& b) const;
};

struct PassEntry
{
    ObjectState state = nothingIsHere;
    UninstallInfo uninstall;
    bool created = false;     // the working object of this pass exists on disk
    bool removed = false;     // the object was deleted for this pass
    std::string workingName;  // the object's own name component while the pass runs
};

struct ObjectInfo
{
    ObjectInfo* parent = nullptr; // the folder above; none for a volume root
    bool readOnly = false;
    bool optional = true;
    std::vector<PassEntry> pass;
};

using ObjectMap = std::map<std::string, ObjectInfo, LessIgnoringAsciiCase>;
// Path to the uninstall rule of its last entry.
using NetChangeList = std::map<std::string, UninstallInfo, LessIgnoringAsciiCase>;

// SUCCESS when the path with a '\' appended has a root; else the ERROR that
// names it.
InstallerStatus IsAbsolutePath(const std::string& path);

// The lexical form of a path: '\' separators; no empty or "." component;
// ".." taken back with the component before it; no trailing separator. False
// when a ".." would climb above the root.
bool NormalizeInternalPath(const std::string& path, std::string* out);

class ConflictManager
{
  public:
    ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    // --- Registration (conflict check).
    InstallerStatus AddFile(std::int32_t pass, const std::string& path, const UninstallInfo& uninstall,
                            const ConflictResolution& resolution, bool optional);
    InstallerStatus AddFolder(std::int32_t pass, const std::string& path, const UninstallInfo& uninstall,
                              const ConflictResolution& resolution, bool optional);
    InstallerStatus DeleteFile(std::int32_t pass, const std::string& path);
    InstallerStatus DeleteFolder(std::int32_t pass, const std::string& path);
    // The forms the operations call: an optional object's ERROR or CANCEL is
    // reported as a WARNING.
    InstallerStatus AddFileOrWarn(std::int32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                  const ConflictResolution& resolution, bool optional);
    InstallerStatus AddFolderOrWarn(std::int32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                    const ConflictResolution& resolution, bool optional);

    // --- Queries. Each registers a path not yet known. A path that is not
    // absolute is answered as an object nothing registers: itself as its
    // working path, nothing there, never created or changed.
    std::string GetWorkingPath(std::int32_t pass, const std::string& path);
    std::string GetWorkingPathBeforePass(std::int32_t pass, const std::string& path);
    // 0 nothing, 1 file, 2 folder.
    std::int32_t GetObjectTypeAfterPass(std::int32_t pass, const std::string& path);
    std::int32_t GetObjectTypeBeforePass(std::int32_t pass, const std::string& path);
    bool IsCreatedFileInPass(std::int32_t pass, const std::string& path);
    bool IsChangedInLaterPass(std::int32_t pass, const std::string& path);
    InstallerStatus IsFolderEmpty(std::int32_t pass, const std::string& folder, bool* empty);
    std::int32_t MaxPass() const;
    void Reset();

    // --- The install.
    // Makes every working object, pass by pass; the statuses worth reporting
    // are appended. True when every pass succeeded.
    bool CreateAllObjects(std::vector<InstallerStatus>& statuses);
    // Puts every working object in place and then deletes what the passes
    // remove. True when every object reached its final name: the run is then
    // committed.
    bool ResolveConflicts(std::vector<InstallerStatus>& statuses);
    // Deletes what creation made; after the commit it changes nothing.
    void UncreateAllObjects(std::vector<InstallerStatus>& statuses);
    bool IsCommitted() const { return m_committed; }
    // Writes the net changes to the install log.
    void Summary();
    void NetChanges(NetChangeList& installedFiles, NetChangeList& replacedFiles, NetChangeList& deletedFiles,
                    NetChangeList& installedFolders, NetChangeList& replacedFolders,
                    NetChangeList& deletedFolders);

    // Called on the install thread by whatever wrote the output of the pass
    // and failed: the output goes back to what the pass found, its working
    // file is deleted, and a deletion of the dependent path (the input it was
    // made from) in the same pass is withdrawn too, so a failed copy never
    // loses its source.
    InstallerStatus WithdrawOutput(std::int32_t pass, const std::string& output, const std::string& dependent);

    // The model, for inspection (null when the path is not known).
    const ObjectInfo* FindObject(const std::string& path) const;
    const ObjectMap& Objects() const { return m_objects; }

  private:
    struct Step;
    struct RenameRecord;

    // Model (ConflictManagerModel.cpp).
    ObjectMap::iterator FindOrCreateObject(std::int32_t pass, const std::string& key);
    void ExtendPasses(std::int32_t pass, ObjectInfo& object);
    void MakeTempName(std::int32_t pass, ObjectMap::iterator object, const char* suffix);
    InstallerStatus CreateFoldersForPath(std::int32_t pass, const std::string& folder,
                                         const UninstallInfo& uninstall, ObjectMap::iterator* out);
    InstallerStatus ResolveConflictsAgainstFolderContents(std::int32_t pass, const std::string& folder,
                                                          const ConflictResolution& resolution, bool warn);
    InstallerStatus FindObjectsRecursive(std::int32_t pass, const std::string& folder, std::int32_t depth);
    std::string WorkingPathOf(std::int32_t pass, const ObjectInfo& object) const;
    // The registration's key, or the refusal: pass 0, not absolute, above the
    // root, outside every write folder (outsideText makes that text).
    using OutsideText = std::string (*)(const std::string& shownPath);
    InstallerStatus RegistrationKey(const char* method, OutsideText outsideText, std::int32_t pass,
                                    const std::string& path, std::string* key);
    bool QueryKey(const std::string& path, std::string* key) const;
    bool FollowsLinks(const std::string& key) const;
    void MarkNonOptional(ObjectInfo& object);
    // Before a registration changes the entry of the pass: drops the later
    // entries that only carry it forward; false when a later pass changes
    // the object (registrations out of order).
    bool PrepareForChange(std::int32_t pass, ObjectInfo& object);
    // Puts the entry of the pass back to what it found and carries that into
    // the later entries; false when a later pass changes the object.
    bool RevertEntry(std::int32_t pass, ObjectInfo& object);

    // Commit (ConflictManagerCommit.cpp).
    bool CreateObjects(std::int32_t pass, std::vector<InstallerStatus>& statuses);
    void RemoveObjects(std::int32_t pass, std::vector<InstallerStatus>& statuses);
    void UncreateObjects(std::int32_t pass, std::vector<InstallerStatus>& statuses);
    bool RedrawWorkingName(std::int32_t pass, ObjectMap::iterator object);
    InstallerStatus PutInPlace(const std::string& working, const std::string& final, bool isFile,
                               std::vector<Step>& steps, std::string* trash);
    void Rollback(std::vector<Step>& steps, std::vector<InstallerStatus>& statuses);
    void SyncTouchedFolders(const std::vector<Step>& steps, std::vector<InstallerStatus>& statuses);

    ObjectMap m_objects;
    bool m_installInProgress = false;
    bool m_committed = false;
    // Set by a withdrawal that a later pass depends on; the run cannot commit.
    InstallerStatus m_cannotCommit;
    // Paths where an undo left an original: never deleted by this run.
    std::vector<std::string> m_keptPaths;
    Varnholt::Using::ScopedUse m_globalUse;
};

extern ConflictManager g_conflictManager;
