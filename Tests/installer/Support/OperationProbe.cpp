/*
 * Puts a recording operation into the program's tag tables and runs documents and phases against
 * them. ProbeTags installs the tables, ParseDocument then builds the list through the real loader,
 * and the Run functions drive one phase each. The probes write to a journal and call a view that
 * are both static here, because the parser creates the probes without knowing the test's
 * ProbeTags. So a ProbeTags must exist before the parse and stay until the phases have run.
 */
#include "Support/OperationProbe.h"

#include "FileOperations/FileOperation.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Support/TestUnit.h"

namespace Varnholt::Test {

namespace {

// One view and one journal serve all probes: a second ProbeTags replaces the view and empties the
// journal of the first.
ProbeView s_view;
std::vector<std::string> s_journal;

class ProbeOperation : public FileOperation {
public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes)
    {
        static const AttributeParser<ProbeOperation> table{{"id", &ProbeOperation::SetId}};
        return CreateAndParse<ProbeOperation>(operation, attributes, table);
    }

    InstallerStatus SetId(const char* value)
    {
        m_id = value ? value : "";
        return InstallerStatus();
    }

    InstallerStatus Validate() override { return Record("Validate"); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Record("Calculate"); }
    InstallerStatus ConflictCheck() override { return Record("ConflictCheck"); }
    InstallerStatus Preflight() override { return Record("Preflight"); }
    InstallerStatus Preload() override { return Record("Preload"); }
    InstallerStatus Execute() override { return Record("Execute"); }
    InstallerStatus Postflight() override { return Record("Postflight"); }

private:
    InstallerStatus Record(const char* phase)
    {
        // The view is called at this very moment, so the record shows the state between the
        // neighbouring operations. For id "a" and a view giving "x", Execute records
        // "a:Execute:x"; without a view the last part is empty.
        s_journal.push_back(m_id + ":" + phase + ":" + (s_view ? s_view() : std::string()));
        return InstallerStatus();
    }

    std::string m_id;
};

std::vector<FileListTagTable::Entry> WithProgramEntries(FileListTagTable::Entry probe,
                                                        const FileListTagTable::Entry* program)
{
    std::vector<FileListTagTable::Entry> entries{probe};
    // The program's table ends at an entry with a null name, which the loop leaves out.
    for (const FileListTagTable::Entry* entry = program; entry->name != nullptr; ++entry)
        entries.push_back(*entry);
    // The end mark is put back, since the table is built from a bare pointer without a length.
    entries.push_back({nullptr, nullptr});
    return entries;
}

PhaseRun Run(OperationList& list, bool (OperationList::*runner)(std::vector<InstallerStatus>&))
{
    PhaseRun run;
    run.completed = (list.*runner)(run.statuses);
    return run;
}

}  // namespace

ProbeTags::ProbeTags(ProbeView view)
{
    s_view = std::move(view);
    s_journal.clear();
    const auto start = WithProgramEntries({"look", &FileListParser::CreateOp<ProbeOperation>}, ProgramStartTagEntries());
    // The start tag already creates the probe and reads its id, so the closing tag has nothing
    // left to do.
    const auto end = WithProgramEntries({"look", &FileListParser::DoNothing}, ProgramEndTagEntries());
    m_start = std::make_unique<FileListTagTable>(start.data());
    m_end = std::make_unique<FileListTagTable>(end.data());
    m_tags = FileListTags{m_start.get(), m_end.get()};
    // The address of a member is handed out here, so this object must stay where it is while its
    // tags are current; copying is deleted for that reason too.
    m_previous = SetFileListTags(&m_tags);
}

ProbeTags::~ProbeTags()
{
    // The former tags come back first, before the members are destroyed, so the current tags never
    // point at freed tables.
    SetFileListTags(m_previous);
    // The view may refer to locals of the test, so it must not outlive this scope.
    s_view = nullptr;
    s_journal.clear();
}

std::vector<std::string>& ProbeTags::Journal() { return s_journal; }

InstallerStatus ParseDocument(const std::string& document, OperationList& list)
{
    TestUnit* unit = TestUnit::Create(std::vector<uint8_t>(document.begin(), document.end()));
    const InstallerStatus status = LoadFileListFromUnit(unit, "InstallerFileList.xml", list);
    // The status is held in a variable so that the unit is released after a failed parse as well.
    IOUnit::Release(unit);
    return status;
}

PhaseRun RunValidate(OperationList& list) { return Run(list, &OperationList::RunValidate); }
PhaseRun RunCalculate(OperationList& list) { return Run(list, &OperationList::RunCalculate); }
PhaseRun RunConflictCheck(OperationList& list) { return Run(list, &OperationList::RunConflictCheck); }
PhaseRun RunPreflight(OperationList& list) { return Run(list, &OperationList::RunPreflight); }
PhaseRun RunPreload(OperationList& list) { return Run(list, &OperationList::RunPreload); }
PhaseRun RunExecute(OperationList& list) { return Run(list, &OperationList::RunExecute); }
PhaseRun RunPostflight(OperationList& list) { return Run(list, &OperationList::RunPostflight); }

}  // namespace Varnholt::Test
