// Standard error captured around a call.
#pragma once

#include <string>

namespace VarnholtTest {

// Redirects file descriptor 2 into a temporary file while it lives; Text()
// answers what was written so far.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string Text();

private:
    int m_saved = -1;
    int m_file = -1;
};

// The number of lines in a text.
int CountLines(const std::string& text);

}  // namespace VarnholtTest
