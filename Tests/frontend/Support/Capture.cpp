/*
 * Swaps descriptor 2 for a temporary file and puts it back on destruction, flushing stdio around
 * each switch so that buffered text lands on the right side.
 */
#include "Support/Capture.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace VarnholtTest {

StderrCapture::StderrCapture()
{
    std::fflush(stderr);
    char name[] = "/tmp/frontend-stderr-XXXXXX";
    m_file = ::mkostemp(name, O_CLOEXEC);
    if (m_file < 0)
        return;
    ::unlink(name);
    m_saved = ::dup(2);
    ::dup2(m_file, 2);
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    if (m_saved >= 0) {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    if (m_file >= 0)
        ::close(m_file);
}

std::string StderrCapture::Text()
{
    std::fflush(stderr);
    std::string text;
    if (m_file < 0)
        return text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        // Reading by offset leaves the shared write position alone, so capturing can continue
        // after Text().
        const ssize_t n = ::pread(m_file, buffer, sizeof buffer, at);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

int CountLines(const std::string& text)
{
    int lines = 0;
    for (char c : text)
        if (c == '\n')
            ++lines;
    return lines;
}

}  // namespace VarnholtTest
