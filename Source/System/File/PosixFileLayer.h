// The POSIX layer of the file stack (table FileStack_Posix, declared in
// FileStack.h): every operation on the host file system.
//
// Native paths: a core path has every '\' turned into '/'. Because the data
// the installer handles was made for a file system that ignores letter case,
// a native path that does not exist as given is then looked up component by
// component: a component that does not exist is replaced by the one entry of
// its folder whose name is equal ignoring ASCII case (the smallest in byte
// order when several are). Components that match nothing are kept as given,
// so a file created in a folder that exists under another case goes into that
// folder. Native paths are built at full length and never cut.
//
// Every descriptor is opened close-on-exec. The exclusive lock of LockOnOpen
// is an open-file-description lock, so closing another descriptor of the same
// file does not drop it. Flush is fsync.
//
// Last error codes and records (source 1) are those of Varnholt::Error: 2 not
// found or not a file, 4 open or lock refused, 6 nothing written, 7 end of
// file, 8 failure or bad argument, 9 unsupported, 100 + errno for host read
// and write errors.
#pragma once

#include <string>

namespace Varnholt::File {

// The native form of a core path (see above); "" for null.
std::string NativePath(const char* path);

}  // namespace Varnholt::File
