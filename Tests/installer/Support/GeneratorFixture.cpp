/*
 * Sets up and clears the global state that generator tests depend on. GeneratorTest resets the
 * generator, then fills the localisation and product data tables, and its destructor empties them
 * again. ScopedTestSignatureKey is separate: it points the main bundle path into a temporary
 * folder holding the test key.
 */
#include "Support/GeneratorFixture.h"

#include "Patcher/GeneratorState.h"
#include "Packages/Karvo/QFile.h"
#include "SymbolTable.h"
#include "Platform/Bundle.h"

#include <filesystem>

namespace VarnholtTest
{

bool LoadGeneratorLocalization()
{
    SymbolTableParser parser(InstallerLocalization, "localization", true);
    return parser.LoadFromFile(VARNHOLT_TEST_DATA "/PatchGenerator/Localization.xml").GetLevel() == SUCCESS;
}

ScopedTestSignatureKey::ScopedTestSignatureKey()
{
    // copy_file does not create missing folders, so this has to come first.
    std::filesystem::create_directories(m_base.Path() + "/Data/Settings");
    std::filesystem::copy_file(VARNHOLT_TEST_DATA "/Keys/TestSigningKey.public.txt", SettingPath());
    // A development layout: the executable's folder "bin" inside the base.
    Varnholt::Platform::SetMainBundlePathOverride((m_base.Path() + "/bin").c_str());
}

ScopedTestSignatureKey::~ScopedTestSignatureKey()
{
    Varnholt::Platform::SetMainBundlePathOverride(nullptr);
}

GeneratorTest::GeneratorTest()
{
    // The scripted engine and registry are members, so they are already current when this body
    // runs and still current in the destructor's.
    Patcher::ResetGeneratorStateForTesting();
    EXPECT_TRUE(LoadGeneratorLocalization());
    InstallerProductData.Clear();
    InstallerProductData.SetSymbol("ProductName", "Zyrhold");
    InstallerProductData.SetSymbol("StartMenuShortcutName", "Zyrhold Shortcut");
    // Key and value name are joined by '/', giving "Varnholt\Zyrhold/InstallPath".
    InstallerProductData.SetSymbol("BaseInstallRegistryKey",
                                   (std::string(k_installKey) + "/" + k_installValue).c_str());
    InstallerProductData.SetSymbol("BaseUninstallRegistryKey",
                                   (std::string(k_uninstallKey) + "/" + k_uninstallValue).c_str());
}

GeneratorTest::~GeneratorTest()
{
    Patcher::ResetGeneratorStateForTesting();
    InstallerLocalization.Clear();
    InstallerProductData.Clear();
}

} // namespace VarnholtTest
