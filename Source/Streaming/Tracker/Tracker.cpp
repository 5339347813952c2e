// The statistics announce.

#include "Streaming/Tracker/Tracker.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Platform/Bundle.h"
#include "Streaming/Fingerprint/MachineFingerprint.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Services/Services.h"
#include "System/String/String.h"

namespace
{

constexpr std::uint32_t k_textSize = 1024;
constexpr const char* k_infoHash = "WBHAVGSJSFYXIGFDOBDQ";
constexpr const char* k_port = "3781";
// An answer of the statistics service is never read; only this much of it is
// kept, so a misbehaving server cannot fill the memory.
constexpr std::size_t k_maximumResponseKept = 65536;

// Shared by every call of this module and not guarded by a lock, so setters and announces must not
// overlap.
struct TrackerState
{
    char application[k_textSize] = {};
    char version[k_textSize] = {};
    char language[k_textSize] = {};
    std::string endpoint; // empty: none chosen
    bool disabled = false;
    std::string peerId;   // empty: not made yet
    std::string key;
    bool haveTestTable = false;
    Tracker::EndpointTable testTable;
    bool (*fingerprint)(std::uint8_t out[16]) = MachineFingerprint;
};

TrackerState& State()
{
    static TrackerState state;
    return state;
}

// The program's settings folder: inside a bundle its resources' "Data/Settings/",
// in a development build the application folder's "Data/Settings/".
std::string SettingsFolder()
{
    std::string folder;
    if (!Varnholt::Platform::GetSettingsFolder(folder)) return std::string();
    return folder;
}

// Fills the table from the test table if one is set, else from the endpoints file in the settings
// folder. False means no usable table, and the caller then leaves the endpoint empty.
bool ReadEndpointTable(Tracker::EndpointTable& table)
{
    if (State().haveTestTable) {
        table = State().testTable;
        return true;
    }
    const std::string folder = SettingsFolder();
    if (folder.empty()) return false;
    const std::string path = folder + Tracker::k_statisticsEndpointsFile;
    Varnholt::File::FileInfo info = {};
    // Checked before loading, so an oversized file is never read into memory; the size actually
    // loaded is checked again below in case the file changed in between.
    if (!Varnholt::File::GetFileInfo(path.c_str(), &info) || info.size > Tracker::k_maximumEndpointsFileSize) {
        return false;
    }
    char* text = nullptr;
    std::uint32_t size = 0;
    if (!Varnholt::File::LoadFile(path.c_str(), &text, &size, 0)) return false;
    const bool parsed = size <= Tracker::k_maximumEndpointsFileSize && Tracker::ParseEndpointTable(text, size, table);
    Varnholt::Memory::Free(text);
    return parsed;
}

// An unknown locale, an unreadable table or a region without a row leaves the endpoint empty,
// which keeps Announce silent. A later SetLanguage may then try again.
void ChooseEndpoint(const char* locale)
{
    const char* region = Tracker::RegionOfLocale(locale);
    if (region[0] == '\0') return;
    Tracker::EndpointTable table;
    if (!ReadEndpointTable(table)) return;
    const auto found = table.find(region);
    if (found != table.end()) State().endpoint = found->second;
}

// The mask lets callers pass a whole byte to get its low digit: 0x2F gives F.
char HexDigitOf(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

void AppendEscapedByte(std::string& out, unsigned char byte)
{
    out.push_back('%');
    out.push_back(HexDigitOf(byte >> 4));
    out.push_back(HexDigitOf(byte));
}

// Peer id and key are made on the first announce and kept for the process.
void MakeIdentity()
{
    TrackerState& state = State();
    if (state.peerId.empty()) {
        std::uint8_t fingerprint[16];
        if (state.fingerprint(fingerprint)) {
            // Ten of the sixteen fingerprint bytes, at two hex digits each, make the 20 characters
            // of a peer id. The fallback makes the same length from values 33 to 254, which is why
            // BaseQuery escapes the id.
            for (int i = 0; i < 10; ++i) {
                state.peerId.push_back(HexDigitOf(fingerprint[i] >> 4));
                state.peerId.push_back(HexDigitOf(fingerprint[i]));
            }
        } else {
            for (int i = 0; i < 20; ++i) state.peerId.push_back(static_cast<char>(std::rand() % 222 + 33));
        }
    }
    if (state.key.empty()) {
        for (int i = 0; i < 8; ++i) state.key.push_back(static_cast<char>('0' + std::rand() % 9));
    }
}

// The part both requests share, so that started and stopped carry the same identity. MakeIdentity
// must have run before. The question mark is appended directly to the endpoint, so a table value
// must not bring its own query.
std::string BaseQuery()
{
    const TrackerState& state = State();
    std::string url = state.endpoint;
    url += "?info_hash=" + Tracker::Escape(k_infoHash, std::strlen(k_infoHash));
    url += "&peer_id=" + Tracker::Escape(state.peerId.data(), state.peerId.size());
    url += "&key=" + Tracker::Escape(state.key.data(), state.key.size());
    url += "&port=";
    url += k_port;
    url += "&uploaded=0";
    return url;
}

// Does nothing when disabled or without an endpoint, and makes no identity then either.
void Announce(const std::string& statistics)
{
    TrackerState& state = State();
    if (state.disabled || state.endpoint.empty()) return;
    MakeIdentity();
    Tracker::TrackerHttpDataDownloadCallBack callback;
    callback.Send(BaseQuery() + "&downloaded=0&left=1&event=started&stats=" +
                  Tracker::EscapeStatisticsText(statistics));
    // The stopped request goes out whatever became of the started one.
    callback.Send(BaseQuery() + "&downloaded=1&left=0&event=stopped");
}

std::string StatisticsPrefix()
{
    const TrackerState& state = State();
    return std::string("app=") + state.application + ",ver=" + state.version + ",lang=" + state.language;
}

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format.
void AppendFormatted(std::string& text, const char* format, ...) VARNHOLT_PRINTF_FORMAT(2, 3);
void AppendFormatted(std::string& text, const char* format, ...)
{
    char piece[k_textSize];
    va_list arguments;
    va_start(arguments, format);
    Varnholt::String::VPrintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    text += piece;
}

} // namespace

namespace Tracker
{

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack()
{
    m_haveEvent = Varnholt::Thread::CreateEvent(&done);
}

TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack()
{
    if (m_haveEvent) Varnholt::Thread::CloseEvent(&done);
}

bool TrackerHttpDataDownloadCallBack::OnData(const void* bytes, std::int32_t length)
{
    if (length > 0 && text.size() < k_maximumResponseKept) {
        text.append(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    // Also true for bytes that are dropped, so a full buffer is not reported as a failure.
    return true;
}

// The result code is ignored: a failed request counts as completed just like a successful one.
void TrackerHttpDataDownloadCallBack::OnComplete(std::int32_t /*code*/)
{
    m_completed = true;
    if (m_haveEvent) Varnholt::Thread::SignalEvent(&done);
}

void TrackerHttpDataDownloadCallBack::Send(const std::string& url)
{
    // Announce reuses one object for two requests. A flag left over from the first would make a
    // second request that was never built look completed.
    m_completed = false;
    DownloadURL(url.c_str(), this);
    // A request that could not even be built never completes: no wait then.
    if (m_completed && m_haveEvent) Varnholt::Thread::WaitEvent(&done);
}

void SetApplication(const char* application)
{
    Varnholt::String::Copy(State().application, application != nullptr ? application : "", k_textSize);
}

void SetVersion(const char* version)
{
    Varnholt::String::Copy(State().version, version != nullptr ? version : "", k_textSize);
}

void SetLanguage(const char* locale)
{
    Varnholt::String::Copy(State().language, locale != nullptr ? locale : "", k_textSize);
    // The first locale that yields an endpoint settles it. After deDE and then koKR, the
    // statistics say lang=koKR but still go to the EU endpoint.
    if (State().endpoint.empty() && locale != nullptr) ChooseEndpoint(locale);
}

// The error field is left out when it is 0: stage 3, status 1, error 0 adds ",stg=3,sta=1" to the
// prefix.
void SendStage(std::int32_t stage, std::int32_t status, std::int32_t error)
{
    std::string statistics = StatisticsPrefix();
    AppendFormatted(statistics, ",stg=%d", stage);
    AppendFormatted(statistics, ",sta=%d", status);
    if (error != 0) AppendFormatted(statistics, ",err=%d", error);
    Announce(statistics);
}

void SendMessage(const char* text)
{
    std::string statistics = StatisticsPrefix();
    AppendFormatted(statistics, ",msg=%s", text != nullptr ? text : "");
    Announce(statistics);
}

// Stays in force for the process; only ResetForTesting clears it.
void Disable() { State().disabled = true; }

// Ignores case, so ENus also gives US. The result is never null and points to a constant string
// the caller must not free; empty means no region.
const char* RegionOfLocale(const char* locale)
{
    static const struct
    {
        const char* locale;
        const char* region;
    } k_regions[] = {
        {"enUS", "US"}, {"esMX", "US"}, {"deDE", "EU"}, {"enGB", "EU"}, {"esES", "EU"}, {"frFR", "EU"},
        {"ruRU", "EU"}, {"koKR", "KR"}, {"zhCN", "CN"}, {"zhTW", "TW"},
    };
    if (locale == nullptr) return "";
    for (const auto& entry : k_regions) {
        if (strcasecmp(locale, entry.locale) == 0) return entry.region;
    }
    return "";
}

// All or nothing: a line without a key or an equals sign, or a repeated key, empties the table and
// returns false. Empty text is valid and gives an empty table.
bool ParseEndpointTable(const char* text, std::size_t length, EndpointTable& table)
{
    table.clear();
    std::size_t position = 0;
    while (position < length) {
        std::size_t end = position;
        while (end < length && text[end] != '\n') ++end;
        std::string line(text + position, end - position);
        // Steps over the newline. For a last line without one this passes length, which ends the
        // loop.
        position = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Only the first equals sign splits, so a value may contain more: "EU=a=b" gives the key
        // EU and the value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0 ||
            !table.emplace(line.substr(0, equals), line.substr(equals + 1)).second) {
            table.clear();
            return false;
        }
    }
    return true;
}

// Goes by length, not by a terminator, so zero bytes are escaped too. A plus sign becomes %2B,
// while a slash stays.
std::string Escape(const char* bytes, std::size_t length)
{
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        const bool kept = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= 'a' && byte <= 'z') || byte == '_' || byte == '.' || byte == '-' ||
                          byte == '/';
        if (kept) {
            out.push_back(static_cast<char>(byte));
        } else {
            AppendEscapedByte(out, byte);
        }
    }
    return out;
}

// Milder than Escape: commas and equals signs between the fields stay readable. Characters that
// would end or alter the query parameter are escaped, so "msg=a b&c" becomes "msg=a%20b%26c".
std::string EscapeStatisticsText(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || byte == '&' || byte == '#' || byte == '+' || byte == '%') {
            AppendEscapedByte(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Copies the table; null returns to the file. It chooses no endpoint itself, so it must come
// before the SetLanguage call that should use it.
void SetEndpointsForTesting(const EndpointTable* table)
{
    State().haveTestTable = table != nullptr;
    State().testTable = table != nullptr ? *table : EndpointTable();
}

// Has no effect on a peer id already made, until ResetForTesting clears it.
void SetFingerprintForTesting(bool (*fingerprint)(std::uint8_t out[16]))
{
    State().fingerprint = fingerprint != nullptr ? fingerprint : MachineFingerprint;
}

// The test table and the fingerprint function stay as set; they have their own setters.
void ResetForTesting()
{
    TrackerState& state = State();
    state.application[0] = state.version[0] = state.language[0] = '\0';
    state.endpoint.clear();
    state.disabled = false;
    state.peerId.clear();
    state.key.clear();
}

std::string EndpointForTesting() { return State().endpoint; }

} // namespace Tracker
