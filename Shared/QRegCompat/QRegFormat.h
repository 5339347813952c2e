// The stored form of the registry emulation: the cached value and the text
// format of the preference files.
//
// A preference file is a sequence of records with nothing before the first:
//
//   number   '#' value path LF   signed decimal LF
//   string   '$' value path LF   escaped text (without its zero) LF
//   binary   '@' value path LF   escaped bytes LF
//
// The value path ("Current User\Software\Example\Path") is written raw. The
// escaping keeps every value on one line: bytes 0x20-0x7F other than '%' are
// plain; a lone '%' is "%%"; any other byte opens a run, '%' followed by
// upper-case hex pairs, closed by '%'. Inside a run a plain byte followed by a
// special one is written as a pair too, so the run does not end for it.
//
// Files are outside input: the reader accepts any bytes and never takes a
// line for something it is not (see ParsePreferenceText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace QRegCompat
{

enum QRegValueType : std::int32_t
{
    QRegTypeNone = 0, // deleted, or a record that could not be read
    QRegTypeNumber = 1,
    QRegTypeString = 2,
    QRegTypeBinary = 3,
};

// The longest name the reader keeps; a longer one drops its record.
constexpr std::size_t k_maxRecordNameLength = 16383;

// One cached value. It owns its block (core allocator); a string block holds
// the text and its terminating zero, a binary block exactly Size() bytes.
class QRegValue
{
  public:
    QRegValue() = default;
    ~QRegValue() { Clear(); }
    QRegValue(QRegValue&& other) noexcept;
    QRegValue& operator=(QRegValue&& other) noexcept;
    QRegValue(const QRegValue&) = delete;
    QRegValue& operator=(const QRegValue&) = delete;

    // Releases the block; the value becomes of type none.
    void Clear();
    void SetNumber(std::int32_t number);
    // A copy of length bytes followed by a zero.
    void SetString(const char* text, std::size_t length);
    void SetBinary(const void* data, std::uint32_t size);

    std::int32_t Type() const { return m_type; }
    std::int32_t Number() const { return m_number; }
    // The text of a string value ("" for other types).
    const char* Text() const { return m_type == QRegTypeString && m_data ? static_cast<const char*>(m_data) : ""; }
    const std::uint8_t* Bytes() const { return static_cast<const std::uint8_t*>(m_data); }
    // Binary values only; 0 otherwise.
    std::uint32_t Size() const { return m_size; }

  private:
    std::int32_t m_type = QRegTypeNone;
    std::int32_t m_number = 0;
    void* m_data = nullptr;
    std::uint32_t m_size = 0;
};

// Appends the escaped bytes and the closing newline.
void WriteEscapedBytes(std::string& out, const std::uint8_t* bytes, std::size_t count);

// Reads escaped bytes from text[position] up to the next newline or the end,
// consuming the newline, and appends the bytes to out. Hex digits may be of
// either case; any other character inside a run counts as 0.
void ReadEscapedBytes(std::string_view text, std::size_t& position, std::string& out);

// Appends the record of a value; nothing for a value of type none. False when
// nothing was appended.
bool AppendRecord(std::string& out, std::string_view valuePath, const QRegValue& value);

// Called once per record read, in file order. The value is of type none for
// an unknown tag or a number line that does not parse.
class RecordSink
{
  public:
    virtual void OnRecord(std::string_view name, QRegValue&& value) = 0;

  protected:
    ~RecordSink() = default;
};

// Reads the records of a preference file's text. Per record:
// - an empty line where a record would begin is skipped;
// - a name line that ends without its newline, or a record whose value line
//   is missing altogether, ends the text (a truncated last record is dropped);
// - a name longer than k_maxRecordNameLength, or holding a zero byte, drops
//   the record (its name line and, for a known tag, its value line);
// - a number line must be a signed 32-bit decimal (blanks around it allowed),
//   else the value is of type none; the line is consumed either way;
// - an unknown tag gives a value of type none and has no value line.
void ParsePreferenceText(std::string_view text, RecordSink& sink);

} // namespace QRegCompat
