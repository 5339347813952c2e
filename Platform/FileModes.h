// Permission bits, owner and group of a file that replaces another.
//
// A patched or replaced game file must keep what made the old one usable:
// an executable stays executable, a private file stays private. The working
// file that is about to take an existing file's place takes its mode bits,
// and its owner and group when the program runs as root (only root may give
// a file away).
#pragma once

namespace Varnholt::Platform {

// Copies the twelve mode bits (and, for root, owner and group first) of the
// existing object to the working file. Both are native paths. The existing
// path is examined without following a link: when it is a symbolic link or
// anything but a regular file, nothing is copied (true). The working path is
// opened without following a link, so a link there is refused. False on any
// failure; the working file is then left as it was.
bool CopyModes(const char* existingPath, const char* workingPath);

} // namespace Varnholt::Platform
