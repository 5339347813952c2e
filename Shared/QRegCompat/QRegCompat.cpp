#include "Shared/QRegCompat/QRegCompat.h"

#include "Shared/QRegCompat/QRegFiles.h"
#include "Shared/QRegCompat/QRegFormat.h"

#include "Platform/Folders.h"
#include "System/Assert/Assert.h"
#include "System/Log/Log.h"
#include "System/Services/Services.h"
#include "System/String/String.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string_view>

namespace QRegCompat
{

namespace
{

namespace String = Varnholt::String;

constexpr const char* k_logName = "Logs/Registry.log";
// Value paths and preference-file paths live in buffers of this size.
constexpr std::size_t k_pathBufferSize = 1024;

// ---------------------------------------------------------------------------
// Roots and folders

enum RootIndex
{
    k_currentUser,
    k_localMachine,
    k_vostrel,
    k_rootCount,
};

struct Root
{
    const char* name;
    bool shared;           // below the shared folder, else the preference folder
    const char* subfolder; // below the base folder; "" for none
};

constexpr Root k_roots[k_rootCount] = {
    {"Current User", false, ""},
    {"Local Machine", true, "Varnholt"},
    {"Vostrel", true, "Vostrel"},
};

RootIndex RootOfFlags(std::uint32_t flags)
{
    if ((flags & QREG_ROOT_VOSTREL) != 0)
        return k_vostrel;
    if ((flags & QREG_ROOT_LOCAL_MACHINE) != 0)
        return k_localMachine;
    return k_currentUser;
}

// A base folder found on first use and kept; failures are kept too, so the
// internal error is reported once.
struct BaseFolder
{
    bool known = false;
    std::string path; // empty when it is not available
};

BaseFolder s_preferencesFolder;
BaseFolder s_sharedFolder;

const std::string& PreferencesFolder()
{
    if (!s_preferencesFolder.known)
    {
        s_preferencesFolder.known = true;
        if (!Varnholt::Platform::GetPreferencesFolder(s_preferencesFolder.path))
        {
            s_preferencesFolder.path.clear();
            VARNHOLT_INTERNAL_ERROR("err == noErr", "the preference folder is not available");
        }
    }
    return s_preferencesFolder.path;
}

const std::string& SharedFolder()
{
    if (!s_sharedFolder.known)
    {
        s_sharedFolder.known = true;
        char buffer[k_pathBufferSize];
        if (Varnholt::System::GetSharedUserDataDirectory(buffer, sizeof buffer))
            s_sharedFolder.path = buffer;
        else
            VARNHOLT_INTERNAL_ERROR("err == noErr", "the shared user-data folder is not available");
    }
    return s_sharedFolder.path;
}

// The folder of a root's files ("" when not available). It need not exist.
std::string RootFolder(RootIndex root)
{
    const Root& entry = k_roots[root];
    const std::string& base = entry.shared ? SharedFolder() : PreferencesFolder();
    if (base.empty() || entry.subfolder[0] == '\0')
        return base;
    return base + "/" + entry.subfolder;
}

// An existing entry in the folder's place that is not our own real folder:
// its files are neither read nor written.
bool IsForeignFolder(const std::string& folder)
{
    struct stat status;
    if (::lstat(folder.c_str(), &status) != 0)
        return false;
    return !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid();
}

// Creates the root's folder (mode 0700) at flush, refusing a foreign one.
bool EnsureRootFolder(RootIndex root)
{
    const Root& entry = k_roots[root];
    const std::string& base = entry.shared ? SharedFolder() : PreferencesFolder();
    if (base.empty())
        return false;
    std::string made;
    if (entry.subfolder[0] != '\0')
        return Varnholt::Platform::EnsurePrivateDirectories(base, {entry.subfolder}, made);
    const std::size_t slash = base.rfind('/');
    const std::string parent = slash == 0 ? "/" : base.substr(0, slash);
    const std::string name = base.substr(slash + 1);
    return Varnholt::Platform::EnsurePrivateDirectories(parent, {name.c_str()}, made);
}

std::string PreferenceFilePath(const std::string& folder, std::string_view firstComponent)
{
    std::string path = folder;
    path += "/com.varnholt.";
    path.append(firstComponent);
    path += ".prefs";
    return path;
}

// ---------------------------------------------------------------------------
// The caches

struct CaseLess
{
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return String::CompareI(a.c_str(), b.c_str()) < 0; }
};

std::map<std::string, QRegValue, CaseLess> s_valueCache;

// Files read since the last flush, and whether reading failed (such a file
// is never rewritten).
std::map<std::string, bool, CaseLess> s_loadedFiles;

// ---------------------------------------------------------------------------
// Names

struct Names
{
    std::string valuePath;
    std::string filePath;
    RootIndex root;
};

bool HoldsNewline(const char* name) { return std::strchr(name, '\n') != nullptr; }

// Both paths of a value. False for a name that would corrupt the file (a
// newline), a first key component holding a '/', a path too long for its
// buffer (it is refused, never cut), or a root whose folder is not available
// or is not our own.
bool QRegComposeNames(const char* keyName, const char* valueName, std::uint32_t flags, Names& names)
{
    if (HoldsNewline(keyName) || HoldsNewline(valueName))
        return false;
    names.root = RootOfFlags(flags);
    names.valuePath = std::string(k_roots[names.root].name) + "\\" + keyName + "\\" + valueName;
    if (names.valuePath.size() >= k_pathBufferSize)
        return false;
    const std::string folder = RootFolder(names.root);
    if (folder.empty() || IsForeignFolder(folder))
        return false;
    const char* backslash = std::strchr(keyName, '\\');
    const std::string_view first(keyName, backslash ? static_cast<std::size_t>(backslash - keyName) : std::strlen(keyName));
    // The first component becomes part of a file name; a '/' in it (the key
    // may come from a patch's file list) would lead into other folders.
    if (first.find('/') != std::string_view::npos)
        return false;
    names.filePath = PreferenceFilePath(folder, first);
    return names.filePath.size() < k_pathBufferSize;
}

// The preference file a value path is stored in: the root named before its
// first backslash (ignoring case) and the key component before its second.
std::optional<std::string> FileOfValuePath(std::string_view valuePath)
{
    const std::size_t first = valuePath.find('\\');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = valuePath.find('\\', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const std::string rootName(valuePath.substr(0, first));
    for (int root = 0; root < k_rootCount; ++root)
    {
        if (!String::EqualI(rootName.c_str(), k_roots[root].name))
            continue;
        const std::string folder = RootFolder(static_cast<RootIndex>(root));
        if (folder.empty())
            return std::nullopt;
        return PreferenceFilePath(folder, valuePath.substr(first + 1, second - first - 1));
    }
    return std::nullopt;
}

std::optional<RootIndex> RootOfValuePath(std::string_view valuePath)
{
    const std::string rootName(valuePath.substr(0, valuePath.find('\\')));
    for (int root = 0; root < k_rootCount; ++root)
    {
        if (String::EqualI(rootName.c_str(), k_roots[root].name))
            return static_cast<RootIndex>(root);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Loading

// Takes the records of one file into the cache. A record whose name belongs
// to another file is dropped: cached, it would make the flush replace that
// other file, which was never read, with this one value.
class CacheLoader : public RecordSink
{
  public:
    explicit CacheLoader(const std::string& filePath) : m_filePath(filePath) {}

    void OnRecord(std::string_view name, QRegValue&& value) override
    {
        const std::optional<std::string> file = FileOfValuePath(name);
        if (!file || !String::EqualI(file->c_str(), m_filePath.c_str()))
            return;
        // A value named twice takes the later record.
        s_valueCache[std::string(name)] = std::move(value);
    }

  private:
    const std::string& m_filePath;
};

void LoadPreferenceFile(const std::string& filePath)
{
    std::string text;
    std::string reason;
    const ReadResult result = ReadWholeFile(filePath, text, reason);
    s_loadedFiles[filePath] = result == ReadResult::Unreadable;
    if (result == ReadResult::Unreadable)
    {
        Varnholt::Log::Write(0, k_logName, "Registry: %s cannot be read (%s); it will not be rewritten\n",
                             filePath.c_str(), reason.c_str());
        return;
    }
    CacheLoader loader(filePath);
    ParsePreferenceText(text, loader);
}

QRegValue* QRegLookup(const Names& names)
{
    auto found = s_valueCache.find(names.valuePath);
    if (found != s_valueCache.end())
        return &found->second;
    if (s_loadedFiles.find(names.filePath) == s_loadedFiles.end())
        LoadPreferenceFile(names.filePath);
    found = s_valueCache.find(names.valuePath);
    return found != s_valueCache.end() ? &found->second : nullptr;
}

QRegValue& QRegCreateValue(const Names& names)
{
    if (QRegValue* value = QRegLookup(names))
    {
        value->Clear();
        return *value;
    }
    return s_valueCache[names.valuePath];
}

// ---------------------------------------------------------------------------
// Argument checks

bool Present(const void* pointer, const char* expression)
{
    if (pointer != nullptr)
        return true;
    Varnholt::Error::AssertionFailed(expression, __FILE__, __LINE__);
    return false;
}

bool NamesPresent(const char* keyName, const char* valueName)
{
    return Present(keyName, "keyname") && Present(valueName, "valuename");
}

// Saves and loads: empty names answer false, then the names are composed.
bool ComposeNonEmpty(const char* keyName, const char* valueName, std::uint32_t flags, Names& names)
{
    if (keyName[0] == '\0' || valueName[0] == '\0')
        return false;
    return QRegComposeNames(keyName, valueName, flags, names);
}

// ---------------------------------------------------------------------------
// Flushing

struct FlushGroup
{
    RootIndex root = k_currentUser;
    std::string content;
    bool written = false;
};

// The records of every cached value, grouped by file in cache order. Groups
// whose names differ only in case are one group: through the case-resolving
// file layer they are one file, and writing them one after the other would
// leave only the second. The file keeps the spelling met first.
std::map<std::string, FlushGroup, CaseLess> BuildFlushGroups()
{
    std::map<std::string, FlushGroup, CaseLess> groups;
    for (const auto& [path, value] : s_valueCache)
    {
        const std::optional<std::string> file = FileOfValuePath(path);
        const std::optional<RootIndex> root = RootOfValuePath(path);
        if (!file || !root)
            continue;
        FlushGroup& group = groups[*file];
        group.root = *root;
        if (AppendRecord(group.content, path, value))
            group.written = true;
    }
    return groups;
}

void WriteGroup(const std::string& filePath, const FlushGroup& group, bool unreadable)
{
    std::string reason;
    if (unreadable)
        reason = "it could not be read, so this run's changes to it are dropped";
    else if (!EnsureRootFolder(group.root))
        reason = "its folder cannot be created or is not our own";
    else if (group.written ? ReplaceFile(filePath, group.content, reason)
                           : DeleteFileIfPresent(filePath, reason))
    {
        if (reason.empty())
            return;
    }
    Varnholt::Log::Write(0, k_logName, "Registry: %s not written: %s\n", filePath.c_str(), reason.c_str());
}

} // namespace

// ---------------------------------------------------------------------------
// Operations

bool QRegSaveDword(const char* keyName, const char* valueName, std::uint32_t flags, std::int32_t number)
{
    Names names;
    if (!NamesPresent(keyName, valueName) || !ComposeNonEmpty(keyName, valueName, flags, names))
        return false;
    QRegCreateValue(names).SetNumber(number);
    return true;
}

bool QRegSaveString(const char* keyName, const char* valueName, std::uint32_t flags, const char* text)
{
    Names names;
    if (!NamesPresent(keyName, valueName) || !Present(text, "string") ||
        !ComposeNonEmpty(keyName, valueName, flags, names))
        return false;
    QRegCreateValue(names).SetString(text, std::strlen(text));
    return true;
}

bool QRegSaveData(const char* keyName, const char* valueName, std::uint32_t flags, const void* data,
                  std::uint32_t size)
{
    Names names;
    if (!NamesPresent(keyName, valueName) || (size != 0 && !Present(data, "data")) ||
        !ComposeNonEmpty(keyName, valueName, flags, names))
        return false;
    QRegCreateValue(names).SetBinary(data, size);
    return true;
}

bool QRegLoadString(const char* keyName, const char* valueName, std::uint32_t flags, char* buffer,
                    std::uint32_t bufferSize)
{
    Names names;
    if (!NamesPresent(keyName, valueName) || !Present(buffer, "buffer"))
        return false;
    if (bufferSize == 0)
    {
        Varnholt::Error::AssertionFailed("buffersize", __FILE__, __LINE__);
        return false;
    }
    if (!ComposeNonEmpty(keyName, valueName, flags, names))
        return false;
    const QRegValue* value = QRegLookup(names);
    if (value == nullptr || value->Type() != QRegTypeString)
        return false;
    String::Copy(buffer, value->Text(), bufferSize);
    return true;
}

bool QRegLoadData(const char* keyName, const char* valueName, std::uint32_t flags, void* buffer,
                  std::uint32_t bufferSize, std::uint32_t* bytesRead)
{
    Names names;
    if (!NamesPresent(keyName, valueName) || !ComposeNonEmpty(keyName, valueName, flags, names))
        return false;
    const QRegValue* value = QRegLookup(names);
    if (value == nullptr || value->Type() != QRegTypeBinary)
        return false;
    std::uint32_t count = value->Size();
    if (buffer != nullptr && bufferSize != 0)
    {
        count = count < bufferSize ? count : bufferSize;
        if (count != 0)
            std::memcpy(buffer, value->Bytes(), count);
    }
    if (bytesRead != nullptr)
        *bytesRead = count;
    return true;
}

bool QRegDeleteValue(const char* keyName, const char* valueName, std::uint32_t flags)
{
    Names names;
    if (keyName == nullptr || valueName == nullptr || !QRegComposeNames(keyName, valueName, flags, names))
        return true;
    if (QRegValue* value = QRegLookup(names))
        value->Clear();
    return true;
}

void QRegFlush()
{
    const std::map<std::string, FlushGroup, CaseLess> groups = BuildFlushGroups();
    const std::map<std::string, bool, CaseLess> loaded = std::move(s_loadedFiles);
    s_valueCache.clear();
    s_loadedFiles.clear();
    for (const auto& [filePath, group] : groups)
    {
        const auto found = loaded.find(filePath);
        WriteGroup(filePath, group, found != loaded.end() && found->second);
    }
}

// ---------------------------------------------------------------------------
// Test support

namespace Testing
{

void Reset()
{
    s_valueCache.clear();
    s_loadedFiles.clear();
    s_preferencesFolder = BaseFolder();
    s_sharedFolder = BaseFolder();
}

std::vector<CachedValue> CachedValues()
{
    std::vector<CachedValue> values;
    for (const auto& [path, value] : s_valueCache)
    {
        CachedValue entry{path, value.Type(), 0, std::string()};
        switch (value.Type())
        {
        case QRegTypeNumber:
            entry.number = value.Number();
            break;
        case QRegTypeString:
            entry.bytes = value.Text();
            break;
        case QRegTypeBinary:
            entry.bytes.assign(reinterpret_cast<const char*>(value.Bytes()), value.Size());
            break;
        default:
            continue;
        }
        values.push_back(std::move(entry));
    }
    return values;
}

} // namespace Testing

} // namespace QRegCompat
