// Feeds arbitrary bytes to the response-header handling of downloads and to
// the URL escaping. The input is read as response header lines: the first is
// the status line, the others header fields; every line is copied into a
// block of exactly its size, so a read past a line's end is caught. The
// collected response goes through ProcessResponse with a range picked by the
// first byte; each field value also goes through the Content-Length and
// Content-Range parsers; the whole input is escaped and the result checked.
#include "Streaming/URL/HttpResponse.h"
#include "Streaming/URL/UrlEscape.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Varnholt;

namespace
{

class CountingCallback : public URL::DownloadCallback
{
public:
    explicit CountingCallback(URL::ByteRange range) : m_range(range) {}
    URL::ByteRange GetRange() override { return m_range; }
    void OnLastModified(const char* value) override
    {
        if (!value) std::abort();
    }
    bool OnData(const void*, int32_t) override { return true; }
    void OnComplete(int32_t) override { ++completions; }
    int completions = 0;

private:
    URL::ByteRange m_range;
};

void CheckEscaping(const uint8_t* data, size_t size)
{
    std::string escaped = URL::EscapeURL(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i < escaped.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(escaped[i]);
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) std::abort();
    }
    if (escaped.size() < size || escaped.size() > size * 3) std::abort();
}

void CheckValue(const std::string& value)
{
    std::unique_ptr<char[]> exact(new char[value.size() ? value.size() : 1]);
    std::memcpy(exact.get(), value.data(), value.size());
    int64_t length = 0;
    if (URL::ParseContentLength(exact.get(), value.size(), &length) && length < 0) std::abort();
    int64_t first = 0;
    if (URL::ParseContentRangeStart(exact.get(), value.size(), &first) && first < 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckEscaping(data, size);
    if (size == 0) return 0;
    const URL::ByteRange ranges[] = {{-1, -1}, {0, 99}, {1000, 1999}, {-1, 99}};
    const URL::ByteRange range = ranges[data[0] & 3];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    URL::Response response;
    bool first = true;
    size_t start = 0;
    while (start < length) {
        const void* newline = std::memchr(text + start, '\n', length - start);
        size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) + 1 : length;
        size_t lineLength = end - start;
        std::unique_ptr<char[]> line(new char[lineLength]);
        std::memcpy(line.get(), text + start, lineLength);
        if (first) {
            int32_t status = -1;
            if (URL::ParseStatusLine(line.get(), lineLength, &status)) {
                if (status < 0 || status > 999) std::abort();
                response.status = status;
            }
            first = false;
        } else {
            URL::HeaderField field;
            if (URL::SplitHeaderField(line.get(), lineLength, &field)) {
                if (field.name.empty()) std::abort();
                CheckValue(field.value);
                response.fields.push_back(std::move(field));
            }
        }
        start = end;
    }
    CountingCallback callback(range);
    bool wantsBody = URL::ProcessResponse(response, &callback);
    // A wanted body means no code yet; otherwise exactly one was delivered.
    if (callback.completions != (wantsBody ? 0 : 1)) std::abort();
    return 0;
}
