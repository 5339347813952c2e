// FileOperation: one step of the installer file list, run phase by phase.
//
// The file-list parser turns every element that does something into one or
// more operations and appends them, in document order, to the engine's
// OperationList. Every phase then visits all operations in list order and
// calls that phase's function:
//
//   Validate, CalculateDiskSpaceAndInstallDuration, ConflictCheck
//                                          (main thread, before the install)
//   Preflight, Preload (only while streaming), Execute, Postflight
//                                          (install thread)
//
// After every phase, complete or stopped, InstallerState::EndPhase closes the
// archives the operations stacked and clears the paths and the pass index, so
// a structural operation (a pass, an archive, a folder) redoes its effect in
// every phase in which the operations after it need it.
//
// Factory convention. Each operation class T has
//
//   static InstallerStatus Create(std::unique_ptr<FileOperation>& operation,
//                                 const char** attributes);
//
// which FileListParser::CreateOp<T> calls with the element's attribute list
// (the XML library's null-terminated name/value array). It takes one of three
// forms, each with a helper below:
//   1. no attributes allowed (CreateWithoutAttributes): any attribute gives
//      the class's ERROR and no operation;
//   2. end-tag operations (CreateAlways): always an operation and SUCCESS;
//   3. operations with attributes (CreateAndParse): the operation is handed
//      out first, then its attributes are parsed into it with the class's
//      AttributeParser; an operation with a bad attribute still comes out,
//      together with the ERROR, and the parse fails all the same.
// Attribute handlers that store text expand it with
// FileListParser::ExpandAttribute, which bounds what expansion may produce.
#pragma once

#include <cstdint>
#include <memory>

#include "AttributeParser.h"
#include "InstallerStatus.h"

class FileOperation
{
  public:
    FileOperation() = default;
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    // The phases, in the order the engine runs them. Every class defines
    // Validate and Execute; the others answer SUCCESS and change nothing.
    virtual InstallerStatus Validate() = 0;
    // Sets installDuration (a relative estimate) and diskSpace.
    virtual InstallerStatus CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
    virtual InstallerStatus ConflictCheck() { return InstallerStatus(); }
    virtual InstallerStatus Preflight() { return InstallerStatus(); }
    virtual InstallerStatus Preload() { return InstallerStatus(); }
    virtual InstallerStatus Execute() = 0;
    virtual InstallerStatus Postflight() { return InstallerStatus(); }

    // The share of the install time: an estimate after the calculation
    // phase, then its fraction of the sum of all operations' estimates
    // (the fractions sum to 1).
    float installDuration = 0.0f;
    // Bytes of disk space the operation needs.
    std::uint32_t diskSpace = 0;
};

using FileOperationPointer = std::unique_ptr<FileOperation>;

// The factory every operation class provides as T::Create.
using FileOperationFactory = InstallerStatus (*)(FileOperationPointer& operation, const char** attributes);

// True when the XML library's attribute list holds at least one pair.
inline bool HasAttributes(const char** attributes)
{
    return attributes != nullptr && attributes[0] != nullptr;
}

// The ERROR of form 1: "Unrecognized attribute. {ContactTechSupport}
// (<className>::Create)".
InstallerStatus UnrecognizedAttributeRefusal(const char* className);

// Form 1: className names the class in the refusal ("OpenPass").
template <typename T>
InstallerStatus CreateWithoutAttributes(FileOperationPointer& operation, const char** attributes,
                                        const char* className)
{
    operation.reset();
    if (HasAttributes(attributes))
        return UnrecognizedAttributeRefusal(className);
    operation = std::make_unique<T>();
    return InstallerStatus();
}

// Form 2.
template <typename T>
InstallerStatus CreateAlways(FileOperationPointer& operation)
{
    operation = std::make_unique<T>();
    return InstallerStatus();
}

// Form 3: the operation is handed out before its attributes are parsed, so
// it comes out whatever the parse answers.
template <typename T>
InstallerStatus CreateAndParse(FileOperationPointer& operation, const char** attributes,
                               const AttributeParser<T>& table)
{
    auto created = std::make_unique<T>();
    T& object = *created;
    operation = std::move(created);
    return table.ParseAll(object, attributes);
}
