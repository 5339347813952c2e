/*
 * Keeps a file's Finder record and resource fork in extended attributes, reached through an open
 * descriptor. The record is changed in three steps: the caller reads all 32 bytes, places type,
 * creator or flags in that buffer, then writes the whole buffer back. The fork is read and
 * replaced whole. The attribute calls share one test switch, which is looked at before the
 * descriptor is touched.
 */
#include "Platform/ForkStore.h"

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Varnholt::Platform {

namespace {

// Relaxed order is enough, as no other data is published through this flag.
std::atomic<bool> s_unsupportedForTesting{false};

bool Unsupported() { return s_unsupportedForTesting.load(std::memory_order_relaxed); }

// Big-endian, as the Mac writes its Finder record.
void StoreBigEndian32(std::uint8_t* bytes, std::uint32_t value)
{
    // Shifting gives the same bytes on any host: 0x12345678 is stored as 12 34 56 78.
    bytes[0] = std::uint8_t(value >> 24);
    bytes[1] = std::uint8_t(value >> 16);
    bytes[2] = std::uint8_t(value >> 8);
    bytes[3] = std::uint8_t(value);
}

// Answers the attribute's size, or -errno. An absent attribute is size -ENODATA.
long AttributeSize(int descriptor, const char* name)
{
    // A size of 0 asks only for the length. The negated errno keeps failure apart from an existing
    // attribute of length 0.
    const ssize_t size = fgetxattr(descriptor, name, nullptr, 0);
    return size < 0 ? -long(errno) : long(size);
}

int RemoveAttribute(int descriptor, const char* name)
{
    // Removing what is already absent counts as success, so an empty fork can be stored twice.
    if (fremovexattr(descriptor, name) == 0 || errno == ENODATA)
        return 0;
    return errno;
}

}  // namespace

int ReadFinderInfo(int descriptor, FinderInfo& info)
{
    std::memset(info, 0, sizeof(info));
    if (Unsupported())
        return ENOTSUP;
    // Read into a local first, so a shorter record never leaves part of itself in info.
    FinderInfo stored;
    const ssize_t size = fgetxattr(descriptor, k_finderInfoAttribute, stored, sizeof(stored));
    if (size == ssize_t(sizeof(stored))) {
        std::memcpy(info, stored, sizeof(info));
        return 0;
    }
    if (size >= 0 || errno == ENODATA || errno == ERANGE)
        return 0;  // absent, or a record of another length: start afresh
    return errno;
}

int WriteFinderInfo(int descriptor, const FinderInfo& info)
{
    if (Unsupported())
        return ENOTSUP;
    // Flags 0 creates the attribute or replaces an existing one.
    return fsetxattr(descriptor, k_finderInfoAttribute, info, sizeof(FinderInfo), 0) == 0 ? 0 : errno;
}

void StoreFinderTypeAndCreator(FinderInfo& info, std::uint32_t type, std::uint32_t creator)
{
    StoreBigEndian32(info, type);
    StoreBigEndian32(info + 4, creator);
}

void StoreFinderFlags(FinderInfo& info, std::uint16_t flags)
{
    info[8] = std::uint8_t(flags >> 8);
    info[9] = std::uint8_t(flags);
}

int ReadResourceFork(int descriptor, std::vector<std::uint8_t>& fork)
{
    fork.clear();
    if (Unsupported())
        return ENOTSUP;
    // The attribute may change between the size query and the read; a read
    // that finds it grown asks again.
    for (;;) {
        const long size = AttributeSize(descriptor, k_resourceForkAttribute);
        if (size == -ENODATA)
            return 0;
        if (size < 0)
            return int(-size);
        fork.resize(std::size_t(size));
        const ssize_t read = fgetxattr(descriptor, k_resourceForkAttribute, fork.data(), fork.size());
        if (read >= 0) {
            fork.resize(std::size_t(read));
            return 0;
        }
        // Drops the sized but unfilled buffer, so the fork is empty on every failure and when the
        // attribute vanished after the size query.
        fork.clear();
        if (errno == ENODATA)
            return 0;
        if (errno != ERANGE)
            return errno;
    }
}

int WriteResourceFork(int descriptor, const std::uint8_t* bytes, std::size_t size)
{
    if (Unsupported())
        return ENOTSUP;
    if (size > k_maximumForkSize)
        return E2BIG;
    if (size == 0)
        return RemoveAttribute(descriptor, k_resourceForkAttribute);
    return fsetxattr(descriptor, k_resourceForkAttribute, bytes, size, 0) == 0 ? 0 : errno;
}

void SetForkStoreUnsupportedForTesting(bool unsupported)
{
    s_unsupportedForTesting.store(unsupported, std::memory_order_relaxed);
}

}  // namespace Varnholt::Platform
