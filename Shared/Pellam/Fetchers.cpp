/*
 * Turns a transfer's callbacks into a stored result: each piece goes into a text or a file under a
 * size cap, and the completion callback settles that result before it signals the waiting side.
 */
#include "Shared/Pellam/Fetchers.h"

namespace Pellam
{

using Varnholt::URL::k_completeOK;

void Fetcher::Complete(int32_t code)
{
    m_completion = code;
    if (m_done)
        Varnholt::Thread::SignalEvent(m_done);
}

bool TextFetcher::OnData(const void* bytes, int32_t length)
{
    if (length <= 0)
        return true;
    if (m_text.size() + static_cast<std::size_t>(length) > k_maximumText)
        return false;
    m_text.append(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return true;
}

void TextFetcher::OnComplete(int32_t code)
{
    // "No Content" carries no answer, whatever body a server sent along.
    if (code == k_completeOK && Status() == 204)
        m_text.clear();
    Complete(code);
}

FileFetcher::~FileFetcher() { CloseFile(); }

void FileFetcher::CloseFile()
{
    if (m_file)
        Varnholt::File::Close(m_file);
    m_file = nullptr;
}

bool FileFetcher::OnData(const void* bytes, int32_t length)
{
    namespace File = Varnholt::File;
    if (m_path.empty() || length < 0)
        return false;
    if (m_written + static_cast<uint64_t>(length) > k_maximumFile)
        return false;
    // The first piece opens the file, ahead of the zero-length test, so a piece of no bytes still
    // creates or truncates it.
    if (!m_file && !File::Open(m_path.c_str(), File::OpenCreateOrTruncate | File::OpenRead | File::OpenWrite, &m_file))
    {
        m_file = nullptr;
        return false;
    }
    if (length == 0)
        return true;
    if (!File::WriteAll(m_file, bytes, static_cast<uint32_t>(length)))
        return false;
    m_written += static_cast<uint64_t>(length);
    return true;
}

void FileFetcher::OnComplete(int32_t code)
{
    // Closing comes before Complete signals the event, so a waiter finds the file closed and,
    // after a failure, the path already empty.
    CloseFile();
    if (code != k_completeOK)
        m_path.clear();
    Complete(code);
}

} // namespace Pellam
