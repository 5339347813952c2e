// The program's tag tables of the installer file list.
//
// Every element the language knows has its line here: the start-tag entries
// map the element to the handler run at its start tag, the end-tag entries
// to the one run at its end tag. An element missing from a table is reported
// as unrecognised there. An operation class T enters with
//
//   {"element", &FileListParser::CreateOp<T>},
//
// in its group below, and its header in the matching group of includes. An
// element whose end tag does nothing has &FileListParser::DoNothing as its
// end-tag handler. The groups are kept apart so that each can grow on its
// own.
#include "FileListParser.h"

// Structure, conditions and data sets.
#include "FileOperations/InstallStructure.h"
#include "FileOperations/Nonfatal.h"

// Archive, base, source and target operations.
#include "FileOperations/ArchiveOperations.h"
#include "FileOperations/PathOperations.h"

// Repacking.
#include "FileOperations/Repack.h"
#include "FileOperations/RepackTargetOperations.h"

// Messages, folders, files and the other operations.
#include "FileOperations/Flunk.h"
#include "FileOperations/FolderOperations.h"
#include "FileOperations/LaunchOnShutdown.h"
#include "FileOperations/NoEffectOperations.h"

// Uninstall data, the registry, shortcuts and discs.
#include "FileOperations/DiscRequests.h"
#include "FileOperations/RegistryOperations.h"
#include "FileOperations/Shortcuts.h"
#include "FileOperations/UninstallData.h"

namespace
{

using P = FileListParser;

const FileListTagTable::Entry k_startTags[] = {
    // Structure, conditions and data sets.
    {"if", &P::StartIf},
    {"then", &P::StartThen},
    {"else", &P::StartElse},
    {"dataset", &P::StartDataset},
    {"replace", &P::CreateSymbol},
    {"reuse_archive", &P::ReuseArchive},
    {"install", &P::StartInstall},
    {"multipass_install", &P::CreateOp<BeginInstall>},
    {"pass", &P::CreateOp<OpenPass>},
    {"nonfatal", &P::StartNonfatal},
    {"copy", &P::SynthesizeCopyOp},
    {"extract", &P::SynthesizeCopyOp},
    {"move", &P::SynthesizeMoveOp},

    // Archive, base, source and target operations.
    {"archive", &P::CreateOp<OpenArchive>},
    {"base", &P::CreateOp<OpenBasePath>},
    {"source", &P::CreateOp<OpenSourcePath>},
    {"target", &P::CreateOp<OpenTargetPath>},

    // Repacking.
    {"repack_into", &P::CreateOp<OpenRepackTarget>},
    {"repack", &P::CreateOp<Repack>},

    // Messages, folders, files and the other operations.
    {"flunk", &P::CreateOp<Flunk>},
    {"warn", &P::CreateOp<Warn>},
    {"log", &P::CreateOp<Log>},
    {"progress", &P::CreateOp<ProgressMessage>},
    {"create_folder", &P::CreateOp<CreateFolder>},
    {"delete", &P::CreateOp<DeleteFile>},
    {"must_exist", &P::CreateOp<MustExist>},
    {"launch_on_shutdown", &P::CreateOp<LaunchOnShutdown>},
    {"pad_install_size", &P::CreateOp<PadInstallSize>},
    {"install_directx", &P::CreateOp<InstallDirectX>},
    {"register_games_explorer", &P::CreateOp<RegisterInGamesExplorer>},
    {"play_task", &P::CreateOp<GamesExplorerPlayTask>},
    {"support_task", &P::CreateOp<GamesExplorerSupportTask>},

    // Uninstall data, the registry, shortcuts and discs.
    {"create_uninstall_data", &P::CreateOp<CreateUninstallData>},
    {"update_uninstall_data", &P::CreateOp<UpdateUninstallData>},
    {"registry_key", &P::CreateOp<CreateRegistryKey>},
    {"remove_registry_key", &P::CreateOp<RemoveRegistryKey>},
    {"add_remove_programs", &P::CreateOp<CreateAddRemoveProgramsEntry>},
    {"create_shortcut", &P::CreateOp<CreateShortcut>},
    {"disc", &P::CreateOp<RequestCD>},

    {nullptr, nullptr},
};

const FileListTagTable::Entry k_endTags[] = {
    // Structure, conditions and data sets.
    {"if", &P::EndIf},
    {"then", &P::EndThen},
    {"else", &P::EndElse},
    {"dataset", &P::EndDataset},
    {"replace", &P::DoNothing},
    {"reuse_archive", &P::DoNothing},
    {"install", &P::EndInstall},
    {"multipass_install", &P::CreateOp<FinishInstall>},
    {"pass", &P::DoNothing},
    {"nonfatal", &P::FinishNonfatal},
    {"copy", &P::DoNothing},
    {"extract", &P::DoNothing},
    {"move", &P::DoNothing},

    // Archive, base, source and target operations.
    {"archive", &P::CreateOp<CloseArchive>},
    {"base", &P::CreateOp<CloseBasePath>},
    {"source", &P::CreateOp<CloseSourcePath>},
    {"target", &P::CreateOp<CloseTargetPath>},

    // Repacking.
    {"repack_into", &P::CreateOp<CloseRepackTarget>},
    {"repack", &P::DoNothing},

    // Messages, folders, files and the other operations.
    {"flunk", &P::DoNothing},
    {"warn", &P::DoNothing},
    {"log", &P::DoNothing},
    {"progress", &P::DoNothing},
    {"create_folder", &P::DoNothing},
    {"delete", &P::DoNothing},
    {"must_exist", &P::DoNothing},
    {"launch_on_shutdown", &P::DoNothing},
    {"pad_install_size", &P::DoNothing},
    {"install_directx", &P::DoNothing},
    {"register_games_explorer", &P::DoNothing},
    {"play_task", &P::DoNothing},
    {"support_task", &P::DoNothing},

    // Uninstall data, the registry, shortcuts and discs.
    {"create_uninstall_data", &P::DoNothing},
    {"update_uninstall_data", &P::DoNothing},
    {"registry_key", &P::DoNothing},
    {"remove_registry_key", &P::DoNothing},
    {"add_remove_programs", &P::DoNothing},
    {"create_shortcut", &P::DoNothing},
    {"disc", &P::CreateOp<CloseCD>},

    {nullptr, nullptr},
};

} // namespace

const FileListTagTable::Entry* ProgramStartTagEntries()
{
    return k_startTags;
}

const FileListTagTable::Entry* ProgramEndTagEntries()
{
    return k_endTags;
}
