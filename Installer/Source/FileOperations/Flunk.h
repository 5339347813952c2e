// The operations of the file list that carry only a text.
//
// flunk, warn and log report their message when the list is validated: an
// ERROR that keeps the install from starting, a WARNING, or a MESSAGE for
// the log. progress changes the progress sheet's text when the install
// reaches it. None of them touches a file or registers anything with the
// conflict manager.
//
// Texts are stored as they come out of the expansion through Symbols and
// are never used as a printf format.
#pragma once

#include <string>

#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

// The common part of flunk, warn and log: the status Validate reports,
// SUCCESS with an empty text until a message is set.
class Message : public FileOperation
{
  public:
    InstallerStatus Validate() override { return m_status; }
    InstallerStatus Execute() override { return InstallerStatus(); }

    // Stores the text with the class's own level.
    virtual InstallerStatus SetMessage(const std::string& text) = 0;

    // The attribute handler of "message".
    InstallerStatus SetMessageAttribute(const char* value);

  protected:
    InstallerStatus m_status;
};

class Flunk : public Message
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);
    InstallerStatus SetMessage(const std::string& text) override;
};

class Warn : public Message
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);
    InstallerStatus SetMessage(const std::string& text) override;
};

class Log : public Message
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);
    InstallerStatus SetMessage(const std::string& text) override;
};

// Shows its text on the progress sheet when the execute phase reaches it.
class ProgressMessage : public FileOperation
{
  public:
    static InstallerStatus Create(FileOperationPointer& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    // Posts the text without waiting for the sheet.
    InstallerStatus Execute() override;

    // The attribute handler of "message".
    InstallerStatus SetText(const char* value);

  private:
    std::string m_message;
};
