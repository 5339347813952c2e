// The patch-archive builder of the generator's tests.
#include "Packages/Karvo/Authenticate.h"
#include "Packages/Karvo/QFile.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "archive/AuthenticateTestKey.h"
#include "archive/Support/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <string>

using VarnholtTest::PatchArchiveBuilder;

namespace
{

// Later issues authenticate patch archives: the builder's signature must
// verify with the test key, and only for the archive it was made over.
TEST(PatchArchiveBuilder, SignedArchivesVerifyWithTheTestKey)
{
    Varnholt::Test::TempFolder folder;
    PatchArchiveBuilder builder;
    builder.AddList("patch.lst", {"Readme.txt;Patch\\Readme.ptc;base"}).AddMember("Patch\\Readme.ptc", 70000).AddNotes();
    const Varnholt::Test::TestKey& key = Varnholt::Test::GetTestKey();
    for (const bool sign : {true, false})
    {
        SCOPED_TRACE(sign ? "signed" : "unsigned");
        const std::string path = folder.File(sign ? "signed.KRV" : "unsigned.KRV");
        ASSERT_TRUE(builder.Write(path, sign));
        QFileArchive archive = nullptr;
        ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &archive));
        std::int32_t result = -1;
        EXPECT_EQ(QFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), std::int32_t(key.modulus.size()),
                                             key.exponent.data(), std::int32_t(key.exponent.size()), "ARCHIVE"),
                  sign);
        EXPECT_EQ(result, sign ? QFILE_AUTH_STRONG_SIGNATURE : QFILE_AUTH_NOT_CHECKED);
        QFileCloseArchive(archive);
    }
}

} // namespace
