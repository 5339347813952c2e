#pragma once
// Stand-ins for the file-list parser and the operation list's runners.
//
// RecordingOperation is the stand-in of an operation class: it keeps the tag
// it stands for and its attributes (expanded as a real attribute handler
// expands them), and in every phase it writes "<id>:<phase>:<pass>" to the
// journal, <pass> being InstallerState's pass index at that moment. Its
// attributes "phase" and "level" script the status of one phase ("Execute",
// "3"); "duration" and "disk" set its figures in the calculation phase;
// "progress" set to a phase reports its share done in that phase;
// "throw" set to a phase makes that phase throw; "ignored" is expanded and
// then dropped (for tests of large values).
//
// StandinTags makes a tag table current for one scope: stand-ins for the tags
// whose classes come from other parts of the program (target, repack_into,
// repack, delete, create_uninstall_data, update_uninstall_data, probe), the
// "bad_op" factory (an operation with an ERROR) and the "no_op" factory (none,
// with SUCCESS), then the program's own entries.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "FileOperations/FileOperation.h"

namespace Varnholt::Test {

class RecordingOperation : public FileOperation {
public:
    explicit RecordingOperation(std::string tag) : m_tag(std::move(tag)) {}

    InstallerStatus AddAttribute(const char* name, const char* value);

    const std::string& Tag() const { return m_tag; }
    // "name=value" in document order.
    const std::vector<std::string>& Attributes() const { return m_attributes; }
    std::string Attribute(const std::string& name) const;

    InstallerStatus Validate() override { return Phase("Validate"); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override { return Phase("ConflictCheck"); }
    InstallerStatus Preflight() override { return Phase("Preflight"); }
    InstallerStatus Preload() override { return Phase("Preload"); }
    InstallerStatus Execute() override { return Phase("Execute"); }
    InstallerStatus Postflight() override { return Phase("Postflight"); }

private:
    InstallerStatus Phase(const char* phase);

    std::string m_tag;
    std::vector<std::string> m_attributes;
};

// The journal of every RecordingOperation phase since the last clear.
std::vector<std::string>& OperationJournal();

// One line per operation of the list: the class of the program's structural
// operations ("BeginInstall", "OpenPass", "FinishInstall", "BeginNonfatal",
// "EndNonfatal"), or the stand-in's tag with its attributes,
// "repack(input0=a,to=b)".
std::vector<std::string> DescribeOperations(const OperationList& list);

class StandinTags {
public:
    StandinTags();
    ~StandinTags();
    StandinTags(const StandinTags&) = delete;
    StandinTags& operator=(const StandinTags&) = delete;

private:
    std::unique_ptr<FileListTagTable> m_start;
    std::unique_ptr<FileListTagTable> m_end;
    FileListTags m_tags{};
    const FileListTags* m_previous = nullptr;
};

}  // namespace Varnholt::Test
