// A temporary XDG tree for the registry emulation, and a file-stack layer
// that fails reads or writes on command.
#pragma once

#include "Shared/QRegCompat/QRegCompat.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "core/FileTestTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace RegistryTest
{

using namespace QRegCompat;

// Relative folders of the tree.
inline const std::string k_preferences = "config/Varnholt";
inline const std::string k_shared = "data/Varnholt";
inline const std::string k_localMachine = "data/Varnholt/Varnholt";
inline const std::string k_vostrel = "data/Varnholt/Vostrel";
inline const std::string k_softwareFile = "config/Varnholt/com.varnholt.Software.prefs";

// Points XDG_CONFIG_HOME and XDG_DATA_HOME into a fresh temporary tree and
// starts the emulation afresh; restores both afterwards.
class RegistryFixture : public ::testing::Test
{
  public:
    void SetUp() override
    {
        ASSERT_TRUE(m_tree.Valid());
        Replace("XDG_CONFIG_HOME", m_tree.Path("config"), m_savedConfig);
        Replace("XDG_DATA_HOME", m_tree.Path("data"), m_savedData);
        QRegCompat::Testing::Reset();
    }
    void TearDown() override
    {
        QRegCompat::Testing::Reset();
        Restore("XDG_CONFIG_HOME", m_savedConfig);
        Restore("XDG_DATA_HOME", m_savedData);
    }

    // Writes a file of the tree, making its folders (mode 0700) first.
    void WriteTreeFile(const std::string& relative, const std::string& content)
    {
        MakeFolders(relative.substr(0, relative.rfind('/')));
        m_tree.WriteFile(relative, content);
    }
    void MakeFolders(const std::string& relative)
    {
        std::size_t position = 0;
        while (position != std::string::npos)
        {
            position = relative.find('/', position + 1);
            ::mkdir(m_tree.Path(relative.substr(0, position)).c_str(), 0700);
        }
    }
    std::string Read(const std::string& relative) const { return m_tree.ReadFile(relative); }
    bool Has(const std::string& relative) const { return m_tree.Has(relative); }
    // The entry itself (a link is not followed); zeroed when missing.
    struct stat Stat(const std::string& relative) const
    {
        struct stat status{};
        ::lstat(m_tree.Path(relative).c_str(), &status);
        return status;
    }

    // The loaded string, or nothing.
    static std::optional<std::string> LoadString(const char* key, const char* value, std::uint32_t flags = 0)
    {
        char buffer[4096];
        if (!QRegLoadString(key, value, flags, buffer, sizeof buffer))
            return std::nullopt;
        return std::string(buffer);
    }
    static std::optional<std::string> LoadData(const char* key, const char* value, std::uint32_t flags = 0)
    {
        std::uint32_t size = 0;
        if (!QRegLoadData(key, value, flags, nullptr, 0, &size))
            return std::nullopt;
        std::string bytes(size, '\0');
        std::uint32_t read = 0;
        if (!QRegLoadData(key, value, flags, bytes.data(), size, &read) || read != size)
            return std::nullopt;
        return bytes;
    }

    FileTest::TempTree m_tree;

  private:
    static void Replace(const char* name, const std::string& value, std::optional<std::string>& saved)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        ::setenv(name, value.c_str(), 1);
    }
    static void Restore(const char* name, const std::optional<std::string>& saved)
    {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> m_savedConfig;
    std::optional<std::string> m_savedData;
};

// ---------------------------------------------------------------------------
// Fault injection. The layer stays pushed for the life of the process and
// forwards everything while disarmed.

struct Faults
{
    int failWriteNumber = 0; // the n-th write from now fails (0: none)
    int writes = 0;
    bool failReads = false;
};

inline Faults g_faults;

inline bool FaultyWrite(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params)
{
    if (g_faults.failWriteNumber != 0 && ++g_faults.writes == g_faults.failWriteNumber)
    {
        params->count = 0;
        return false;
    }
    return Varnholt::File::Forward(layer, params);
}

inline bool FaultyRead(Varnholt::File::FileStack* layer, Varnholt::File::FileStackParams* params)
{
    if (g_faults.failReads)
    {
        params->count = 0;
        return false;
    }
    return Varnholt::File::Forward(layer, params);
}

inline Varnholt::File::FileStack g_faultTable{};

inline const Varnholt::File::FileStack* FaultTable()
{
    namespace File = Varnholt::File;
    if (g_faultTable.prototype == nullptr)
    {
        g_faultTable.prototype = &g_faultTable;
        g_faultTable.slots[File::SlotOf(File::OpWrite)] = FaultyWrite;
        g_faultTable.slots[File::SlotOf(File::OpWriteAt)] = FaultyWrite;
        g_faultTable.slots[File::SlotOf(File::OpRead)] = FaultyRead;
        g_faultTable.slots[File::SlotOf(File::OpReadAt)] = FaultyRead;
    }
    return &g_faultTable;
}

// Pushes the layer once and disarms it when the scope ends.
class FaultScope
{
  public:
    FaultScope()
    {
        static const bool pushed = Varnholt::File::PushStack(FaultTable());
        EXPECT_TRUE(pushed);
        g_faults = Faults();
    }
    ~FaultScope() { g_faults = Faults(); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

} // namespace RegistryTest
