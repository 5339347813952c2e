// Helpers of the tests that show no window: standard error captured around
// a call, and a temporary folder.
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

// A folder under $TMPDIR (or /tmp), removed with its contents at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace VarnholtTest
