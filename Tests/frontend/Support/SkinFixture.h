// A skin archive made at run time and opened in the process-wide skin
// manager for the length of a test, in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/Display.h"
#include "platform/Support/TempFolder.h"
#include "Tools/skinbuilder/SkinBuilder.h"

namespace VarnholtTest {

class SkinFixture : public testing::Test {
protected:
    void TearDown() override { GetSkinResMng().CloseArchive(); }

    // Writes the members into "skin.krv" and opens it as the skin.
    void OpenSkin(const std::vector<Varnholt::SkinBuilder::Member>& members)
    {
        std::string error;
        ASSERT_TRUE(Varnholt::SkinBuilder::WriteArchive(m_folder / "skin.krv", members, &error)) << error;
        SkinResMng& manager = GetSkinResMng();
        manager.CloseArchive();
        manager.SetArchiveName("skin.krv");
        ASSERT_TRUE(manager.OpenArchive(m_folder.Path().c_str()));
    }

    // The project's generated skin, written and opened as the program does.
    void OpenGeneratedSkin()
    {
        std::string error;
        ASSERT_TRUE(Varnholt::SkinBuilder::WriteSkin(m_folder.Path(), &error)) << error;
        SkinResMng& manager = GetSkinResMng();
        manager.CloseArchive();
        manager.SetArchiveName(Varnholt::SkinBuilder::k_skinArchiveName);
        ASSERT_TRUE(manager.OpenArchive(m_folder.Path().c_str()));
    }

    TempFolder m_folder;
};

// A skin fixture whose test shows a window on the private display; the
// window goes at the end of the test.
class SkinWindowFixture : public SkinFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RequireDisplay());
        OpenGeneratedSkin();
    }

    void TearDown() override
    {
        if (m_window)
            gtk_widget_destroy(m_window);
        m_window = nullptr;
        SkinFixture::TearDown();
    }

    GtkWidget* m_window = nullptr;
};

}  // namespace VarnholtTest
