// The disc element: the operations inside it read from an install disc.
//
// Its start tag (RequestCD) finds the disc on the install thread: a mounted
// disc with the right volume name and check file, else the installer's own
// folder when the check file lies there, else it asks the user to insert
// the disc and waits. The disc's root becomes the state's source folder
// until the end tag (CloseCD) forgets it again. Neither registers anything
// with the conflict manager.
#pragma once

#include <string>

#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

class RequestCD : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override;
    // Takes the installer folder without looking for a disc: the preload
    // phase only runs while the installer's data is streamed.
    InstallerStatus Preload() override;
    // Finds or requests the disc.
    InstallerStatus Execute() override;

    InstallerStatus SetName(const char* value);
    InstallerStatus SetTitle(const char* value);
    InstallerStatus SetCheckFile(const char* value);

  private:
    // The ERROR of a disc block inside a source block, which would otherwise
    // read from the wrong folder.
    static InstallerStatus RefuseInsideSource(const char* tail);

    std::string m_checkFile;
    std::string m_title;
    std::string m_name;
};

class CloseCD : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preload() override { return Execute(); }
    // Empties the source folder and the disc information.
    InstallerStatus Execute() override;
};
