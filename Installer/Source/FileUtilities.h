// File-system helpers shared by the engine, the start-up sequence, the front
// end and the patch generator.
#pragma once

#include <string>

#include "Packages/Karvo/QFile.h"

// How messages name an archive: "<any>" for none (a lookup in every open
// archive), else the archive's path as the archive library reports it, or
// "<unknown>" when it cannot.
std::string DescribeLocation(QFileArchive archive);
