/*
 * Reads expected texts in binary, so line endings stay untouched, and fills in their placeholders.
 */
#include "Support/GoldenText.h"

#include <fstream>
#include <sstream>

namespace VarnholtTest
{

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string GoldenText(const std::string& name, const Replacements& replacements)
{
    std::string text = ReadFileBytes(std::string(VARNHOLT_TEST_DATA "/PatchGenerator/") + name);
    for (const auto& [from, to] : replacements)
    {
        // The search resumes behind the inserted text, so a replacement containing its own
        // placeholder is not expanded again.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace VarnholtTest
