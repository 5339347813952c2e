// Loading the file lists the patch generator writes, for the tests that
// check what the install flow would make of them.
//
// The repack_into and repack elements have no operations in the program yet:
// while a GeneratedListTags lives, recording stand-ins take those two tags
// (their end tags too, as "repack_into_end"), in front of the program's own
// entries, which read every other element. The delete, create_folder, log,
// warn, progress, launch_on_shutdown and pad_install_size elements are read
// by the program's own operations, with the attributes they were made from
// kept for the description. DescribeGeneratedList gives one line per
// operation of the loaded list.
#pragma once

#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "InstallerStatus.h"

#include <memory>
#include <string>
#include <vector>

namespace VarnholtTest
{

class GeneratedListTags
{
public:
    GeneratedListTags();
    ~GeneratedListTags();
    GeneratedListTags(const GeneratedListTags&) = delete;
    GeneratedListTags& operator=(const GeneratedListTags&) = delete;

private:
    std::unique_ptr<FileListTagTable> m_start;
    std::unique_ptr<FileListTagTable> m_end;
    FileListTags m_tags{};
    const FileListTags* m_previous = nullptr;
};

// Loads the file at path (a '/' path) with the stand-ins above.
InstallerStatus LoadGeneratedList(const std::string& path, OperationList& list);

// One line per operation, in list order:
// - "BeginInstall", "OpenPass", "FinishInstall", "nonfatal", "/nonfatal";
// - "archive(origin=<n>,channel=<n>,path=<p>[,signature])" and "/archive";
// - "target(location=<n>)" and "/target";
// - the stand-ins and the operations with kept attributes as
//   "<tag>(name=value,...)", values expanded;
// - "?" for anything else.
std::vector<std::string> DescribeGeneratedList(const OperationList& list);

} // namespace VarnholtTest
