/*
 * Tracks the open data sets of the file list as one flat stack of names, with a parallel stack
 * counting the names each open element appended. Both handlers refresh the validity flag, which
 * with no set selectable is true just while the name stack is empty.
 */
#include "DatasetParser.h"

#include "AttributeParser.h"

bool InstallerIsDatasetSelected(const std::vector<std::string>&)
{
    return false;
}

InstallerStatus DatasetParser::AppendName(const char* name)
{
    // Taken as written: data-set names are not expanded.
    m_names.emplace_back(name != nullptr ? name : "");
    ++m_appended.back();
    return InstallerStatus();
}

void DatasetParser::UpdateValidity()
{
    m_isValidSet = m_names.empty() || InstallerIsDatasetSelected(m_names);
}

InstallerStatus DatasetParser::StartDataset(const char** attributes)
{
    static const AttributeParser<DatasetParser> table = {
        {"name", &DatasetParser::AppendName},
    };
    // The zero is pushed before parsing because AppendName increments the top entry; a nameless
    // element keeps it, so its end tag pops no name.
    m_appended.push_back(0);
    const InstallerStatus status = table.ParseAll(*this, attributes);
    if (status.GetLevel() <= WARNING)
        UpdateValidity();
    return status;
}

InstallerStatus DatasetParser::EndDataset(const char**)
{
    if (m_appended.empty())
        return InstallerStatus();
    for (std::size_t n = m_appended.back(); n > 0 && !m_names.empty(); --n)
        m_names.pop_back();
    m_appended.pop_back();
    UpdateValidity();
    return InstallerStatus();
}
