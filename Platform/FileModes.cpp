#include "Platform/FileModes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Varnholt::Platform {

namespace {

constexpr mode_t k_modeBits = 07777;

// Puts the working file back as it was after a partly applied copy.
void Restore(int descriptor, const struct stat& before)
{
    if (::fchown(descriptor, before.st_uid, before.st_gid) != 0) {
        // Nothing more can be done; the mode below is still restored.
    }
    ::fchmod(descriptor, before.st_mode & k_modeBits);
}

} // namespace

bool CopyModes(const char* existingPath, const char* workingPath)
{
    if (existingPath == nullptr || workingPath == nullptr) return false;
    struct stat existing;
    if (::lstat(existingPath, &existing) != 0) return false;
    // A link's own bits mean nothing, and its target may lie anywhere.
    if (!S_ISREG(existing.st_mode)) return true;

    // O_PATH is not enough for fchmod; a write-only open would need write
    // permission, so the file is opened for reading, which fchmod accepts.
    const int descriptor = ::open(workingPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return false;
    struct stat before;
    bool done = ::fstat(descriptor, &before) == 0 && S_ISREG(before.st_mode);
    if (done && ::geteuid() == 0) {
        // Done first: a change of owner clears the set-ID bits, which the
        // mode below sets again.
        done = ::fchown(descriptor, existing.st_uid, existing.st_gid) == 0;
    }
    if (done) done = ::fchmod(descriptor, existing.st_mode & k_modeBits) == 0;
    if (!done) {
        const int saved = errno;
        struct stat now;
        if (::fstat(descriptor, &now) == 0 &&
            (now.st_uid != before.st_uid || now.st_gid != before.st_gid ||
             (now.st_mode & k_modeBits) != (before.st_mode & k_modeBits)))
            Restore(descriptor, before);
        errno = saved;
    }
    ::close(descriptor);
    return done;
}

} // namespace Varnholt::Platform
