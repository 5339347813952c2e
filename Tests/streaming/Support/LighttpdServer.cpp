/*
 * Runs a real web server as a child process for a test. The constructor prepares the folders, and
 * Start makes up to five attempts, each with a new port, a rewritten configuration and a new
 * child. An attempt succeeds once the port accepts a connection and the child is still alive.
 * m_pid is positive just while there is a child to stop, and the destructor ends it through Stop.
 */
#include "Support/LighttpdServer.h"
#include "Support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Varnholt::Test
{
namespace
{

// The connection is closed at once without a request; a refused connect simply means not ready
// yet.
bool Accepts(uint16_t port)
{
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

} // namespace

bool LighttpdServer::IsInstalled() { return access(Program(), X_OK) == 0; }

LighttpdServer::LighttpdServer(std::string folder) : m_folder(std::move(folder))
{
    // The results are ignored, so folders left from an earlier server in the same place are
    // reused.
    mkdir(DocumentRoot().c_str(), 0700);
    mkdir((DocumentRoot() + "/redirect").c_str(), 0700);
}

LighttpdServer::~LighttpdServer() { Stop(); }

bool LighttpdServer::AddFile(const std::string& name, const std::string& bytes)
{
    std::ofstream out(DocumentRoot() + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string LighttpdServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

bool LighttpdServer::Start()
{
    // Another process may take the picked port before lighttpd binds it.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (StartOnce()) return true;
    return false;
}

bool LighttpdServer::StartOnce()
{
    // Url and Port follow the latest attempt, so addresses should be built after Start has
    // succeeded.
    m_port = LoopbackHttpServer::FreePort();
    if (m_port == 0) return false;
    const std::string config = m_folder + "/lighttpd.conf";
    {
        std::ofstream out(config);
        out << "server.document-root = \"" << DocumentRoot() << "\"\n"
            << "server.bind = \"127.0.0.1\"\n"
            << "server.port = " << m_port << "\n"
            << "server.errorlog = \"" << m_folder << "/lighttpd-error.log\"\n"
            << "server.modules = (\"mod_redirect\")\n"
            << "url.redirect = (\"^/redirect/(.*)$\" => \"/$1\")\n"
            << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
        if (!out) return false;
    }
    // With -D lighttpd stays in the foreground, so m_pid is the server itself and not a parent
    // that exits after forking.
    const char* argv[] = {Program(), "-D", "-f", config.c_str(), nullptr};
    if (posix_spawn(&m_pid, Program(), nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        m_pid = -1;
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Probed before waitpid, so a child that has died is noticed even when the port answers.
        // The 50 ms pause gives a child that lost the port time to exit.
        bool accepts = Accepts(m_port);
        // Someone else may hold the port while lighttpd fails to bind it.
        if (accepts) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // waitpid has already reaped the child, so the id must be forgotten or Stop would
            // signal a number that may be reused.
            m_pid = -1;
            return false;
        }
        if (accepts) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

void LighttpdServer::Stop()
{
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Waits for the exit, so no zombie is left and the port is no longer served when Stop returns.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

} // namespace Varnholt::Test
