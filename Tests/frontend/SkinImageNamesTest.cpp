// Every image name the sheets ask for, loaded from the project's generated
// skin: a misspelt name would leave a sheet with an empty image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Shared/SkinHandling/SkinImage.h"
#include "Support/Capture.h"
#include "platform/Support/TempFolder.h"
#include "Support/SkinFixture.h"
#include "Tools/skinbuilder/SkinBuilder.h"

using Varnholt::Skin::DecodeSkinImage;
using Varnholt::Skin::SkinImage;
using Varnholt::Skin::SkinImageNamed;
using VarnholtTest::SkinFixture;
using VarnholtTest::StderrCapture;

namespace {

class SkinImageNamesTest : public SkinFixture {};

TEST_F(SkinImageNamesTest, EveryImageOfTheSheetsIsInTheSkin)
{
    OpenGeneratedSkin();
    struct Case {
        const char* name;
        int width;  // 0: any
    };
    const Case cases[] = {
        // The progress sheets and the message sheet take their size from
        // their backgrounds.
        {"main_backgnd.png", 0},
        {"main_backgnd_patchnote.png", 0},
        {"pref_backgnd.png", 0},
        // The bar's images: as wide as the sheets' bar, with its caps.
        {"progressbar.png", 226},
        {"progressbar_empty.png", 226},
        {"btn_cancel_normal.png", 0},
        {"btn_cancel_over.png", 0},
        {"btn_cancel_down.png", 0},
        {"btn_cancel_disabled.png", 0},
        {"btn_ok_normal.png", 0},
        {"btn_ok_over.png", 0},
        {"btn_ok_down.png", 0},
        {"btn_ok_disabled.png", 0},
        {"btn_repair_normal.png", 0},
        {"btn_repair_over.png", 0},
        {"btn_repair_down.png", 0},
        {"btn_repair_disabled.png", 0},
    };
    StderrCapture capture;
    for (const Case& c : cases) {
        SkinImage image = SkinImageNamed(c.name, true);
        ASSERT_TRUE(image) << c.name;
        if (c.width) {
            EXPECT_EQ(image.Width(), c.width) << c.name;
        }
    }
    EXPECT_EQ(capture.Text(), "");
}

TEST_F(SkinImageNamesTest, BackgroundsHoldTheirSheets)
{
    OpenGeneratedSkin();
    // Room for the bar and a button row below it at the least.
    for (const auto& b : Varnholt::SkinBuilder::Backgrounds()) {
        SkinImage image = SkinImageNamed(b.name, true);
        ASSERT_TRUE(image) << b.name;
        EXPECT_GE(image.Width(), Varnholt::SkinBuilder::k_barWidth + 2 * Varnholt::SkinBuilder::k_buttonWidth)
            << b.name;
        EXPECT_GE(image.Height(), 3 * Varnholt::SkinBuilder::k_buttonHeight + Varnholt::SkinBuilder::k_barHeight)
            << b.name;
    }
}

TEST_F(SkinImageNamesTest, BundleIconsLieBesideTheSkin)
{
    OpenGeneratedSkin();
    for (const char* name : {"Error.png", "Warning.png", "Message.png", "Icon.png"}) {
        // Loose files of the resource folder, not members of the skin.
        std::vector<std::uint8_t> member;
        EXPECT_FALSE(Varnholt::Skin::SkinDataWithContentsOfFile(name, member)) << name;
        FILE* file = std::fopen((m_folder / name).c_str(), "rb");
        ASSERT_NE(file, nullptr) << name;
        std::vector<std::uint8_t> bytes;
        int c;
        while ((c = std::fgetc(file)) != EOF)
            bytes.push_back(std::uint8_t(c));
        std::fclose(file);
        std::string why;
        EXPECT_TRUE(DecodeSkinImage(bytes.data(), bytes.size(), &why)) << name << ": " << why;
    }
}

}  // namespace
