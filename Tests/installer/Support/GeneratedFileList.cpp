#include "Support/GeneratedFileList.h"

#include "FileOperations/ArchiveOperations.h"
#include "FileOperations/Flunk.h"
#include "FileOperations/FolderOperations.h"
#include "FileOperations/InstallStructure.h"
#include "FileOperations/LaunchOnShutdown.h"
#include "FileOperations/Nonfatal.h"
#include "FileOperations/PathOperations.h"
#include "Support/FileListStandins.h"

#include <map>

namespace VarnholtTest
{

namespace
{

// Recorded<Index> picks its tag by position here, so the order must match the indexes used in
// GeneratedListTags: 0 and 1 for the start and end of repack_into, 2 for repack.
constexpr const char* k_tags[] = {"repack_into", "repack_into_end", "repack"};

template <int Index>
struct Recorded
{
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes)
    {
        auto created = std::make_unique<Varnholt::Test::RecordingOperation>(k_tags[Index]);
        // The reference is taken before the move, which leaves created empty; the object itself
        // stays alive in operation.
        Varnholt::Test::RecordingOperation& object = *created;
        operation = std::move(created);
        InstallerStatus result;
        // Attributes come as a flat array of name and value pointers closed by a null name; a null
        // array means there are none.
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            result.Combine(object.AddAttribute(pair[0], pair[1]));
        return result;
    }
};

// The tag and expanded attributes of the real operations that were created
// through Described, by operation.
std::map<const FileOperation*, std::string>& Descriptions()
{
    // Keyed by address and not updated when an operation is destroyed. An entry left from an
    // earlier list could be matched by a new operation at the same address, which is why the map
    // is cleared before each load.
    static std::map<const FileOperation*, std::string> descriptions;
    return descriptions;
}

std::string DescribeAttributes(const char* tag, const char** attributes)
{
    std::string line = std::string(tag) + "(";
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
    {
        std::string expanded;
        // Expansion happens while the list is loading, so the text keeps the values of that
        // moment. A path of "old.txt" that expands to itself gives "delete(path=old.txt)".
        FileListParser::ExpandAttribute(pair[1], expanded);
        // Appended piece by piece: GCC 12's restrict check misreads a sum.
        if (pair != attributes)
            line += ',';
        line += pair[0];
        line += '=';
        line += expanded;
    }
    return line + ")";
}

// The program's operation class, with what it was created from kept for
// the description.
template <typename Real, const char* Tag>
struct Described
{
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes)
    {
        InstallerStatus status = Real::Create(operation, attributes);
        // A creation that yields no operation adds no entry, and its status is passed on unchanged
        // either way.
        if (operation != nullptr)
            Descriptions()[operation.get()] = DescribeAttributes(Tag, attributes);
        return status;
    }
};

// Named arrays because a string literal cannot be a template argument, and Described takes its tag
// as one.
constexpr char k_delete[] = "delete";
constexpr char k_createFolder[] = "create_folder";
constexpr char k_log[] = "log";
constexpr char k_warn[] = "warn";
constexpr char k_progress[] = "progress";
constexpr char k_launch[] = "launch_on_shutdown";
constexpr char k_pad[] = "pad_install_size";

std::vector<FileListTagTable::Entry> WithProgramEntries(std::vector<FileListTagTable::Entry> entries,
                                                        const FileListTagTable::Entry* program)
{
    for (const FileListTagTable::Entry* entry = program; entry->name != nullptr; ++entry)
        entries.push_back(*entry);
    // The tables are built from a bare pointer without a count, so the null entry has to mark the
    // end. The program's own terminator is not copied by the loop above.
    entries.push_back({nullptr, nullptr});
    return entries;
}

std::string DescribeRecorded(const Varnholt::Test::RecordingOperation& recording)
{
    std::string line = recording.Tag() + "(";
    for (std::size_t a = 0; a < recording.Attributes().size(); ++a)
    {
        if (a != 0)
            line += ',';
        line += recording.Attributes()[a];
    }
    return line + ")";
}

std::string DescribeArchive(const OpenArchive& archive)
{
    return "archive(origin=" + std::to_string(archive.GetOrigin()) + ",channel=" +
           std::to_string(archive.GetChannel()) + ",path=" + archive.GetPath() +
           (archive.IsSignatureRequired() ? ",signature)" : ")");
}

std::string Describe(FileOperation* operation)
{
    // Looked up before the casts: a real operation such as DeleteFile matches none of them and
    // would come out as "?".
    const auto described = Descriptions().find(operation);
    if (described != Descriptions().end())
        return described->second;
    if (auto* recording = dynamic_cast<Varnholt::Test::RecordingOperation*>(operation))
        return DescribeRecorded(*recording);
    if (auto* archive = dynamic_cast<OpenArchive*>(operation))
        return DescribeArchive(*archive);
    if (dynamic_cast<CloseArchive*>(operation))
        return "/archive";
    if (auto* target = dynamic_cast<OpenTargetPath*>(operation))
        return "target(location=" + std::to_string(target->GetLocation()) + ")";
    if (dynamic_cast<CloseTargetPath*>(operation))
        return "/target";
    if (dynamic_cast<BeginInstall*>(operation))
        return "BeginInstall";
    if (dynamic_cast<OpenPass*>(operation))
        return "OpenPass";
    if (dynamic_cast<FinishInstall*>(operation))
        return "FinishInstall";
    if (dynamic_cast<BeginNonfatal*>(operation))
        return "nonfatal";
    if (dynamic_cast<EndNonfatal*>(operation))
        return "/nonfatal";
    return "?";
}

} // namespace

GeneratedListTags::GeneratedListTags()
{
    using P = FileListParser;
    const std::vector<FileListTagTable::Entry> start = WithProgramEntries(
        {{"repack_into", &P::CreateOp<Recorded<0>>},
         {"repack", &P::CreateOp<Recorded<2>>},
         {k_delete, &P::CreateOp<Described<DeleteFile, k_delete>>},
         {k_createFolder, &P::CreateOp<Described<CreateFolder, k_createFolder>>},
         {k_log, &P::CreateOp<Described<Log, k_log>>},
         {k_warn, &P::CreateOp<Described<Warn, k_warn>>},
         {k_progress, &P::CreateOp<Described<ProgressMessage, k_progress>>},
         {k_launch, &P::CreateOp<Described<LaunchOnShutdown, k_launch>>},
         {k_pad, &P::CreateOp<Described<PadInstallSize, k_pad>>}},
        ProgramStartTagEntries());
    // The end of repack_into creates a second recording while the end of repack creates nothing,
    // so the first element gives two lines and the second gives one.
    const std::vector<FileListTagTable::Entry> end = WithProgramEntries(
        {{"repack_into", &P::CreateOp<Recorded<1>>}, {"repack", &P::DoNothing}}, ProgramEndTagEntries());
    m_start = std::make_unique<FileListTagTable>(start.data());
    m_end = std::make_unique<FileListTagTable>(end.data());
    m_tags = {m_start.get(), m_end.get()};
    // The address of a member is handed out, and m_tags itself points at the two tables, so this
    // object must stay where it is while its tags are current.
    m_previous = SetFileListTags(&m_tags);
    Descriptions().clear();
}

// The body runs before the members are destroyed, so the earlier tags are back before the tables
// go.
GeneratedListTags::~GeneratedListTags() { SetFileListTags(m_previous); }

InstallerStatus LoadGeneratedList(const std::string& path, OperationList& list)
{
    // Needed only during the load; the descriptions outlive it, so the list can be described after
    // this returns.
    GeneratedListTags tags;
    return LoadFileListFromFile(path.c_str(), list);
}

std::vector<std::string> DescribeGeneratedList(const OperationList& list)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < list.GetCount(); ++i)
        lines.push_back(Describe(list.GetOperation(i)));
    return lines;
}

} // namespace VarnholtTest
