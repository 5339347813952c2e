/*
 * Splits, joins and converts paths in buffers the caller supplies, counting both '/' and '\' as
 * separators. The lookups return pointers into the given path, so their results live only as long
 * as that text. The two slash converters share one bounded copy loop, and Split builds on the file
 * name lookup. Combine chains the other steps: bounded copy, trailing separator, bounded append,
 * then an in-place pass that leaves a single separator kind.
 */
#include "System/Path/Path.h"

#include "System/String/String.h"

#include <cstring>

namespace Varnholt::Path {

namespace {

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

const char* FirstSeparator(const char* path)
{
    for (; *path != '\0'; ++path) {
        if (IsSeparator(*path))
            return path;
    }
    return nullptr;
}

// The loop stops at size - 1 to keep room for the terminator: "a\b\c" with size 4 and '\' to '/'
// becomes "a/b". A null source skips the loop and leaves "".
char* Translate(const char* source, char* destination, std::int32_t size, char from, char to)
{
    if (destination == nullptr || size <= 0)
        return destination;
    std::int32_t i = 0;
    if (source != nullptr) {
        for (; i < size - 1 && source[i] != '\0'; ++i)
            destination[i] = source[i] == from ? to : source[i];
    }
    destination[i] = '\0';
    return destination;
}

}  // namespace

const char* GetFileName(const char* path)
{
    if (path == nullptr)
        return "";
    // Each separator moves name just past itself, so "a/b\c" gives "c" and "a/b/" gives the empty
    // text at the terminator.
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (IsSeparator(*p))
            name = p + 1;
    }
    return name;
}

const char* GetExtension(const char* path)
{
    if (path == nullptr)
        return "";
    // Only the last component is searched, because a dot in a folder name starts no extension:
    // "v1.2/readme" gives "", not "2/readme".
    const char* name = GetFileName(path);
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : name + std::strlen(name);
}

const char* FindLastSeparator(const char* path, std::uint32_t maxLength)
{
    if (path == nullptr)
        return nullptr;
    const char* last = nullptr;
    // The bound is tested before the character is read, so the text need not end within maxLength.
    // "a/b/c" with 3 gives the separator at index 1.
    for (std::uint32_t i = 0; i < maxLength && path[i] != '\0'; ++i) {
        if (IsSeparator(path[i]))
            last = path + i;
    }
    return last;
}

char* ToForwardSlashes(const char* source, char* destination, std::int32_t size)
{
    return Translate(source, destination, size, '\\', '/');
}

char* ToBackslashes(const char* source, char* destination, std::int32_t size)
{
    return Translate(source, destination, size, '/', '\\');
}

char* UnifySeparators(const char* source, char* destination, std::int32_t size)
{
    if (destination == nullptr || size < 1)
        return nullptr;
    std::int32_t i = 0;
    if (source != nullptr) {
        // Reads at i never fall behind writes at i, so the copy also works in
        // place.
        char kind = 0;
        for (; i < size - 1 && source[i] != '\0'; ++i) {
            char c = source[i];
            if (IsSeparator(c)) {
                // The first separator met fixes the kind for the rest: "a\b/c" becomes "a\b\c".
                if (kind == 0)
                    kind = c;
                c = kind;
            }
            destination[i] = c;
        }
    }
    destination[i] = '\0';
    return destination;
}

bool EnsureTrailingSeparator(char* path, std::int32_t size, char separator)
{
    if (path == nullptr)
        return false;
    if (separator == 0) {
        const char* first = FirstSeparator(path);
        separator = first != nullptr ? *first : '/';
    }
    if (size < 2)
        return false;
    std::size_t length = ::strnlen(path, static_cast<std::size_t>(size));
    // Tested before room is looked for, so a full buffer that already ends correctly succeeds
    // unchanged.
    if (length > 0 && path[length - 1] == separator)
        return true;
    if (length > 0 && IsSeparator(path[length - 1]))
        --length;  // the other kind: replaced in place
    // Two places are kept for the separator and the terminator. "ab/cd" with size 7 gets its '/'
    // at 5 and succeeds; with size 6 the position drops to 4, the 'd' is overwritten and the
    // result is false.
    const std::size_t position =
        length < static_cast<std::size_t>(size - 2) ? length : static_cast<std::size_t>(size - 2);
    path[position] = separator;
    path[position + 1] = '\0';
    return position == length;
}

char* Combine(char* destination, std::uint32_t size, const char* directory, const char* name)
{
    if (destination == nullptr)
        return nullptr;
    // With no room at all the destination's contents are unknown: leave them.
    if (size == 0)
        return destination;
    const std::int32_t signedSize = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(size);
    String::Copy(destination, directory, size);
    // An empty directory gets no separator, or the relative name "c" would turn into "/c".
    if (destination[0] != '\0')
        EnsureTrailingSeparator(destination, signedSize, 0);
    if (name != nullptr) {
        while (IsSeparator(*name))
            ++name;
    }
    String::Append(destination, name, size);
    UnifySeparators(destination, destination, signedSize);
    return destination;
}

void Split(const char* path, char* directory, std::int32_t directorySize, char* name, std::int32_t nameSize)
{
    if (path == nullptr) {
        if (directory != nullptr && directorySize > 0)
            directory[0] = '\0';
        if (name != nullptr && nameSize > 0)
            name[0] = '\0';
        return;
    }
    const char* nameStart = GetFileName(path);
    if (directory != nullptr && directorySize > 0) {
        // The length counts the last separator too: "a/b/c" splits into "a/b/" and "c", which join
        // back to the original.
        std::size_t length = static_cast<std::size_t>(nameStart - path);
        if (length > static_cast<std::size_t>(directorySize - 1))
            length = static_cast<std::size_t>(directorySize - 1);
        std::memcpy(directory, path, length);
        directory[length] = '\0';
    }
    if (name != nullptr && nameSize > 0)
        String::Copy(name, nameStart, static_cast<std::uint32_t>(nameSize));
}

}  // namespace Varnholt::Path
