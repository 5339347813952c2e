// Two sections of the generated file list that come right after the Setup
// section: the files the patch retires ("delete.lst"), and the clean-up of
// what earlier runs left behind, with the game's caches recreated empty.
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"
#include "Patcher/GeneratorState.h"

#include <cstdint>
#include <set>
#include <string>

namespace Patcher
{

constexpr const char* k_deleteListName = "delete.lst";

// Orders names ignoring ASCII letter case.
struct IgnoringCaseLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

// The entries of a delete list: two that differ only in case count once.
using DeleteSet = std::set<std::string, IgnoringCaseLess>;

// Adds every line of the text longer than one character to the set (the
// first spelling stays). The first line that breaks the path rule of the
// patch's lists fails with its ERROR; the set then holds the lines before.
InstallerStatus ReadDeleteListText(const void* text, std::uint32_t size, DeleteSet& entries);

// Turns the entries of "delete.lst" (read from the open archives) that exist
// below the install path into delete operations: a file, an ".app" folder
// with its contents, or another folder if it is empty. Entries that differ
// only in letter case count once (the first spelling wins). A missing or
// unreadable list, or an entry that leaves the game folder, ends the section
// after its heading with the ERROR.
InstallerStatus WriteDeleteList(LineWriter& writer, const std::string& installPath);

// When the install path is a folder: one delete per "*.Temporary" file up
// to 15 levels below it (symbolic links are neither entered nor listed;
// names the document cannot carry are skipped). Then, always, the cache
// folders: "Cache" recreated without its "ZDB", and per installed locale
// other than "base" a fresh "Cache\ZDB\<code>" and no "Data\<code>\ZDB".
InstallerStatus WriteLeftoverCleanup(LineWriter& writer, const std::string& installPath,
                                     const LocaleList& installedLocales);

// The extension of the name's last component is "Temporary", ignoring case.
// "*.Trash" files are left alone: after a crash during an earlier commit one
// may hold the only copy of an original file.
bool IsLeftoverTemporaryFileName(const std::string& name);

} // namespace Patcher
