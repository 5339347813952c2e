// The test key pair under Tests/Data/Keys and signing with it, shared by the
// strong-signature tests. The private half exists only for tests.
#pragma once

#include "Packages/Crypto/BigNumber.h"
#include "Packages/Crypto/SHA1.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/AuthenticateVerifier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Varnholt::Test {

using SignatureBytes = std::vector<std::uint8_t>;

inline SignatureBytes BytesOfHex(const std::string& hex)
{
    SignatureBytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct TestKey {
    SignatureBytes modulus;
    SignatureBytes exponent;
    SignatureBytes privateExponent;
};

// The public half through the library's key-file reader; the private
// exponent from the one line only the test key file has.
inline const TestKey& GetTestKey()
{
    static const TestKey key = [] {
        TestKey k;
        const std::string path = std::string(VARNHOLT_TEST_DATA) + "/Keys/TestSigningKey.private.txt";
        Varnholt::Memory::ByteBuffer modulus, exponent;
        EXPECT_TRUE(Varnholt::Karvo::ReadSignatureKeyFile(path.c_str(), modulus, exponent));
        k.modulus.assign(modulus.Data(), modulus.Data() + modulus.Length());
        k.exponent.assign(exponent.Data(), exponent.Data() + exponent.Length());
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("private-exponent=", 0) == 0)
                k.privateExponent = BytesOfHex(line.substr(17));
        EXPECT_EQ(k.modulus.size(), 256u);
        EXPECT_EQ(k.privateExponent.size(), 256u);
        return k;
    }();
    return key;
}

// The signature block over message: 'N','G','I','S' and S = E^d mod n.
inline SignatureBytes SignatureBlockFor(const SignatureBytes& message, const TestKey& key = GetTestKey())
{
    const std::uint32_t k = std::uint32_t(key.modulus.size());
    SignatureBytes expected(k, Varnholt::Karvo::k_signatureFill);
    expected[k - 1] = Varnholt::Karvo::k_signatureTerminator;
    Varnholt::SHA1::Digest(expected.data(), message.data(), std::uint32_t(message.size()));
    Varnholt::BigNumber e, d, n, s;
    e.LoadBytes(expected.data(), k);
    d.LoadBytes(key.privateExponent.data(), std::uint32_t(key.privateExponent.size()));
    n.LoadBytes(key.modulus.data(), k);
    EXPECT_TRUE(s.ModExp(e, d, n));
    SignatureBytes block = {'N', 'G', 'I', 'S'};
    block.resize(4 + k);
    s.WriteBytes(block.data() + 4, k);
    return block;
}

}  // namespace Varnholt::Test
