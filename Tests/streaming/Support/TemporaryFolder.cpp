/*
 * Creates a uniquely named folder on construction and removes it with its contents on destruction.
 */
#include "Support/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace Varnholt::Test
{

TemporaryFolder::TemporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "varnholt-streaming-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) m_path = buffer.data();
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

} // namespace Varnholt::Test
