/*
 * Builds the ERROR for a disallowed attribute; a null class name prints as empty text.
 */
#include "FileOperations/FileOperation.h"

InstallerStatus UnrecognizedAttributeRefusal(const char* className)
{
    return InstallerStatus(ERROR, FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s::Create)",
                                                  className != nullptr ? className : ""));
}
