#pragma once

// The streaming tests' name for the shared temporary folder of Tests/Support.

#include "Support/TestSupport.h"

namespace Varnholt::Test
{

using TemporaryFolder = TempFolder;

} // namespace Varnholt::Test
