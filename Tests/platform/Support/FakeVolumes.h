// Test helpers for the volume functions: a fake sysfs tree and a fake mount
// table written into a temporary folder, and ISO 9660 images made with
// xorriso, so that discs are found without a drive, a mount or root rights.
#pragma once

#include "Platform/Volumes.h"

#include "TempFolder.h"

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace VarnholtTest {

// Runs the program (looked up in PATH) with its output discarded; true when
// it exits with 0.
inline bool RunQuietly(const std::vector<std::string>& arguments)
{
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ISO 9660 image of the folder, with Joliet names when joliet is set.
inline bool MakeIsoImage(const std::string& image, const std::string& label, const std::string& folder,
                         bool joliet = true)
{
    std::vector<std::string> arguments = {"xorriso", "-as", "mkisofs", "-V", label};
    if (joliet) arguments.push_back("-J");
    arguments.insert(arguments.end(), {"-o", image, folder});
    return RunQuietly(arguments);
}

// Writes a mount point or source as the kernel does: space, tab, newline and
// backslash as octal escapes.
inline std::string EscapeMountField(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ')
            out += "\\040";
        else if (c == '\t')
            out += "\\011";
        else if (c == '\n')
            out += "\\012";
        else if (c == '\\')
            out += "\\134";
        else
            out.push_back(c);
    }
    return out;
}

class FakeVolumes {
public:
    explicit FakeVolumes(const std::string& root) : m_root(root)
    {
        MakeFolders(root + "/sys/dev/block");
        MakeFolders(root + "/sys/class/block");
        m_sources.mountTable = root + "/mountinfo";
        m_sources.sysfsRoot = root + "/sys";
        WriteTable();
    }

    // A whole disk; type is its device/type text, null for a device without
    // a "device" folder (loop), "" for a device without a type file (NVMe).
    void AddDisk(const std::string& name, unsigned major, unsigned minor, const char* type)
    {
        std::string folder = m_root + "/sys/devices/fake/block/" + name;
        AddDevice(folder, name, major, minor);
        if (type == nullptr) return;
        MakeFolders(folder + "/device");
        if (type[0] != '\0') WriteFile(folder + "/device/type", std::string(type) + "\n");
    }

    void AddPartition(const std::string& disk, const std::string& name, unsigned major, unsigned minor)
    {
        std::string folder = m_root + "/sys/devices/fake/block/" + disk + "/" + name;
        AddDevice(folder, name, major, minor);
        WriteFile(folder + "/partition", "1\n");
    }

    // The usual devices: sr0 and sr1 optical, sdb a disk with partition
    // sdb1, loop0 a loop device, nvme0n1 an NVMe disk.
    void AddStandardDevices()
    {
        AddDisk("sr0", 11, 0, "5");
        AddDisk("sr1", 11, 1, "5");
        AddDisk("sdb", 8, 16, "0");
        AddPartition("sdb", "sdb1", 8, 17);
        AddDisk("loop0", 7, 0, nullptr);
        AddDisk("nvme0n1", 259, 0, "");
    }

    // Appends a mount-table line and rewrites the table.
    void Mount(unsigned major, unsigned minor, const std::string& mountPoint, const std::string& source,
               const std::string& type = "iso9660", const std::string& root = "/")
    {
        unsigned id = m_nextId++;
        m_lines.push_back(std::to_string(id) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) + " " +
                          EscapeMountField(root) + " " + EscapeMountField(mountPoint) +
                          " ro,nosuid,nodev shared:7 - " + type + " " + EscapeMountField(source) + " ro\n");
        WriteTable();
    }

    void UnmountAll()
    {
        m_lines.clear();
        WriteTable();
    }

    void WriteTable()
    {
        std::string text;
        for (const std::string& line : m_lines) text += line;
        WriteFile(m_sources.mountTable, text);
    }

    const Varnholt::Platform::VolumeSources& Sources() const { return m_sources; }
    Varnholt::Platform::VolumeSources& Sources() { return m_sources; }

private:
    void AddDevice(const std::string& folder, const std::string& name, unsigned major, unsigned minor)
    {
        std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
        MakeFolders(folder);
        WriteFile(folder + "/dev", numbers + "\n");
        ::symlink(folder.c_str(), (m_root + "/sys/dev/block/" + numbers).c_str());
        ::symlink(folder.c_str(), (m_root + "/sys/class/block/" + name).c_str());
    }

    std::string m_root;
    Varnholt::Platform::VolumeSources m_sources;
    std::vector<std::string> m_lines;
    unsigned m_nextId = 100;
};

} // namespace VarnholtTest
