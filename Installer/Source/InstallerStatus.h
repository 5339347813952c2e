// InstallerStatus: the result of every fallible step of the installer, and the
// two formatters that build the texts it carries.
//
// A status is a level and a finished text. Results of several steps are
// combined into one: the later status wins when its level is at least the
// kept one, so a sequence reports the last of its worst statuses.
//
// Texts a player reads are message templates: printf formats whose words are
// references in braces into the localisation table ("{CouldntCreateFile%s}").
// FormatLocalized replaces the references first and then fills in the
// arguments, so argument values (paths holding braces, for instance) are never
// taken for references. Texts not meant for translation use FormatString.
//
// A status is a plain value and is copied between threads freely.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>

#include "System/String/String.h"

// The five levels. Above WARNING a status is fatal: the current phase stops.
enum InstallerLevel : std::int32_t
{
    SUCCESS = 0, // the step did what it should
    MESSAGE = 1, // information for the log
    WARNING = 2, // shown to the user; the run goes on
    ERROR = 3,   // the step failed
    CANCEL = 4,  // stopped by the user or by a refused request
};

class InstallerStatus
{
  public:
    // SUCCESS with an empty text.
    InstallerStatus() = default;
    explicit InstallerStatus(std::int32_t level) : m_level(level) {}
    InstallerStatus(std::int32_t level, std::string message)
        : m_level(level), m_message(std::move(message))
    {
    }

    std::int32_t GetLevel() const { return m_level; }
    const std::string& GetMessage() const { return m_message; }
    const char* GetText() const { return m_message.c_str(); }

    // ERROR and CANCEL.
    bool IsFatal() const { return m_level > WARNING; }

    // Takes over next's level and text when next's level is greater than or
    // equal to the kept one; a lower level never replaces a higher one.
    void Combine(const InstallerStatus& next);

    // The status as an optional object reports it: ERROR and CANCEL become
    // WARNING with the same text; the lower levels stay.
    InstallerStatus LoweredForOptional() const;

    // The level's name as the message log prints it, exactly seven
    // characters: "SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL".
    const char* GetLevelName() const { return GetLevelName(m_level); }
    // "UNKNOWN" for a number that is no level.
    static const char* GetLevelName(std::int32_t level);

    bool operator==(const InstallerStatus& other) const = default;

  private:
    std::int32_t m_level = SUCCESS;
    std::string m_message;
};

// An ERROR with the text as it stands, not localised: developer texts such as
// "Archive stack is unbalanced. (InstallerState::PopArchive)".
InstallerStatus MakeErrorStatus(const char* text);
inline InstallerStatus MakeErrorStatus(const std::string& text)
{
    return MakeErrorStatus(text.c_str());
}

// The longest text either formatter returns, in bytes. A longer result is cut
// there; a UTF-8 character the cut would split is dropped whole.
inline constexpr std::uint32_t k_maximumMessageLength = 1023;

// Formats through the core's printf engine (which refuses "%n"); a null
// format gives "".
std::string FormatString(const char* format, ...) VARNHOLT_PRINTF_FORMAT(1, 2);
std::string VFormatString(const char* format, va_list arguments) VARNHOLT_PRINTF_FORMAT(1, 0);

// Replaces every "{Key}" of the format through InstallerLocalization in one
// pass, left to right, then formats the result with the arguments. A key may
// carry conversion directives ("{CouldntRename%sTo%s}"); its localised value
// is used as the format of those arguments only when its conversions take
// the same kinds of argument as the key's, in order or numbered ("%2$s").
// Any other value, and a key the table lacks, is shown as "<Key>", whose own
// directives then take the arguments. The compiler checks every call against
// the template: its directives, inside and outside the braces, are the ones
// the arguments fill.
std::string FormatLocalized(const char* format, ...) VARNHOLT_PRINTF_FORMAT(1, 2);
std::string VFormatLocalized(const char* format, va_list arguments) VARNHOLT_PRINTF_FORMAT(1, 0);

// The engine's name for FormatLocalized; the same function.
std::string LocalizedFormat(const char* format, ...) VARNHOLT_PRINTF_FORMAT(1, 2);
