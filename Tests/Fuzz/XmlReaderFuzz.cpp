// Feeds arbitrary bytes to the XML reader as one document and checks what
// its subclasses rely on: the document callbacks come once each, element
// starts and ends pair up by name, and text arrives as counted bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzDocumentUnit.h"
#include "XMLParser.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

class PairingParser final : public XMLParser
{
  public:
    int begins = 0;
    int finishes = 0;
    std::vector<std::string> open;

  protected:
    InstallerStatus BeginDocument() override
    {
        ++begins;
        return InstallerStatus();
    }
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        Check(name != nullptr && attributes != nullptr);
        for (const char** a = attributes; *a != nullptr; a += 2)
            Check(a[1] != nullptr);
        open.emplace_back(name);
        // An element answer of ERROR must not stop the document.
        return open.size() % 7 == 0 ? InstallerStatus(ERROR, "seventh") : InstallerStatus();
    }
    InstallerStatus CharacterData(const char* data, int length) override
    {
        Check(data != nullptr && length > 0);
        volatile char sink = data[length - 1];
        (void)sink;
        return InstallerStatus();
    }
    InstallerStatus EndElement(const char* name) override
    {
        Check(!open.empty() && open.back() == name);
        open.pop_back();
        return InstallerStatus();
    }
    InstallerStatus EndDocument() override
    {
        ++finishes;
        return InstallerStatus();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Varnholt::IOUnit* unit = FuzzSupport::MakeDocumentUnit(data, size);
    PairingParser parser;
    const InstallerStatus status = parser.InternalLoad(unit, "\\Fuzz\\Document.xml");
    Check(parser.begins == 1);
    if (parser.finishes == 1)
    {
        // Read to its end: every element closed.
        Check(parser.open.empty());
        Check(status.GetLevel() == (parser.GetStatus().GetLevel()));
    }
    else
    {
        Check(parser.finishes == 0);
        Check(status.GetLevel() == ERROR);
        Check(status.GetMessage().rfind("Expat: ", 0) == 0);
    }
    Varnholt::IOUnit::Release(unit);
    return 0;
}
