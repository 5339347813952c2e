// What the tests of the patch file-list generator share: a fresh run of the
// generator with a scripted engine and an in-memory registry made current,
// the English texts of Tests/Data/PatchGenerator/Localization.xml loaded and
// the product data of the game.
#pragma once

#include "Support/MemoryRegistry.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "platform/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace VarnholtTest
{

// Loads the generator's localisation table into InstallerLocalization
// (clearing it first); false when it does not load.
bool LoadGeneratorLocalization();

// The stored-path keys of the product data below, as key and value name.
inline constexpr const char* k_installKey = "Varnholt\\Zyrhold";
inline constexpr const char* k_installValue = "InstallPath";
inline constexpr const char* k_uninstallKey = "Varnholt\\Zyrhold Uninstall";
inline constexpr const char* k_uninstallValue = "UninstallPath";

// While it lives, the program's settings folder (placed with the bundle
// override, as a development layout) holds a default key setting that is the
// test key's, which the header of the generated file list
// writes and the patch archive elements are checked against.
class ScopedTestSignatureKey
{
public:
    ScopedTestSignatureKey();
    ~ScopedTestSignatureKey();
    ScopedTestSignatureKey(const ScopedTestSignatureKey&) = delete;
    ScopedTestSignatureKey& operator=(const ScopedTestSignatureKey&) = delete;

    // The key setting's file.
    std::string SettingPath() const { return m_base.Path() + "/Data/Settings/DefaultSignatureKey.txt"; }

private:
    Varnholt::Test::TempFolder m_base;
};

class GeneratorTest : public ::testing::Test
{
protected:
    GeneratorTest();
    ~GeneratorTest() override;

    Varnholt::Test::ScriptedEngine engine;
    Varnholt::Test::MemoryRegistry registry;

private:
    Varnholt::Test::ScopedEngineServices m_useEngine{engine};
    Varnholt::Test::ScopedRegistry m_useRegistry{registry};
};

} // namespace VarnholtTest
