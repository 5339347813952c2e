// A stand-in for xdg-open, put first on PATH while the object lives: it
// appends its first argument, one line per call, to a file in its own
// temporary folder, so a test sees which links reached the desktop handler
// without a browser starting.
#pragma once

#include <string>
#include <vector>

#include "platform/Support/TempFolder.h"

namespace VarnholtTest {

class FakeOpener {
public:
    FakeOpener();
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    bool IsValid() const { return m_valid; }
    // The addresses opened so far, in order.
    std::vector<std::string> Opened() const;
    // Runs the main loop until at least count addresses were opened.
    bool WaitForOpened(size_t count, const char* what) const;

private:
    TempFolder m_folder;
    ScopedEnvironment m_environment;
    std::string m_record;
    bool m_valid = false;
};

}  // namespace VarnholtTest
