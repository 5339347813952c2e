// DatasetParser: the part of the file-list parser that reads `dataset`
// elements. A named data set holds optional data for installs that selected
// it; no install selects one on this platform, so everything inside a named
// `dataset` is skipped. Its handlers run whatever the skip state is.
#pragma once

#include <string>
#include <vector>

#include "InstallerStatus.h"

// Whether the install selected the given open data sets: never here.
bool InstallerIsDatasetSelected(const std::vector<std::string>& names);

class DatasetParser
{
  public:
    // Appends the `name` value as written. A start tag without a name
    // appends nothing and changes nothing.
    InstallerStatus StartDataset(const char** attributes);
    // Removes only the name its own start tag appended.
    InstallerStatus EndDataset(const char** attributes);

    bool IsValidSet() const { return m_isValidSet; }
    const std::vector<std::string>& GetNames() const { return m_names; }

  private:
    InstallerStatus AppendName(const char* name);
    void UpdateValidity();

    bool m_isValidSet = true;
    std::vector<std::string> m_names;
    // One entry per open `dataset`: the names it appended.
    std::vector<std::size_t> m_appended;
};
