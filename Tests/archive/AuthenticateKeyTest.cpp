// Key files: the format of the default-key setting and of the test key.
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/QFile.h"
#include "Platform/Bundle.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Varnholt::Memory::ByteBuffer;

namespace {

// Copies the buffer into a vector so that one comparison covers both length and content.
std::vector<std::uint8_t> Of(const ByteBuffer& buffer)
{
    return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Length());
}

// Hands the parser an explicit length, not a terminated string, so a zero byte inside the text
// reaches it.
bool Parse(const std::string& text, ByteBuffer& modulus, ByteBuffer& exponent)
{
    return Varnholt::Karvo::ParseSignatureKeyText(text.data(), std::uint32_t(text.size()), modulus, exponent);
}

TEST(AuthenticateKeyTest, ParsesBytesInTheOrderWritten)
{
    ByteBuffer modulus, exponent;
    // One text holds what the parser must tolerate: a comment, CR LF and plain LF ends, an empty
    // line, blanks around name and value, hex digits in either case, and an unknown name whose
    // value is not even hexadecimal.
    ASSERT_TRUE(Parse("# comment\r\n\n  modulus = 00a1FF \r\nexponent=01000100\nunknown=zz\n", modulus, exponent));
    // Leading zero bytes count: they are the low end of a little-endian number.
    EXPECT_EQ(Of(modulus), (std::vector<std::uint8_t>{0x00, 0xA1, 0xFF}));
    // The eight digits stay in written order, so the bytes 01 00 01 00 read little-endian are
    // 0x00010001, or 65537.
    EXPECT_EQ(Of(exponent), (std::vector<std::uint8_t>{0x01, 0x00, 0x01, 0x00}));
    // No line end after the last line.
    ASSERT_TRUE(Parse("exponent=03\nmodulus=0102", modulus, exponent));
    // The buffers still held the first key, so this also shows that a parse replaces the old
    // content: two bytes now, not three and not five.
    EXPECT_EQ(Of(modulus), (std::vector<std::uint8_t>{0x01, 0x02}));
}

TEST(AuthenticateKeyTest, RefusesMalformedText)
{
    const char* const cases[] = {
        "",                                           // nothing
        "modulus=0102\n",                             // no exponent
        "exponent=03\n",                              // no modulus
        "modulus=010\nexponent=03\n",                 // odd digit count
        "modulus=01g2\nexponent=03\n",                // not hexadecimal
        "modulus=\nexponent=03\n",                    // empty value
        "modulus=0102\nexponent=03\nmodulus=0102\n",  // twice
        "modulus 0102\nexponent=03\n",                // no '='
        "modulus=01 02\nexponent=03\n",               // blank inside the value
    };
    for (const char* text : cases) {
        // Both buffers start with 8 bytes, so a length of zero afterwards shows that a refused
        // text empties them and leaves no stale or half-read key.
        ByteBuffer modulus(8), exponent(8);
        EXPECT_FALSE(Parse(text, modulus, exponent)) << '"' << text << '"';
        EXPECT_EQ(modulus.Length(), 0u);
        EXPECT_EQ(exponent.Length(), 0u);
    }
    ByteBuffer modulus, exponent;
    // Null text is refused even though the length claims ten bytes.
    EXPECT_FALSE(Varnholt::Karvo::ParseSignatureKeyText(nullptr, 10, modulus, exponent));
    // The count of 24 keeps the zero byte in the string: 10 characters, the zero, a line end, then
    // 11 characters and a line end. Without it the text would stop after "modulus=01" and be
    // refused merely for its missing exponent.
    const std::string withZero("modulus=01\0\nexponent=03\n", 24);
    EXPECT_FALSE(Parse(withZero, modulus, exponent));
}

TEST(AuthenticateKeyTest, ShippedKeysReadAsTheirPublicHalves)
{
    const std::string data = VARNHOLT_TEST_DATA;
    const std::string files[] = {data + "/../../Data/Settings/DefaultSignatureKey.txt",
                                 data + "/Keys/TestSigningKey.public.txt", data + "/Keys/TestSigningKey.private.txt"};
    std::vector<std::vector<std::uint8_t>> moduli;
    for (const std::string& file : files) {
        ByteBuffer modulus, exponent;
        ASSERT_TRUE(Varnholt::Karvo::ReadSignatureKeyFile(file.c_str(), modulus, exponent)) << file;
        // 2048 bits with the top bit set, and a 4-byte exponent.
        EXPECT_EQ(modulus.Length(), 256u) << file;
        // The number is little-endian, so byte 255 is the most significant one, and 0x80 or more
        // means bit 2047 is set.
        EXPECT_GE(modulus.Data()[255], 0x80) << file;
        EXPECT_EQ(exponent.Length(), 4u) << file;
        moduli.push_back(Of(modulus));
    }
    EXPECT_NE(moduli[0], moduli[1]);  // the test key is not the project's key
    // The private file has an extra private-exponent line, which the reader passes over as an
    // unknown name, so both files of the pair give the same modulus.
    EXPECT_EQ(moduli[1], moduli[2]);

    ByteBuffer modulus, exponent;
    // A missing file, a folder in place of a file and a null path are all reported as false.
    EXPECT_FALSE(Varnholt::Karvo::ReadSignatureKeyFile((data + "/Keys/missing.txt").c_str(), modulus, exponent));
    EXPECT_FALSE(Varnholt::Karvo::ReadSignatureKeyFile((data + "/Keys").c_str(), modulus, exponent));
    EXPECT_FALSE(Varnholt::Karvo::ReadSignatureKeyFile(nullptr, modulus, exponent));
}

TEST(AuthenticateKeyTest, OversizedFileIsRefusedUnread)
{
    Varnholt::Test::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string path = folder.File("key.txt");
    {
        // The inner block closes the stream, which puts its bytes in the file before the reader
        // opens it.
        std::ofstream out(path);
        out << "modulus=" << std::string(512, 'A') << "\nexponent=01000100\n";
    }
    ByteBuffer modulus, exponent;
    // The file is accepted at this size, so the refusal further down can only come from the added
    // length. The 512 digits make a 256-byte modulus.
    EXPECT_TRUE(Varnholt::Karvo::ReadSignatureKeyFile(path.c_str(), modulus, exponent));
    {
        // A valid key followed by enough comment to pass the size limit.
        std::ofstream out(path, std::ios::app);
        // The parser would skip this line, so the key itself stays valid; the comment alone is
        // already longer than the limit.
        out << "# " << std::string(Varnholt::Karvo::k_maximumKeyFileSize, 'x') << "\n";
    }
    EXPECT_FALSE(Varnholt::Karvo::ReadSignatureKeyFile(path.c_str(), modulus, exponent));
    // The buffers held a good key from the first read, and the refusal has to clear it.
    EXPECT_EQ(modulus.Length(), 0u);
}

// The default key is read from the settings folder, whatever the archive
// library's base path: start-up sets that to "/".
TEST(AuthenticateKeyTest, DefaultKeyComesFromTheSettingsFolder)
{
    Varnholt::Test::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string key = std::string(VARNHOLT_TEST_DATA) + "/Keys/TestSigningKey.public.txt";
    struct Layout {
        const char* name;
        std::string bundle;
        std::string settings;
    };
    // The two path rules: a bundle ending in .app keeps its settings inside itself, while for any
    // other folder they lie beside it, so /build/bin leads to /build/Data/Settings.
    const Layout layouts[] = {
        {"bundle", folder.Path() + "/Game/Installer.app",
         folder.Path() + "/Game/Installer.app/Contents/Resources/Data/Settings"},
        {"development build", folder.Path() + "/build/bin", folder.Path() + "/build/Data/Settings"},
    };
    ASSERT_TRUE(QFileSetBasePath("/"));
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::filesystem::create_directories(layout.settings);
        Varnholt::Platform::SetMainBundlePathOverride(layout.bundle.c_str());
        ByteBuffer modulus, exponent;
        // The folder exists but the file does not yet, so the success after the copy is owed to
        // that file alone.
        EXPECT_FALSE(Varnholt::Karvo::LoadDefaultSignatureKey(modulus, exponent));
        std::filesystem::copy_file(key, layout.settings + "/DefaultSignatureKey.txt");
        EXPECT_TRUE(Varnholt::Karvo::LoadDefaultSignatureKey(modulus, exponent));
        EXPECT_GT(modulus.Length(), 0u);
        // A game's own Data/ beside the bundle is not the program's.
        std::filesystem::remove(layout.settings + "/DefaultSignatureKey.txt");
        std::filesystem::create_directories(folder.Path() + "/Game/Data/Settings");
        // Both rounds write this same file, and copy_file would throw in the second one without
        // overwrite_existing.
        std::filesystem::copy_file(key, folder.Path() + "/Game/Data/Settings/DefaultSignatureKey.txt",
                                   std::filesystem::copy_options::overwrite_existing);
        // Only in the bundle layout does /Game/Data lie beside the bundle path; the development
        // build sits under /build, where this file could not be mistaken for its own.
        if (std::string(layout.name) == "bundle") {
            EXPECT_FALSE(Varnholt::Karvo::LoadDefaultSignatureKey(modulus, exponent));
        }
    }
    // The override and the base path are settings of the whole process, so they are put back for
    // the tests that follow.
    Varnholt::Platform::SetMainBundlePathOverride(nullptr);
    QFileSetBasePath("");
}

}  // namespace
