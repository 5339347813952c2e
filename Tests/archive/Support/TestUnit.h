#pragma once

// An in-memory stream unit for tests. It records every call it gets, so that
// a test can assert the exact sequence of calls a unit above it makes, and it
// can be told to fail calls on command.
//
// Without a child it holds its bytes in memory (like a file: reads past the
// end are short, writes past the end grow it, a gap is zero-filled). With a
// child it records and then forwards every call, so it can sit between two
// units of a chain and show what passes between them.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt::Test {

// Test bytes that differ from block to block: byte i is i * 7 + seed, plus
// one for every 256 bytes before it.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 1);

class TestUnit : public IOUnitWithIdentifier<IOUnitIdentifier("test")> {
public:
    enum class Op : uint8_t { Read, Write, Flush, GetSize, SetSize, GetFileHandle, Close, Count };

    struct Call {
        Op op;
        uint64_t position;  // Read/Write position, SetSize size, else 0
        uint32_t count;     // Read/Write byte count, else 0
        bool withDone;      // Read given a done pointer
        bool failed;        // the unit answered false
    };

    // A unit with one reference, over the child (may be null; the unit takes
    // over the caller's reference on it), carved from the container when one
    // is given.
    static TestUnit* Create(IOUnitContainer* container = nullptr, IOUnit* child = nullptr);
    // A unit without a child holding these bytes.
    static TestUnit* Create(const std::vector<uint8_t>& bytes);

    TestUnit(bool ownsMemory, IOUnit* child);
    ~TestUnit() override;

    uint32_t GetIdentifier() const override;
    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override;
    bool Write(const void* buffer, uint64_t position, uint32_t count) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    File::FileHandle* GetFileHandle() override;
    bool Close() override;

    // The identifier GetIdentifier answers ("test" by default), so that the
    // unit can stand in for another kind of unit.
    void SetIdentifier(uint32_t identifier);

    // Bytes held (no child).
    std::vector<uint8_t> Bytes() const;
    void SetBytes(const std::vector<uint8_t>& bytes);

    // Every call so far, in order.
    std::vector<Call> Calls() const;
    // Reads, writes, flushes, size changes and closes as short texts in
    // order: "read 512 512", "read+ 0 10" (with done), "write 0 4096",
    // "flush", "setsize 100", "close"; a failed call ends in " !". GetSize
    // and GetFileHandle are left out (see CountOf).
    std::vector<std::string> Log() const;
    uint32_t CountOf(Op op) const;
    void ClearCalls();

    // The next `times` calls of op answer false (after being recorded).
    void FailNext(Op op, uint32_t times = 1);
    // Every call of op answers false until StopFailing.
    void FailAlways(Op op);
    void StopFailing(Op op);
    // Writes that would take the total of bytes written beyond the limit
    // fail and write nothing.
    void FailWritesAfter(uint64_t totalBytes);
    // A read with done delivers at most this many bytes (0: no limit).
    void SetMaxRead(uint32_t bytes);

    // Close and destruction of units with a journal append "close NAME" and
    // "destroy NAME" to it, so that tests can see the order in which a
    // chain is taken apart. The journal must outlive the unit.
    void SetJournal(std::vector<std::string>* journal, const std::string& name);

private:
    bool ShouldFail(Op op);
    void Record(Op op, uint64_t position, uint32_t count, bool withDone, bool failed);

    mutable std::mutex m_mutex;
    uint32_t m_identifier;
    std::vector<uint8_t> m_bytes;
    std::vector<Call> m_calls;
    uint32_t m_failNext[size_t(Op::Count)] = {};
    bool m_failAlways[size_t(Op::Count)] = {};
    uint64_t m_writeLimit = UINT64_MAX;
    uint64_t m_bytesWritten = 0;
    uint32_t m_maxRead = 0;
    std::vector<std::string>* m_journal = nullptr;
    std::string m_name;
};

}  // namespace Varnholt::Test
