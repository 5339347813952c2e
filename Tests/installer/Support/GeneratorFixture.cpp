#include "Support/GeneratorFixture.h"

#include "Patcher/GeneratorState.h"
#include "SymbolTable.h"

namespace VarnholtTest
{

bool LoadGeneratorLocalization()
{
    SymbolTableParser parser(InstallerLocalization, "localization", true);
    return parser.LoadFromFile(VARNHOLT_TEST_DATA "/PatchGenerator/Localization.xml").GetLevel() == SUCCESS;
}

GeneratorTest::GeneratorTest()
{
    Patcher::ResetGeneratorStateForTesting();
    EXPECT_TRUE(LoadGeneratorLocalization());
    InstallerProductData.Clear();
    InstallerProductData.SetSymbol("ProductName", "Zyrhold");
    InstallerProductData.SetSymbol("StartMenuShortcutName", "Zyrhold Shortcut");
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
