/*
 * Builds a shell script that logs what it is asked to open, puts its folder on PATH, and polls the
 * log for tests.
 */
#include "Support/FakeOpener.h"

#include "Support/Display.h"

#include <sys/stat.h>

namespace VarnholtTest {

FakeOpener::FakeOpener()
{
    // Each early return leaves m_valid false, so IsValid is true only once the script is
    // executable and PATH is set.
    if (m_folder.Path().empty())
        return;
    m_record = m_folder / "opened.txt";
    const std::string script = m_folder / "xdg-open";
    // One short line per call, appended: calls never mix their lines.
    WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_record + "'\n");
    if (::chmod(script.c_str(), 0755) != 0)
        return;
    const char* path = std::getenv("PATH");
    m_environment.Set("PATH", (m_folder.Path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str());
    m_valid = true;
}

std::vector<std::string> FakeOpener::Opened() const { return Lines(ReadFile(m_record)); }

bool FakeOpener::WaitForOpened(size_t count, const char* what) const
{
    return WaitUntil([&] { return Opened().size() >= count; }, what);
}

}  // namespace VarnholtTest
