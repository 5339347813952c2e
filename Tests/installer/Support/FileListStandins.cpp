#include "FileListStandins.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "FileOperations/InstallStructure.h"
#include "FileOperations/Nonfatal.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"

namespace Varnholt::Test {

namespace {

// The tags the stand-ins take, indexed by the template argument.
constexpr const char* k_standinTags[] = {
    "target",  "target_end", "repack_into", "repack_into_end", "repack", "delete", "create_uninstall_data",
    "update_uninstall_data", "probe",
};

// A factory is passed to CreateOp as a type, so the index makes a separate type for each tag and
// selects its name in k_standinTags. The indexes used in StandinTags must stay in step with that
// array.
template <int Index>
struct Standin {
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes)
    {
        auto created = std::make_unique<RecordingOperation>(k_standinTags[Index]);
        // The reference stays valid after the move below, as only ownership of the object changes
        // hands. The operation is handed out even if one of its attributes fails.
        RecordingOperation& object = *created;
        operation = std::move(created);
        InstallerStatus result;
        // Attributes come as name and value in turn, ended by a null name: {"id", "a", "to", "b",
        // null} gives two rounds. A null array gives none.
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            result.Combine(object.AddAttribute(pair[0], pair[1]));
        return result;
    }
};

// An operation handed out with an ERROR, and none with SUCCESS.
struct BadFactory {
    static InstallerStatus Create(FileOperationPointer& operation, const char**)
    {
        operation = std::make_unique<RecordingOperation>("bad_op");
        return InstallerStatus(ERROR, "bad attribute");
    }
};
struct NullFactory {
    static InstallerStatus Create(FileOperationPointer& operation, const char**)
    {
        operation.reset();
        return InstallerStatus();
    }
};

using P = FileListParser;

std::vector<FileListTagTable::Entry> WithProgramEntries(std::vector<FileListTagTable::Entry> entries,
                                                        const FileListTagTable::Entry* program)
{
    // Copies up to the program's null entry but not that entry itself; the combined table gets its
    // own terminator, needed because only a pointer to its start is passed on.
    for (const FileListTagTable::Entry* entry = program; entry->name != nullptr; ++entry)
        entries.push_back(*entry);
    entries.push_back({nullptr, nullptr});
    return entries;
}

}  // namespace

InstallerStatus RecordingOperation::AddAttribute(const char* name, const char* value)
{
    std::string expanded;
    const InstallerStatus status = FileListParser::ExpandAttribute(value, expanded);
    // A value whose expansion fails fatally is not kept; one with a lesser status is kept, and the
    // status is still returned.
    if (!status.IsFatal() && std::strcmp(name, "ignored") != 0)
        m_attributes.push_back(std::string(name) + "=" + expanded);
    return status;
}

std::string RecordingOperation::Attribute(const std::string& name) const
{
    // The "=" is part of the comparison, so asking for "to" does not find "to_end=x". The first of
    // several equal names wins, and a missing attribute looks the same as an empty one.
    for (const std::string& pair : m_attributes)
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
    return std::string();
}

InstallerStatus RecordingOperation::CalculateDiskSpaceAndInstallDuration()
{
    // The figures are set before Phase runs, so they stand even when the calculation is scripted
    // to fail or throw. Without the attributes they keep their values.
    const std::string duration = Attribute("duration");
    if (!duration.empty())
        installDuration = std::strtof(duration.c_str(), nullptr);
    const std::string disk = Attribute("disk");
    if (!disk.empty())
        diskSpace = static_cast<uint32_t>(std::strtoul(disk.c_str(), nullptr, 10));
    return Phase("Calculate");
}

// The journal line comes first, so a phase that throws or fails is recorded too, and a throw takes
// precedence over a scripted status. With id "a", phase "Execute" and level "3", Execute in pass 0
// writes "a:Execute:0" and returns level 3 with the text "a in Execute". Without an id the tag is
// used.
InstallerStatus RecordingOperation::Phase(const char* phase)
{
    const std::string id = Attribute("id").empty() ? m_tag : Attribute("id");
    OperationJournal().push_back(id + ":" + phase + ":" + std::to_string(g_installerState.GetPassIndex()));
    if (Attribute("progress") == phase)
        g_progressBar.SetProgress(1.0f);
    if (Attribute("throw") == phase)
        throw std::runtime_error("thrown by the stand-in");
    if (Attribute("phase") == phase)
        return InstallerStatus(std::atoi(Attribute("level").c_str()), id + " in " + phase);
    return InstallerStatus();
}

std::vector<std::string>& OperationJournal()
{
    static std::vector<std::string> journal;
    return journal;
}

std::vector<std::string> DescribeOperations(const OperationList& list)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < list.GetCount(); ++i) {
        FileOperation* operation = list.GetOperation(i);
        if (auto* recording = dynamic_cast<RecordingOperation*>(operation)) {
            std::string line = recording->Tag() + "(";
            for (std::size_t a = 0; a < recording->Attributes().size(); ++a)
                line += (a == 0 ? "" : ",") + recording->Attributes()[a];
            lines.push_back(line + ")");
        } else if (dynamic_cast<BeginInstall*>(operation)) {
            lines.push_back("BeginInstall");
        } else if (dynamic_cast<OpenPass*>(operation)) {
            lines.push_back("OpenPass");
        } else if (dynamic_cast<FinishInstall*>(operation)) {
            lines.push_back("FinishInstall");
        } else if (dynamic_cast<BeginNonfatal*>(operation)) {
            lines.push_back("BeginNonfatal");
        } else if (dynamic_cast<EndNonfatal*>(operation)) {
            lines.push_back("EndNonfatal");
        } else {
            // Reached by other operation classes and by a null operation, for which every
            // dynamic_cast gives null.
            lines.push_back("?");
        }
    }
    return lines;
}

StandinTags::StandinTags()
{
    const std::vector<FileListTagTable::Entry> start = WithProgramEntries(
        {
            {"target", &P::CreateOp<Standin<0>>},
            {"repack_into", &P::CreateOp<Standin<2>>},
            {"repack", &P::CreateOp<Standin<4>>},
            {"delete", &P::CreateOp<Standin<5>>},
            {"create_uninstall_data", &P::CreateOp<Standin<6>>},
            {"update_uninstall_data", &P::CreateOp<Standin<7>>},
            {"probe", &P::CreateOp<Standin<8>>},
            {"bad_op", &P::CreateOp<BadFactory>},
            {"no_op", &P::CreateOp<NullFactory>},
        },
        ProgramStartTagEntries());
    const std::vector<FileListTagTable::Entry> end = WithProgramEntries(
        {
            {"target", &P::CreateOp<Standin<1>>},
            {"repack_into", &P::CreateOp<Standin<3>>},
            {"repack", &P::DoNothing},
            {"delete", &P::DoNothing},
            {"create_uninstall_data", &P::DoNothing},
            {"update_uninstall_data", &P::DoNothing},
            {"probe", &P::DoNothing},
            {"bad_op", &P::DoNothing},
            {"no_op", &P::DoNothing},
        },
        ProgramEndTagEntries());
    m_start = std::make_unique<FileListTagTable>(start.data());
    m_end = std::make_unique<FileListTagTable>(end.data());
    m_tags = FileListTags{m_start.get(), m_end.get()};
    // m_tags points into the tables this object owns, so the previous tags are kept to be put back
    // before those tables go.
    m_previous = SetFileListTags(&m_tags);
}

StandinTags::~StandinTags()
{
    // Runs before the members are destroyed, so the current tags never point at freed tables.
    // Nested scopes must end in reverse order, or an outer one's tags would be restored after it
    // is gone.
    SetFileListTags(m_previous);
}

}  // namespace Varnholt::Test
