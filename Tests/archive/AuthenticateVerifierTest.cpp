// The strong-signature verifier: holdback arithmetic, digest coverage and
// every way a signature block can fail, with the test key pair.
#include "Packages/Karvo/AuthenticateVerifier.h"
#include "AuthenticateTestKey.h"
#include "Packages/Crypto/BigNumber.h"
#include "Packages/Crypto/SHA1.h"
#include "Packages/Karvo/AuthenticateKey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using Varnholt::BigNumber;
using Varnholt::Karvo::StrongSignatureVerifier;
using Bytes = std::vector<std::uint8_t>;

namespace {

using Varnholt::Test::BytesOfHex;
using Varnholt::Test::GetTestKey;
using Varnholt::Test::SignatureBlockFor;
using Varnholt::Test::TestKey;

// Copies a first, so neither input changes and the tests can reuse one message and one block in
// many combinations.
Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A linear congruential generator with a fixed seed: every run gets the same bytes, and a shorter
// request is a prefix of a longer one. The state relies on unsigned 32-bit wraparound.
Bytes PseudoRandom(std::size_t count)
{
    Bytes bytes(count);
    std::uint32_t state = 0x12345678u;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        b = std::uint8_t(state >> 24);
    }
    return bytes;
}

// Splits data into consecutive Update calls, the last one shorter if need be: 200270 bytes in
// pieces of 65536 make three full pieces and one of 3662. pieceSize must not be 0, or done would
// never advance.
void FeedInPieces(StrongSignatureVerifier& verifier, const Bytes& data, std::uint32_t pieceSize)
{
    for (std::size_t done = 0; done < data.size();) {
        const std::uint32_t count = std::uint32_t(std::min<std::size_t>(pieceSize, data.size() - done));
        verifier.Update(data.data() + done, count);
        done += count;
    }
}

// Runs one whole check on a fresh verifier, which each call needs because Verify releases the
// verifier's state. The signature block must be the last part of fed.
bool VerifyAll(const Bytes& fed, const TestKey& key = GetTestKey())
{
    StrongSignatureVerifier verifier;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns bool.
    EXPECT_TRUE(verifier.Begin(std::uint32_t(key.modulus.size()), std::uint32_t(key.exponent.size())));
    verifier.Update(fed.data(), std::uint32_t(fed.size()));
    return verifier.Verify(key.modulus.data(), key.exponent.data());
}

TEST(AuthenticateVerifierTest, SignatureMadeElsewhereVerifies)
{
    // S was computed once with Python's pow over the same expected block
    // (digest, 0x5C fill, 0x01 terminator) for this message and tag.
    const Bytes block = Concat(
        BytesOf("NGIS"),
        BytesOfHex("F78DA3FA845ABBB7E857079AB460802CEB84838F44A95CD2C15902A2A1B8E65146F8CB3339A29D881899ED0E0D1CBDEC"
                   "8E9A643E12656D1306B8578381FA2BEF66E47AC63000480D592D2C5173C5EA19BC8EB7BBF132CB65369753B77327EE2F"
                   "DD793E89E01D9F98F1B44E17BDE5084676FFDD4E311B8F8D42582E1D036880F7A2E1CBA002D65AB485285254D92276EC"
                   "59EBB61ED8C612BD263E00F4BCA76F5EE28DA72E8BE7C5737E019726ABC5CEF0670651824F018961774CBE18B8374361"
                   "E7433DFF0698DF5F4572D4C4BCB295139AE9B0C7578EDD754F2033727024713B8CDF7241370D6B16776707255BD22014"
                   "935B1C768D3C45B41F5C2BBB3C8AF39E"));
    const Bytes message = BytesOf("The quick brown fox jumps over the lazy dog");
    EXPECT_TRUE(VerifyAll(Concat(Concat(message, BytesOf("ARCHIVE")), block)));
    // The test's own signer must reproduce the externally computed block byte for byte; the other
    // tests build their signatures with it.
    EXPECT_EQ(SignatureBlockFor(Concat(message, BytesOf("ARCHIVE"))), block);
    // Only the last letter of the tag differs, which shows that the tag is covered by the digest
    // although it is not stored in the block.
    EXPECT_FALSE(VerifyAll(Concat(Concat(message, BytesOf("ARCHIVF")), block)));
}

TEST(AuthenticateVerifierTest, PiecesOfAnySizeGiveTheSameDigestAndHoldback)
{
    const TestKey& key = GetTestKey();
    const std::uint32_t k = std::uint32_t(key.modulus.size());
    const Bytes message = Concat(PseudoRandom(200003), BytesOf("ARCHIVE"));
    const Bytes block = SignatureBlockFor(message);
    const Bytes fed = Concat(message, block);
    std::uint8_t expectedDigest[20];
    Varnholt::SHA1::Digest(expectedDigest, message.data(), std::uint32_t(message.size()));

    // The holdback is k + 4 bytes, the magic plus a signature as long as the modulus. Pieces of
    // exactly that size, one less and one more try the boundary; the others cover single bytes,
    // everything at once, and sizes far below and above it.
    const std::uint32_t pieceSizes[] = {std::uint32_t(fed.size()), 1, k + 4, 65536, k + 3, k + 5, 7, 1000};
    for (std::uint32_t pieceSize : pieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
        StrongSignatureVerifier verifier;
        ASSERT_TRUE(verifier.Begin(k, std::uint32_t(key.exponent.size())));
        FeedInPieces(verifier, fed, pieceSize);
        // Must stop the test on failure, because the next line reads k + 4 bytes from the
        // holdback.
        ASSERT_EQ(verifier.Held(), k + 4);
        EXPECT_EQ(Bytes(verifier.Holdback(), verifier.Holdback() + k + 4), block);
        // Final alters the context it finishes, so a copy is finished here and the verifier's own
        // context stays usable for Verify below.
        Varnholt::SHA1::Context copy = verifier.HashContext();
        std::uint8_t digest[20];
        Varnholt::SHA1::Final(copy, digest);
        EXPECT_EQ(0, std::memcmp(digest, expectedDigest, 20));
        EXPECT_TRUE(verifier.Verify(key.modulus.data(), key.exponent.data()));
    }
}

TEST(AuthenticateVerifierTest, FewerBytesThanTheHoldbackAreAllHeld)
{
    const TestKey& key = GetTestKey();
    const std::uint32_t k = std::uint32_t(key.modulus.size());
    StrongSignatureVerifier verifier;
    ASSERT_TRUE(verifier.Begin(k, 4));
    // Four bytes fewer than the holdback, so the verifier cannot yet tell that any of them belong
    // to the message.
    const Bytes some = PseudoRandom(k);
    FeedInPieces(verifier, some, 10);
    EXPECT_EQ(verifier.Held(), k);
    EXPECT_EQ(Bytes(verifier.Holdback(), verifier.Holdback() + k), some);
    Varnholt::SHA1::Context copy = verifier.HashContext();
    std::uint8_t digest[20], empty[20];
    Varnholt::SHA1::Final(copy, digest);
    Varnholt::SHA1::Digest(empty, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(digest, empty, 20));  // nothing hashed yet
    // Not a full block: no signature to check.
    EXPECT_FALSE(verifier.Verify(key.modulus.data(), key.exponent.data()));
}

TEST(AuthenticateVerifierTest, FailuresOfTheBlockAndTheKey)
{
    const TestKey& key = GetTestKey();
    const std::uint32_t k = std::uint32_t(key.modulus.size());
    const Bytes message = Concat(PseudoRandom(5000), BytesOf("ARCHIVE"));
    const Bytes block = SignatureBlockFor(message);
    // The untouched input has to verify first; otherwise the failures below would prove nothing
    // about the one thing each of them changes.
    ASSERT_TRUE(VerifyAll(Concat(message, block)));

    Bytes wrongMagic = Concat(message, block);
    // The block starts right after the message, so this index is the N of NGIS.
    wrongMagic[message.size()] = 'M';
    EXPECT_FALSE(VerifyAll(wrongMagic)) << "wrong magic";

    Bytes changedMessage = Concat(message, block);
    changedMessage[1234] ^= 0x01;
    EXPECT_FALSE(VerifyAll(changedMessage)) << "one message byte changed";

    Bytes changedSignature = Concat(message, block);
    // Skips the 4 magic bytes and lands on byte 17 of the signature, leaving magic and message
    // intact.
    changedSignature[message.size() + 4 + 17] ^= 0x80;
    EXPECT_FALSE(VerifyAll(changedSignature)) << "one signature byte changed";

    // Drops the 7 letters of ARCHIVE. PATCHES is also 7 letters long, so in the first check below
    // only the tag's content differs, not the total length.
    Bytes otherTag(message.begin(), message.end() - 7);
    EXPECT_FALSE(VerifyAll(Concat(Concat(otherTag, BytesOf("PATCHES")), block))) << "another usage tag";
    EXPECT_FALSE(VerifyAll(Concat(otherTag, block))) << "no usage tag";

    // A block one byte short leaves the last message byte in front of the
    // magic.
    EXPECT_FALSE(VerifyAll(Concat(message, Bytes(block.begin(), block.end() - 1)))) << "block one byte short";

    {
        StrongSignatureVerifier verifier;
        // Begin accepts an exponent length of 0; the refusal is expected from Verify.
        ASSERT_TRUE(verifier.Begin(k, 0));
        // The joined temporary lives only until the end of this statement, so its pointer is good
        // for the Update call alone.
        verifier.Update(Concat(message, block).data(), std::uint32_t(message.size() + block.size()));
        EXPECT_FALSE(verifier.Verify(key.modulus.data(), nullptr)) << "modulus without an exponent";
    }
    {
        // Has the right length, so the holdback is split off as usual and only the modulus value
        // is at fault: no remainder exists modulo zero.
        const Bytes zeroModulus(k, 0);
        StrongSignatureVerifier verifier;
        ASSERT_TRUE(verifier.Begin(k, 4));
        verifier.Update(Concat(message, block).data(), std::uint32_t(message.size() + block.size()));
        EXPECT_FALSE(verifier.Verify(zeroModulus.data(), key.exponent.data())) << "zero modulus";
    }
    {
        // The project's default key did not make this signature.
        Varnholt::Memory::ByteBuffer modulus, exponent;
        const std::string path = std::string(VARNHOLT_TEST_DATA) + "/../../Data/Settings/DefaultSignatureKey.txt";
        ASSERT_TRUE(Varnholt::Karvo::ReadSignatureKeyFile(path.c_str(), modulus, exponent));
        // Equal lengths keep the split between message and block correct, so the rejection below
        // comes from the key's value.
        ASSERT_EQ(modulus.Length(), k);
        StrongSignatureVerifier verifier;
        ASSERT_TRUE(verifier.Begin(k, exponent.Length()));
        verifier.Update(Concat(message, block).data(), std::uint32_t(message.size() + block.size()));
        EXPECT_FALSE(verifier.Verify(modulus.Data(), exponent.Data())) << "another key";
    }
}

TEST(AuthenticateVerifierTest, BeginRefusesKeysTooShortForTheExpectedBlock)
{
    StrongSignatureVerifier verifier;
    EXPECT_FALSE(verifier.Begin(0, 4));
    EXPECT_FALSE(verifier.Begin(20, 4));
    // 21 bytes is the least that fits: a 20-byte SHA-1 digest and the terminator, with no fill
    // between. The 4 magic bytes bring the holdback to 25. The same verifier can begin here after
    // two refusals.
    EXPECT_TRUE(verifier.Begin(21, 4));
    EXPECT_EQ(verifier.HoldbackSize(), 25u);
}

TEST(AuthenticateVerifierTest, VerifyReleasesTheVerifier)
{
    const TestKey& key = GetTestKey();
    // Carries no usage tag: the signature covers just the bytes fed, and the verifier does not ask
    // for a tag itself.
    const Bytes message = BytesOf("a short message");
    const Bytes fed = Concat(message, SignatureBlockFor(message));
    StrongSignatureVerifier verifier;
    ASSERT_TRUE(verifier.Begin(std::uint32_t(key.modulus.size()), 4));
    verifier.Update(fed.data(), std::uint32_t(fed.size()));
    EXPECT_TRUE(verifier.Verify(key.modulus.data(), key.exponent.data()));
    EXPECT_EQ(verifier.Holdback(), nullptr);
    // Same key as the successful call above, so the failure comes from the released state.
    EXPECT_FALSE(verifier.Verify(key.modulus.data(), key.exponent.data()));
    verifier.Update(fed.data(), std::uint32_t(fed.size()));  // ignored once released
    EXPECT_EQ(verifier.Held(), 0u);
}

}  // namespace
