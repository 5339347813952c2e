// The conflict manager's model: registration of what each pass creates,
// replaces and deletes, and the queries operations use to find their inputs
// and outputs. Nothing here writes to the disk; it only looks.
#include "ConflictManager.h"

#include "ConflictManagerInternal.h"
#include "InstallerState.h"
#include "RetryingFileOps.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"

namespace File = Varnholt::File;
using namespace ConflictManagerDetail;

// Records, per path and per pass, what an install will create, replace and delete, so that
// operations in later passes can ask where their inputs lie. A registration or query turns its
// path into a normalised key, and the first mention of a key reads the disk into entry 0; entries
// 1 and up describe the passes. Registrations change the entry of their pass, and later entries
// are derived from it. For one object, changes must therefore be registered in ascending pass
// order. Reset drops the whole record.
ConflictManager g_conflictManager;

// ---------------------------------------------------------------------------
// Shared helpers

namespace ConflictManagerDetail
{

// Folds A to Z only, so the result doesn't depend on a locale. When one string is a prefix of the
// other the shorter sorts first: "\App" comes before "\app\bin".
int CompareIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    const std::size_t count = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < count; ++i)
    {
        // The cast keeps bytes of 0x80 and above positive, so they sort after ASCII whether or not
        // plain char is signed.
        const int x = LowerAscii(static_cast<unsigned char>(a[i]));
        const int y = LowerAscii(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool StartsWithIgnoringAsciiCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && CompareIgnoringAsciiCase(text.substr(0, prefix.size()), prefix) == 0;
}

std::string LastComponent(const std::string& key)
{
    const std::size_t separator = key.rfind('\\');
    return separator == std::string::npos ? key : key.substr(separator + 1);
}

// Applied repeatedly this climbs to the root and ends there: "\Games\App" gives "\Games", then "".
// Loops and recursion over parents stop on that empty key.
std::string FolderPart(const std::string& key)
{
    const std::size_t separator = key.rfind('\\');
    return separator == std::string::npos ? std::string() : key.substr(0, separator);
}

std::string DiskPath(const std::string& key) { return key.empty() ? std::string("\\") : key; }

std::string Shown(const std::string& path) { return ToSlashPath(path); }

// The object's type once the pass is done. For a replacement this is the right-hand side of the
// state's name: folderWillBeReplacedByFile gives file here and folder in TypeBefore. A new
// ObjectState must be added to both switches, or it runs into the assertion and counts as nothing.
std::int32_t TypeAfter(ObjectState state)
{
    switch (state)
    {
    case nothingIsHere:
    case fileWillBeRemoved:
    case folderWillBeRemoved:
        return k_typeNothing;
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return k_typeFile;
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return k_typeFolder;
    }
    VARNHOLT_ASSERT(!"missing case");
    return k_typeNothing;
}

// The object's type as the pass finds it, read from the same entry as TypeAfter. The two agree for
// the states that IsUnchanged accepts.
std::int32_t TypeBefore(ObjectState state)
{
    switch (state)
    {
    case nothingIsHere:
    case fileWillBeCreated:
    case folderWillBeCreated:
        return k_typeNothing;
    case fileWillBeRemoved:
    case fileWillBeReplacedByFile:
    case fileWillBeReplacedByFolder:
    case fileIsHere:
        return k_typeFile;
    case folderWillBeRemoved:
    case folderWillBeReplacedByFile:
    case folderIsHere:
        return k_typeFolder;
    }
    VARNHOLT_ASSERT(!"missing case");
    return k_typeNothing;
}

// True for the states in which the pass leaves the object alone. PrepareForChange relies on this
// to tell derived entries, which it may drop, from registered changes, which it may not.
bool IsUnchanged(ObjectState state)
{
    return state == nothingIsHere || state == fileIsHere || state == folderIsHere;
}

// Turns an outcome into a starting point: fileWillBeCreated in pass 1 becomes fileIsHere in pass
// 2. The working name always carries over, since that is where the object's latest content lies.
// The uninstall information carries over only while the object still exists, and the created flag
// isn't copied.
PassEntry CarriedForward(const PassEntry& last)
{
    PassEntry entry;
    entry.workingName = last.workingName;
    const std::int32_t type = TypeAfter(last.state);
    if (type == k_typeFile)
        entry.state = fileIsHere;
    else if (type == k_typeFolder)
        entry.state = folderIsHere;
    if (type != k_typeNothing)
        entry.uninstall = last.uninstall;
    return entry;
}

} // namespace ConflictManagerDetail

// Paths that differ only in ASCII case are equivalent under this order, so "\Games\App" and
// "\games\app" name one object in a map sorted by it.
bool LessIgnoringAsciiCase::operator()(const std::string& a, const std::string& b) const
{
    return CompareIgnoringAsciiCase(a, b) < 0;
}

InstallerStatus ConflictManagerDetail::NotAbsoluteStatus(const std::string& path)
{
    return InstallerStatus(ERROR, FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not "
                                                  "absolute)",
                                                  Shown(path).c_str()));
}

// The separator is added before the test so that the root's key "" is examined as "\" and passes.
// FindOrCreateObject asserts this for every key, the root's included.
InstallerStatus IsAbsolutePath(const std::string& path)
{
    const std::string withSeparator = path + "\\";
    if (File::GetRootLength(withSeparator.c_str()) > 0)
        return InstallerStatus();
    return NotAbsoluteStatus(path);
}

// Reduces a path to the one spelling used as a key: "\Games\.\App\..\Data\" becomes "\Games\Data",
// and "\" becomes "". A ".." with nothing left to remove makes it fail, and *out is then left
// untouched. It works on the text alone and doesn't ask the disk.
bool NormalizeInternalPath(const std::string& path, std::string* out)
{
    const std::string internal = ToBackslashPath(path);
    const bool rooted = !internal.empty() && internal[0] == '\\';
    std::vector<std::string> components;
    std::size_t position = 0;
    // The bound is inclusive so that the last component, which has no separator after it, goes
    // through the same steps. Afterwards position is size + 1 and the loop ends; an empty path
    // takes one turn and adds nothing.
    while (position <= internal.size())
    {
        std::size_t end = internal.find('\\', position);
        if (end == std::string::npos)
            end = internal.size();
        const std::string component = internal.substr(position, end - position);
        position = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
        {
            if (components.empty())
                return false;
            components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::string result;
    for (std::size_t i = 0; i < components.size(); ++i)
    {
        // A leading separator is written only if the path had one, so a relative path stays
        // relative.
        if (rooted || i > 0)
            result += '\\';
        result += components[i];
    }
    *out = result;
    return true;
}

// ---------------------------------------------------------------------------
// Write folders

namespace
{

// The roots of every location a file list can write to, normalised; empty
// ones are none.
std::vector<std::string> WriteFolders()
{
    // Read again on each call, so a change of the install path or uninstall location takes effect
    // at the next check.
    const std::string sources[] = {
        g_installerState.GetString(k_installPath),
        g_installerState.GetString(k_uninstallLocation),
        InstallerGetDesktopFolder(),
        InstallerGetMyDocumentsFolder(),
    };
    std::vector<std::string> folders;
    for (const std::string& source : sources)
    {
        std::string key;
        // An empty key must not get into the list. It stands for the root, and IsAtOrBelow would
        // then accept every key that starts with a separator.
        if (!source.empty() && NormalizeInternalPath(source, &key) && !key.empty())
            folders.push_back(key);
    }
    return folders;
}

// The separator after the folder keeps siblings apart: "\Games2" isn't below "\Games", although
// the text starts with it.
bool IsAtOrBelow(const std::string& key, const std::string& folder)
{
    return CompareIgnoringAsciiCase(key, folder) == 0 || StartsWithIgnoringAsciiCase(key, folder + "\\");
}

} // namespace

bool ConflictManager::FollowsLinks(const std::string& key) const
{
    // The write folders and the folders above them may be reached through
    // links (an install folder on another disk); inside them a link is an
    // object of its own, never a way out.
    for (const std::string& folder : WriteFolders())
    {
        // The arguments are in reverse order compared with RegistrationKey: the question is
        // whether a write folder lies at or below the key. With an install folder of "\Games\App"
        // this holds for "\Games" and "\Games\App", but not for "\Games\App\data".
        if (IsAtOrBelow(folder, key))
            return true;
    }
    return false;
}

// The common entrance of the four registration methods. It accepts a pass of 1 or more and an
// absolute path other than the root, and once an install path is set the path must also lie at or
// below a write folder. The caller passes outsideText so that a refusal names the operation that
// failed. On a fatal status the caller must not use *key.
InstallerStatus ConflictManager::RegistrationKey(const char* method, OutsideText outsideText, std::int32_t pass,
                                                 const std::string& path, std::string* key)
{
    VARNHOLT_ASSERT(!m_installInProgress);
    // Entry 0 holds what was found on the disk, so pass 0 can't take a change.
    if (pass <= 0)
        return MakeErrorStatus(
            FormatString("File operations must be wrapped inside a <pass> block. (ConflictManager::%s)", method));
    const std::string internal = ToBackslashPath(path);
    InstallerStatus status = IsAbsolutePath(internal);
    if (status.IsFatal())
        return status;
    if (!NormalizeInternalPath(internal, key) || key->empty())
        return InstallerStatus(ERROR, outsideText(Shown(internal)));
    if (g_installerState.GetString(k_installPath).empty())
        return status;
    for (const std::string& folder : WriteFolders())
    {
        // The comparison uses the normalised key, not the text given, so "\Games\App\..\Other" is
        // judged as "\Games\Other".
        if (IsAtOrBelow(*key, folder))
            return status;
    }
    return InstallerStatus(ERROR, outsideText(Shown(internal)));
}

// Looser than RegistrationKey: there is no pass and no write folder test, and the root's empty key
// is a valid answer. Operations may therefore ask about inputs outside the write folders.
bool ConflictManager::QueryKey(const std::string& path, std::string* key) const
{
    const std::string internal = ToBackslashPath(path);
    return !IsAbsolutePath(internal).IsFatal() && NormalizeInternalPath(internal, key);
}

// ---------------------------------------------------------------------------
// Objects and entries

ConflictManager::ConflictManager() : m_globalUse("Varnholt::Using::GlobalUse") {}

// A lookup that adds nothing to the map: nullptr means either an unusable path or one that nobody
// has mentioned yet. The pointer dies with Reset.
const ObjectInfo* ConflictManager::FindObject(const std::string& path) const
{
    std::string key;
    if (!QueryKey(path, &key))
        return nullptr;
    const auto found = m_objects.find(key);
    return found == m_objects.end() ? nullptr : &found->second;
}

// Afterwards the object has an entry for every pass from 0 to the one asked for, so callers index
// pass[pass] directly. An object's first mention also creates its parents, up to the root. Parent
// pointers and iterators are held across insertions, so ObjectMap must keep its elements in place
// as it grows, the way std::map does.
ObjectMap::iterator ConflictManager::FindOrCreateObject(std::int32_t pass, const std::string& key)
{
    VARNHOLT_ASSERT(key.empty() || key.back() != '\\');
    VARNHOLT_ASSERT(!IsAbsolutePath(key).IsFatal());
    auto found = m_objects.find(key);
    if (found == m_objects.end())
    {
        found = m_objects.emplace(key, ObjectInfo()).first;
        PassEntry first;
        first.workingName = LastComponent(key);
        // Parents are extended only to entry 0 here. WorkingPathOf copes with a parent that has
        // fewer entries than its child, so longer ones aren't needed.
        if (!key.empty())
            found->second.parent = &FindOrCreateObject(0, FolderPart(key))->second;
        bool isLink = false;
        const std::string disk = DiskPath(key);
        // The disk is looked at once per object. Later calls rely on entry 0, so something that
        // changes on the disk afterwards isn't noticed until Reset, except where
        // FindObjectsRecursive compares the two.
        const std::uint32_t type = ObjectTypeAt(disk, FollowsLinks(key), &isLink);
        if (type == File::file)
            first.state = fileIsHere;
        else if (type == File::directory)
            first.state = folderIsHere;
        // A link is replaced or deleted as itself, whatever it points at.
        if (type != File::missing && !isLink)
            found->second.readOnly = File::IsInUse(disk.c_str());
        // Entry 0 has to be in place before ExtendPasses runs, because that copies from the last
        // entry and needs one to exist.
        found->second.pass.push_back(first);
    }
    ExtendPasses(pass, found->second);
    return found;
}

// Fills the gap up to the pass with carried outcomes: an object with entry 0 alone, asked for pass
// 3, gains entries 1, 2 and 3. It never shortens the list, and a pass that already has an entry is
// left as it is.
void ConflictManager::ExtendPasses(std::int32_t pass, ObjectInfo& object)
{
    while (static_cast<std::int32_t>(object.pass.size()) <= pass)
        object.pass.push_back(CarriedForward(object.pass.back()));
}

// Joins the names that the object and each of its parents have in the pass. If "\Games\App" is
// being created in pass 1 as "App.temp" and data.bin in it as "data.bin.temp", the file's path is
// "\Games\App.temp\data.bin.temp". For the root itself the result is "".
std::string ConflictManager::WorkingPathOf(std::int32_t pass, const ObjectInfo& object) const
{
    std::vector<const std::string*> names;
    for (const ObjectInfo* at = &object; at != nullptr; at = at->parent)
    {
        // A parent whose entries stop before the pass hasn't changed since, so its last entry
        // still holds.
        const std::size_t index =
            pass < static_cast<std::int32_t>(at->pass.size()) ? static_cast<std::size_t>(pass) : at->pass.size() - 1;
        names.push_back(&at->pass[index].workingName);
    }
    // The root is its own name; every name below it follows a separator.
    std::string path = *names.back();
    // The names were gathered from the object upwards, so they are appended backwards. The last
    // one, the root, has already been used and is skipped.
    for (std::size_t i = names.size() - 1; i-- > 0;)
        path += "\\" + *names[i];
    return path;
}

// Picks the name under which the pass writes the object, next to whatever is there now. The pass
// must be the object's last entry, which PrepareForChange brings about, because later entries
// would otherwise go on carrying the old name.
void ConflictManager::MakeTempName(std::int32_t pass, ObjectMap::iterator object, const char* suffix)
{
    std::vector<PassEntry>& entries = object->second.pass;
    VARNHOLT_ASSERT(pass == static_cast<std::int32_t>(entries.size() - 1));
    VARNHOLT_ASSERT(pass > 0);
    const std::string& name = entries[0].workingName;
    const std::string folder = FolderPart(object->first);
    std::string candidate = name + suffix;
    for (;;)
    {
        // A name is taken if the disk has it or if an earlier pass left this object under it,
        // since that content may still be an input. A data.bin written in pass 1 as
        // "data.bin.temp" and again in pass 2 therefore gets a second name, such as
        // "data.bin.1a2b3c4d.temp".
        bool taken = SomethingExistsAt(folder + "\\" + candidate);
        for (std::int32_t i = 0; i < pass && !taken; ++i)
            taken = entries[i].state != nothingIsHere && CompareIgnoringAsciiCase(entries[i].workingName, candidate) == 0;
        if (!taken)
            break;
        // Each attempt builds on the original name rather than on the rejected candidate, so names
        // don't grow from one attempt to the next.
        candidate = FormatString("%s.%08x.temp", name.c_str(), NextRandom32());
    }
    entries[pass].workingName = candidate;
}

// Makes the pass the object's last entry, or returns false and removes nothing. The entry for the
// pass must already exist. With entries 0 to 4 and a change in pass 2, entries 3 and 4 are dropped
// if they are unchanged; had pass 4 deleted the object, the answer would be false.
bool ConflictManager::PrepareForChange(std::int32_t pass, ObjectInfo& object)
{
    // Entries after the pass that only carry its outcome forward are derived
    // and made again on demand; a later pass that changes the object means
    // the registrations came out of order.
    for (std::size_t i = static_cast<std::size_t>(pass) + 1; i < object.pass.size(); ++i)
    {
        if (!IsUnchanged(object.pass[i].state))
            return false;
    }
    // The dropped entries hold copies of the old state and working name. ExtendPasses derives them
    // anew from the changed entry when they are next needed.
    object.pass.resize(static_cast<std::size_t>(pass) + 1);
    return true;
}

static InstallerStatus OutOfOrderStatus(const char* method)
{
    return MakeErrorStatus(FormatString("Passes must be registered in order. (ConflictManager::%s)", method));
}

// A required object needs every folder above it, so the mark goes up to the root. Nothing here
// sets it back: one required registration outweighs any number of optional ones.
void ConflictManager::MarkNonOptional(ObjectInfo& object)
{
    for (ObjectInfo* at = &object; at != nullptr; at = at->parent)
        at->optional = false;
}

// Counts entries, not changes. A query for a high pass lengthens its object's list too, so the
// result can lie above the last pass that changes something. It is 0 for an empty map.
std::int32_t ConflictManager::MaxPass() const
{
    std::int32_t highest = 0;
    for (const auto& [key, object] : m_objects)
    {
        const std::int32_t last = static_cast<std::int32_t>(object.pass.size()) - 1;
        if (last > highest)
            highest = last;
    }
    return highest;
}

// Clears the objects together with the commit flags and the kept paths. Pointers from FindObject
// and iterators into the map are invalid afterwards.
void ConflictManager::Reset()
{
    m_objects.clear();
    m_installInProgress = false;
    m_committed = false;
    m_cannotCommit = InstallerStatus();
    m_keptPaths.clear();
}

// ---------------------------------------------------------------------------
// Registration

InstallerStatus ConflictManager::CreateFoldersForPath(std::int32_t pass, const std::string& folder,
                                                      const UninstallInfo& uninstall, ObjectMap::iterator* out)
{
    // For "\Games\App" the chain is "\Games\App", "\Games", "". It is worked through from the end,
    // so parents are settled before their children, and index 0 is the folder that was asked for.
    std::vector<std::string> chain;
    for (std::string at = folder;; at = FolderPart(at))
    {
        chain.push_back(at);
        if (at.empty())
            break;
    }
    for (std::size_t i = chain.size(); i-- > 0;)
    {
        const std::string& key = chain[i];
        // *out is overwritten on every turn and so ends up at the requested folder, which is what
        // AddFolder goes on with. If a turn fails, the changes made to the folders above stay
        // registered.
        ObjectMap::iterator object = FindOrCreateObject(pass, key);
        *out = object;
        // Applies to folders that already exist as well. If pass 3 removes "\Games", a pass 2
        // registration below it is out of order even though "\Games" itself wouldn't change.
        if (!PrepareForChange(pass, object->second))
            return OutOfOrderStatus("CreateFoldersForPath");
        PassEntry& entry = object->second.pass[pass];
        // Must come before the switch, which overwrites the state being tested. Only folders that
        // this call brings into being or brings back take the uninstall information. A recursive
        // one goes on the requested folder alone, not on the parents created along the way.
        if (entry.state == nothingIsHere || entry.state == fileWillBeRemoved || entry.state == folderWillBeRemoved)
        {
            if (i == 0 || uninstall.GetType() != UninstallInfo::k_recursive)
                entry.uninstall = uninstall;
        }
        switch (entry.state)
        {
        case nothingIsHere:
            entry.state = folderWillBeCreated;
            MakeTempName(pass, object, ".temp");
            break;
        case fileWillBeRemoved:
            entry.state = fileWillBeReplacedByFolder;
            MakeTempName(pass, object, ".temp");
            break;
        // The folder's removal is cancelled and it keeps its present name, so no temp name is
        // made. Contents already marked for removal stay marked.
        case folderWillBeRemoved:
            entry.state = folderIsHere;
            break;
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return InstallerStatus(ERROR, FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} "
                                                          "(ConflictManager::CreateFoldersForPath/overlapping)",
                                                          Shown(DiskPath(key)).c_str()));
        // A file in the way is an error here. To put a folder in its place, the file has to be
        // deleted first, in this pass or an earlier one.
        case fileIsHere:
            return InstallerStatus(
                ERROR, FormatLocalized("{CouldntCreateFolder%s} ", Shown(DiskPath(key)).c_str()) +
                           FormatLocalized("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                           LastComponent(key).c_str()));
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated:
        case folderIsHere:
            break;
        default:
            VARNHOLT_ASSERT(!"missing case");
        }
    }
    return InstallerStatus();
}

// Registers the folders above the file first, then the file. ERROR comes back if a folder stands
// at the path or a file stands where one of its folders should be. The resolution is consulted
// only when a file is there and this pass hasn't already deleted or written it.
InstallerStatus ConflictManager::AddFile(std::int32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                         const ConflictResolution& resolution, bool optional)
{
    std::string key;
    InstallerStatus status = RegistrationKey(
        "AddFile",
        [](const std::string& shown) {
            return FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ConflictManager::AddFile/outside)",
                                   shown.c_str());
        },
        pass, path, &key);
    if (status.IsFatal())
        return status;
    ObjectMap::iterator folder;
    status = CreateFoldersForPath(pass, FolderPart(key), uninstall, &folder);
    if (status.IsFatal())
        return status;
    ObjectMap::iterator object = FindOrCreateObject(pass, key);
    if (!PrepareForChange(pass, object->second))
        return OutOfOrderStatus("AddFile");
    if (!optional)
        MarkNonOptional(object->second);
    // The working path is what counts, so temp names of folders being created add to the length.
    // 1023 characters pass and 1024 are refused.
    if (WorkingPathOf(pass, object->second).size() >= k_maximumPathLength)
        return InstallerStatus(ERROR, FormatLocalized("{PathTooLong}"));
    PassEntry& entry = object->second.pass[pass];
    switch (entry.state)
    {
    case nothingIsHere:
        entry.state = fileWillBeCreated;
        break;
    case fileWillBeRemoved:
        entry.state = fileWillBeReplacedByFile;
        break;
    case fileIsHere:
        entry.state = fileWillBeReplacedByFile;
        // Only the verdict comes from the resolution. The entry is filled in and named below even
        // if the combined status turns out fatal, so the caller has to look at the status.
        status.Combine(resolution.ReplaceFile(key, object->second.readOnly));
        break;
    case folderWillBeRemoved:
        entry.state = folderWillBeReplacedByFile;
        break;
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    // The uninstall information of the first registration also stays; that of the repeat is
    // ignored.
    case folderWillBeReplacedByFile:
        // Already written in this pass; it keeps its working name.
        return status;
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return InstallerStatus(ERROR, FormatLocalized("{CouldntCreateFile%s} ", Shown(key).c_str()) +
                                          FormatLocalized("{Folder%sAlreadyExists} (ConflictManager::AddFile)",
                                                          LastComponent(key).c_str()));
    default:
        VARNHOLT_ASSERT(!"missing case");
    }
    entry.uninstall = uninstall;
    MakeTempName(pass, object, ".temp");
    return status;
}

InstallerStatus ConflictManager::AddFolder(std::int32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                           const ConflictResolution& resolution, bool optional)
{
    std::string key;
    InstallerStatus status = RegistrationKey(
        "AddFolder",
        [](const std::string& shown) {
            return FormatLocalized(
                "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::AddFolder/outside)", shown.c_str());
        },
        pass, path, &key);
    if (status.IsFatal())
        return status;
    // This has to be read before CreateFoldersForPath, after which the object is a folder in every
    // successful case. It is the type as registered so far in this pass: a folder deleted earlier
    // in the same pass counts as nothing, so its contents aren't resolved a second time.
    const std::int32_t typeBefore = TypeAfter(FindOrCreateObject(pass, key)->second.pass[pass].state);
    ObjectMap::iterator object;
    status = CreateFoldersForPath(pass, key, uninstall, &object);
    if (status.IsFatal())
        return status;
    if (!optional)
        MarkNonOptional(object->second);
    if (WorkingPathOf(pass, object->second).size() >= k_maximumPathLength)
        return InstallerStatus(ERROR, FormatLocalized("{PathTooLong}"));
    if (typeBefore == k_typeFolder)
        status.Combine(ResolveConflictsAgainstFolderContents(pass, key, resolution, true));
    return status;
}

// Deleting twice in one pass is accepted silently, and deleting something that isn't there gives
// only a WARNING. A file written in an earlier pass can be deleted, because it has been carried
// forward as fileIsHere; one written in this same pass can't.
InstallerStatus ConflictManager::DeleteFile(std::int32_t pass, const std::string& path)
{
    std::string key;
    InstallerStatus status = RegistrationKey(
        "DeleteFile",
        [](const std::string& shown) {
            return FormatLocalized("{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::DeleteFile/outside)",
                                   shown.c_str());
        },
        pass, path, &key);
    if (status.IsFatal())
        return status;
    ObjectMap::iterator object = FindOrCreateObject(pass, key);
    if (!PrepareForChange(pass, object->second))
        return OutOfOrderStatus("DeleteFile");
    if (object->second.readOnly)
        return InstallerStatus(ERROR,
                               FormatLocalized("{File%sIsReadOnly} (ConflictManager::DeleteFile)", Shown(key).c_str()));
    PassEntry& entry = object->second.pass[pass];
    switch (entry.state)
    {
    case fileIsHere:
        entry.state = fileWillBeRemoved;
        return status;
    case fileWillBeRemoved:
        return status;
    case nothingIsHere:
    case folderWillBeRemoved:
        return InstallerStatus(WARNING, FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)",
                                                        Shown(key).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return InstallerStatus(ERROR, FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)",
                                                      Shown(key).c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        return InstallerStatus(ERROR, FormatLocalized("File \"%s\" is being created and deleted in the same pass. "
                                                      "{ContactTechSupport} (ConflictManager::DeleteFile)",
                                                      Shown(key).c_str()));
    }
    VARNHOLT_ASSERT(!"missing case");
    return status;
}

// Marks the folder and everything known or found below it. A file or folder below it that is being
// created in the same pass turns the deletion into an ERROR, so new contents have to be registered
// after the deletion.
InstallerStatus ConflictManager::DeleteFolder(std::int32_t pass, const std::string& path)
{
    std::string key;
    InstallerStatus status = RegistrationKey(
        "DeleteFolder",
        [](const std::string& shown) {
            return FormatLocalized(
                "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::DeleteFolder/outside)", shown.c_str());
        },
        pass, path, &key);
    if (status.IsFatal())
        return status;
    ObjectMap::iterator object = FindOrCreateObject(pass, key);
    if (!PrepareForChange(pass, object->second))
        return OutOfOrderStatus("DeleteFolder");
    if (object->second.readOnly)
        return InstallerStatus(
            ERROR, FormatLocalized("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", Shown(key).c_str()));
    PassEntry& entry = object->second.pass[pass];
    switch (entry.state)
    {
    case folderIsHere:
        entry.state = folderWillBeRemoved;
        [[fallthrough]];
    // A repeated deletion goes through the contents again, which picks up objects that entered the
    // map since the first one.
    case folderWillBeRemoved:
        // The folder itself isn't covered by the contents scan, which is why its state is set
        // above. No warning is wanted, since erasing the contents is what a deletion means.
        return ResolveConflictsAgainstFolderContents(pass, key, g_replaceConflictResolution, false);
    case nothingIsHere:
    case fileWillBeRemoved:
        return InstallerStatus(WARNING, FormatLocalized("{RequiredFolder%sMissing} {ContactTechSupport} "
                                                        "(ConflictManager::DeleteFolder/missing)",
                                                        Shown(key).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
        return InstallerStatus(ERROR, FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. "
                                                      "{ContactTechSupport} (ConflictManager::DeleteFolder)",
                                                      Shown(key).c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return InstallerStatus(ERROR, FormatLocalized("{ErrorDeletingFolder%s}", Shown(key).c_str()) +
                                          FormatLocalized(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                                                          LastComponent(key).c_str()));
    }
    VARNHOLT_ASSERT(!"missing case");
    return status;
}

InstallerStatus ConflictManager::AddFileOrWarn(std::int32_t pass, const std::string& path,
                                               const UninstallInfo& uninstall, const ConflictResolution& resolution,
                                               bool optional)
{
    const InstallerStatus status = AddFile(pass, path, uninstall, resolution, optional);
    // Being optional changes only how the outcome is reported. AddFile has run in full, and what
    // it registered before failing stays registered.
    return optional ? status.LoweredForOptional() : status;
}

InstallerStatus ConflictManager::AddFolderOrWarn(std::int32_t pass, const std::string& path,
                                                 const UninstallInfo& uninstall, const ConflictResolution& resolution,
                                                 bool optional)
{
    const InstallerStatus status = AddFolder(pass, path, uninstall, resolution, optional);
    return optional ? status.LoweredForOptional() : status;
}

// ---------------------------------------------------------------------------
// Folder contents

namespace
{

InstallerStatus FolderExistsWarning(const ConflictResolution& resolution, const std::string& folder)
{
    if (!resolution.GetMessage().empty())
        return InstallerStatus(WARNING, resolution.GetMessage());
    return InstallerStatus(WARNING, FormatLocalized("{Folder%sAlreadyExists}", Shown(DiskPath(folder)).c_str()));
}

} // namespace

// Decides what becomes of the contents when a folder is added over an existing one or deleted.
// Three modes end early and leave the contents alone: one warns, one refuses and one says nothing.
// The remaining path marks everything below the folder for removal and, if warn is set, reports
// it.
InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(std::int32_t pass, const std::string& folder,
                                                                       const ConflictResolution& resolution, bool warn)
{
    // Asks for the type before this pass. A folder that this pass itself creates isn't a conflict,
    // so adding it twice gives neither a warning nor the already installed error.
    const bool wasFolder = TypeBefore(FindOrCreateObject(pass, folder)->second.pass[pass].state) == k_typeFolder;
    switch (resolution.GetMode())
    {
    case ConflictResolution::k_warn:
        return wasFolder ? FolderExistsWarning(resolution, folder) : InstallerStatus();
    case ConflictResolution::k_alreadyInstalled:
        if (!wasFolder)
            return InstallerStatus();
        if (!resolution.GetMessage().empty())
            return InstallerStatus(ERROR, resolution.GetMessage());
        return InstallerStatus(ERROR, FormatLocalized("{%sAlreadyInstalled}",
                                                      InstallerProductData.Substitute("{DisplayProductName}").c_str()));
    case ConflictResolution::k_overlayFolders:
        return InstallerStatus();
    default:
        break;
    }
    // Brings what is on the disk into the map. The scan below then covers both this and objects
    // that exist only because an earlier pass creates them.
    InstallerStatus status = FindObjectsRecursive(pass, folder, k_replaceDepth);
    if (status.IsFatal())
        return status;
    bool counted = false;
    const std::string prefix = folder + "\\";
    // Needs a map order in which keys sharing a prefix are neighbours, as LessIgnoringAsciiCase
    // gives. The trailing separator leaves out the folder itself and siblings such as "\App2"
    // beside "\App".
    for (auto at = m_objects.lower_bound(prefix);
         at != m_objects.end() && StartsWithIgnoringAsciiCase(at->first, prefix); ++at)
    {
        // Objects registered for earlier passes may have too few entries, and both
        // PrepareForChange and pass[pass] below need one for this pass.
        ExtendPasses(pass, at->second);
        if (!PrepareForChange(pass, at->second))
            return OutOfOrderStatus("ResolveConflictsAgainstFolderContents");
        PassEntry& entry = at->second.pass[pass];
        switch (entry.state)
        {
        case fileIsHere:
            entry.state = fileWillBeRemoved;
            counted = true;
            break;
        case folderIsHere:
            entry.state = folderWillBeRemoved;
            counted = true;
            break;
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return InstallerStatus(ERROR, FormatLocalized("File \"%s\" is being created and deleted in the same pass. "
                                                          "{ContactTechSupport} "
                                                          "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                          Shown(at->first).c_str()));
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated:
            return InstallerStatus(ERROR, FormatLocalized("Folder \"%s\" is being created and deleted in the same "
                                                          "pass. {ContactTechSupport} "
                                                          "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                          Shown(at->first).c_str()));
        default:
            // What matters is the assertion inside TypeAfter, which catches an unlisted state.
            // Objects already absent or marked for removal need no change.
            TypeAfter(entry.state);
            break;
        }
    }
    if (warn)
    {
        InstallerStatus warning = FolderExistsWarning(resolution, folder);
        // The erasure text is added only if this call marked something. An empty folder, or one
        // whose contents were already going, gets the plain warning.
        if (counted)
            warning = InstallerStatus(WARNING, warning.GetMessage() + FormatLocalized(" {FolderContentsWillBeErased}"));
        status.Combine(warning);
    }
    return status;
}

namespace
{

struct FolderListing
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

// Sorts one directory entry into the listing that Enumerate hands back through userData. Names are
// collected first and examined later, so the recursion starts only once the folder's enumeration
// has finished.
bool CollectEntry(File::DirectoryEntry* entry)
{
    FolderListing* listing = static_cast<FolderListing*>(entry->userData);
    (entry->isDirectory != 0 ? listing->folders : listing->files).push_back(entry->name);
    return true;
}

} // namespace

// Enters everything on the disk below the folder into the map, with entries up to the pass. It
// changes no states; the callers scan the map afterwards.
InstallerStatus ConflictManager::FindObjectsRecursive(std::int32_t pass, const std::string& folder, std::int32_t depth)
{
    const std::string shown = Shown(DiskPath(folder));
    // With a starting depth of 15 the folder and fourteen levels below it are listed. A folder on
    // the fifteenth level arrives with 0 and is an ERROR, even if it is empty.
    if (depth <= 0)
        return InstallerStatus(ERROR, FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                      "(ConflictManager::FindObjectsRecursive/too deep)",
                                                      shown.c_str()));
    InstallerStatus status = IsAbsolutePath(folder);
    if (status.IsFatal())
        return status;
    // Only folders that were on the disk can be listed. One that an earlier pass creates is known
    // through its map entries alone, so there is nothing to do and this isn't an error.
    if (FindOrCreateObject(pass, folder)->second.pass[0].state != folderIsHere)
        return status;
    FolderListing listing;
    // Links are listed as files: the walk never leaves the folder.
    if (!File::Enumerate(DiskPath(folder).c_str(), &listing, CollectEntry, true))
        return InstallerStatus(ERROR, FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                      "(ConflictManager::FindObjectsRecursive/no folder)",
                                                      shown.c_str()));
    for (const std::string& name : listing.files)
    {
        const std::string key = folder + "\\" + name;
        // Entry 0 and the listing must agree. They differ, for instance, if the path was queried
        // while nothing was there and a file has appeared since; going on would treat that file as
        // absent.
        if (FindOrCreateObject(pass, key)->second.pass[0].state != fileIsHere)
            return InstallerStatus(ERROR, FormatLocalized("{ErrorDeletingFile%s} {ContactTechSupport} "
                                                          "(ConflictManager::FindObjectsRecursive/phantom file)",
                                                          Shown(key).c_str()));
    }
    for (const std::string& name : listing.folders)
    {
        const std::string key = folder + "\\" + name;
        if (FindOrCreateObject(pass, key)->second.pass[0].state != folderIsHere)
            return InstallerStatus(ERROR, FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                          "(ConflictManager::FindObjectsRecursive/phantom folder)",
                                                          Shown(key).c_str()));
        status.Combine(FindObjectsRecursive(pass, key, depth - 1));
        if (status.IsFatal())
            return status;
    }
    return status;
}

// ---------------------------------------------------------------------------
// Queries

std::string ConflictManager::GetWorkingPath(std::int32_t pass, const std::string& path)
{
    std::string key;
    if (!QueryKey(path, &key))
        return path;
    pass = pass < 0 ? 0 : pass;
    ObjectMap::iterator object = FindOrCreateObject(pass, key);
    return WorkingPathOf(pass, object->second);
}

// Where a pass finds its input, that is the outcome of the pass before. If passes 1 and 2 both
// write data.bin, pass 2 reads the name from pass 1 here and writes to the one from
// GetWorkingPath. For pass 0 or less it is the normalised path itself.
std::string ConflictManager::GetWorkingPathBeforePass(std::int32_t pass, const std::string& path)
{
    if (pass <= 0)
    {
        std::string key;
        return QueryKey(path, &key) ? key : path;
    }
    return GetWorkingPath(pass - 1, path);
}

std::int32_t ConflictManager::GetObjectTypeAfterPass(std::int32_t pass, const std::string& path)
{
    std::string key;
    if (!QueryKey(path, &key))
        return k_typeNothing;
    pass = pass < 0 ? 0 : pass;
    return TypeAfter(FindOrCreateObject(pass, key)->second.pass[pass].state);
}

// Uses the entry of the pass itself, not the one before it, because a state records both sides of
// its change. In pass 0 the answer is the type found on the disk.
std::int32_t ConflictManager::GetObjectTypeBeforePass(std::int32_t pass, const std::string& path)
{
    std::string key;
    if (!QueryKey(path, &key))
        return k_typeNothing;
    pass = pass < 0 ? 0 : pass;
    return TypeBefore(FindOrCreateObject(pass, key)->second.pass[pass].state);
}

// Registering a file doesn't set the created flag, and CarriedForward doesn't copy it, so the
// answer holds for the one pass whose entry was flagged.
bool ConflictManager::IsCreatedFileInPass(std::int32_t pass, const std::string& path)
{
    std::string key;
    if (!QueryKey(path, &key))
        return false;
    pass = pass < 0 ? 0 : pass;
    const PassEntry& entry = FindOrCreateObject(pass, key)->second.pass[pass];
    return entry.created && TypeAfter(entry.state) == k_typeFile;
}

// Sees only what has been registered so far. Entries that merely carry an outcome forward,
// including those made by queries, don't count as changes.
bool ConflictManager::IsChangedInLaterPass(std::int32_t pass, const std::string& path)
{
    std::string key;
    if (!QueryKey(path, &key))
        return false;
    pass = pass < 0 ? 0 : pass;
    const ObjectInfo& object = FindOrCreateObject(pass, key)->second;
    for (std::size_t i = static_cast<std::size_t>(pass) + 1; i < object.pass.size(); ++i)
    {
        if (!IsUnchanged(object.pass[i].state))
            return true;
    }
    return false;
}

InstallerStatus ConflictManager::IsFolderEmpty(std::int32_t pass, const std::string& folder, bool* empty)
{
    *empty = true;
    std::string key;
    if (!QueryKey(folder, &key))
        return NotAbsoluteStatus(folder);
    pass = pass < 0 ? 0 : pass;
    // The scan below runs even if this walk fails, and the failure is returned with its result.
    // For a folder that isn't on the disk the walk adds no contents, and registered objects alone
    // decide.
    InstallerStatus status = FindObjectsRecursive(pass, key, k_replaceDepth);
    const std::string prefix = key + "\\";
    for (auto at = m_objects.lower_bound(prefix);
         at != m_objects.end() && StartsWithIgnoringAsciiCase(at->first, prefix); ++at)
    {
        ExtendPasses(pass, at->second);
        if (TypeAfter(at->second.pass[pass].state) != k_typeNothing)
        {
            *empty = false;
            break;
        }
    }
    return status;
}
