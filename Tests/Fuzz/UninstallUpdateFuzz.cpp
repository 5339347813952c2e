// Feeds arbitrary bytes to the uninstall-file updater as an old
// "Uninstall.xml", merged with a small fixed set of deletions and installs.
// Whatever the bytes, nothing crashes; when the updater writes an output,
// that output is a document the XML reader takes, and merging it again with
// no changes gives the same elements, attributes and text (line ends aside:
// the reader hands CR LF and CR on as LF).
#include <cstdint>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "FileOperations/UninstallData.h"
#include "FuzzDocumentUnit.h"
#include "XMLParser.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The document as one text per event, adjacent texts joined.
class Transcript final : public XMLParser
{
  public:
    std::vector<std::string> events;

  protected:
    InstallerStatus BeginDocument() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        std::string event = std::string("<") + name;
        for (const char** a = attributes; *a != nullptr; a += 2)
            event += std::string(" ") + a[0] + "=" + a[1] + '\0';
        events.push_back(event);
        m_inText = false;
        return InstallerStatus();
    }
    InstallerStatus CharacterData(const char* data, int length) override
    {
        std::string text;
        for (int i = 0; i < length; ++i)
            text += data[i] == '\r' ? '\n' : data[i];
        if (!m_inText)
            events.emplace_back("#");
        events.back() += text;
        m_inText = true;
        return InstallerStatus();
    }
    InstallerStatus EndElement(const char* name) override
    {
        events.push_back(std::string("</") + name);
        m_inText = false;
        return InstallerStatus();
    }
    InstallerStatus EndDocument() override { return InstallerStatus(); }

  private:
    bool m_inText = false;
};

std::vector<std::string> TranscriptOf(const std::string& document, bool* parsed)
{
    Varnholt::IOUnit* unit =
        FuzzSupport::MakeDocumentUnit(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
    Transcript transcript;
    *parsed = !transcript.InternalLoad(unit, "\\Fuzz\\Uninstall.xml").IsFatal();
    Varnholt::IOUnit::Release(unit);
    return transcript.events;
}

// The updater's output for the bytes, or false when it wrote none.
bool Merge(const std::uint8_t* data, std::size_t size, UninstallXMLUpdater& updater, std::string* output)
{
    Varnholt::IOUnit* unit = FuzzSupport::MakeDocumentUnit(data, size);
    const InstallerStatus status = updater.InternalLoad(unit, "\\Fuzz\\Uninstall.xml");
    Varnholt::IOUnit::Release(unit);
    if (status.IsFatal())
        return false;
    *output = std::string(updater.GetPendingText());
    return true;
}

NetChangeList Paths(std::initializer_list<const char*> paths)
{
    NetChangeList list;
    for (const char* path : paths)
        list.emplace(path, UninstallInfo());
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    UninstallXMLUpdater updater(Paths({"\\game\\new.txt", "\\game\\again.txt"}), Paths({"\\game\\gone.txt"}),
                                Paths({"\\game\\New"}), Paths({"\\game\\Old", "\\game\\Old\\Inner"}));
    std::string output;
    if (!Merge(data, size, updater, &output))
        return 0;

    bool parsed = false;
    const std::vector<std::string> first = TranscriptOf(output, &parsed);
    Check(parsed);

    UninstallXMLUpdater unchanged({}, {}, {}, {});
    std::string again;
    Check(Merge(reinterpret_cast<const std::uint8_t*>(output.data()), output.size(), unchanged, &again));
    const std::vector<std::string> second = TranscriptOf(again, &parsed);
    Check(parsed);
    Check(first == second);
    return 0;
}
