// QFileAuthenticateArchiveEx on archives built by the test-side builder and
// signed here with the test key pair.
#include "Packages/Karvo/Authenticate.h"
#include "AuthenticateTestKey.h"
#include "Packages/Crypto/BigNumber.h"
#include "Packages/Crypto/SHA1.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/AuthenticateVerifier.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/QFile.h"
#include "Platform/Bundle.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestSupport.h"
#include "Support/TestUnit.h"
#include "System/Error/Error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Varnholt::BigNumber;

namespace {

const std::string k_testData = VARNHOLT_TEST_DATA;
const std::string k_tag = "ARCHIVE";

using Varnholt::Test::GetTestKey;
using Varnholt::Test::SignatureBlockFor;
using Varnholt::Test::TestKey;

// A signed archive file: the archive's bytes, the block after its end.
struct SignedArchive {
    // The whole file, including any user data in front and the 260-byte block at the end.
    Bytes file;
    // Offsets into file. They stay valid after signing because the block is appended; layout.end
    // is then the position of the block's first byte.
    Varnholt::Test::BuildLayout layout;
};

// Builds the archive, signs its bytes followed by the tag, and appends the block. A null tag signs
// the archive bytes alone. The tag is not stored in the file, so each check must supply it.
SignedArchive BuildSigned(const char* tag, bool withUserData = false)
{
    Varnholt::Test::ArchiveBuilder builder;
    // The flag decides whether user data is written; with it the archive starts at a non-zero
    // offset, so signing and checking must both honour archiveStart.
    builder.withUserData = withUserData;
    builder.userData = Varnholt::Test::TextBytes(700);
    // More than one 64 KiB read piece, so pieces are joined in the digest.
    builder.Add("Data\\first.bin", Varnholt::Test::RandomBytes(150000, 3));
    // Tests further down rely on this member by name when they delete it.
    builder.Add("Data\\second.txt", Varnholt::Test::TextBytes(50000, 4), Varnholt::Karvo::KRV_FILE_COMPRESSED);
    SignedArchive signedArchive;
    signedArchive.file = builder.Build(&signedArchive.layout);
    // A copy of the archive's own range, taken before the block is appended, so the block is not
    // part of what it signs.
    Bytes message(signedArchive.file.begin() + std::ptrdiff_t(signedArchive.layout.archiveStart),
                  signedArchive.file.begin() + std::ptrdiff_t(signedArchive.layout.end));
    if (tag != nullptr)
        message.insert(message.end(), tag, tag + std::strlen(tag));
    const Bytes block = SignatureBlockFor(message);
    // The builder's archive ends the file; the block goes right after it.
    EXPECT_EQ(signedArchive.layout.end, signedArchive.file.size());
    signedArchive.file.insert(signedArchive.file.end(), block.begin(), block.end());
    return signedArchive;
}

// Only its address matters: a non-null flush hook is what marks an archive as having pending
// changes. It is taken off again before the close.
bool FakeFlushHook(Varnholt::Karvo::Archive*)
{
    return true;
}

// Gives each test an empty folder, a cleared error state, and helpers that open an archive and
// check it with the test key. The error chain, the last error and the bundle override belong to
// the process, not to the fixture, so they are reset around each test.
class AuthenticateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.Path().empty());
        m_folder = m_temp.Path();
        // Several tests assert that nothing was recorded, which holds only if records left by
        // earlier tests are gone.
        Varnholt::Error::SetErrorChain(nullptr);
        QFileSetLastError(0);
    }

    void TearDown() override
    {
        // Runs even when an ASSERT leaves the test body early, so a default-key override cannot
        // leak into the next test.
        Varnholt::Platform::SetMainBundlePathOverride(nullptr);
        Varnholt::Error::SetErrorChain(nullptr);
    }

    // Writes the bytes under the given name and opens them read-only. Using a name again replaces
    // the earlier file, so the earlier archive is closed first. After a failed open it answers
    // null, with the failure already noted.
    QFileArchive Open(const Bytes& file, const std::string& name = "signed.krv")
    {
        const std::string path = m_folder + "/" + name;
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(path, file));
        QFileArchive archive = nullptr;
        EXPECT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &archive)) << path;
        return archive;
    }

    // Checks with the test key; answers the result.
    std::int32_t Check(QFileArchive archive, const char* tag, bool* returned = nullptr, bool withExponent = true)
    {
        const TestKey& key = GetTestKey();
        // -1 is none of the results the tests expect, so a result that was not written shows up as
        // a mismatch.
        std::int32_t result = -1;
        // Without the exponent the modulus is still passed in full, which is a different case from
        // passing no key at all.
        const bool ok = QFileAuthenticateArchiveEx(
            archive, &result, key.modulus.data(), std::int32_t(key.modulus.size()),
            withExponent ? key.exponent.data() : nullptr, withExponent ? std::int32_t(key.exponent.size()) : 0, tag);
        // Holds for each check made through this helper: true comes back exactly when the result
        // is a strong signature, so not checked and bad signature both return false.
        EXPECT_EQ(ok, result == QFILE_AUTH_STRONG_SIGNATURE);
        if (returned != nullptr)
            *returned = ok;
        return result;
    }

    // Creates the layout that a bundle path of folder + "/bin" resolves to. copy_file throws when
    // the target exists, so use it once per folder.
    void WriteDefaultKey(const std::string& folder, const std::string& sourceFile)
    {
        std::filesystem::create_directories(folder + "/Data/Settings");
        std::filesystem::copy_file(sourceFile, folder + "/Data/Settings/DefaultSignatureKey.txt");
    }

    Varnholt::Test::TempFolder m_temp;
    std::string m_folder;
};

TEST_F(AuthenticateTest, SignedArchiveVerifiesWithTheTestKey)
{
    for (bool withUserData : {false, true}) {
        SCOPED_TRACE(withUserData ? "behind user data" : "at the file start");
        const SignedArchive signedArchive = BuildSigned(k_tag.c_str(), withUserData);
        // Makes sure the builder really moved the archive; otherwise both rounds would test the
        // same layout.
        EXPECT_EQ(signedArchive.layout.archiveStart != 0, withUserData);
        QFileArchive archive = Open(signedArchive.file, withUserData ? "user.krv" : "plain.krv");
        ASSERT_NE(archive, nullptr);
        bool returned = false;
        EXPECT_EQ(Check(archive, k_tag.c_str(), &returned), QFILE_AUTH_STRONG_SIGNATURE);
        EXPECT_TRUE(returned);
        // A caller may go without the result.
        const TestKey& key = GetTestKey();
        // 256 and 4 are the byte lengths of the test key's modulus and exponent.
        EXPECT_TRUE(QFileAuthenticateArchiveEx(archive, nullptr, key.modulus.data(), 256, key.exponent.data(), 4,
                                               k_tag.c_str()));
        // A passed check records nothing.
        EXPECT_EQ(Varnholt::Error::GetErrorChain(), nullptr);
        EXPECT_EQ(QFileGetLastError(), 0u);
        EXPECT_TRUE(QFileCloseArchive(archive));
    }

    // Without a usage tag at signing and at checking.
    const SignedArchive untagged = BuildSigned(nullptr);
    QFileArchive archive = Open(untagged.file, "untagged.krv");
    // Null and an empty tag both add no bytes to the digest, so either matches the untagged
    // signature. The seven bytes of "ARCHIVE" change the digest, which gives a bad signature, not
    // an unchecked one.
    EXPECT_EQ(Check(archive, nullptr), QFILE_AUTH_STRONG_SIGNATURE);
    EXPECT_EQ(Check(archive, ""), QFILE_AUTH_STRONG_SIGNATURE);
    EXPECT_EQ(Check(archive, k_tag.c_str()), QFILE_AUTH_BAD_SIGNATURE);
    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST_F(AuthenticateTest, OnlyTheArchiveItselfIsSigned)
{
    // The user data in front of the archive lies outside the signed range.
    SignedArchive signedArchive = BuildSigned(k_tag.c_str(), true);
    // Guarantees that byte 16, changed next, lies in front of the archive and outside the signed
    // range.
    ASSERT_GT(signedArchive.layout.archiveStart, 20u);
    signedArchive.file[16] ^= 0xFF;
    QFileArchive archive = Open(signedArchive.file);
    EXPECT_EQ(Check(archive, k_tag.c_str()), QFILE_AUTH_STRONG_SIGNATURE);
    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST_F(AuthenticateTest, BadSignaturesGiveResultOneAndRecordTheError)
{
    // damage alters a private copy of the signed file; tag and withExponent alter the call
    // instead, so a case can fail by its file or by its arguments.
    struct Case {
        const char* name;
        std::function<void(SignedArchive&)> damage;
        const char* tag;
        bool withExponent;
    };
    // Offsets count from layout.end, where the block starts: end is the first magic byte, end - 1
    // the archive's last byte, and end + 100 is byte 96 of the signature, since four magic bytes
    // come first. "ARCHIVES" extends the right tag by one letter, so matching a prefix would not
    // be enough.
    const Case cases[] = {
        {"wrong magic", [](SignedArchive& a) { a.file[a.layout.end] = 'X'; }, "ARCHIVE", true},
        {"byte changed in the first read piece",
         [](SignedArchive& a) { a.file[a.layout.memberPositions[0] + 10] ^= 0x01; }, "ARCHIVE", true},
        {"byte changed in the last read piece", [](SignedArchive& a) { a.file[a.layout.end - 1] ^= 0x40; }, "ARCHIVE",
         true},
        {"byte changed in the signature", [](SignedArchive& a) { a.file[a.layout.end + 100] ^= 0x01; }, "ARCHIVE",
         true},
        {"another usage tag", [](SignedArchive&) {}, "ARCHIVES", true},
        {"no usage tag", [](SignedArchive&) {}, nullptr, true},
        // A modulus without an exponent is used as given: no default key.
        {"modulus without an exponent", [](SignedArchive&) {}, "ARCHIVE", false},
    };
    const SignedArchive original = BuildSigned(k_tag.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the damage from adding up.
        SignedArchive damaged = original;
        c.damage(damaged);
        QFileArchive archive = Open(damaged.file, "damaged.krv");
        ASSERT_NE(archive, nullptr);
        // Cleared after the open, so whatever is found below was recorded by the check itself.
        Varnholt::Error::SetErrorChain(nullptr);
        QFileSetLastError(0);
        bool returned = true;
        EXPECT_EQ(Check(archive, c.tag, &returned, c.withExponent), QFILE_AUTH_BAD_SIGNATURE);
        EXPECT_FALSE(returned);
        EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_NOT_AUTHENTICATED);
        const Varnholt::Error::ErrorRecord* record = Varnholt::Error::GetErrorChain();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->code, 1244);
        EXPECT_EQ(record->source, Varnholt::Error::kSourceArchive);
        EXPECT_STREQ(record->message, "QFileAuthenticateArchiveEx - QFILE_ERROR_NOT_AUTHENTICATED");
        // One failed check leaves exactly one record in the chain.
        EXPECT_EQ(record->next, nullptr);
        EXPECT_TRUE(QFileCloseArchive(archive));
    }
}

TEST_F(AuthenticateTest, ArchiveWithoutACompleteBlockIsNotChecked)
{
    Varnholt::Test::ArchiveBuilder builder;
    builder.Add("a.txt", Varnholt::Test::TextBytes(3000));
    const Bytes unsigned_ = builder.Build();
    const SignedArchive signedArchive = BuildSigned(k_tag.c_str());
    // One byte short: 259 of the block's 260 bytes are there. That counts as no signature, not as
    // a bad one.
    const Bytes cutBlock(signedArchive.file.begin(), signedArchive.file.end() - 1);
    // The list holds pointers, which avoids copying the files and lets the address tell which name
    // to use.
    for (const Bytes* file : {&unsigned_, &cutBlock}) {
        QFileArchive archive = Open(*file, file == &unsigned_ ? "unsigned.krv" : "cut.krv");
        ASSERT_NE(archive, nullptr);
        Varnholt::Error::SetErrorChain(nullptr);
        QFileSetLastError(0);
        bool returned = true;
        EXPECT_EQ(Check(archive, k_tag.c_str(), &returned), QFILE_AUTH_NOT_CHECKED);
        EXPECT_FALSE(returned);
        // The archive library records nothing: there was nothing to check.
        // (The file layer below may note its short read.)
        std::vector<Varnholt::Error::ErrorRecord*> archiveRecords;
        // Looks only for records from the archive source, so a note from the file layer does not
        // fail the test.
        EXPECT_FALSE(Varnholt::Error::FindBySource(Varnholt::Error::GetErrorChain(), Varnholt::Error::kSourceArchive,
                                                   archiveRecords));
        EXPECT_EQ(QFileGetLastError(), 0u);
        EXPECT_TRUE(QFileCloseArchive(archive));
    }
}

TEST_F(AuthenticateTest, HandlesThatCannotBeCheckedGiveResultZero)
{
    EXPECT_EQ(Check(nullptr, k_tag.c_str()), QFILE_AUTH_NOT_CHECKED);
    int notAnArchive = 0;
    // The address of a local variable is not a handle the library gave out. It must be turned down
    // with an invalid-handle error.
    EXPECT_EQ(Check(reinterpret_cast<QFileArchive>(&notAnArchive), k_tag.c_str()), QFILE_AUTH_NOT_CHECKED);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_INVALID_HANDLE);

    // A folder-backed archive has no stream unit.
    QFileArchive folder = nullptr;
    ASSERT_TRUE(QFileOpenArchive(m_folder.c_str(), 0, 0, &folder));
    EXPECT_EQ(Check(folder, k_tag.c_str()), QFILE_AUTH_NOT_CHECKED);
    EXPECT_TRUE(QFileCloseArchive(folder));

    // A key too short to hold the expected block.
    const SignedArchive signedArchive = BuildSigned(k_tag.c_str());
    QFileArchive archive = Open(signedArchive.file);
    const TestKey& key = GetTestKey();
    std::int32_t result = -1;
    // Called directly because Check passes the whole key. The expected block is as long as the
    // modulus and holds a 20-byte SHA-1 digest at its start and a terminator in its last byte, so
    // 20 bytes leave no room for the terminator.
    EXPECT_FALSE(
        QFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), 20, key.exponent.data(), 4, k_tag.c_str()));
    EXPECT_EQ(result, QFILE_AUTH_NOT_CHECKED);
    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST_F(AuthenticateTest, ModifiedArchiveIsNotCheckedWhileOpen)
{
    const SignedArchive signedArchive = BuildSigned(k_tag.c_str());
    QFileArchive archive = Open(signedArchive.file);
    // The same archive passes first, so the later refusal is due to the hook and not to its bytes.
    ASSERT_EQ(Check(archive, k_tag.c_str()), QFILE_AUTH_STRONG_SIGNATURE);
    // The library marks an archive with pending changes by its flush hook,
    // which writes them back at the final close.
    Varnholt::Karvo::Archive* object = Varnholt::Karvo::GetArchivePtr(archive, false);
    ASSERT_NE(object, nullptr);
    object->flushHook = &FakeFlushHook;
    Varnholt::Error::SetErrorChain(nullptr);
    EXPECT_EQ(Check(archive, k_tag.c_str()), QFILE_AUTH_NOT_CHECKED);
    EXPECT_EQ(Varnholt::Error::GetErrorChain(), nullptr);
    // Taken off before the close, so that the archive closes as unmodified and the fake is not
    // called to write changes back.
    object->flushHook = nullptr;
    EXPECT_TRUE(QFileCloseArchive(archive));

    // A real change: a member deleted through an archive opened for writing.
    // Its bytes on disk are already half rewritten (the magic is cleared), so
    // a check would otherwise report a bad signature for an archive that has
    // not been written yet.
    QFileArchive writable = nullptr;
    const std::string path = m_folder + "/writable.krv";
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, signedArchive.file));
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &writable));
    // Opening for writing does not by itself prevent a check; only a pending change does.
    ASSERT_EQ(Check(writable, k_tag.c_str()), QFILE_AUTH_STRONG_SIGNATURE);
    ASSERT_EQ(QFileDeleteFile(writable, "Data\\second.txt", 0), QFILE_DELETED_MEMBER);
    // Cleared after the delete, so the empty chain and zero last error below speak for the check
    // alone.
    Varnholt::Error::SetErrorChain(nullptr);
    QFileSetLastError(0);
    EXPECT_EQ(Check(writable, k_tag.c_str()), QFILE_AUTH_NOT_CHECKED);
    EXPECT_EQ(Varnholt::Error::GetErrorChain(), nullptr);
    EXPECT_EQ(QFileGetLastError(), 0u);
    EXPECT_TRUE(QFileCloseArchive(writable));

    // An archive created through this handle and not yet closed.
    Varnholt::Test::TestUnit* unit = Varnholt::Test::TestUnit::Create();
    QFileArchive created = nullptr;
    ASSERT_TRUE(QFileCreateArchive(unit, "created.krv", 0, 0, &created, nullptr));
    EXPECT_EQ(Check(created, k_tag.c_str()), QFILE_AUTH_NOT_CHECKED);
    EXPECT_TRUE(QFileCloseArchive(created));
    // Released after the close, because the archive works on the unit until then.
    Varnholt::IOUnit::Release(unit);
}

TEST_F(AuthenticateTest, MissingKeyMeansTheDefaultKeySetting)
{
    const SignedArchive signedArchive = BuildSigned(k_tag.c_str());
    QFileArchive archive = Open(signedArchive.file);
    // Both lengths are zero in every call, so only the pointers vary between the cases.
    auto checkWithDefaultKey = [&](const std::uint8_t* modulus, const std::uint8_t* exponent) {
        std::int32_t result = -1;
        const bool ok = QFileAuthenticateArchiveEx(archive, &result, modulus, 0, exponent, 0, k_tag.c_str());
        EXPECT_EQ(ok, result == QFILE_AUTH_STRONG_SIGNATURE);
        return result;
    };
    const TestKey& key = GetTestKey();

    // A default-key setting that holds the test key's public half.
    const std::string testKeyBase = m_folder + "/testkey";
    WriteDefaultKey(testKeyBase, k_testData + "/Keys/TestSigningKey.public.txt");
    // The bin folder is not created: the path serves only to find Data/Settings beside it.
    Varnholt::Platform::SetMainBundlePathOverride((testKeyBase + "/bin").c_str());
    EXPECT_EQ(checkWithDefaultKey(nullptr, nullptr), QFILE_AUTH_STRONG_SIGNATURE);
    // Null or zero length: either way a part is missing.
    EXPECT_EQ(checkWithDefaultKey(key.modulus.data(), key.exponent.data()), QFILE_AUTH_STRONG_SIGNATURE);

    // The setting shipped with the library: the project's key did not sign
    // this archive.
    Varnholt::Platform::SetMainBundlePathOverride((k_testData + "/../../bin").c_str());
    // A key was found and used, and its modulus is not the one that signed, so the outcome is a
    // bad signature, not an unchecked archive.
    EXPECT_EQ(checkWithDefaultKey(nullptr, nullptr), QFILE_AUTH_BAD_SIGNATURE);

    // No setting to read: nothing to check with.
    Varnholt::Platform::SetMainBundlePathOverride((m_folder + "/bin").c_str());
    Varnholt::Error::SetErrorChain(nullptr);
    EXPECT_EQ(checkWithDefaultKey(nullptr, nullptr), QFILE_AUTH_NOT_CHECKED);
    EXPECT_EQ(Varnholt::Error::GetErrorChain(), nullptr);

    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST_F(AuthenticateTest, ReadsTheArchiveInPiecesThenTheBlock)
{
    const SignedArchive signedArchive = BuildSigned(k_tag.c_str());
    const std::uint64_t end = signedArchive.layout.end;
    // More than two full pieces means at least three reads of the archive, so the loop and its
    // shorter last piece are both exercised.
    ASSERT_GT(end, 2u * 65536u);
    Varnholt::Test::TestUnit* unit = Varnholt::Test::TestUnit::Create(signedArchive.file);
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "unit.krv", 0, 0, &archive));
    // Drops the reads made by the open, leaving only those of the check in the log.
    unit->ClearCalls();
    EXPECT_EQ(Check(archive, k_tag.c_str()), QFILE_AUTH_STRONG_SIGNATURE);
    std::vector<std::string> expected;
    std::uint64_t position = 0;
    // The comparison is strict, so a remainder of exactly 65536 is the last piece and no empty
    // read follows. With an end of 150000 the reads would be 65536 bytes at 0, 65536 at 65536 and
    // 18928 at 131072.
    for (; end - position > 65536; position += 65536)
        expected.push_back("read " + std::to_string(position) + " 65536");
    expected.push_back("read " + std::to_string(position) + " " + std::to_string(end - position));
    // 260 bytes are the four magic bytes and a 256-byte signature, read in one call at the
    // archive's end.
    expected.push_back("read " + std::to_string(end) + " 260");
    EXPECT_EQ(unit->Log(), expected);

    // A read that fails while the archive is hashed ends the hashing; the
    // block is still read, and the shortened digest does not verify.
    unit->ClearCalls();
    // Fails just the next read, the first archive piece; the block read after it succeeds.
    unit->FailNext(Varnholt::Test::TestUnit::Op::Read);
    EXPECT_EQ(Check(archive, k_tag.c_str()), QFILE_AUTH_BAD_SIGNATURE);
    // The log marks the failed read with "!". No read at 65536 follows it: the check goes straight
    // to the block.
    EXPECT_EQ(unit->Log(), (std::vector<std::string>{"read 0 65536 !", "read " + std::to_string(end) + " 260"}));

    EXPECT_TRUE(QFileCloseArchive(archive));
    Varnholt::IOUnit::Release(unit);
}

}  // namespace
