// Runs one of Debian's programs that the tests and benchmarks compare with
// (bsdiff, bspatch, oggdec): launched with posix_spawn and an argument
// vector, never through a shell, its output discarded.
#pragma once

#include <string>
#include <vector>

namespace Varnholt::Test {

// The program's full path under /usr/bin, or "" when it is not installed.
std::string FindPeerProgram(const std::string& name);

// Runs the program (a name under /usr/bin) with the arguments and waits;
// the exit status, or -1 when it could not start or did not exit normally.
int RunPeerProgram(const std::string& name, const std::vector<std::string>& arguments);

} // namespace Varnholt::Test
