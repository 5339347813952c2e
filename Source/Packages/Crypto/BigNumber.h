// Unsigned integers of any size, with the arithmetic the strong-signature
// check needs: schoolbook multiplication, long division and modular
// exponentiation.
//
// A number is a vector of 32-bit words, least significant first, seen from a
// view offset: the word at the offset counts as word 0, a word beyond the end
// reads as 0, and writing one grows the vector with zeros. Every operation
// works on the view, so the long division can treat the top part of its
// partial remainder as a number of its own.
//
// The number that receives a result supplies the temporaries: it keeps 16
// scratch numbers, taken and given back in stack order. Once they exist, a
// modular exponentiation allocates no further number objects.
//
// Operands may be the receiving number itself unless an operation says
// otherwise.
#pragma once

#include <cstdint>

namespace Varnholt {

class BigNumber {
public:
    static constexpr std::uint32_t k_scratchCount = 16;

    BigNumber() = default;
    ~BigNumber();
    BigNumber(const BigNumber&) = delete;
    BigNumber& operator=(const BigNumber&) = delete;

    // Loads length little-endian bytes (the first byte least significant);
    // no bytes gives 0.
    void LoadBytes(const std::uint8_t* bytes, std::uint32_t length);

    // The number as little-endian bytes of minimal length (no zero bytes above
    // the most significant non-zero byte; 0 gives length 0). The bytes live in
    // this number's byte vector until the next call or a change of the number.
    const std::uint8_t* GetBytes(std::uint32_t* length);

    // The number as exactly length little-endian bytes: zero high bytes when it
    // is shorter, cut to the length when it is longer.
    void WriteBytes(std::uint8_t* bytes, std::uint32_t length) const;

    void SetZero();
    void SetOne();
    void SetWord(std::uint32_t value);
    // This number becomes a copy of other.
    void Assign(const BigNumber& other);

    bool IsZero() const { return UsedWords() == 0; }
    // Number of significant words of the view (0 for the number 0).
    std::uint32_t UsedWords() const;
    // Word index of the view; 0 beyond the end.
    std::uint32_t GetWord(std::uint32_t index) const;

    // -1, 0 or 1 as a is smaller than, equal to or greater than b.
    static int Compare(const BigNumber& a, const BigNumber& b);

    // this = a - b; a must not be smaller than b.
    void Subtract(const BigNumber& a, const BigNumber& b);
    // this = a * b.
    void Multiply(const BigNumber& a, const BigNumber& b);
    // this = a * a, by its own routine with the same result as Multiply.
    void Square(const BigNumber& a);
    // this = a * word.
    void MultiplyWord(const BigNumber& a, std::uint32_t word);
    // this = a << bits and this = a >> bits.
    void ShiftLeft(const BigNumber& a, std::uint32_t bits);
    void ShiftRight(const BigNumber& a, std::uint32_t bits);

    // this = a mod b and, unless quotient is null, quotient = a / b. The
    // quotient must not be this number. False (nothing changed) when b is 0.
    bool Divide(BigNumber* quotient, const BigNumber& a, const BigNumber& b);
    // this = a * b mod m; false when m is 0.
    bool ModMultiply(const BigNumber& a, const BigNumber& b, const BigNumber& m);
    // this = base ^ exponent mod m, with a fixed window of two bits; an
    // exponent of 0 gives 1. False when m is 0.
    bool ModExp(const BigNumber& base, const BigNumber& exponent, const BigNumber& m);

    // Scratch numbers in use now; 0 between operations.
    std::uint32_t ScratchInUse() const { return m_scratchUsed; }
    // The most scratch numbers in use at once since this number was made.
    std::uint32_t ScratchHighWater() const { return m_scratchHighWater; }

private:
    class ScratchScope;

    std::uint32_t ViewLength() const { return m_size > m_offset ? m_size - m_offset : 0; }
    std::uint32_t* ViewData() { return m_words + m_offset; }
    const std::uint32_t* ViewData() const { return m_words + m_offset; }
    // Makes the view exactly count words long; new words are 0.
    void ResizeView(std::uint32_t count);
    void Reserve(std::uint32_t words);
    void Swap(BigNumber& other);
    void Trim();

    BigNumber& TakeScratch();
    void GiveBackScratch(std::uint32_t count);

    static bool DivideWith(BigNumber& owner, BigNumber* quotient, BigNumber& remainder, const BigNumber& a,
                           const BigNumber& b);
    static bool ModMultiplyWith(BigNumber& owner, BigNumber& result, const BigNumber& a, const BigNumber& b,
                                const BigNumber& m);
    static bool ModSquareWith(BigNumber& owner, BigNumber& result, const BigNumber& a, const BigNumber& m);

    std::uint32_t* m_words = nullptr;  // core allocator block
    std::uint32_t m_size = 0;          // words in the vector
    std::uint32_t m_capacity = 0;
    std::uint32_t m_offset = 0;  // view offset
    BigNumber* m_scratch[k_scratchCount] = {};
    std::uint32_t m_scratchUsed = 0;
    std::uint32_t m_scratchHighWater = 0;
    std::uint8_t* m_bytes = nullptr;  // byte vector of GetBytes
    std::uint32_t m_bytesCapacity = 0;
};

// A public signature key as numbers.
struct SignatureKey {
    BigNumber modulus;
    BigNumber exponent;
};

}  // namespace Varnholt
