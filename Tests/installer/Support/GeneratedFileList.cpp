#include "Support/GeneratedFileList.h"

#include "FileOperations/ArchiveOperations.h"
#include "FileOperations/Flunk.h"
#include "FileOperations/FolderOperations.h"
#include "FileOperations/InstallStructure.h"
#include "FileOperations/LaunchOnShutdown.h"
#include "FileOperations/Nonfatal.h"
#include "FileOperations/PathOperations.h"
#include "Support/FileListStandins.h"

namespace VarnholtTest
{

namespace
{

constexpr const char* k_tags[] = {"repack_into", "repack_into_end", "repack"};

template <int Index>
struct Recorded
{
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes)
    {
        auto created = std::make_unique<Varnholt::Test::RecordingOperation>(k_tags[Index]);
        Varnholt::Test::RecordingOperation& object = *created;
        operation = std::move(created);
        InstallerStatus result;
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            result.Combine(object.AddAttribute(pair[0], pair[1]));
        return result;
    }
};

std::vector<FileListTagTable::Entry> WithProgramEntries(std::vector<FileListTagTable::Entry> entries,
                                                        const FileListTagTable::Entry* program)
{
    for (const FileListTagTable::Entry* entry = program; entry->name != nullptr; ++entry)
        entries.push_back(*entry);
    entries.push_back({nullptr, nullptr});
    return entries;
}

std::string DescribeRecorded(const Varnholt::Test::RecordingOperation& recording)
{
    std::string line = recording.Tag() + "(";
    for (std::size_t a = 0; a < recording.Attributes().size(); ++a)
        line += (a == 0 ? "" : ",") + recording.Attributes()[a];
    return line + ")";
}

std::string DescribeDelete(const DeleteFile& deletion)
{
    static const char* const types[] = {"file", "folder", "recursive_folder"};
    const std::int32_t type = deletion.GetType();
    std::string line = std::string("delete(") + (type >= 0 && type <= 2 ? types[type] : "?") + "," +
                       deletion.GetPath();
    return line + (deletion.IsOptional() ? ",optional)" : ")");
}

std::string DescribeArchive(const OpenArchive& archive)
{
    return "archive(origin=" + std::to_string(archive.GetOrigin()) + ",channel=" +
           std::to_string(archive.GetChannel()) + ",path=" + archive.GetPath() +
           (archive.IsSignatureRequired() ? ",signature)" : ")");
}

std::string Describe(FileOperation* operation)
{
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
    if (auto* deletion = dynamic_cast<DeleteFile*>(operation))
        return DescribeDelete(*deletion);
    if (auto* folder = dynamic_cast<CreateFolder*>(operation))
        return "create_folder(" + folder->GetPath() + ")";
    if (auto* pad = dynamic_cast<PadInstallSize*>(operation))
        return "pad_install_size(" + std::to_string(pad->GetMegabytes()) + ")";
    if (auto* log = dynamic_cast<Log*>(operation))
        return std::string("log(") + log->GetStatus().GetText() + ")";
    if (auto* warn = dynamic_cast<Warn*>(operation))
        return std::string("warn(") + warn->GetStatus().GetText() + ")";
    if (auto* progress = dynamic_cast<ProgressMessage*>(operation))
        return "progress(" + progress->GetText() + ")";
    if (auto* launch = dynamic_cast<LaunchOnShutdown*>(operation))
        return "launch_on_shutdown(" + launch->GetPath() + ")";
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
        {{"repack_into", &P::CreateOp<Recorded<0>>}, {"repack", &P::CreateOp<Recorded<2>>}},
        ProgramStartTagEntries());
    const std::vector<FileListTagTable::Entry> end = WithProgramEntries(
        {{"repack_into", &P::CreateOp<Recorded<1>>}, {"repack", &P::DoNothing}}, ProgramEndTagEntries());
    m_start = std::make_unique<FileListTagTable>(start.data());
    m_end = std::make_unique<FileListTagTable>(end.data());
    m_tags = {m_start.get(), m_end.get()};
    m_previous = SetFileListTags(&m_tags);
}

GeneratedListTags::~GeneratedListTags() { SetFileListTags(m_previous); }

InstallerStatus LoadGeneratedList(const std::string& path, OperationList& list)
{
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
