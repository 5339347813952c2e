// The byte-exact texts of the generator's sections in
// Tests/Data/PatchGenerator/, with their placeholders replaced.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace VarnholtTest
{

using Replacements = std::vector<std::pair<std::string, std::string>>;

// The whole file, bytes as they are ("" when it cannot be read).
std::string ReadFileBytes(const std::string& path);

// The text of Tests/Data/PatchGenerator/<name> with every placeholder
// replaced, in the order given.
std::string GoldenText(const std::string& name, const Replacements& replacements = {});

} // namespace VarnholtTest
