/*
 * Keeps the HTML install log, newest entry first. Open loads the template pieces once and takes
 * over an existing log that matches them; AddLine and AddStatus gather escaped text in memory;
 * Write wraps that text as one entry, puts it before the older ones and writes the whole document
 * through a working file. One mutex guards the pending text, the previous log and the title
 * function, so lines may come from several threads.
 */
#include "Engine/InstallLog.h"

#include "Engine/WorkingFile.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "InstallerFile.h"
#include "InstallerState.h"
#include "Patcher/PatcherProduct.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"

namespace Engine
{

namespace
{

// Indexed by Piece, so the order must follow its enumerators.
const char* const k_dataFiles[InstallLog::k_pieceCount] = {
    "InstallLogTemplate/BaseHeader.html",
    "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html",
    "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

const char* const k_builtInEntryStart = "<h2>";
const char* const k_builtInEntryMiddle = "</h2>\r\n<pre>\r\n";
const char* const k_builtInEntryEnd = "</pre>\r\n";
const char* const k_builtInFooter = "</body>\r\n</html>\r\n";

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first: with a suffix longer than the text the unsigned subtraction
    // would wrap round.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ToText(const Varnholt::Memory::ByteBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
}

InstallerStatus WriteError(const std::string& path)
{
    return InstallerStatus(
        ERROR, LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} (InstallLog::Write)", path.c_str()));
}

} // namespace

// The title is a function, not a string, so it is worked out at each Write with the product data
// of that moment.
InstallLog::InstallLog() : m_title([] { return Patcher::FormatPatchTitle(); }) {}

// The template pieces stay loaded; a new run starts with no text but the same layout.
void InstallLog::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear();
    m_previous.clear();
}

const char* InstallLog::DataFileOf(Piece piece) { return k_dataFiles[piece]; }

std::string InstallLog::BuiltInHeader(const std::string& logFileName)
{
    const std::string title = Varnholt::Path::GetFileName(logFileName.c_str());
    return "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
           "  <title>" +
           title +
           "</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
           "</head>\r\n<body>\r\n";
}

void InstallLog::UseBuiltInPieces()
{
    m_pieces[k_header] = BuiltInHeader(InstallerProductData.Substitute("{LogFileName}"));
    m_pieces[k_entryStartToTitle] = k_builtInEntryStart;
    m_pieces[k_entryTitleToContent] = k_builtInEntryMiddle;
    m_pieces[k_entryContentToEnd] = k_builtInEntryEnd;
    m_pieces[k_footer] = k_builtInFooter;
}

// The pieces are all from files or all built in: a log mixing the two would
// look broken and would never match itself again.
void InstallLog::LoadPieces()
{
    // Set before the files are read, so a failed load is not tried again and the built-in pieces
    // stay in use.
    m_templatesLoaded = true;
    InstallerStatus loaded;
    for (int piece = 0; piece < k_pieceCount; ++piece)
    {
        Varnholt::Memory::ByteBuffer buffer;
        const std::string path = FindDataFile(k_dataFiles[piece]);
        // The statuses are combined, so one unreadable piece of the five is enough to replace them
        // all.
        loaded.Combine(InstallerFile::ReadWhole(path.c_str(), buffer, k_maximumTemplatePiece));
        m_pieces[piece] = ToText(buffer);
    }
    if (loaded.IsFatal())
        UseBuiltInPieces();
}

// Keeps the file at path as the previous log when it can only have been
// written with the current pieces; anything else is left for a fresh log.
void InstallLog::ReadPreviousLog(const char* path, InstallerStatus& status)
{
    InstallerFile file;
    if (file.Open(path).IsFatal())
        return;
    std::uint32_t size = 0;
    if (file.GetFileSize(&size).IsFatal())
        return;
    std::size_t piecesLength = 0;
    for (const std::string& piece : m_pieces)
        piecesLength += piece.size();
    // Header, footer and entry pieces of, say, 100, 20 and 30 bytes need a file of more than 150.
    // This also ensures that the header and footer tests below cannot match overlapping text. The
    // upper limit bounds what is held in memory.
    if (size <= piecesLength || size >= k_maximumReusedLog)
        return;

    std::string previous(size, '\0');
    InstallerStatus read = file.Read(0, size, previous.data());
    if (read.IsFatal())
        return;
    if (!StartsWith(previous, m_pieces[k_header]) || !EndsWith(previous, m_pieces[k_footer]))
        return;
    // Each earlier return leaves m_previous empty and the status untouched, so a log that can't be
    // reused is no error for Open.
    m_previous = std::move(previous);
    status = read;
}

InstallerStatus InstallLog::Open(const char* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_templatesLoaded)
        LoadPieces();
    m_previous.clear();
    InstallerStatus status;
    ReadPreviousLog(path ? path : "", status);
    // An empty document of header and footer stands in, so Compose can cut the header off in the
    // same way for a new log and a reused one.
    if (m_previous.empty())
        m_previous = m_pieces[k_header] + m_pieces[k_footer];
    return status;
}

void InstallLog::AddLine(const char* text)
{
    // Escaping is done before the lock is taken to keep the locked part short.
    std::string line = XMLEscape(text ? text : "");
    line += "\r\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending += line;
}

// Takes no lock itself: AddLine locks, and the mutex can't be locked twice by one thread. A status
// without a message adds no line, whatever its level.
void InstallLog::AddStatus(const InstallerStatus& status)
{
    if (status.GetMessage().empty())
        return;
    switch (status.GetLevel())
    {
    case WARNING:
        AddLine(LocalizedFormat("{Warning}: %s", status.GetText()).c_str());
        break;
    case ERROR:
        AddLine(LocalizedFormat("{Error}: %s", status.GetText()).c_str());
        break;
    default:
        AddLine(status.GetText());
        break;
    }
}

bool InstallLog::IsEmpty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.empty();
}

std::string InstallLog::PendingText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

void InstallLog::SetTitleFunction(TitleFunction title)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_title = std::move(title);
}

// The new entry first, then the older entries and the footer.
std::vector<std::string_view> InstallLog::Compose(const std::string& title) const
{
    // The views point into the members and the caller's title, so they hold only while the mutex
    // is kept and the title lives. With a header of 100 bytes and a previous log of 500, the last
    // part is bytes 100 to 499: the older entries and their footer.
    const std::string& header = m_pieces[k_header];
    std::vector<std::string_view> parts = {header, m_pieces[k_entryStartToTitle], title,
                                           m_pieces[k_entryTitleToContent], m_pending,
                                           m_pieces[k_entryContentToEnd]};
    // A Write without an Open in this run has no previous log: the footer
    // still closes the document.
    if (m_previous.size() >= header.size())
        parts.push_back(std::string_view(m_previous).substr(header.size()));
    else
        parts.push_back(m_pieces[k_footer]);
    return parts;
}

InstallerStatus InstallLog::Write(const char* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string finalPath = ToSlashPath(path ? path : "");
    // Called with the mutex held, so a title function must not call back into this log.
    const std::string title = m_title ? m_title() : std::string();
    const std::vector<std::string_view> parts = Compose(title);
    std::uint64_t total = 0;
    for (std::string_view part : parts)
        total += part.size();
    // File offsets are 32 bits wide, so a longer document is refused before any file is created.
    if (total > 0xFFFFFFFFu)
        return WriteError(finalPath);

    InstallerFile file;
    std::string workingPath;
    InstallerStatus status = CreateWorkingFile(file, finalPath, workingPath);
    if (status.IsFatal())
        return status;

    // Each part at the offset where the one before ended; a failing write
    // does not keep the next ones from being tried.
    std::uint32_t offset = 0;
    for (std::string_view part : parts)
    {
        status.Combine(file.Overwrite(offset, std::uint32_t(part.size()), part.data()));
        offset += std::uint32_t(part.size());
    }
    // The combined status goes along, so the last step knows whether any part failed before the
    // working file takes the final name.
    return FinishWorkingFile(file, status, workingPath, finalPath, FinalName::k_replace, WriteError(finalPath));
}

InstallLog& GetInstallLog()
{
    static InstallLog s_log;
    return s_log;
}

// Accepts a name that stays below the folder it is appended to. "Logs/Install" and "..log" pass,
// since just whole components are compared; "a/../b" and "/Install" don't. An empty name passes
// too.
bool IsContainedDataName(const std::string& name)
{
    if (!name.empty() && (name[0] == '/' || name[0] == '\\'))
        return false;
    std::size_t start = 0;
    while (start <= name.size())
    {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        const std::string_view component(name.data() + start, end - start);
        if (component == "." || component == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::string GetInstallLogPath()
{
    if (!InstallerProductData.Contains("LogFileName"))
        return std::string();
    if (!IsContainedDataName(InstallerProductData.Substitute("{LogFileName}")))
        return std::string();
    // No separator is added, so the stored install path must end in one. PathChosen has to set
    // that path before it asks for this name.
    return g_installerState.GetString(k_installPath) + InstallerProductData.Substitute("{LogFileName}.html");
}

} // namespace Engine
