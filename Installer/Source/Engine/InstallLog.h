// The HTML install log: one file in the game folder, named by the product
// data's LogFileName, to which every run that installs or patches adds one
// entry at the top.
//
// The file is, byte for byte:
//
//   header | entry start | title | entry middle | lines | entry end | older
//
// where "older" is the previous file without its header (its entries and the
// footer), or the footer alone for a new log. The five template pieces come
// from the data files "InstallLogTemplate/BaseHeader.html",
// "EntryStartToTitle.html", "EntryTitleToContent.html",
// "EntryContentToEnd.html" and "BaseFooter.html" (used byte for byte), or,
// when any of them cannot be loaded or is larger than 64 KiB, all five
// built-in pieces. The previous file is kept only while it is below 256 KiB
// and begins with the header and ends with the footer; it is never parsed.
//
// Every line is HTML-escaped and ends in CR LF; warnings and errors carry the
// localised "{Warning}: " and "{Error}: ". The entry title (the patch title)
// holds markup and is written as it is.
//
// A new log is written under a fresh name beside the old one (created
// exclusively), synced and renamed over it: a failed or killed write leaves
// the old log as it was.
//
// Lines arrive from the main thread and the install thread; every change and
// the write hold the object's lock.
//
// The rest of the installer adds lines through the seam's InstallLog
// (Seams/EngineServices.h), which the program's engine services forward to
// the process-wide object here.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "InstallerStatus.h"

namespace Engine
{

// Template pieces larger than this count as failed to load.
inline constexpr std::uint32_t k_maximumTemplatePiece = 64 * 1024;
// An older log of this size or larger starts a new log.
inline constexpr std::uint32_t k_maximumReusedLog = 256 * 1024;

class InstallLog
{
  public:
    // The pieces in file order.
    enum Piece
    {
        k_header,
        k_entryStartToTitle,
        k_entryTitleToContent,
        k_entryContentToEnd,
        k_footer,
        k_pieceCount,
    };

    // The entry title: the patch title unless a test gives another.
    using TitleFunction = std::function<std::string()>;

    InstallLog();
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;

    // Empties the pending lines and the previous log; loaded pieces stay.
    void Clear();
    // Loads the pieces (on the first call only) and the previous log at
    // path. SUCCESS, or the status of reading a previous log that passed
    // the size check.
    InstallerStatus Open(const char* path);
    // Appends the text, escaped, with CR LF.
    void AddLine(const char* text);
    // Appends the status's text marked by its level; an empty text adds
    // nothing.
    void AddStatus(const InstallerStatus& status);
    // True when no line is pending.
    bool IsEmpty() const;
    // Writes the whole log to path (see above). The worst status of the
    // steps, the last of equal ones.
    InstallerStatus Write(const char* path);

    // The pending lines as they will be written.
    std::string PendingText() const;
    // The entry title (tests).
    void SetTitleFunction(TitleFunction title);

    // The built-in header for a log whose LogFileName expands to name.
    static std::string BuiltInHeader(const std::string& logFileName);
    static const char* DataFileOf(Piece piece);

  private:
    void LoadPieces();
    void UseBuiltInPieces();
    void ReadPreviousLog(const char* path, InstallerStatus& status);
    std::vector<std::string_view> Compose(const std::string& title) const;

    mutable std::mutex m_mutex;
    std::string m_pending;
    bool m_templatesLoaded = false;
    std::string m_previous;
    std::string m_pieces[k_pieceCount];
    TitleFunction m_title;
};

// The process-wide log.
InstallLog& GetInstallLog();

// The log's path: the chosen install path followed by "{LogFileName}.html"
// expanded; "" (no log) when the product data has no LogFileName, or when
// its value is rooted or holds a "." or ".." component, since the name is
// outside input that becomes a path in the game folder.
std::string GetInstallLogPath();

// True when a name from outside input stays below the folder it is joined
// to: not rooted, and no "." or ".." component, with either separator.
bool IsContainedDataName(const std::string& name);

} // namespace Engine
