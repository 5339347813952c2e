// A repack target for tests: it records the outputs converters hand it (Open
// with its arguments, the size of every Write, Close and Abort), keeps the
// bytes of the last output, and answers a chosen status at a chosen call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RepackTargets/RepackTarget.h"

namespace Varnholt::Test {

class RecordingTarget : public RepackTarget {
public:
    enum Call { k_open, k_write, k_close, k_abort };

    RecordingTarget() = default;

    // The occurrence-th call of that kind (from 1; 0: every one) answers the
    // status instead of SUCCESS. A failed Open or Write still records.
    void FailCall(Call call, const InstallerStatus& status, int occurrence = 1);
    // Whether outputs may arrive in parts (true unless set).
    void SetPartialWrites(bool partial) { m_partialWrites = partial; }
    // ReleaseTarget deletes the object (for targets handed to the installer
    // state); otherwise it only records.
    void SetDeleteOnRelease(bool deleteOnRelease) { m_deleteOnRelease = deleteOnRelease; }

    // The calls so far, e.g. "Open(out.bin,5) Write(5) Close".
    std::string Trace() const;
    // The bytes written since the last Open.
    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }
    const std::string& LastTo() const { return m_to; }
    const std::string& LastSource() const { return m_source; }
    const std::string& LastOptions() const { return m_options; }

    bool SupportsPartialWrites() override { return m_partialWrites; }
    InstallerStatus ConflictCheck(const std::string&) override { return InstallerStatus(SUCCESS); }
    InstallerStatus ContainerConflictCheck() override { return InstallerStatus(SUCCESS); }
    InstallerStatus Preflight(const std::string&) override { return InstallerStatus(SUCCESS); }
    InstallerStatus Open(const std::string& to, const std::string& sourcePath, std::uint32_t size,
                         const std::string& options) override;
    InstallerStatus Write(const void* data, std::uint32_t size) override;
    InstallerStatus Close() override;
    InstallerStatus Abort() override;
    InstallerStatus Postflight(const std::string&) override { return InstallerStatus(SUCCESS); }
    InstallerStatus ReleaseTarget() override;
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }

private:
    struct Failure {
        Call call;
        InstallerStatus status;
        int occurrence;
    };

    InstallerStatus Answer(Call call);

    std::vector<std::string> m_trace;
    std::vector<Failure> m_failures;
    int m_counts[4] = {};
    std::vector<std::uint8_t> m_bytes;
    std::string m_to;
    std::string m_source;
    std::string m_options;
    bool m_partialWrites = true;
    bool m_deleteOnRelease = false;
};

}  // namespace Varnholt::Test
