// The archive-name pool: one lasting copy of each archive name the generator
// hands out, so that candidates and open archives (through their client data)
// can keep a plain pointer to the name of the archive they belong to.
#pragma once

namespace Patcher
{

// The pooled copy of name ("" for null). Equal names, compared with letter
// case, give the same pointer; a pooled name keeps its address until the
// program ends. The pool grows as needed.
const char* PoolArchiveName(const char* name);

} // namespace Patcher
