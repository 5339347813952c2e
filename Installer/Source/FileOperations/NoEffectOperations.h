// The operations of the file list for steps that exist only on another
// operating system: installing the DirectX runtime and entering the game in
// that system's games explorer. File lists may still hold them, so they are
// created, their attributes parsed and checked, and then they do nothing of
// their own.
//
// install_directx is the exception in part: before its empty platform step
// it makes sure the installer's "DirectX" folder is at hand, which may ask
// for a disc or ask the user whether to go on without it. That happens in
// Validate, on the main thread, before the install starts. None of these
// registers anything with the conflict manager.
#pragma once

#include <cstdint>
#include <string>

#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

class InstallDirectX : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    // Needs a minimum version; unless installer data is streamed, finds
    // the DirectX folder (beside the installer, or on a disc) and runs the
    // platform step, or asks whether to go on without it.
    InstallerStatus Validate() override;
    // Reports what Validate decided: the MESSAGE of an install that goes on
    // without the folder, else SUCCESS.
    InstallerStatus Execute() override { return m_status; }

    // Attribute handlers. minimum_version is two hexadecimal numbers
    // separated by a comma ("%x,%x"); a missing part leaves its number 0.
    InstallerStatus SetMinimumVersion(const char* value);
    InstallerStatus SetVersionString(const char* value);
    InstallerStatus SetUsingCdTitle(const char* value);
    InstallerStatus SetCdFile(const char* value);
    InstallerStatus SetCdName(const char* value);

  private:
    // Whether the folder lies beside the installer or a disc carries it.
    bool FindDirectXFolder() const;
    InstallerStatus RunPlatformStep();
    InstallerStatus AskToGoOnWithout();

    InstallerStatus m_status;
    std::uint32_t m_minimumVersionHigh = 0;
    std::uint32_t m_minimumVersionLow = 0;
    std::string m_versionString;
    std::string m_usingCdTitle;
    std::string m_cdFile;
    std::string m_cdName;
};

// Reads "%x,%x" as the C library would, but saturating: a number beyond 32
// bits gives 0xFFFFFFFF instead of overflowing. A missing part leaves its
// number as it was.
void ParseHexPair(const char* text, std::uint32_t* first, std::uint32_t* second);

// The common part of the two games-explorer tasks; never created by itself.
class GamesExplorerTask : public FileOperation
{
  public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    // Attribute handlers. name is expanded through the product data, not
    // Symbols.
    InstallerStatus SetName(const char* value);
    InstallerStatus SetFile(const char* value);
    InstallerStatus SetAllUsers(const char* value);

    const std::string& GetName() const { return m_name; }
    bool IsForAllUsers() const { return m_allUsers; }
    const std::string& GetGameId() const { return m_gameId; }

  protected:
    // Takes the games-explorer id that the file list set so far.
    GamesExplorerTask();

  private:
    std::string m_name;
    std::string m_file;
    bool m_allUsers = true;
    std::string m_gameId;
};

class GamesExplorerPlayTask : public GamesExplorerTask
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus SetArgs(const char* value);
    InstallerStatus SetWorkingDir(const char* value);

    const std::string& GetArgs() const { return m_args; }
    const std::string& GetWorkingDir() const { return m_workingDir; }

  private:
    std::string m_args;
    std::string m_workingDir;
};

class GamesExplorerSupportTask : public GamesExplorerTask
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);
};

class RegisterInGamesExplorer : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    // guid is not kept here: it becomes InstallerState's games-explorer id
    // at once, while the list is parsed, so the tasks after it copy it.
    InstallerStatus SetGuid(const char* value);
    InstallerStatus SetExecutable(const char* value);

    const std::string& GetExecutable() const { return m_executable; }

  private:
    std::string m_executable;
};
