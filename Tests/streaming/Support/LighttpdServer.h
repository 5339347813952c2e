#pragma once

// Debian's lighttpd, started by a test on 127.0.0.1 at a free port the test
// picks, with a configuration file and a document folder in the test's own
// temporary folder. It serves the folder's files (Last-Modified, ranges,
// If-Modified-Since) and redirects "/redirect/<name>" to "/<name>".

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Varnholt::Test
{

class LighttpdServer
{
public:
    static const char* Program() { return "/usr/sbin/lighttpd"; }
    static bool IsInstalled();

    // The folder must exist; its "www" sub-folder is the document root.
    explicit LighttpdServer(std::string folder);
    ~LighttpdServer();
    LighttpdServer(const LighttpdServer&) = delete;
    LighttpdServer& operator=(const LighttpdServer&) = delete;

    // Writes a file below the document root.
    bool AddFile(const std::string& name, const std::string& bytes);
    // Starts the server and waits until it accepts connections; false when
    // it does not come up.
    bool Start();
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const;
    std::string DocumentRoot() const { return m_folder + "/www"; }

private:
    bool StartOnce();
    void Stop();

    std::string m_folder;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

} // namespace Varnholt::Test
