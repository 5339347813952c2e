// The `base`, `source` and `target` elements: the folders the operations
// they enclose name their files by.
//
// - `source` and `target` set InstallerState's source root and target root
//   to one of the location folders (the install folder, the uninstall
//   location, the desktop, ...; `root` is the empty folder, under which
//   paths are used as written). They act in every phase but the
//   calculation phase, so the operations between the start and the end tag
//   see the folder there and those after the end tag see none.
// - `base` sets the base path, a prefix of every repack input name; it acts
//   in the preload and execute phases only.
//
// The folders live in InstallerState, which clears them after every phase.
// An element of one kind opened inside another of the same kind is an
// ERROR and the outer folder stays.
#pragma once

#include <cstdint>
#include <string>

#include "FileOperations/FileOperation.h"

class OpenBasePath : public FileOperation
{
  public:
    // Attribute `path`, expanded through Symbols.
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preload() override { return Execute(); }
    InstallerStatus Execute() override;

    InstallerStatus SetPath(const char* value);
    const std::string& GetPath() const { return m_path; }

  private:
    std::string m_path;
};

class CloseBasePath : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preload() override { return Execute(); }
    InstallerStatus Execute() override;
};

// Location codes of `source` and `target`.
enum TargetLocation : std::int32_t
{
    k_locationUnset = 0,
    k_locationRoot = 1,
    k_locationUser = 2,
    k_locationUninstall = 3,
    k_locationDesktop = 4,
    k_locationStartMenu = 5,
    k_locationStartMenuUser = 6,
    k_locationMyDocumentsUser = 7,
};

// The folder of a location code in the internal form, ending in '\' unless
// it is empty, so that a joined path never runs two names together. False
// for a code outside 1 to 7.
bool GetLocationFolder(std::int32_t location, std::string& folder);

class OpenSourceOrTargetPath : public FileOperation
{
  public:
    // Attribute `location` (or its alias `destination`): a keyword, taken
    // exactly as written, neither expanded nor compared ignoring case.
    InstallerStatus SetLocation(const char* value);
    std::int32_t GetLocation() const { return m_location; }

    // Refuses a missing location, then stores the folder as every other
    // phase does (the calculation phase excepted).
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override { return InternalExecute(); }
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }

  protected:
    // Stores the folder in InstallerState; false when one is set already.
    virtual bool StoreFolder(const std::string& folder) = 0;
    // The element's name, for the nesting ERROR.
    virtual const char* ElementName() const = 0;

  private:
    InstallerStatus InternalExecute();

    std::int32_t m_location = k_locationUnset;
};

class OpenSourcePath : public OpenSourceOrTargetPath
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

  protected:
    bool StoreFolder(const std::string& folder) override;
    const char* ElementName() const override { return "source"; }
};

class OpenTargetPath : public OpenSourceOrTargetPath
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

  protected:
    bool StoreFolder(const std::string& folder) override;
    const char* ElementName() const override { return "target"; }
};

class CloseSourceOrTargetPath : public FileOperation
{
  public:
    InstallerStatus Validate() override { return InternalExecute(); }
    InstallerStatus ConflictCheck() override { return InternalExecute(); }
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }

  protected:
    virtual void ClearFolder() = 0;

  private:
    InstallerStatus InternalExecute()
    {
        ClearFolder();
        return InstallerStatus();
    }
};

class CloseSourcePath : public CloseSourceOrTargetPath
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

  protected:
    void ClearFolder() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

  protected:
    void ClearFolder() override;
};
