// Word and line input from memory, and CR LF line output to a file.
//
// LineReader walks a byte buffer that someone else keeps alive and hands out
// words and lines; it never fails. LineWriter is an InstallerFile that
// collects text in a buffer and writes it out in pieces of about 4096 bytes.
// A writer may collect before any file is open: the text stays in memory
// until OpenAppend or Create opens one and Flush or Close writes it, so a
// caller can build a whole file first and only then create it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "InstallerFile.h"
#include "InstallerStatus.h"
#include "System/Memory/Memory.h"

class LineReader
{
  public:
    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Starts reading the bytes, which must outlive the reader. A reader is
    // begun once; a second Begin is a program fault.
    InstallerStatus Begin(const void* bytes, std::uint32_t size);

    bool IsAtEnd() const { return m_position >= m_size; }

    // The bytes up to the next NUL or white space (bytes from 0x80 up are
    // not white space), then skips the spaces, tabs and NULs that follow.
    // Line ends are left for ReadLine.
    std::string ReadWord();
    // The bytes up to the next CR or LF, without it; CR LF, CR and LF each
    // end one line.
    std::string ReadLine();

    // A buffer the reader frees with itself, where an owner may keep the
    // text being read.
    Varnholt::Memory::ByteBuffer& Storage() { return m_storage; }

  private:
    const std::uint8_t* m_buffer = nullptr;
    std::uint32_t m_size = 0;
    std::uint32_t m_position = 0;
    Varnholt::Memory::ByteBuffer m_storage;
};

class LineWriter : public InstallerFile
{
  public:
    // The writer flushes once it holds this many bytes.
    static constexpr std::uint32_t k_flushSize = 4096;

    LineWriter();
    // Flushes and closes; the result is dropped.
    ~LineWriter();

    // Opens an existing file (never creates one) and continues at its end.
    // A file of 4 GiB or more is refused and the writer stays closed.
    InstallerStatus OpenAppend(const char* path);
    // Appends the bytes; flushes when the buffer then holds k_flushSize
    // bytes or more.
    InstallerStatus Write(std::string_view text);
    // Write of the text followed by CR LF.
    InstallerStatus WriteLine(std::string_view text);
    // Writes the buffer at the write position. Nothing happens while the
    // writer is closed or the buffer is empty. Whatever the write's result,
    // the position advances and the buffer is emptied.
    InstallerStatus Flush();
    // Flush, then InstallerFile::Close.
    InstallerStatus Close();

    // The bytes written but not yet flushed.
    std::string_view GetPendingText() const { return m_buffer; }
    // Where the next flush writes.
    std::uint32_t GetPosition() const { return m_position; }

  private:
    InstallerStatus FlushWhenFull();

    std::uint32_t m_position = 0;
    std::string m_buffer;
};
