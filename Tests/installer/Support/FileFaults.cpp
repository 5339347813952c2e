/*
 * Refuses or answers chosen file operations from a layer on top of the file stack.
 * ScopedFileFaults adds its rows to one shared list and takes them out again by owner id.
 * Intercept fills every slot of the layer: it asks Refuse for the first row that takes the call
 * and forwards the call when there is none. One mutex guards the list, its counters and the next
 * id, and it is released before anything is forwarded. The layer stays pushed after the rows are
 * gone and then only forwards.
 */
#include "FileFaults.h"

#include <list>
#include <mutex>

namespace Varnholt::Test {

namespace {

// A row of a fault table with its counters. Indexes start at 0 again in each ScopedFileFaults, so
// only owner and index together identify a row.
struct ActiveFault {
    uint64_t owner;
    size_t index;
    FileFault fault;
    uint32_t seen = 0;
    uint32_t refusals = 0;
    std::vector<std::string> paths;
};

// What an active fault does with a call it takes.
struct Outcome {
    int32_t errorCode = 0;
    bool performAnyway = false;
    bool answers = false;
    uint64_t answer = 0;
};

std::mutex s_mutex;
std::list<ActiveFault> s_faults;
uint64_t s_nextOwner = 1;

// An empty part matches even a null path; a non-empty part never matches null.
bool Contains(const char* path, const std::string& part)
{
    return part.empty() || (path && std::string(path).find(part) != std::string::npos);
}

// Whether the call is one the fault is about.
bool Matches(const FileFault& fault, const File::FileStackParams* params)
{
    if (fault.operation != params->op)
        return false;
    // With modeBits 0 the masked comparison is 0 == 0, so the row takes opens of every mode.
    if (fault.operation == File::OpOpen && (params->mode & fault.modeBits) != fault.modeBits)
        return false;
    if (params->path || params->path2)
        return Contains(params->path, fault.pathPart) || Contains(params->path2, fault.pathPart);
    return Contains(params->file ? params->file->path : nullptr, fault.pathPart);
}

const char* CallPath(const File::FileStackParams* params)
{
    if (params->path)
        return params->path;
    return params->file ? params->file->path : "";
}

// Finds the first active fault that takes this call and counts it; the
// outcome says how the call ends.
bool Refuse(const File::FileStackParams* params, Outcome* outcome)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    for (ActiveFault& active : s_faults) {
        if (!Matches(active.fault, params))
            continue;
        // Counts the call even when it is let through: with skip 2 the calls that find seen at 0
        // and 1 pass, and the third is taken. A skipped call is still offered to the rows after
        // this one.
        if (active.seen++ < active.fault.skip)
            continue;
        // A spent row hands the call on as well. Two rows for the same call with times 1 and
        // different error codes thus fail the first call with the first code and the second call
        // with the second. Rows behind the one that takes a call do not count it as seen.
        if (active.fault.times >= 0 && active.refusals >= uint32_t(active.fault.times))
            continue;
        ++active.refusals;
        active.paths.push_back(CallPath(params));
        outcome->errorCode = active.fault.errorCode;
        outcome->performAnyway = active.fault.performAnyway;
        outcome->answers = active.fault.answers;
        outcome->answer = active.fault.answer;
        return true;
    }
    return false;
}

bool Intercept(File::FileStack* layer, File::FileStackParams* params)
{
    Outcome outcome;
    if (!Refuse(params, &outcome))
        return File::Forward(layer, params);
    if (outcome.answers) {
        if (params->op == File::OpGetFreeSpace)
            params->position = outcome.answer;
        // For IsInUse the return value is itself the answer, so an answer of 0 returns false; the
        // other answered operations report success.
        return params->op != File::OpIsInUse || outcome.answer != 0;
    }
    if (outcome.performAnyway)
        File::Forward(layer, params);
    // Set after the forwarded call, so that an error code left by the layers below cannot replace
    // the scripted one.
    Error::GetErrorState()->lastErrorCode = outcome.errorCode;
    return false;
}

// Declared ahead because the table and the function need each other: the function stores the
// address of s_table while s_table is still being initialized, which is allowed as nothing is read
// through it.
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

FileFault FreeSpaceAnswer(uint64_t bytes, std::string pathPart)
{
    FileFault fault;
    fault.operation = File::OpGetFreeSpace;
    fault.pathPart = std::move(pathPart);
    fault.answers = true;
    fault.answer = bytes;
    return fault;
}

FileFault InUseAnswer(std::string pathPart)
{
    FileFault fault;
    fault.operation = File::OpIsInUse;
    fault.pathPart = std::move(pathPart);
    fault.answers = true;
    fault.answer = 1;
    return fault;
}

ScopedFileFaults::ScopedFileFaults(std::vector<FileFault> faults)
{
    // Comes before the rows are added, so that no row is active without the layer that serves it.
    PushLayerOnce();
    std::lock_guard<std::mutex> lock(s_mutex);
    m_id = s_nextOwner++;
    for (size_t i = 0; i < faults.size(); ++i)
        s_faults.push_back(ActiveFault{m_id, i, std::move(faults[i]), 0, 0, {}});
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

std::vector<std::string> ScopedFileFaults::Paths(size_t index) const
{
    std::lock_guard<std::mutex> lock(s_mutex);
    for (const ActiveFault& active : s_faults)
        if (active.owner == m_id && active.index == index)
            return active.paths;
    return {};
}

}  // namespace Varnholt::Test
