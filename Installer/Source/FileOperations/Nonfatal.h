// A `nonfatal` block: while it is open in the execute phase, an ERROR of the
// operations inside is lowered to a MESSAGE by the operation list's status
// check and the install goes on. Only Execute changes the depth, so in every
// other phase an ERROR inside the block stops the phase as anywhere else.
// Blocks nest; CANCEL is never lowered.
#pragma once

#include "FileOperations/FileOperation.h"

class BeginNonfatal : public FileOperation
{
  public:
    // No attributes.
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};

class EndNonfatal : public FileOperation
{
  public:
    // Always created.
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};
