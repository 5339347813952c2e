#pragma once

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.

#include <string>

namespace Varnholt::Test
{

class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace Varnholt::Test
