#pragma once

// Runs the krvtool program and collects its exit status and output.

#include <string>
#include <sys/types.h>
#include <vector>

namespace Varnholt::Test {

class TempFolder;

struct ToolRun {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
    // The last line of the standard error, without its line end.
    std::string LastErrorLine() const;
};

// Runs krvtool with the arguments, its output going to files in the folder.
ToolRun Tool(const TempFolder& folder, std::vector<std::string> args);

// Starts krvtool without waiting; its output is discarded. The caller
// reaps the process.
pid_t StartTool(std::vector<std::string> args);

std::string ReadText(const std::string& path);

}  // namespace Varnholt::Test
