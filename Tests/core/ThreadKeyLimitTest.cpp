// A process runs out of key room here, so this lives in its own executable.
#include "System/Thread/Thread.h"

#include <gtest/gtest.h>

namespace TLS = Varnholt::ThreadLocalStorage;

namespace {

int g_destroyed = 0;

void CountDestroyed(void*)
{
    ++g_destroyed;
}

void* AnyValue(void*)
{
    static int value;
    return &value;
}

TEST(ThreadLocalKeys, KeysBeyondTheListAreRefused)
{
    static TLS::Key keys[TLS::kMaxKeys + 8];
    uint32_t created = 0;
    for (TLS::Key& key : keys) {
        if (TLS::GetOrCreate(&key, AnyValue, nullptr, CountDestroyed) == nullptr)
            break;
        ++created;
    }
    EXPECT_LE(created, TLS::kMaxKeys);
    EXPECT_GT(created, TLS::kMaxKeys / 2);  // this process itself uses few keys
    // A refused key stays uncreated and keeps answering null.
    TLS::Key& refused = keys[created];
    EXPECT_EQ(refused.created.load(), 0);
    EXPECT_EQ(TLS::GetOrCreate(&refused, AnyValue, nullptr, CountDestroyed), nullptr);
    EXPECT_FALSE(TLS::CreateKey(&refused, nullptr));

    // Every listed key's value is released, none beyond.
    TLS::RunDestructors();
    EXPECT_EQ(g_destroyed, int(created));
}

}  // namespace
