/*
 * Turns the two tags of a nonfatal block into calls on the shared InstallerState; neither
 * operation holds data of its own, so the pairing rests on their order in the list.
 */
#include "FileOperations/Nonfatal.h"

#include "InstallerState.h"

InstallerStatus BeginNonfatal::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateWithoutAttributes<BeginNonfatal>(operation, attributes, "BeginNonfatal");
}

InstallerStatus BeginNonfatal::Execute()
{
    g_installerState.BeginNonfatal();
    return InstallerStatus();
}

InstallerStatus EndNonfatal::Create(FileOperationPointer& operation, const char**)
{
    return CreateAlways<EndNonfatal>(operation);
}

InstallerStatus EndNonfatal::Execute()
{
    g_installerState.EndNonfatal();
    return InstallerStatus();
}
