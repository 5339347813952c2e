// RepackTarget: where the outputs of the repack operations of one
// repack_into block go (plain files, one fork of files, or members of an
// archive). The installer state holds the current target between the
// operations that open and close it.
#pragma once

#include "InstallerStatus.h"

class RepackTarget
{
  public:
    virtual ~RepackTarget() = default;

    // Finishes the whole target (flushes and closes what it writes to) and
    // destroys the object; the caller must not use it afterwards. The status
    // tells whether the outputs were finished.
    virtual InstallerStatus ReleaseTarget() = 0;
};
