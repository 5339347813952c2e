/*
 * Implements a stream unit that logs its calls, refuses them on command, and otherwise answers
 * from a byte vector or from a child. Read, Write, Flush, GetSize and SetSize share one path:
 * under m_mutex they ask ShouldFail, Record the outcome and, without a child, finish on m_bytes.
 * With a child they leave the locked scope first and then forward. Bytes, call log and failure
 * settings share that one mutex, which is not recursive, so ShouldFail and Record rely on the
 * caller holding it.
 */
#include "Support/TestUnit.h"

#include <algorithm>
#include <cstring>

namespace Varnholt::Test {

std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes, since 256 * 7 is 0 in a
    // byte. With seed 1, byte 0 is 1 and byte 256 is 2, so blocks swapped by mistake show up.
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 7 + seed + (i >> 8));
    return bytes;
}

TestUnit* TestUnit::Create(IOUnitContainer* container, IOUnit* child)
{
    return IOUnitContainer::New<TestUnit>(container, child);
}

TestUnit* TestUnit::Create(const std::vector<uint8_t>& bytes)
{
    TestUnit* unit = Create();
    unit->SetBytes(bytes);
    return unit;
}

TestUnit::TestUnit(bool ownsMemory, IOUnit* child)
    : IOUnitWithIdentifier(ownsMemory, child), m_identifier(IOUnitIdentifier("test"))
{
}

TestUnit::~TestUnit()
{
    if (m_journal != nullptr)
        m_journal->push_back("destroy " + m_name);
}

uint32_t TestUnit::GetIdentifier() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_identifier;
}

void TestUnit::SetIdentifier(uint32_t identifier)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identifier = identifier;
}

// Needs m_mutex held. A standing FailAlways is checked first and leaves the FailNext count
// untouched; otherwise each refused call uses up one of that count.
bool TestUnit::ShouldFail(Op op)
{
    const size_t i = size_t(op);
    if (m_failAlways[i])
        return true;
    if (m_failNext[i] > 0) {
        --m_failNext[i];
        return true;
    }
    return false;
}

void TestUnit::Record(Op op, uint64_t position, uint32_t count, bool withDone, bool failed)
{
    m_calls.push_back(Call{op, position, count, withDone, failed});
}

bool TestUnit::Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool fail = ShouldFail(Op::Read);
        Record(Op::Read, position, count, done != nullptr, fail);
        if (fail) {
            if (done != nullptr)
                *done = 0;
            return false;
        }
        if (m_child == nullptr) {
            // A position at or past the end gives 0 here instead of wrapping around. With 100
            // bytes held, a read of 20 at 90 copies 10: with done it answers true and reports 10,
            // without done it answers false.
            const uint64_t available = position < m_bytes.size() ? m_bytes.size() - position : 0;
            uint32_t n = uint32_t(std::min<uint64_t>(count, available));
            // The cap applies only when the caller can learn of a short read through done; an
            // exact read is never shortened by it.
            if (done != nullptr && m_maxRead != 0)
                n = std::min(n, m_maxRead);
            if (n != 0)
                std::memcpy(buffer, m_bytes.data() + position, n);
            if (done != nullptr) {
                *done = n;
                // Nothing delivered means the end of the data and answers false, unless nothing
                // was asked for.
                return n != 0 || count == 0;
            }
            if (n != count) {
                // The lock has been held since Record, so the last entry is still this call.
                m_calls.back().failed = true;
                return false;
            }
            return true;
        }
    }
    const bool ok = m_child->Read(buffer, position, count, done);
    if (!ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock was released while the child read, so other threads may have added calls since.
        // The newest read with the same position and count is marked instead of simply the last
        // entry.
        for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
            if (it->op == Op::Read && it->position == position && it->count == count) {
                it->failed = true;
                break;
            }
    }
    return ok;
}

bool TestUnit::Write(const void* buffer, uint64_t position, uint32_t count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With a limit of 1000 and 800 bytes written, a write of 300 is refused and leaves the
        // total at 800, so a following write of 200 still passes.
        const bool fail = ShouldFail(Op::Write) || m_bytesWritten + count > m_writeLimit;
        Record(Op::Write, position, count, false, fail);
        if (fail)
            return false;
        // Counted before the child is asked, so a write that the child refuses still uses up the
        // limit.
        m_bytesWritten += count;
        if (m_child == nullptr) {
            // Returning here keeps an empty write beyond the end from growing the bytes.
            if (count == 0)
                return true;
            if (m_bytes.size() < position + count)
                m_bytes.resize(position + count, 0);
            std::memcpy(m_bytes.data() + position, buffer, count);
            return true;
        }
    }
    return m_child->Write(buffer, position, count);
}

bool TestUnit::Flush()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool fail = ShouldFail(Op::Flush);
        Record(Op::Flush, 0, 0, false, fail);
        if (fail)
            return false;
        if (m_child == nullptr)
            return true;
    }
    return m_child->Flush();
}

bool TestUnit::GetSize(uint64_t* size)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool fail = ShouldFail(Op::GetSize);
        Record(Op::GetSize, 0, 0, false, fail);
        if (fail)
            return false;
        if (m_child == nullptr) {
            *size = m_bytes.size();
            return true;
        }
    }
    return m_child->GetSize(size);
}

bool TestUnit::SetSize(uint64_t size)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool fail = ShouldFail(Op::SetSize);
        Record(Op::SetSize, size, 0, false, fail);
        if (fail)
            return false;
        if (m_child == nullptr) {
            m_bytes.resize(size, 0);
            return true;
        }
    }
    return m_child->SetSize(size);
}

File::FileHandle* TestUnit::GetFileHandle()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded without asking ShouldFail, so the failure settings have no effect on this call.
        Record(Op::GetFileHandle, 0, 0, false, false);
        if (m_child == nullptr)
            return nullptr;
    }
    return m_child->GetFileHandle();
}

bool TestUnit::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool fail = ShouldFail(Op::Close);
    Record(Op::Close, 0, 0, false, fail);
    // The journal gets its line even when the close is told to fail, so the order of closing stays
    // visible.
    if (m_journal != nullptr)
        m_journal->push_back("close " + m_name);
    return !fail;
}

std::vector<uint8_t> TestUnit::Bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

void TestUnit::SetBytes(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes = bytes;
}

std::vector<TestUnit::Call> TestUnit::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::string> TestUnit::Log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> log;
    for (const Call& call : m_calls) {
        std::string text;
        switch (call.op) {
        case Op::Read:
            text = std::string(call.withDone ? "read+ " : "read ") + std::to_string(call.position) + " " +
                   std::to_string(call.count);
            break;
        case Op::Write: text = "write " + std::to_string(call.position) + " " + std::to_string(call.count); break;
        case Op::Flush: text = "flush"; break;
        case Op::SetSize: text = "setsize " + std::to_string(call.position); break;
        case Op::Close: text = "close"; break;
        // This continue belongs to the for loop, so a skipped call leaves no empty text in the
        // log.
        default: continue;
        }
        if (call.failed)
            text += " !";
        log.push_back(text);
    }
    return log;
}

uint32_t TestUnit::CountOf(Op op) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return uint32_t(std::count_if(m_calls.begin(), m_calls.end(), [op](const Call& c) { return c.op == op; }));
}

void TestUnit::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void TestUnit::FailNext(Op op, uint32_t times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces any count still pending instead of adding to it.
    m_failNext[size_t(op)] = times;
}

void TestUnit::FailAlways(Op op)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failAlways[size_t(op)] = true;
}

void TestUnit::StopFailing(Op op)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failAlways[size_t(op)] = false;
    // Clears both kinds of failure for the op; the limit of FailWritesAfter stays in force.
    m_failNext[size_t(op)] = 0;
}

void TestUnit::FailWritesAfter(uint64_t totalBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The limit is compared with all bytes written since the unit was created. After 4096 bytes, a
    // limit of 5000 leaves room for 904 more; SetBytes and ClearCalls do not reset the total.
    m_writeLimit = totalBytes;
}

void TestUnit::SetMaxRead(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxRead = bytes;
}

void TestUnit::SetJournal(std::vector<std::string>* journal, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal = journal;
    m_name = name;
}

}  // namespace Varnholt::Test
