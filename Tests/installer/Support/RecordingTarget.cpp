/*
 * Every output call adds a word to the trace, updates the kept output, and takes its status from
 * Answer, which counts calls by kind and looks for a matching failure; ReleaseTarget only traces
 * and may delete the object.
 */
#include "RecordingTarget.h"

namespace Varnholt::Test {

void RecordingTarget::FailCall(Call call, const InstallerStatus& status, int occurrence)
{
    m_failures.push_back({call, status, occurrence});
}

InstallerStatus RecordingTarget::Answer(Call call)
{
    const int count = ++m_counts[call];
    // The first match in the order registered wins. With occurrence 2 for k_write, the first Write
    // succeeds, the second gets the status and the third succeeds again.
    for (const Failure& failure : m_failures)
        if (failure.call == call && (failure.occurrence == 0 || failure.occurrence == count))
            return failure.status;
    return InstallerStatus(SUCCESS);
}

std::string RecordingTarget::Trace() const
{
    std::string text;
    for (const std::string& call : m_trace)
        text += (text.empty() ? "" : " ") + call;
    return text;
}

InstallerStatus RecordingTarget::Open(const std::string& to, const std::string& sourcePath, std::uint32_t size,
                                      const std::string& options)
{
    m_trace.push_back("Open(" + to + "," + std::to_string(size) + ")");
    m_to = to;
    m_source = sourcePath;
    m_options = options;
    m_bytes.clear();
    return Answer(k_open);
}

InstallerStatus RecordingTarget::Write(const void* data, std::uint32_t size)
{
    m_trace.push_back("Write(" + std::to_string(size) + ")");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    return Answer(k_write);
}

InstallerStatus RecordingTarget::Close()
{
    m_trace.push_back("Close");
    return Answer(k_close);
}

InstallerStatus RecordingTarget::Abort()
{
    m_trace.push_back("Abort");
    // Drops the partial output; after Close the bytes stay readable until the next Open.
    m_bytes.clear();
    return Answer(k_abort);
}

InstallerStatus RecordingTarget::ReleaseTarget()
{
    m_trace.push_back("Release");
    // Needs an object made with new; no member may be touched after this.
    if (m_deleteOnRelease)
        delete this;
    return InstallerStatus(SUCCESS);
}

}  // namespace Varnholt::Test
