#include "FileUtilities.h"

std::string DescribeLocation(QFileArchive archive)
{
    if (!archive)
        return "<any>";
    char name[1024];
    if (!QFileGetArchiveName(archive, name, sizeof(name)))
        return "<unknown>";
    return name;
}
