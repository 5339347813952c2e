// Where a product component lives, and the component descriptions found
// there ("VarnholtComponent.xml") decoded into records.
//
// A locator has a type that says what kind of place it names (an application
// bundle, an archive, a file with the description appended) and a second
// field whose meaning rests with the kinds that know their path. The program
// keeps one process-wide locator of the invalid kind; nothing in the install
// flow decodes components, so this completes the version module for kinds
// that may name real places later.
//
// A description is outside input: a malformed, truncated or oversized one
// answers false, and a decode appends nothing beyond the records parsed
// before the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Version
{

// Four bytes of a product or name code; characters the text did not give are
// NUL bytes.
class FourCharCode
{
public:
    static constexpr std::int32_t k_size = 4;

    FourCharCode() = default;
    // The first four characters of text (fewer leave NUL bytes).
    static FourCharCode FromText(const char* text, std::size_t length);

    // REQUIRES: 0 <= i < 4. Another index is reported and answered with a
    // NUL byte that belongs to no code.
    char& operator[](std::int32_t i);
    char operator[](std::int32_t i) const;

    const char* Bytes() const { return m_bytes; }
    // The characters before the first NUL byte.
    std::string ToString() const;
    bool operator==(const FourCharCode& other) const;

private:
    char m_bytes[k_size] = {0, 0, 0, 0};
};

struct ComponentInfo
{
    FourCharCode productCode;
    FourCharCode nameCode;
    std::string path; // where the description was found
    std::string version;
};

using ComponentList = std::vector<ComponentInfo>;

// The kinds of place a locator names.
enum ComponentLocatorType : std::int32_t
{
    k_locatorInvalid = 0,
    k_locatorNone = 1,
    k_locatorUnsupported = 2,
    k_locatorBundle = 3,
    k_locatorArchive = 4,
    k_locatorUnsupportedToo = 5,
    k_locatorBundleToo = 6,
    k_locatorAppendedData = 7,
};

class ComponentLocator
{
public:
    explicit ComponentLocator(std::int32_t type = k_locatorInvalid, std::int32_t data = 0)
        : m_type(type), m_data(data)
    {
    }
    virtual ~ComponentLocator() = default;

    // The place the locator names. The base kind knows none: it reports the
    // assertion "false" and answers false.
    virtual bool GetPath(std::string& path) const;
    // A new locator with the same type and second field.
    virtual std::unique_ptr<ComponentLocator> Clone() const;
    // Every type but "none" counts as valid.
    virtual bool IsValid() const;
    // Clears list, asks GetPath, then decodes the place by type. Decoding the
    // invalid kind, or a type above the last one, is a fault of the program
    // and reported as an assertion.
    virtual bool Decode(ComponentList& list) const;

    std::int32_t Type() const { return m_type; }
    std::int32_t Data() const { return m_data; }

protected:
    std::int32_t m_type;
    std::int32_t m_data;
};

// The program's one locator, of the invalid kind.
const ComponentLocator& ProcessComponentLocator();

// The name of a description in a bundle's resources and inside an archive.
inline constexpr const char* k_componentDescriptionName = "VarnholtComponent.xml";
// The largest description read whole; a larger one is refused before it is
// read, so that a bad bundle or archive cannot exhaust memory.
inline constexpr std::uint64_t k_maximumComponentDescription = 16u << 20;
// The farthest an appended description may run from its position.
inline constexpr std::uint64_t k_maximumAppendedDescription = 1u << 20;
// The deepest nesting of elements a description may have. Every open
// element costs memory, so a description of start tags alone could
// otherwise take many times its own size; real ones nest three deep.
inline constexpr std::size_t k_maximumComponentNesting = 256;

// Parses a description found at path: each `component` element appends one
// record, in document order. True when the document is well formed.
bool ParseComponentXml(ComponentList& list, const char* path, const char* text, std::size_t length);

// The kinds that have no decoder: always false.
bool DecodeUnsupported(const char* path, ComponentList& list);
// "<path>/Contents/Resources/VarnholtComponent.xml", a plain file.
bool DecodeFromBundle(const char* path, ComponentList& list);
// The member "VarnholtComponent.xml" of the archive at path.
bool DecodeFromArchive(const char* path, ComponentList& list);
// A file whose first 4 bytes are the description's position, little-endian;
// the description runs from there to the first NUL byte or the end of the
// file, at most k_maximumAppendedDescription bytes.
bool DecodeFromAppendedData(const char* path, ComponentList& list);
// The same over bytes already in memory.
bool DecodeAppendedData(const std::uint8_t* data, std::size_t size, const char* path, ComponentList& list);

// The setting that names the patch servers' host, in the program's settings
// folder.
inline constexpr const char* k_patchServerHostFile = "PatchServerHost.txt";
// The default patch-server URL of the product codes "Zyr" and "G6":
// "http://<host>:1120/patch". False, with url empty, for another code and
// when the host setting is missing or holds no usable host name.
bool DefaultPatchServerURL(const char* productCode, std::string& url);

} // namespace Version
