#include "FileFaults.h"

#include <list>
#include <mutex>

namespace Varnholt::Test {

namespace {

struct ActiveFault {
    uint64_t owner;
    size_t index;
    FileFault fault;
    uint32_t seen = 0;
    uint32_t refusals = 0;
};

std::mutex s_mutex;
std::list<ActiveFault> s_faults;
uint64_t s_nextOwner = 1;

bool Contains(const char* path, const std::string& part)
{
    return part.empty() || (path && std::string(path).find(part) != std::string::npos);
}

// Whether the call is one the fault is about.
bool Matches(const FileFault& fault, const File::FileStackParams* params)
{
    if (fault.operation != params->op)
        return false;
    if (fault.operation == File::OpOpen && (params->mode & fault.modeBits) != fault.modeBits)
        return false;
    if (params->path || params->path2)
        return Contains(params->path, fault.pathPart) || Contains(params->path2, fault.pathPart);
    return Contains(params->file ? params->file->path : nullptr, fault.pathPart);
}

// Finds the first active fault that refuses this call and counts it; the
// answer is its error code and whether the operation still runs.
bool Refuse(const File::FileStackParams* params, int32_t* errorCode, bool* performAnyway)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    for (ActiveFault& active : s_faults) {
        if (!Matches(active.fault, params))
            continue;
        if (active.seen++ < active.fault.skip)
            continue;
        if (active.fault.times >= 0 && active.refusals >= uint32_t(active.fault.times))
            continue;
        ++active.refusals;
        *errorCode = active.fault.errorCode;
        *performAnyway = active.fault.performAnyway;
        return true;
    }
    return false;
}

bool Intercept(File::FileStack* layer, File::FileStackParams* params)
{
    int32_t errorCode = 0;
    bool performAnyway = false;
    if (!Refuse(params, &errorCode, &performAnyway))
        return File::Forward(layer, params);
    if (performAnyway)
        File::Forward(layer, params);
    Error::GetErrorState()->lastErrorCode = errorCode;
    return false;
}

File::FileStack MakeTable();
const File::FileStack s_table = MakeTable();

File::FileStack MakeTable()
{
    File::FileStack table{};
    table.prototype = &s_table;
    for (auto& slot : table.slots)
        slot = Intercept;
    return table;
}

void PushLayerOnce()
{
    static std::once_flag s_pushed;
    std::call_once(s_pushed, [] { File::PushStack(&s_table); });
}

}  // namespace

ScopedFileFaults::ScopedFileFaults(std::vector<FileFault> faults)
{
    PushLayerOnce();
    std::lock_guard<std::mutex> lock(s_mutex);
    m_id = s_nextOwner++;
    for (size_t i = 0; i < faults.size(); ++i)
        s_faults.push_back(ActiveFault{m_id, i, std::move(faults[i])});
}

ScopedFileFaults::~ScopedFileFaults()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_faults.remove_if([&](const ActiveFault& active) { return active.owner == m_id; });
}

uint32_t ScopedFileFaults::Refusals(size_t index) const
{
    std::lock_guard<std::mutex> lock(s_mutex);
    for (const ActiveFault& active : s_faults)
        if (active.owner == m_id && active.index == index)
            return active.refusals;
    return 0;
}

uint32_t ScopedFileFaults::Seen(size_t index) const
{
    std::lock_guard<std::mutex> lock(s_mutex);
    for (const ActiveFault& active : s_faults)
        if (active.owner == m_id && active.index == index)
            return active.seen;
    return 0;
}

}  // namespace Varnholt::Test
