#include "LineIO.h"

#include "System/Assert/Assert.h"

namespace
{

// The C library's white space in the "C" locale, spelled out so that the
// reader does not depend on the locale the front end sets.
bool IsWhiteSpace(std::uint8_t byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

bool IsLineEnd(std::uint8_t byte) { return byte == '\r' || byte == '\n'; }

} // namespace

// ---------------------------------------------------------------------------
// LineReader

InstallerStatus LineReader::Begin(const void* bytes, std::uint32_t size)
{
    VARNHOLT_ASSERT(m_buffer == NULL);
    m_buffer = static_cast<const std::uint8_t*>(bytes);
    m_size = m_buffer ? size : 0;
    m_position = 0;
    return InstallerStatus(SUCCESS);
}

std::string LineReader::ReadWord()
{
    const std::uint32_t start = m_position;
    std::uint32_t end = start;
    while (end < m_size && m_buffer[end] != 0 && !IsWhiteSpace(m_buffer[end]))
        ++end;
    m_position = end;
    // Separators within the line go; the line end stays for ReadLine.
    while (m_position < m_size &&
           (m_buffer[m_position] == ' ' || m_buffer[m_position] == '\t' || m_buffer[m_position] == 0))
        ++m_position;
    return std::string(reinterpret_cast<const char*>(m_buffer) + start, end - start);
}

std::string LineReader::ReadLine()
{
    const std::uint32_t start = m_position;
    std::uint32_t end = start;
    while (end < m_size && !IsLineEnd(m_buffer[end]))
        ++end;
    m_position = end;
    if (m_position + 1 < m_size && m_buffer[m_position] == '\r' && m_buffer[m_position + 1] == '\n')
        m_position += 2;
    else if (m_position < m_size)
        ++m_position;
    return std::string(reinterpret_cast<const char*>(m_buffer) + start, end - start);
}

// ---------------------------------------------------------------------------
// LineWriter

LineWriter::LineWriter() { m_buffer.reserve(k_flushSize); }

LineWriter::~LineWriter() { Close(); }

InstallerStatus LineWriter::OpenAppend(const char* path)
{
    InstallerStatus status = Open(path);
    if (status.IsFatal())
        return status;
    std::uint32_t size = 0;
    status.Combine(GetFileSize(&size));
    if (status.IsFatal())
        return status;
    // The end of a file of 4 GiB or more cannot be named by a 32-bit
    // position; appending at 0xFFFFFFFF would overwrite the file's own bytes.
    if (status.GetLevel() == WARNING && size == 0xFFFFFFFFu)
    {
        const std::string path = DisplayPath();
        InstallerFile::Close();
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} "
                                                      "(LineWriter::OpenAppend)",
                                                      path.c_str()));
    }
    m_position = size;
    return status;
}

InstallerStatus LineWriter::Write(std::string_view text)
{
    m_buffer.append(text);
    return FlushWhenFull();
}

InstallerStatus LineWriter::WriteLine(std::string_view text)
{
    m_buffer.append(text);
    m_buffer.append("\r\n");
    return FlushWhenFull();
}

InstallerStatus LineWriter::FlushWhenFull()
{
    // At k_flushSize, not above it: one long text goes out in one piece.
    if (m_buffer.size() >= k_flushSize)
        return Flush();
    return InstallerStatus(SUCCESS);
}

InstallerStatus LineWriter::Flush()
{
    if (!IsOpen() || m_buffer.empty())
        return InstallerStatus(SUCCESS);
    const std::uint32_t length = static_cast<std::uint32_t>(m_buffer.size());
    InstallerStatus status = Overwrite(m_position, length, m_buffer.data());
    // The bytes are given up even when the write failed: the caller learns
    // of the loss from the status, and later text is not written twice.
    m_position += length;
    m_buffer.clear();
    return status;
}

InstallerStatus LineWriter::Close()
{
    InstallerStatus status = Flush();
    status.Combine(InstallerFile::Close());
    // A file created after this one starts at its beginning.
    m_position = 0;
    return status;
}
