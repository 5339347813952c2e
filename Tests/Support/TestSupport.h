// Helpers every test may use: a temporary folder removed with its contents,
// and byte generators for test data. Kept free of the project's libraries,
// so that tests of any layer link it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varnholt::Test {

// A new folder under $TMPDIR (or /tmp), or under `parent`, removed with its
// contents when the object goes, also folders a test has locked. Path() is
// empty when the folder could not be made.
class TempFolder {
public:
    TempFolder();
    explicit TempFolder(const std::string& parent);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    // The path of a name inside the folder.
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }

private:
    std::string m_path;
};

// Removes a file or a folder with its contents, without following links;
// folders a test made unwritable are opened up first.
void RemoveTree(const std::string& path);

// Bytes that compress well (text) and bytes that do not (pseudo-random); the
// same seed gives the same bytes on every run.
std::vector<uint8_t> TextBytes(uint32_t size, uint32_t seed = 1);
std::vector<uint8_t> RandomBytes(uint32_t size, uint32_t seed = 1);

}  // namespace Varnholt::Test
