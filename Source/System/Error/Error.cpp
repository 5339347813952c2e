#include "System/Error/Error.h"

#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Varnholt::Error {
namespace {

ThreadLocalStorage::Key g_stateKey;
// Written once at shutdown, read by every thread.
std::atomic<bool> g_reporting{true};

// A record's own line, the first line of its full text.
#define VARNHOLT_ERROR_LINE_FORMAT "[%u] err=%d text=%s\n"

void FreeRecord(ErrorRecord* record)
{
    Memory::Free(record->fullText);
    Memory::Free(record->message);
    Memory::Free(record);
}

void FreeChain(ErrorRecord* record)
{
    while (record != nullptr) {
        ErrorRecord* next = record->next;
        FreeRecord(record);
        record = next;
    }
}

void* CreateState(void*)
{
    return Memory::Allocate(sizeof(ErrorState), Memory::k_zeroFill, __FILE__, __LINE__, "ErrorState");
}

void DestroyState(void* value)
{
    ErrorState* state = static_cast<ErrorState*>(value);
    FreeChain(state->chain);
    Memory::Free(state);
}

size_t OwnLineLength(const ErrorRecord* record)
{
    const int length = std::snprintf(nullptr, 0, VARNHOLT_ERROR_LINE_FORMAT, record->depth, record->code,
                                     record->message != nullptr ? record->message : "");
    return length > 0 ? size_t(length) : 0;
}

// How much of head's full text a new record carries on: the lines of the
// records that stay in the chain with it. A record's full text begins with the
// own lines of the records from it onwards, so this is the sum of those lines'
// lengths; line breaks inside messages do not matter. Without this cut every
// error would copy every line since the chain was last cleared, which the
// main and install threads may never do.
size_t KeptTextLength(const ErrorRecord* head)
{
    const size_t available = head->fullText != nullptr ? std::strlen(head->fullText) : 0;
    size_t keep = 0;
    const ErrorRecord* record = head;
    for (uint32_t i = 0; i + 1 < kMaxChainRecords && record != nullptr; ++i, record = record->next)
        keep += OwnLineLength(record);
    return keep < available ? keep : available;
}

// Ends the chain after its first kMaxChainRecords records.
void TrimChain(ErrorRecord* first)
{
    ErrorRecord* record = first;
    for (uint32_t i = 1; i < kMaxChainRecords && record != nullptr; ++i)
        record = record->next;
    if (record != nullptr && record->next != nullptr) {
        FreeChain(record->next);
        record->next = nullptr;
    }
}

}  // namespace

ErrorState* GetErrorState()
{
    void* state = ThreadLocalStorage::GetOrCreate(&g_stateKey, CreateState, nullptr, DestroyState);
    if (state != nullptr)
        return static_cast<ErrorState*>(state);
    // Only when the host has no thread-local key left: callers write their
    // code into the state unchecked, so they get a per-thread state of last
    // resort rather than null.
    thread_local ErrorState fallback{};
    return &fallback;
}

int32_t GetLastError()
{
    return GetErrorState()->lastErrorCode;
}

void SetError(int32_t code, const char* message, int32_t source)
{
    if (!g_reporting.load(std::memory_order_relaxed))
        return;
    ErrorState* state = GetErrorState();
    ErrorRecord* head = state->chain;
    const char* text = message != nullptr ? message : "";
    const uint32_t depth = head != nullptr ? head->depth + 1 : 0;
    const char* previous = head != nullptr && head->fullText != nullptr ? head->fullText : "";
    const size_t keep = head != nullptr ? KeptTextLength(head) : 0;

    const int ownLength = std::snprintf(nullptr, 0, VARNHOLT_ERROR_LINE_FORMAT, depth, code, text);
    const uint32_t size = Memory::CheckedSize(uint64_t(ownLength > 0 ? ownLength : 0) + keep + 1);
    Memory::InlineBuffer<char, 2048> scratch(size);
    String::Printf(scratch.Data(), size, VARNHOLT_ERROR_LINE_FORMAT "%.*s", depth, code, text, int(keep), previous);

    ErrorRecord* fresh =
        static_cast<ErrorRecord*>(Memory::Allocate(sizeof(ErrorRecord), 0, __FILE__, __LINE__, "ErrorRecord"));
    fresh->next = head;
    fresh->depth = depth;
    fresh->fullText = String::Duplicate(scratch.Data());
    fresh->message = String::Duplicate(text);
    fresh->code = code;
    fresh->source = source;

    if (head == nullptr) {
        state->chain = fresh;
    } else {
        // The first record object keeps its place and takes the new error;
        // the new object takes the previous newest error behind it. A pointer
        // to the first record thus always shows the newest error.
        std::swap(*fresh, *head);
        head->next = fresh;
    }
    TrimChain(state->chain);
}

ErrorRecord* GetErrorChain()
{
    return GetErrorState()->chain;
}

void SetErrorChain(ErrorRecord* chain)
{
    ErrorState* state = GetErrorState();
    if (state->chain != chain)
        FreeChain(state->chain);
    state->chain = chain;
}

bool FindBySource(ErrorRecord* chain, int32_t source, std::vector<ErrorRecord*>& found)
{
    bool any = false;
    for (ErrorRecord* record = chain; record != nullptr; record = record->next) {
        if (record->source == source) {
            found.push_back(record);
            any = true;
        }
    }
    return any;
}

void SetReporting(bool on)
{
    g_reporting.store(on, std::memory_order_relaxed);
}

}  // namespace Varnholt::Error
