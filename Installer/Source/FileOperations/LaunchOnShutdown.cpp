#include "FileOperations/LaunchOnShutdown.h"

#include "FileOperations/ExpandedAttribute.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"

namespace
{

const AttributeParser<LaunchOnShutdown>& LaunchAttributes()
{
    static const AttributeParser<LaunchOnShutdown> table{
        {"path", &LaunchOnShutdown::SetPath},
    };
    return table;
}

const AttributeParser<PadInstallSize>& PaddingAttributes()
{
    static const AttributeParser<PadInstallSize> table{
        {"megabytes", &PadInstallSize::SetMegabytes},
    };
    return table;
}

} // namespace

// ---------------------------------------------------------------------------
// LaunchOnShutdown

InstallerStatus LaunchOnShutdown::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, LaunchAttributes());
}

InstallerStatus LaunchOnShutdown::SetPath(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_path);
}

InstallerStatus LaunchOnShutdown::Program(std::string* program) const
{
    return JoinFileListPath(g_installerState.GetString(k_targetRoot), m_path, "(LaunchOnShutdown::Validate)",
                            program);
}

InstallerStatus LaunchOnShutdown::Validate()
{
    if (m_path.empty())
        return InstallerStatus(ERROR, FormatLocalized("Path not specified. {ContactTechSupport} "
                                                      "(LaunchOnShutdown::Validate)"));
    std::string program;
    const InstallerStatus checked = Program(&program);
    if (checked.IsFatal())
        return checked;
    m_skip = !InstallerOption(InstallerOptions::skippostlaunch).empty();
    return InstallerStatus();
}

InstallerStatus LaunchOnShutdown::ConflictCheck()
{
    std::string program;
    return Program(&program);
}

// After the commit nothing may fail the run any more: a path the conflict
// check refused never gets this far.
InstallerStatus LaunchOnShutdown::Postflight()
{
    std::string program;
    if (!m_skip && !Program(&program).IsFatal())
        InstallerSetPostLaunchProgram(program.c_str());
    return InstallerStatus();
}

// ---------------------------------------------------------------------------
// PadInstallSize

InstallerStatus PadInstallSize::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, PaddingAttributes());
}

// Read like atoi, but saturating: "99999999999" is too large like 4001,
// and a negative number wraps to a large unsigned one.
InstallerStatus PadInstallSize::SetMegabytes(const char* value)
{
    return StoreExpanded(value, [this](const std::string& text) {
        m_megabytes = static_cast<std::uint32_t>(ParseAttributeNumber(text.c_str()));
    });
}

InstallerStatus PadInstallSize::Validate()
{
    if (m_megabytes > k_maximumMegabytes)
        return InstallerStatus(ERROR, FormatLocalized("Amount of padding is unspecified or too large. "
                                                      "{ContactTechSupport} (PadInstallSize::Validate)"));
    return InstallerStatus();
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration()
{
    // Validation keeps the figure at most 4000 MiB; a list run without it
    // still never shifts a larger one past 32 bits.
    diskSpace = m_megabytes <= k_maximumMegabytes ? m_megabytes << 20 : 0;
    installDuration = 0.0f;
    return InstallerStatus();
}
