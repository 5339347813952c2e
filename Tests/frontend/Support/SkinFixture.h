// A skin archive made at run time and opened in the process-wide skin
// manager for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/Capture.h"
#include "Tools/skinbuilder/SkinBuilder.h"

namespace VarnholtTest {

class SkinFixture : public testing::Test {
protected:
    void TearDown() override { GetSkinResMng().CloseArchive(); }

    // Writes the members into "skin.krv" and opens it as the skin.
    void OpenSkin(const std::vector<Varnholt::SkinBuilder::Member>& members)
    {
        std::string error;
        ASSERT_TRUE(Varnholt::SkinBuilder::WriteArchive(m_folder.File("skin.krv"), members, &error)) << error;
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

}  // namespace VarnholtTest
