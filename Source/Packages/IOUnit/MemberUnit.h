// The member unit knows the archive object, so it lives with the archive code
// in Karvo/. This forwarding header keeps the old include path working.
#pragma once

#include "Packages/Karvo/MemberUnit.h"
