// The conflict manager on disk: creation of the working objects ahead of the
// install, resolution (the commit), removal, un-creation, withdrawal of
// failed outputs and the summary of net changes.
//
// Resolution is ordered so that a kill or a power loss at any moment leaves
// every target path with its old or its new content:
//   1. close the reused archives and sync the data of every working file;
//   2. put each working object in place in one step: swap it with what is at
//      the final name, then move the old object (now under the working name)
//      to its trash name; with nothing at the final name, a move that never
//      replaces. Where the file system cannot swap, a file replacing a file is
//      hard-linked to its trash name and the working file renamed over it;
//      anything else takes two renames (old to trash, working to final);
//   3. sync every folder in which a name appeared or disappeared;
//   4. only then delete what the passes remove and the trash copies.
// Every step of 2 is recorded and undone the same way when a later one fails.
#include "ConflictManager.h"

#include "ConflictManagerInternal.h"
#include "FileUtilities.h"
#include "InstallerFile.h"
#include "InstallerState.h"
#include "RetryingFileOps.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"

#include <cstdio>
#include <set>

namespace File = Varnholt::File;
using namespace ConflictManagerDetail;

// One recorded step of resolution, with what undoing it takes.
struct ConflictManager::Step
{
    enum Kind
    {
        k_move,     // from → to, never replacing
        k_exchange, // the names a and b swapped
        k_link,     // a hard link of from at to
        k_replace,  // from renamed over to; the old object is linked at trash
    };
    Kind kind;
    std::string from;
    std::string to;
    std::string trash;
};

struct ConflictManager::RenameRecord
{
    ObjectInfo* object;
    std::string workingName;
    std::string finalName;
    std::string trashName; // empty when nothing was moved aside
};

namespace
{

constexpr std::uint32_t k_nameTries = 8;
constexpr std::int32_t k_lastCreatedNone = -1;

bool IsFileState(ObjectState state)
{
    return state == fileWillBeCreated || state == fileWillBeReplacedByFile || state == folderWillBeReplacedByFile;
}

bool IsFolderState(ObjectState state) { return state == fileWillBeReplacedByFolder || state == folderWillBeCreated; }

std::int32_t LastErrorCode() { return Varnholt::Error::GetErrorState()->lastErrorCode; }

std::string TrashCandidate(const std::string& final, bool random)
{
    if (!random)
        return FormatString("%s.%s", final.c_str(), "Trash");
    return FormatString("%s.%08x.%s", final.c_str(), NextRandom32(), "Trash");
}

std::string FreeTrashName(const std::string& final)
{
    std::string trash = TrashCandidate(final, false);
    while (SomethingExistsAt(trash))
        trash = TrashCandidate(final, true);
    return trash;
}

InstallerStatus RenameError(const char* tail, const std::string& from, const std::string& to)
{
    return InstallerStatus(ERROR, FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} (%s)",
                                                  Shown(from).c_str(), Shown(to).c_str(), tail));
}

// Moves the old object aside; a trash name taken meanwhile gets a new random
// one, so nothing that appeared there is ever replaced.
bool MoveToTrash(const std::string& from, const std::string& final, std::string* trash)
{
    for (std::uint32_t tries = 0; tries < k_nameTries; ++tries)
    {
        if (RetryingMove(from, *trash))
            return true;
        if (!SomethingExistsAt(*trash))
            return false;
        *trash = TrashCandidate(final, true);
    }
    return false;
}

enum class Linked
{
    k_yes,
    k_unsupported,
    k_failed,
};

Linked LinkToTrash(const std::string& final, std::string* trash)
{
    for (std::uint32_t tries = 0; tries < k_nameTries; ++tries)
    {
        if (File::Link(final.c_str(), trash->c_str()))
            return Linked::k_yes;
        if (LastErrorCode() == Varnholt::Error::kNotSupported)
            return Linked::k_unsupported;
        if (!SomethingExistsAt(*trash))
            return Linked::k_failed;
        *trash = TrashCandidate(final, true);
    }
    return Linked::k_failed;
}

// Syncs the data of a working file to the disk before any rename makes it
// the player's file.
bool SyncFileData(const std::string& path)
{
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly | File::OpenNoLock, &handle))
        return false;
    const bool synced = File::Flush(handle);
    return File::Close(handle) && synced;
}

bool Contains(const std::vector<std::string>& paths, const std::string& path)
{
    for (const std::string& kept : paths)
    {
        if (EqualIgnoringAsciiCase(kept, path))
            return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and un-creation

bool ConflictManager::CreateAllObjects(std::vector<InstallerStatus>& statuses)
{
    m_installInProgress = true;
    const std::int32_t last = MaxPass();
    for (std::int32_t pass = 0; pass <= last; ++pass)
    {
        if (!CreateObjects(pass, statuses))
            return false;
    }
    return true;
}

bool ConflictManager::RedrawWorkingName(std::int32_t pass, ObjectMap::iterator object)
{
    std::vector<PassEntry>& entries = object->second.pass;
    const std::string old = entries[pass].workingName;
    const std::string workingFolder = FolderPart(WorkingPathOf(pass, object->second));
    const std::string ownFolder = FolderPart(object->first);
    for (std::uint32_t tries = 0; tries < k_nameTries; ++tries)
    {
        const std::string candidate = FormatString("%s.%08x.temp", entries[0].workingName.c_str(), NextRandom32());
        bool taken = SomethingExistsAt(workingFolder + "\\" + candidate) || SomethingExistsAt(ownFolder + "\\" + candidate);
        for (const PassEntry& entry : entries)
            taken = taken || EqualIgnoringAsciiCase(entry.workingName, candidate);
        if (taken)
            continue;
        // The later passes that carried this output forward name it too.
        entries[pass].workingName = candidate;
        for (std::size_t i = static_cast<std::size_t>(pass) + 1; i < entries.size(); ++i)
        {
            if (IsUnchanged(entries[i].state) && entries[i].workingName == old)
                entries[i].workingName = candidate;
        }
        return true;
    }
    return false;
}

bool ConflictManager::CreateObjects(std::int32_t pass, std::vector<InstallerStatus>& statuses)
{
    if (pass == 0)
        return true;
    for (auto object = m_objects.begin(); object != m_objects.end(); ++object)
    {
        ObjectInfo& info = object->second;
        if (static_cast<std::int32_t>(info.pass.size()) <= pass || info.pass[pass].created)
            continue;
        const ObjectState state = info.pass[pass].state;
        InstallerStatus status;
        if (IsFileState(state))
        {
            // Created exclusively, never by truncating: something that
            // appeared at the working name since registration (a file, a
            // link) stays untouched and the entry takes a new name.
            for (std::uint32_t tries = 0;; ++tries)
            {
                const std::string path = WorkingPathOf(pass, info);
                InstallerFile file;
                status = file.Create(path.c_str(), InstallerFile::k_createExclusive);
                file.Close();
                if (!status.IsFatal() || tries >= k_nameTries || !SomethingExistsAt(path) ||
                    !RedrawWorkingName(pass, object))
                    break;
            }
        }
        else if (IsFolderState(state))
        {
            std::string path = WorkingPathOf(pass, info);
            for (std::uint32_t tries = 0; SomethingExistsAt(path) && tries < k_nameTries; ++tries)
            {
                if (!RedrawWorkingName(pass, object))
                    break;
                path = WorkingPathOf(pass, info);
            }
            if (SomethingExistsAt(path) || !File::CreateDirectory(path.c_str(), false))
                status = InstallerStatus(ERROR, FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                                                                Shown(path).c_str()));
        }
        else
        {
            TypeAfter(state);
            continue;
        }
        if (status.GetLevel() <= WARNING)
            info.pass[pass].created = true;
        if (status.GetLevel() >= WARNING)
        {
            const InstallerStatus reported = info.optional ? status.LoweredForOptional() : status;
            statuses.push_back(reported);
            if (reported.IsFatal())
                return false;
        }
    }
    return true;
}

void ConflictManager::UncreateAllObjects(std::vector<InstallerStatus>& statuses)
{
    // After the commit the working objects are the player's files.
    if (m_committed)
        return;
    for (std::int32_t pass = MaxPass(); pass >= 1; --pass)
        UncreateObjects(pass, statuses);
}

void ConflictManager::UncreateObjects(std::int32_t pass, std::vector<InstallerStatus>& statuses)
{
    for (auto object = m_objects.rbegin(); object != m_objects.rend(); ++object)
    {
        ObjectInfo& info = object->second;
        if (static_cast<std::int32_t>(info.pass.size()) <= pass || !info.pass[pass].created)
            continue;
        PassEntry& entry = info.pass[pass];
        const std::string path = WorkingPathOf(pass, info);
        // A failed undo may have left an original here.
        const bool kept = Contains(m_keptPaths, path);
        if (IsFileState(entry.state))
        {
            if (!kept && !File::Delete(path.c_str()))
                statuses.push_back(InstallerStatus(
                    WARNING, FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", Shown(path).c_str())));
            entry.created = false;
        }
        else if (IsFolderState(entry.state))
        {
            if (!kept && !File::RemoveDirectory(path.c_str()))
                statuses.push_back(InstallerStatus(
                    WARNING,
                    FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", Shown(path).c_str())));
            entry.created = false;
        }
    }
}

// ---------------------------------------------------------------------------
// Withdrawal of failed outputs

bool ConflictManager::RevertEntry(std::int32_t pass, ObjectInfo& object)
{
    std::vector<PassEntry>& entries = object.pass;
    for (std::size_t i = static_cast<std::size_t>(pass) + 1; i < entries.size(); ++i)
    {
        if (!IsUnchanged(entries[i].state))
            return false;
    }
    for (std::size_t i = static_cast<std::size_t>(pass); i < entries.size(); ++i)
        entries[i] = CarriedForward(entries[i - 1]);
    return true;
}

InstallerStatus ConflictManager::WithdrawOutput(std::int32_t pass, const std::string& output,
                                                const std::string& dependent)
{
    std::string key;
    if (pass <= 0 || !QueryKey(output, &key))
        return InstallerStatus();
    const auto found = m_objects.find(key);
    if (found == m_objects.end() || static_cast<std::int32_t>(found->second.pass.size()) <= pass ||
        !IsFileState(found->second.pass[pass].state))
        return InstallerStatus();
    ObjectInfo& object = found->second;
    const std::string working = WorkingPathOf(pass, object);
    const bool created = object.pass[pass].created;
    const InstallerStatus laterPass(
        ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ConflictManager::WithdrawOutput/later pass)",
                               Shown(key).c_str()));
    if (!RevertEntry(pass, object))
    {
        // A later pass was built on the failed output: no state of the model
        // is sound any more, so the run must not commit.
        m_cannotCommit = laterPass;
        return laterPass;
    }
    InstallerStatus status;
    if (created && SomethingExistsAt(working) && !File::Delete(working.c_str()))
        status = InstallerStatus(
            WARNING, FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::WithdrawOutput)", Shown(working).c_str()));
    std::string dependentKey;
    if (dependent.empty() || !QueryKey(dependent, &dependentKey))
        return status;
    const auto source = m_objects.find(dependentKey);
    if (source == m_objects.end() || static_cast<std::int32_t>(source->second.pass.size()) <= pass ||
        source->second.pass[pass].state != fileWillBeRemoved)
        return status;
    if (!RevertEntry(pass, source->second))
    {
        m_cannotCommit = laterPass;
        return laterPass;
    }
    return status;
}

// ---------------------------------------------------------------------------
// Resolution

namespace
{

struct PlannedMove
{
    ObjectInfo* object;
    std::string working;
    std::string final;
    bool isFile;
};

} // namespace

bool ConflictManager::ResolveConflicts(std::vector<InstallerStatus>& statuses)
{
    InstallerStatus kept = g_installerState.CloseReusedArchives();
    if (kept.IsFatal())
    {
        statuses.push_back(kept);
        return false;
    }
    if (m_cannotCommit.IsFatal())
    {
        statuses.push_back(m_cannotCommit);
        return false;
    }

    // Contents come before their folder: an object takes its final name
    // inside its folder's working path, and the folder's move carries it.
    std::vector<PlannedMove> plan;
    for (auto object = m_objects.rbegin(); object != m_objects.rend(); ++object)
    {
        ObjectInfo& info = object->second;
        std::int32_t lastCreated = k_lastCreatedNone;
        for (std::size_t i = 0; i < info.pass.size(); ++i)
        {
            if (info.pass[i].created)
                lastCreated = static_cast<std::int32_t>(i);
            else if (info.pass[i].removed && lastCreated != k_lastCreatedNone)
                lastCreated = k_lastCreatedNone;
        }
        if (lastCreated == k_lastCreatedNone)
            continue;
        const std::string working = WorkingPathOf(lastCreated, info);
        const std::string final = FolderPart(working) + "\\" + LastComponent(object->first);
        if (EqualIgnoringAsciiCase(working, final))
            continue;
        plan.push_back({&info, working, final, TypeAfter(info.pass[lastCreated].state) == k_typeFile});
    }

    // Data first on the disk, so that no rename can expose a file whose
    // contents are still only in the cache.
    for (const PlannedMove& move : plan)
    {
        if (move.isFile && !SyncFileData(move.working))
        {
            statuses.push_back(InstallerStatus(ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} "
                                                                      "(ConflictManager::ResolveConflicts/sync)",
                                                                      Shown(move.working).c_str())));
            return false;
        }
    }
    for (const PlannedMove& move : plan)
    {
        bool isLink = false;
        if (move.isFile && ObjectTypeAt(move.final, false, &isLink) == File::file && !isLink &&
            !CopyFileModes(ToSlashPath(move.final), ToSlashPath(move.working)))
            statuses.push_back(InstallerStatus(
                WARNING, FormatString("The file %s could not take the permissions of the file it replaces. "
                                      "(ConflictManager::ResolveConflicts/modes)",
                                      Shown(move.final).c_str())));
    }

    std::vector<Step> steps;
    std::vector<RenameRecord> records;
    for (const PlannedMove& move : plan)
    {
        if (kept.GetLevel() > WARNING)
            break;
        std::string trash;
        const InstallerStatus placed = PutInPlace(move.working, move.final, move.isFile, steps, &trash);
        kept.Combine(placed);
        if (!placed.IsFatal())
            records.push_back({move.object, LastComponent(move.working), LastComponent(move.final),
                               trash.empty() ? std::string() : LastComponent(trash)});
    }
    if (kept.GetLevel() > WARNING)
    {
        statuses.push_back(kept);
        Rollback(steps, statuses);
        return false;
    }

    SyncTouchedFolders(steps, statuses);
    for (const RenameRecord& record : records)
    {
        for (PassEntry& entry : record.object->pass)
        {
            if (EqualIgnoringAsciiCase(entry.workingName, record.finalName))
            {
                if (!record.trashName.empty())
                    entry.workingName = record.trashName;
            }
            else if (EqualIgnoringAsciiCase(entry.workingName, record.workingName))
                entry.workingName = record.finalName;
        }
    }
    // Committed: nothing from here on is undone, and the stop request no
    // longer applies.
    m_committed = true;
    const std::int32_t last = MaxPass();
    for (std::int32_t pass = 0; pass <= last; ++pass)
        RemoveObjects(pass, statuses);
    return true;
}

InstallerStatus ConflictManager::PutInPlace(const std::string& working, const std::string& final, bool isFile,
                                            std::vector<Step>& steps, std::string* trash)
{
    trash->clear();
    bool finalIsLink = false;
    const std::uint32_t finalType = ObjectTypeAt(final, false, &finalIsLink);
    if (finalType == File::missing)
    {
        if (!RetryingMove(working, final))
            return RenameError("ConflictManager::ResolveConflicts/1", working, final);
        steps.push_back({Step::k_move, working, final, std::string()});
        return InstallerStatus();
    }
    *trash = FreeTrashName(final);
    if (RetryingExchange(working, final))
    {
        steps.push_back({Step::k_exchange, working, final, std::string()});
        // The old object now lies under the working name.
        if (!MoveToTrash(working, final, trash))
            return RenameError("ConflictManager::ResolveConflicts/3", working, *trash);
        steps.push_back({Step::k_move, working, *trash, std::string()});
        return InstallerStatus();
    }
    if (LastErrorCode() != Varnholt::Error::kNotSupported)
        return RenameError("ConflictManager::ResolveConflicts/2", working, final);
    if (isFile && finalType == File::file)
    {
        const Linked linked = LinkToTrash(final, trash);
        if (linked == Linked::k_yes)
        {
            steps.push_back({Step::k_link, final, *trash, std::string()});
            if (!File::MoveReplacing(working.c_str(), final.c_str()))
                return RenameError("ConflictManager::ResolveConflicts/2", working, final);
            steps.push_back({Step::k_replace, working, final, *trash});
            return InstallerStatus();
        }
        if (linked == Linked::k_failed)
            return RenameError("ConflictManager::ResolveConflicts/3", final, *trash);
    }
    // Neither a swap nor a link: two renames, between which the target
    // stands empty, the old object at its trash name, the new one at its
    // working name.
    if (!MoveToTrash(final, final, trash))
        return RenameError("ConflictManager::ResolveConflicts/3", final, *trash);
    steps.push_back({Step::k_move, final, *trash, std::string()});
    if (!RetryingMove(working, final))
        return RenameError("ConflictManager::ResolveConflicts/2", working, final);
    steps.push_back({Step::k_move, working, final, std::string()});
    return InstallerStatus();
}

void ConflictManager::Rollback(std::vector<Step>& steps, std::vector<InstallerStatus>& statuses)
{
    for (auto step = steps.rbegin(); step != steps.rend(); ++step)
    {
        bool undone = false;
        std::string lies = step->to; // where the object is left when the undo fails
        std::string belongs = step->from;
        switch (step->kind)
        {
        case Step::k_move:
            undone = RetryingMove(step->to, step->from);
            break;
        case Step::k_exchange:
            undone = RetryingExchange(step->from, step->to);
            break;
        case Step::k_link:
            // The old file is still at its own name; drop the extra one.
            undone = !SomethingExistsAt(step->to) || File::Delete(step->to.c_str());
            break;
        case Step::k_replace:
            // The new file back to its working name, then the old one over
            // the target in one step.
            undone = File::Link(step->to.c_str(), step->from.c_str()) &&
                     File::MoveReplacing(step->trash.c_str(), step->to.c_str());
            lies = step->trash;
            belongs = step->to;
            break;
        }
        if (undone)
            continue;
        // The original stays where the message says, and nothing of this
        // run deletes it.
        m_keptPaths.push_back(step->from);
        m_keptPaths.push_back(step->to);
        if (!step->trash.empty())
            m_keptPaths.push_back(step->trash);
        statuses.push_back(InstallerStatus(ERROR, FormatLocalized("{CouldntRename%sTo%s} "
                                                                  "(ConflictManager::ResolveConflicts/rollback)",
                                                                  Shown(lies).c_str(), Shown(belongs).c_str())));
    }
    steps.clear();
}

void ConflictManager::SyncTouchedFolders(const std::vector<Step>& steps, std::vector<InstallerStatus>& statuses)
{
    // A folder whose entries changed may itself have moved later (contents
    // take their names inside their folder's working path first): follow it
    // to where it lies now.
    std::vector<std::size_t> folderMoves;
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        if (steps[i].kind == Step::k_move || steps[i].kind == Step::k_exchange)
        {
            if (ObjectTypeAt(steps[i].to, false) == File::directory ||
                (steps[i].kind == Step::k_exchange && ObjectTypeAt(steps[i].from, false) == File::directory))
                folderMoves.push_back(i);
        }
    }
    const auto whereNow = [&steps, &folderMoves](std::string folder, std::size_t after) {
        for (const std::size_t j : folderMoves)
        {
            if (j <= after)
                continue;
            const Step& step = steps[j];
            if (EqualIgnoringAsciiCase(folder, step.from) || StartsWithIgnoringAsciiCase(folder, step.from + "\\"))
                folder = step.to + folder.substr(step.from.size());
            else if (step.kind == Step::k_exchange &&
                     (EqualIgnoringAsciiCase(folder, step.to) || StartsWithIgnoringAsciiCase(folder, step.to + "\\")))
                folder = step.from + folder.substr(step.to.size());
        }
        return folder;
    };
    std::set<std::string, LessIgnoringAsciiCase> folders;
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        folders.insert(whereNow(FolderPart(steps[i].from), i));
        folders.insert(whereNow(FolderPart(steps[i].to), i));
    }
    for (const std::string& folder : folders)
    {
        if (SomethingExistsAt(DiskPath(folder)) && !File::SyncFolder(DiskPath(folder).c_str()))
            statuses.push_back(InstallerStatus(
                WARNING, FormatString("The folder %s could not be synced to the disk. "
                                      "(ConflictManager::ResolveConflicts/sync)",
                                      Shown(DiskPath(folder)).c_str())));
    }
}

void ConflictManager::RemoveObjects(std::int32_t pass, std::vector<InstallerStatus>& statuses)
{
    if (pass == 0)
        return;
    for (auto object = m_objects.rbegin(); object != m_objects.rend(); ++object)
    {
        ObjectInfo& info = object->second;
        if (static_cast<std::int32_t>(info.pass.size()) <= pass || info.pass[pass].removed)
            continue;
        const ObjectState state = info.pass[pass].state;
        const bool file = state == fileWillBeRemoved || state == fileWillBeReplacedByFile ||
                          state == fileWillBeReplacedByFolder;
        const bool folder = state == folderWillBeRemoved || state == folderWillBeReplacedByFile;
        if (!file && !folder)
            continue;
        const std::string path = WorkingPathOf(pass - 1, info);
        if (RetryingDelete(path, RetryStop::k_never))
        {
            info.pass[pass].removed = true;
            continue;
        }
        if (file)
            statuses.push_back(InstallerStatus(
                ERROR, FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)", Shown(path).c_str())));
        else
            statuses.push_back(InstallerStatus(
                ERROR, FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)", Shown(path).c_str())));
    }
}

// ---------------------------------------------------------------------------
// Net changes

void ConflictManager::NetChanges(NetChangeList& installedFiles, NetChangeList& replacedFiles,
                                 NetChangeList& deletedFiles, NetChangeList& installedFolders,
                                 NetChangeList& replacedFolders, NetChangeList& deletedFolders)
{
    for (const auto& [key, object] : m_objects)
    {
        int files = 0;
        int folders = 0;
        NetChangeList* changed = nullptr;
        for (const PassEntry& entry : object.pass)
        {
            switch (entry.state)
            {
            case fileWillBeRemoved:
                --files;
                changed = nullptr;
                break;
            case fileWillBeCreated:
                ++files;
                changed = &replacedFiles;
                break;
            case fileWillBeReplacedByFile:
                changed = &replacedFiles;
                break;
            case fileWillBeReplacedByFolder:
                --files;
                ++folders;
                changed = &replacedFolders;
                break;
            case folderWillBeRemoved:
                --folders;
                changed = nullptr;
                break;
            case folderWillBeCreated:
                ++folders;
                changed = &replacedFolders;
                break;
            case folderWillBeReplacedByFile:
                ++files;
                --folders;
                changed = &replacedFiles;
                break;
            default:
                TypeAfter(entry.state);
                break;
            }
        }
        if (files < -1 || files > 1)
            std::printf("Unbalanced file count %d. path=%s\n", files, key.c_str());
        if (folders < -1 || folders > 1)
            std::printf("Unbalanced folder count %d. path=%s\n", folders, key.c_str());
        if (files + folders < -1 || files + folders > 1)
            std::printf("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str());
        const UninstallInfo& rule = object.pass.back().uninstall;
        if (files > 0)
            installedFiles[key] = rule;
        else if (files < 0)
            deletedFiles[key] = rule;
        if (folders > 0)
            installedFolders[key] = rule;
        else if (folders < 0)
            deletedFolders[key] = rule;
        if (files == 0 && folders == 0 && changed != nullptr)
            (*changed)[key] = rule;
    }
}

void ConflictManager::Summary()
{
    NetChangeList installedFiles, replacedFiles, deletedFiles, installedFolders, replacedFolders, deletedFolders;
    NetChanges(installedFiles, replacedFiles, deletedFiles, installedFolders, replacedFolders, deletedFolders);
    using Line = std::string (*)(const std::string& shown);
    const auto write = [](const NetChangeList& list, Line line) {
        for (const auto& entry : list)
            InstallLog::AddLine(line(Shown(entry.first)).c_str());
    };
    const Line folderLine = [](const std::string& shown) { return FormatLocalized("{InstalledFolder%s}", shown.c_str()); };
    const Line fileLine = [](const std::string& shown) { return FormatLocalized("{InstalledFile%s}", shown.c_str()); };
    write(installedFolders, folderLine);
    write(replacedFolders, folderLine);
    write(installedFiles, fileLine);
    write(replacedFiles, fileLine);
    write(deletedFiles, [](const std::string& shown) { return FormatLocalized("{DeletedFile%s}", shown.c_str()); });
    write(deletedFolders, [](const std::string& shown) { return FormatLocalized("{DeletedFolder%s}", shown.c_str()); });
}
