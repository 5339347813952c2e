#include "Patcher/ArchiveNamePool.h"

#include <mutex>
#include <set>
#include <string>

namespace Patcher
{

const char* PoolArchiveName(const char* name)
{
    // Elements of a node-based set never move, so the text of each stays
    // where it is while the set grows. Never destroyed: pointers into it may
    // be used by static destructors of other units.
    static std::mutex* lock = new std::mutex;
    static std::set<std::string, std::less<>>* pool = new std::set<std::string, std::less<>>;
    std::lock_guard<std::mutex> hold(*lock);
    return pool->emplace(name ? name : "").first->c_str();
}

} // namespace Patcher
