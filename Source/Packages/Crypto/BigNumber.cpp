/*
 * Does the arithmetic on word vectors, from loading bytes up to modular exponentiation. Operations
 * size their result through ResizeView, then fetch pointers with ViewData, because growth in
 * Reserve may move the block and leave earlier pointers stale. ModExp works through ModSquareWith
 * and ModMultiplyWith, which form a full product and pass it to DivideWith for the remainder. One
 * owner number travels down that chain, so all of these temporaries sit on a single stack and
 * nested scopes must end in reverse order of their start.
 */
#include "Packages/Crypto/BigNumber.h"

#include "System/Assert/Assert.h"
#include "System/Memory/Memory.h"

#include <bit>
#include <cstring>
#include <new>

namespace Varnholt {

// Takes scratch numbers from an owner and gives them back, in stack order,
// when the scope ends.
class BigNumber::ScratchScope {
public:
    explicit ScratchScope(BigNumber& owner) : m_owner(owner) {}
    // Returns exactly what this scope took, on every way out of the block, so early returns need
    // no cleanup of their own.
    ~ScratchScope() { m_owner.GiveBackScratch(m_taken); }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

    // The number still holds the words of its former use; the caller must assign or resize and
    // fill it before reading. The reference is good until the scope ends.
    BigNumber& Take()
    {
        ++m_taken;
        return m_owner.TakeScratch();
    }

private:
    BigNumber& m_owner;
    std::uint32_t m_taken = 0;
};

BigNumber::~BigNumber()
{
    // Scratch numbers were built by placement new in allocator memory, so each needs an explicit
    // destructor call before its block is freed. That call also releases any scratch numbers they
    // made themselves.
    for (BigNumber* scratch : m_scratch) {
        if (scratch != nullptr) {
            scratch->~BigNumber();
            Memory::Free(scratch);
        }
    }
    Memory::Free(m_words);
    Memory::Free(m_bytes);
}

void BigNumber::Reserve(std::uint32_t words)
{
    // Storage only grows. The added words are uninitialised here; ResizeView clears them as they
    // enter the vector.
    if (words <= m_capacity)
        return;
    std::uint32_t capacity = m_capacity < 8 ? 8 : m_capacity;
    // Doubles until the request fits: 20 words from an empty number go 8, 16, 32. Above 0x7FFFFFFF
    // a doubling would wrap 32 bits, so the exact request is used and the loop ends.
    while (capacity < words)
        capacity = capacity > 0x7FFFFFFFu ? words : capacity * 2;
    m_words = static_cast<std::uint32_t*>(Memory::Reallocate(
        m_words, Memory::CheckedProduct(capacity, sizeof(std::uint32_t)), 0, __FILE__, __LINE__, "BigNumber"));
    m_capacity = capacity;
}

void BigNumber::ResizeView(std::uint32_t count)
{
    // The size counts the words below the view too: offset 2 with a view of 3 words gives size 5.
    // The sum is formed in 64 bits so that it cannot wrap before it is checked.
    const std::uint32_t newSize = Memory::CheckedSize(std::uint64_t(m_offset) + count);
    if (newSize > m_size) {
        Reserve(newSize);
        // Shrinking leaves old words in storage, so clearing happens on growth. Hence
        // ResizeView(0) followed by ResizeView(n) yields n zero words, which LoadBytes, Multiply
        // and Square depend on.
        std::memset(m_words + m_size, 0, std::size_t(newSize - m_size) * sizeof(std::uint32_t));
    }
    m_size = newSize;
}

void BigNumber::Trim()
{
    // Drops zero words at the top of the view only; words below the offset and the capacity stay.
    ResizeView(UsedWords());
}

void BigNumber::Swap(BigNumber& other)
{
    // Only the word vectors change hands; views of both must be whole numbers.
    VARNHOLT_ASSERT(m_offset == 0 && other.m_offset == 0);
    // Scratch slots and byte buffers must stay put: in Multiply and Square the other number is
    // itself one of this number's scratch numbers. It keeps the old block for later reuse.
    std::uint32_t* words = m_words;
    m_words = other.m_words;
    other.m_words = words;
    std::uint32_t value = m_size;
    m_size = other.m_size;
    other.m_size = value;
    value = m_capacity;
    m_capacity = other.m_capacity;
    other.m_capacity = value;
}

BigNumber& BigNumber::TakeScratch()
{
    VARNHOLT_ASSERT_MSG(m_scratchUsed < k_scratchCount, "BigNumber scratch stack exhausted");
    // Slots fill in order and are kept until the destructor runs, so a number object is made only
    // the first time the stack reaches that depth.
    BigNumber*& slot = m_scratch[m_scratchUsed];
    if (slot == nullptr)
        slot = new (Memory::Allocate(sizeof(BigNumber))) BigNumber();
    ++m_scratchUsed;
    if (m_scratchUsed > m_scratchHighWater)
        m_scratchHighWater = m_scratchUsed;
    slot->m_offset = 0;
    return *slot;
}

void BigNumber::GiveBackScratch(std::uint32_t count)
{
    VARNHOLT_ASSERT(count <= m_scratchUsed);
    // Releases the topmost numbers without destroying them, so their storage is ready for the next
    // taker.
    m_scratchUsed -= count;
}

std::uint32_t BigNumber::UsedWords() const
{
    std::uint32_t count = ViewLength();
    const std::uint32_t* words = ViewData();
    while (count > 0 && words[count - 1] == 0)
        --count;
    return count;
}

std::uint32_t BigNumber::GetWord(std::uint32_t index) const
{
    return index < ViewLength() ? ViewData()[index] : 0;
}

void BigNumber::LoadBytes(const std::uint8_t* bytes, std::uint32_t length)
{
    // Rounds up to whole words, 5 bytes giving 2, with a 64-bit sum so that lengths near 2^32 do
    // not wrap.
    const std::uint32_t wordCount = std::uint32_t((std::uint64_t(length) + 3) / 4);
    ResizeView(0);
    ResizeView(wordCount);
    std::uint32_t* words = ViewData();
    // Bytes are ORed into words that were just cleared: 01 02 03 04 05 becomes 0x04030201,
    // 0x00000005.
    for (std::uint32_t i = 0; i < length; ++i)
        words[i / 4] |= std::uint32_t(bytes[i]) << (8 * (i % 4));
    Trim();
}

const std::uint8_t* BigNumber::GetBytes(std::uint32_t* length)
{
    const std::uint32_t used = UsedWords();
    // Whole words less the zero bytes at the top: a single word 0x00001234 has 19 leading zero
    // bits, 19 / 8 = 2, so 2 bytes remain.
    std::uint32_t count = used * 4;
    if (used != 0)
        count -= std::uint32_t(std::countl_zero(ViewData()[used - 1]) / 8);
    // The buffer never shrinks. For the number 0 nothing is allocated, so the returned pointer may
    // be null with length 0.
    if (count > m_bytesCapacity) {
        m_bytes = static_cast<std::uint8_t*>(Memory::Reallocate(m_bytes, count, 0, __FILE__, __LINE__, "BigNumber"));
        m_bytesCapacity = count;
    }
    WriteBytes(m_bytes, count);
    *length = count;
    return m_bytes;
}

void BigNumber::WriteBytes(std::uint8_t* bytes, std::uint32_t length) const
{
    const std::uint32_t* words = ViewData();
    const std::uint32_t available = ViewLength();
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t word = i / 4;
        bytes[i] = word < available ? std::uint8_t(words[word] >> (8 * (i % 4))) : 0;
    }
}

void BigNumber::SetZero()
{
    ResizeView(0);
}

void BigNumber::SetOne()
{
    SetWord(1);
}

void BigNumber::SetWord(std::uint32_t value)
{
    ResizeView(0);
    if (value != 0) {
        ResizeView(1);
        ViewData()[0] = value;
    }
}

void BigNumber::Assign(const BigNumber& other)
{
    if (&other == this)
        return;
    // Copies significant words only, so the copy is trimmed even when the source is not. The
    // target keeps its own view offset.
    const std::uint32_t count = other.UsedWords();
    ResizeView(count);
    if (count != 0)
        std::memcpy(ViewData(), other.ViewData(), std::size_t(count) * sizeof(std::uint32_t));
}

int BigNumber::Compare(const BigNumber& a, const BigNumber& b)
{
    const std::uint32_t na = a.UsedWords();
    const std::uint32_t nb = b.UsedWords();
    // Significant lengths decide first, which is right even for untrimmed numbers because
    // UsedWords ignores zero words at the top.
    if (na != nb)
        return na < nb ? -1 : 1;
    for (std::uint32_t i = na; i-- > 0;) {
        const std::uint32_t wa = a.ViewData()[i];
        const std::uint32_t wb = b.ViewData()[i];
        if (wa != wb)
            return wa < wb ? -1 : 1;
    }
    return 0;
}

void BigNumber::Subtract(const BigNumber& a, const BigNumber& b)
{
    VARNHOLT_ASSERT_MSG(Compare(a, b) >= 0, "BigNumber::Subtract would go below zero");
    const std::uint32_t na = a.UsedWords();
    const std::uint32_t nb = b.UsedWords();
    // Reads of word i come before the write of word i, so either operand may
    // be this number; growing this number first cannot move a word of a
    // different operand.
    ResizeView(na);
    std::uint32_t* out = ViewData();
    const std::uint32_t* wa = &a == this ? out : a.ViewData();
    const std::uint32_t* wb = &b == this ? out : b.ViewData();
    std::uint32_t borrow = 0;
    for (std::uint32_t i = 0; i < na; ++i) {
        // Held in 64 bits because 0xFFFFFFFF plus a borrow is 2^32, which must still compare as
        // greater than the minuend.
        const std::uint64_t subtrahend = std::uint64_t(i < nb ? wb[i] : 0) + borrow;
        const std::uint64_t minuend = wa[i];
        // The cast keeps the difference modulo 2^32. For words {0, 1} minus {1}, word 0 becomes
        // 0xFFFFFFFF with borrow 1, word 1 becomes 0, and Trim leaves one word.
        out[i] = std::uint32_t(minuend - subtrahend);
        borrow = minuend < subtrahend ? 1 : 0;
    }
    Trim();
}

void BigNumber::Multiply(const BigNumber& a, const BigNumber& b)
{
    // Result words are written while operand words are still needed, so an operand that is this
    // number sends the work to a scratch number, whose storage is then swapped in.
    if (&a == this || &b == this) {
        ScratchScope scope(*this);
        BigNumber& product = scope.Take();
        product.Multiply(a, b);
        Swap(product);
        return;
    }
    const std::uint32_t na = a.UsedWords();
    const std::uint32_t nb = b.UsedWords();
    ResizeView(0);
    if (na == 0 || nb == 0)
        return;
    ResizeView(Memory::CheckedSize(std::uint64_t(na) + nb));
    std::uint32_t* out = ViewData();
    const std::uint32_t* wa = a.ViewData();
    const std::uint32_t* wb = b.ViewData();
    for (std::uint32_t i = 0; i < na; ++i) {
        std::uint64_t carry = 0;
        for (std::uint32_t j = 0; j < nb; ++j) {
            // Cannot overflow: (2^32 - 1)^2 plus two values of at most 2^32 - 1 is at most 2^64 -
            // 1.
            const std::uint64_t t = std::uint64_t(wa[i]) * wb[j] + out[i + j] + carry;
            out[i + j] = std::uint32_t(t);
            carry = t >> 32;
        }
        // Earlier rows reach no further than word i + nb - 1, so the carry is stored here rather
        // than added.
        out[i + nb] = std::uint32_t(carry);
    }
    Trim();
}

void BigNumber::Square(const BigNumber& a)
{
    if (&a == this) {
        ScratchScope scope(*this);
        BigNumber& product = scope.Take();
        product.Square(a);
        Swap(product);
        return;
    }
    const std::uint32_t n = a.UsedWords();
    ResizeView(0);
    if (n == 0)
        return;
    ResizeView(Memory::CheckedSize(std::uint64_t(n) * 2));
    std::uint32_t* out = ViewData();
    const std::uint32_t* w = a.ViewData();

    // The products of distinct words appear twice: sum each once, double the
    // sum, then add the squares of the words on the diagonal.
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        std::uint64_t carry = 0;
        for (std::uint32_t j = i + 1; j < n; ++j) {
            const std::uint64_t t = std::uint64_t(w[i]) * w[j] + out[i + j] + carry;
            out[i + j] = std::uint32_t(t);
            carry = t >> 32;
        }
        out[i + n] = std::uint32_t(carry);
    }
    std::uint32_t topBit = 0;
    // Doubling loses no bit at the top, since twice the sum of the mixed products is at most the
    // square, which fits in 2n words.
    for (std::uint32_t i = 0; i < 2 * n; ++i) {
        const std::uint32_t word = out[i];
        out[i] = (word << 1) | topBit;
        topBit = word >> 31;
    }
    std::uint64_t carry = 0;
    // Adds each square at words 2i and 2i + 1. For words {3, 2} the mixed product 6 is doubled to
    // 12 in word 1, then 9 and 4 land in words 0 and 2, giving {9, 12, 4}.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t square = std::uint64_t(w[i]) * w[i];
        std::uint64_t t = std::uint64_t(out[2 * i]) + std::uint32_t(square) + carry;
        out[2 * i] = std::uint32_t(t);
        t = std::uint64_t(out[2 * i + 1]) + (square >> 32) + (t >> 32);
        out[2 * i + 1] = std::uint32_t(t);
        carry = t >> 32;
    }
    Trim();
}

void BigNumber::MultiplyWord(const BigNumber& a, std::uint32_t word)
{
    const std::uint32_t n = a.UsedWords();
    if (n == 0 || word == 0) {
        ResizeView(0);
        return;
    }
    // One extra word takes the final carry. Each word is read before it is written, so working in
    // place needs no scratch number.
    ResizeView(n + 1);
    std::uint32_t* out = ViewData();
    const std::uint32_t* w = &a == this ? out : a.ViewData();
    std::uint64_t carry = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t t = std::uint64_t(w[i]) * word + carry;
        out[i] = std::uint32_t(t);
        carry = t >> 32;
    }
    out[n] = std::uint32_t(carry);
    Trim();
}

void BigNumber::ShiftLeft(const BigNumber& a, std::uint32_t bits)
{
    const std::uint32_t n = a.UsedWords();
    if (n == 0) {
        ResizeView(0);
        return;
    }
    const std::uint32_t wordShift = bits / 32;
    const std::uint32_t bitShift = bits % 32;
    // The extra word receives the bits pushed out of the top word; Trim drops it if it stays 0.
    ResizeView(Memory::CheckedSize(std::uint64_t(n) + wordShift + 1));
    std::uint32_t* out = ViewData();
    const std::uint32_t* w = &a == this ? out : a.ViewData();
    // From the top down, so that an operand that is this number is read
    // before it is overwritten.
    for (std::uint32_t i = n + 1; i-- > 0;) {
        const std::uint32_t high = i < n ? w[i] : 0;
        const std::uint32_t low = i > 0 ? w[i - 1] : 0;
        // A shift by 32 - 0 would be undefined on a 32-bit word, so whole-word shifts take a
        // branch of their own.
        out[i + wordShift] = bitShift == 0 ? high : (high << bitShift) | (low >> (32 - bitShift));
    }
    // Cleared last, because in place these low words are still source words during the loop.
    for (std::uint32_t i = 0; i < wordShift; ++i)
        out[i] = 0;
    Trim();
}

void BigNumber::ShiftRight(const BigNumber& a, std::uint32_t bits)
{
    const std::uint32_t n = a.UsedWords();
    const std::uint32_t wordShift = bits / 32;
    const std::uint32_t bitShift = bits % 32;
    // Also catches the number 0, where n is 0.
    if (wordShift >= n) {
        ResizeView(0);
        return;
    }
    const std::uint32_t count = n - wordShift;
    // In place, the vector is cut only after the loop, so the upper words still to be read remain
    // part of it.
    if (&a != this)
        ResizeView(count);
    std::uint32_t* out = ViewData();
    const std::uint32_t* w = &a == this ? out : a.ViewData();
    // From the bottom up: word i reads words at or above i + wordShift.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t low = w[i + wordShift];
        const std::uint32_t high = i + wordShift + 1 < n ? w[i + wordShift + 1] : 0;
        out[i] = bitShift == 0 ? low : (low >> bitShift) | (high << (32 - bitShift));
    }
    ResizeView(count);
    Trim();
}

bool BigNumber::Divide(BigNumber* quotient, const BigNumber& a, const BigNumber& b)
{
    return DivideWith(*this, quotient, *this, a, b);
}

bool BigNumber::DivideWith(BigNumber& owner, BigNumber* quotient, BigNumber& remainder, const BigNumber& a,
                           const BigNumber& b)
{
    VARNHOLT_ASSERT(quotient != &remainder);
    const std::uint32_t nb = b.UsedWords();
    if (nb == 0)
        return false;
    const std::uint32_t na = a.UsedWords();
    ScratchScope scope(owner);

    // Fewer significant words means a < b: the quotient is 0 and the remainder is the dividend.
    if (na < nb) {
        // Copy the dividend before the quotient is cleared: they may be one
        // number.
        remainder.Assign(a);
        if (quotient != nullptr)
            quotient->SetZero();
        return true;
    }

    if (nb == 1) {
        const std::uint64_t divisor = b.GetWord(0);
        BigNumber* q = nullptr;
        if (quotient != nullptr) {
            q = &scope.Take();
            q->ResizeView(na);
        }
        const std::uint32_t* w = a.ViewData();
        std::uint64_t rest = 0;
        for (std::uint32_t i = na; i-- > 0;) {
            // rest is below the divisor, so each quotient word fits 32 bits. For {5, 1} divided by
            // 2, the top step gives 0 rest 1, the next 0x80000002 rest 1.
            const std::uint64_t current = (rest << 32) | w[i];
            if (q != nullptr)
                q->ViewData()[i] = std::uint32_t(current / divisor);
            rest = current % divisor;
        }
        // Written only after the loop, since the remainder may be the same number as a.
        remainder.SetWord(std::uint32_t(rest));
        if (q != nullptr) {
            q->Trim();
            quotient->ResizeView(0);
            quotient->Assign(*q);
        }
        return true;
    }

    // Normalise: shift both so that the divisor's top word has its top bit
    // set; then the estimate below is never more than a few too small.
    const std::uint32_t shift = std::uint32_t(std::countl_zero(b.GetWord(nb - 1)));
    BigNumber& divisor = scope.Take();
    divisor.ShiftLeft(b, shift);
    BigNumber& rest = scope.Take();
    rest.ShiftLeft(a, shift);
    BigNumber& product = scope.Take();
    BigNumber* q = nullptr;
    // The shift may have added a word to the dividend, so the count is taken again. Shifting both
    // numbers alike leaves the quotient unchanged.
    const std::uint32_t n = rest.UsedWords();
    if (quotient != nullptr) {
        q = &scope.Take();
        q->ResizeView(n - nb + 1);
    }

    const std::uint32_t divisorTop = divisor.GetWord(nb - 1);
    // Rounding the divisor up keeps the estimate from exceeding the true quotient word, so the
    // subtraction below cannot go under zero.
    const std::uint32_t estimateDivisor = divisorTop + 1;  // 0 when it overflows
    for (std::uint32_t j = n - nb + 1; j-- > 0;) {
        // The view from word j on is the partial remainder for this quotient
        // word; it is always below divisor * 2^32.
        rest.m_offset = j;
        const std::uint64_t top = (std::uint64_t(rest.GetWord(nb)) << 32) | rest.GetWord(nb - 1);
        // With a top word of 0xFFFFFFFF the rounded divisor is 2^32, and dividing by that just
        // takes the high word.
        std::uint32_t estimate = estimateDivisor == 0 ? rest.GetWord(nb) : std::uint32_t(top / estimateDivisor);
        product.MultiplyWord(divisor, estimate);
        rest.Subtract(rest, product);
        // Makes up for a low estimate. For rest {0, 0, 1} and divisor {0, 0x80000000}, the
        // estimate is 1, and one pass raises it to 2 and leaves 0. Ending below the divisor keeps
        // the bound for the next, lower word.
        while (Compare(rest, divisor) >= 0) {
            ++estimate;
            rest.Subtract(rest, divisor);
        }
        if (q != nullptr)
            q->ViewData()[j] = estimate;
    }
    rest.m_offset = 0;
    // Undoes the normalising shift; the bits shifted out are 0, as both the dividend and the
    // divisor were multiples of 2^shift.
    remainder.ShiftRight(rest, shift);
    if (q != nullptr) {
        q->Trim();
        quotient->ResizeView(0);
        quotient->Assign(*q);
    }
    return true;
}

bool BigNumber::ModMultiplyWith(BigNumber& owner, BigNumber& result, const BigNumber& a, const BigNumber& b,
                                const BigNumber& m)
{
    // The product lives in the owner's scratch and result is written only by DivideWith, so result
    // may be a, b or m.
    ScratchScope scope(owner);
    BigNumber& product = scope.Take();
    product.Multiply(a, b);
    return DivideWith(owner, nullptr, result, product, m);
}

bool BigNumber::ModSquareWith(BigNumber& owner, BigNumber& result, const BigNumber& a, const BigNumber& m)
{
    ScratchScope scope(owner);
    BigNumber& product = scope.Take();
    product.Square(a);
    return DivideWith(owner, nullptr, result, product, m);
}

bool BigNumber::ModMultiply(const BigNumber& a, const BigNumber& b, const BigNumber& m)
{
    if (m.IsZero())
        return false;
    return ModMultiplyWith(*this, *this, a, b, m);
}

bool BigNumber::ModExp(const BigNumber& base, const BigNumber& exponent, const BigNumber& m)
{
    if (m.IsZero())
        return false;
    ScratchScope scope(*this);
    // powers[k] = base^k mod m for the window values 1 to 3.
    BigNumber* powers[4] = {nullptr, &scope.Take(), &scope.Take(), &scope.Take()};
    // The result is built apart, since base, exponent or m may be this number.
    BigNumber& r = scope.Take();
    DivideWith(*this, nullptr, *powers[1], base, m);
    ModSquareWith(*this, *powers[2], *powers[1], m);
    ModMultiplyWith(*this, *powers[3], *powers[2], *powers[1], m);

    // Exponent bits are taken in pairs from the top. For 13, pairs 11 and 01, r becomes base^3,
    // then base^12 by two squarings, then base^13.
    r.SetOne();
    const std::uint32_t words = exponent.UsedWords();
    bool leading = true;
    for (std::uint32_t i = words; i-- > 0;) {
        const std::uint32_t word = exponent.GetWord(i);
        for (int pair = 15; pair >= 0; --pair) {
            const std::uint32_t bits = (word >> (2 * pair)) & 3u;
            if (leading) {
                // Squaring the initial 1 would be wasted work, so zero pairs above the first set
                // one are skipped.
                if (bits == 0)
                    continue;
                leading = false;
            }
            // Two bits of the exponent: square and reduce, twice.
            ModSquareWith(*this, r, r, m);
            ModSquareWith(*this, r, r, m);
            // A zero pair needs no factor, and powers[0] is null.
            if (bits != 0)
                ModMultiplyWith(*this, r, r, *powers[bits], m);
        }
    }
    ResizeView(0);
    Assign(r);
    return true;
}

}  // namespace Varnholt
