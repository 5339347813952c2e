/*
 * Produces the output of a repack element: a converter chosen by keyword copies, decodes or
 * patches its inputs, writes an empty file, or puts a delete marker in an archive. Inputs come
 * through OpenRepackInput or Converter::Load, and results pass through the shared work buffers, so
 * two conversions must not overlap. A failed read, decode or patch may be attempted again under
 * RepackRetryPolicy, which switches the stacked archives to retry mode; the converters that use it
 * therefore end with ReopenArchives(0). A failure of the target is not retried, and an output that
 * was opened is ended by either Close or Abort.
 */
#include "FileOperations/ConverterKinds.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "FileUtilities.h"
#include "InstallerFile.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "OggToWav.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/DeleteFile.h"
#include "PatchContainer.h"
#include "RepackTargets/RepackTarget.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/File/StreamingSeam.h"

namespace
{

// 2^32, the first size a 32-bit count cannot hold: 0xFFFFFFFF bytes still pass, one more is
// refused.
constexpr std::uint64_t k_fourGiB = 0x100000000ull;

const ArchiveSearchList& SearchListOf(const std::uint32_t* channels, int input)
{
    // The same index selects an input's path, MD5 and channel. The list is returned by reference,
    // and ReopenArchives rewrites its entries in place, so a later attempt searches the reopened
    // archives.
    return g_installerState.GetArchiveSearchList(static_cast<std::int32_t>(channels[input]));
}

InstallerStatus CancelStatus()
{
    // Same wording as the streaming waits in Converter.cpp, so a stop reads alike whether it ended
    // a wait or a copy.
    return InstallerStatus(CANCEL, FormatLocalized(IsStreamingActive() ? "{InstallationHalted}" : "{InstallCanceled}"));
}

// The input of one pass-through attempt, open from its archive or disk.
struct PassthroughInput
{
    // At most one of krvFile and diskFile is open after a successful open; RepackMediaError relies
    // on that to name the place a read failed.
    KRVFile krvFile;
    InstallerFile diskFile;
    // Obtained from whichever of the two objects is open and not released here, so it is used only
    // while this struct lives.
    Varnholt::IOUnit* unit = nullptr;
    std::string resolvedPath;
    std::uint64_t size = 0;
};

// Opens input 0 and asks its size; an input the 32-bit sizes of the targets
// cannot carry is refused before anything is written.
InstallerStatus OpenPassthroughInput(const std::string& input, const std::uint8_t* md5,
                                     const ArchiveSearchList& searchList, PassthroughInput& opened)
{
    // No stored CRC is asked for: the bytes are passed on without a checksum comparison here.
    const InstallerStatus status = OpenRepackInput(input.c_str(), md5, searchList, &opened.krvFile, &opened.diskFile,
                                                   &opened.unit, opened.resolvedPath, nullptr);
    if (status.IsFatal())
        return status;
    const std::string shown = ToSlashPath(opened.resolvedPath);
    if (opened.unit == nullptr || !opened.unit->GetSize(&opened.size))
        return InstallerStatus(ERROR, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                                      "(PassthroughConverter::Repack)",
                                                      0, shown.c_str()));
    if (opened.size >= k_fourGiB)
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} "
                                                      "(PassthroughConverter::Repack)",
                                                      ToSlashPath(input).c_str()));
    return status;
}

// Copies the open input to the open output in chunks. A read failure is the
// attempt's status (and is retried); a write failure or a stop request goes
// into the overall status.
InstallerStatus CopyChunks(RepackTarget* target, PassthroughInput& input, std::uint32_t chunk,
                           InstallerStatus& overall)
{
    // The cast loses nothing, because OpenPassthroughInput has refused sizes of 4 GiB and more.
    const std::uint32_t size = static_cast<std::uint32_t>(input.size);
    RepackWorkBuffer& buffer = g_firstWorkBuffer;
    // With size 10 and chunk 4 the reads are 4, 4 and 2 bytes at offsets 0, 4 and 8. An empty
    // input skips the loop, which also keeps the progress divisions below from dividing by zero.
    for (std::uint32_t offset = 0; offset < size;) {
        // Capping n at what is left means offset ends exactly on size and cannot wrap, even close
        // to 4 GiB.
        const std::uint32_t n = std::min(size - offset, chunk);
        std::uint32_t done = 0;
        // A short read counts as a failure too, otherwise stale buffer bytes would reach the
        // output.
        if (!input.unit->Read(buffer.Data(), offset, n, &done) || done != n)
            return RepackMediaError(input.krvFile, input.diskFile);
        // Progress moves half a chunk after the read and the other half after the write. For size
        // 10 and chunk 4 it shows 0.2, 0.4, 0.6, 0.8, 0.9 and 1.0.
        g_progressBar.SetProgress((static_cast<float>(offset) + static_cast<float>(n) / 2) / static_cast<float>(size));
        if (InstallerEngine::IsCancelRequested()) {
            // Kept out of the returned status, so the caller does not take a stop for a read
            // failure and try again.
            overall.Combine(CancelStatus());
            break;
        }
        overall.Combine(target->Write(buffer.Data(), n));
        if (overall.IsFatal())
            break;
        offset += n;
        g_progressBar.SetProgress(static_cast<float>(offset) / static_cast<float>(size));
    }
    // Means only that no read failed. The caller has to look at overall to learn whether the copy
    // was stopped or a write went wrong.
    return InstallerStatus();
}

} // namespace

InstallerStatus PassthroughConverter::Repack(RepackTarget* target, const std::string* inputs,
                                             const std::uint32_t* channels, const std::uint8_t (*md5s)[16],
                                             const std::string& to, const std::string& options, std::uint32_t size,
                                             bool sizeIsEstimate)
{
    RepackRetryPolicy retry;
    // Two statuses are kept apart: overall gathers what ends the conversion, attempt holds only
    // the latest read failure. A read failure that a later attempt overcomes thus never reaches
    // the result.
    InstallerStatus overall;
    InstallerStatus attempt;
    std::uint64_t inputSize = 0;
    while (retry.AllowsAttempt(attempt)) {
        attempt = InstallerStatus();
        // Every attempt reads through a fresh unit, so a retry reads the
        // archives the retry policy reopened.
        PassthroughInput input;
        // The input is local to the loop body, so it is destroyed before the loop condition runs
        // again and the retry policy closes the archive it was reading from.
        const InstallerStatus opened = OpenPassthroughInput(inputs[0], md5s[0], SearchListOf(channels, 0), input);
        if (opened.IsFatal()) {
            // A failed open ends the conversion at once; only failures while reading are tried
            // again.
            overall.Combine(opened);
            break;
        }
        // Saved outside the loop for the size comparison at the end, when the input itself is
        // gone.
        inputSize = input.size;
        const std::uint32_t whole = static_cast<std::uint32_t>(input.size);
        // The buffer holds the whole file unless the target accepts pieces and the file exceeds
        // k_wholeLimit. A target without partial writes therefore gets a single Write of
        // everything, however large the file.
        const std::uint32_t chunk =
            target->SupportsPartialWrites() && whole > k_wholeLimit ? k_chunkSize : whole;
        g_firstWorkBuffer.Resize(0);
        g_firstWorkBuffer.Resize(chunk);
        // An open that fails leaves the loop without Abort, since there is no output to end.
        overall.Combine(target->Open(to, inputs[0], whole, options));
        if (overall.IsFatal())
            break;
        attempt = CopyChunks(target, input, chunk, overall);
        if (!attempt.IsFatal()) {
            // A failed write or a stop discards the output; a warning keeps it.
            overall.Combine(overall.IsFatal() ? target->Abort() : target->Close());
            break;
        }
        // The partial output is discarded first, because the next attempt opens the same path
        // again and copies from offset 0.
        attempt.Combine(target->Abort());
    }
    // Matters when the attempts ran out: the last read failure becomes the result. After a
    // successful copy attempt holds no failure.
    overall.Combine(attempt);
    // Checked only when nothing worse than a message has happened, so a failed or stopped copy
    // does not also complain about its size. An exact list size of 1000 with an input of 998 bytes
    // gives the warning, yet the output is kept.
    if (overall.GetLevel() <= MESSAGE && !sizeIsEstimate && inputSize != size)
        overall.Combine(InstallerStatus(WARNING, FormatString("File size of \"%s\" (%u bytes) doesn't match installer "
                                                              "file list size (%u bytes). (PassthroughConverter::Repack)",
                                                              ToSlashPath(inputs[0]).c_str(),
                                                              static_cast<unsigned>(inputSize),
                                                              static_cast<unsigned>(size))));
    // Also true when the second attempt was refused because an archive could not be reopened, so
    // those that were reopened still leave retry mode.
    if (retry.Retried())
        ReopenArchives(0);
    return overall;
}

InstallerStatus EmptyFileConverter::Repack(RepackTarget* target, const std::string*, const std::uint32_t*,
                                           const std::uint8_t (*)[16], const std::string& to,
                                           const std::string& options, std::uint32_t, bool)
{
    // With a size of 0, WriteBufferToTarget opens and closes the output without calling Write. The
    // buffer may still hold the previous conversion's bytes, hence the reset.
    g_firstWorkBuffer.Resize(0);
    return WriteBufferToTarget(target, g_firstWorkBuffer, to, std::string(), options);
}

InstallerStatus KarvoCopyConverter::Repack(RepackTarget* target, const std::string* inputs,
                                           const std::uint32_t* channels, const std::uint8_t (*md5s)[16],
                                           const std::string& to, const std::string&, std::uint32_t, bool)
{
    const ArchiveSearchList& searchList = SearchListOf(channels, 0);
    // Built up front because two checks below return it: an empty search list, and a list in which
    // no entry could be searched.
    const InstallerStatus nowhere(
        ERROR, FormatLocalized("No archive is open on channel %u to copy \"%s\" from. {ContactTechSupport} "
                               "(KarvoCopyConverter::Repack)",
                               static_cast<unsigned>(channels[0]), ToSlashPath(inputs[0]).c_str()));
    // Members are copied between archives only: there is no disk fallback.
    if (searchList.empty())
        return nowhere;
    KRVFile krvFile;
    std::string resolvedPath;
    // Passing no disk file is allowed only with a non-empty list, as OpenRepackInput asserts that
    // one was given otherwise. The check above must stay ahead of this call.
    InstallerStatus status =
        OpenRepackInput(inputs[0].c_str(), md5s[0], searchList, &krvFile, nullptr, nullptr, resolvedPath, nullptr);
    if (status.IsFatal())
        return status;
    // The status can be good with nothing open: entries without an archive are skipped, and so are
    // reused archives when the MD5 is all zero. If every entry is skipped, no attempt is made and
    // no error arises.
    if (!krvFile.IsOpen())
        return nowhere;
    status.Combine(target->DoKRVCopy(krvFile, to));
    return status;
}

InstallerStatus DeleteMarkerConverter::Repack(RepackTarget* target, const std::string*, const std::uint32_t*,
                                              const std::uint8_t (*)[16], const std::string& to, const std::string&,
                                              std::uint32_t, bool)
{
    // The marker goes straight into the target's own archive, so the target's Open, Write and
    // Close are not involved.
    QFileArchive archive = nullptr;
    const InstallerStatus status = target->GetKRVArchive(&archive);
    if (status.IsFatal())
        return status;
    if (!QFileCreateDeleteMarker(archive, to.c_str()))
        return InstallerStatus(ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} "
                                                      "(DeleteMarkerConverter::Repack)",
                                                      ToSlashPath(DescribeLocation(archive)).c_str()));
    return status;
}

InstallerStatus OggConverter::Repack(RepackTarget* target, const std::string* inputs, const std::uint32_t* channels,
                                     const std::uint8_t (*md5s)[16], const std::string& to,
                                     const std::string& options, std::uint32_t, bool)
{
    RepackRetryPolicy retry;
    InstallerStatus status;
    bool decoded = false;
    while (!decoded && retry.AllowsAttempt(status)) {
        // Assigning, not combining, drops the previous attempt's failure, so a successful retry
        // does not return an old error.
        status = Load(inputs[0].c_str(), md5s[0], SearchListOf(channels, 0), g_firstWorkBuffer, nullptr);
        if (status.IsFatal())
            continue;
        // The encoded input stays in the first buffer while the second receives the result. A
        // decoding failure leads to a fresh load, which helps when the bytes were read wrongly
        // without a read error.
        status.Combine(InstallerDecompressOgg(g_firstWorkBuffer.Data(), g_firstWorkBuffer.Size(), g_secondWorkBuffer));
        decoded = !status.IsFatal();
    }
    // The target is first touched here, after the retries, so a failed decode leaves no partial
    // output to discard.
    if (decoded)
        status.Combine(WriteBufferToTarget(target, g_secondWorkBuffer, to, inputs[0], options));
    if (retry.Retried())
        ReopenArchives(0);
    return status;
}

namespace
{

// One patch of a chain, with attempts of its own: the container of input i
// is applied to source (input 0, loaded on the first patch when the container
// needs it) into result. *retried is set when it took more than one attempt.
InstallerStatus ApplyOnePatch(const std::string* inputs, const std::uint32_t* channels,
                              const std::uint8_t (*md5s)[16], int i, bool isFirst, RepackWorkBuffer& source,
                              RepackWorkBuffer& result, bool* applied, bool* retried)
{
    RepackRetryPolicy retry;
    InstallerStatus status;
    *applied = false;
    while (!*applied && retry.AllowsAttempt(status)) {
        // The container always uses the second buffer; the first and third are taken by source and
        // result.
        status = Converter::Load(inputs[i].c_str(), md5s[i], SearchListOf(channels, i), g_secondWorkBuffer, nullptr);
        if (status.IsFatal())
            continue;
        // Stays 0 for a source read from disk and for the later patches of a chain, whose source
        // is a result made in memory.
        std::uint32_t storedCRC = 0;
        // Later patches must not load input 0, as source then holds the previous patch's result.
        // That result also survives a retry, so only the container is read again.
        if (isFirst && VNUpdate::PTCRequiresSource(g_secondWorkBuffer.Data(), g_secondWorkBuffer.Size())) {
            status.Combine(Converter::Load(inputs[0].c_str(), md5s[0], SearchListOf(channels, 0), source, &storedCRC));
            if (status.IsFatal())
                continue;
        }
        status.Combine(VNUpdate::PTCApply(inputs[i].c_str(), g_secondWorkBuffer.Data(), g_secondWorkBuffer.Size(),
                                          source.Data(), source.Size(), storedCRC, result));
        *applied = !status.IsFatal();
    }
    *retried = retry.Retried();
    return status;
}

// Hands the new file of a patch to the repack target as it is made. The
// target is opened with the first piece (or at the end, for an empty file);
// a failed open or write is kept, and ends the patch without a retry, as a
// failed write of a whole buffer does.
class TargetSink : public VNUpdate::PatchOutputSink
{
  public:
    // The size is that of the complete new file, needed because the target is opened before all of
    // its bytes exist.
    TargetSink(RepackTarget* target, const std::string& to, const std::string& sourcePath, std::uint32_t size,
               const std::string& options)
        : m_target(target), m_to(to), m_sourcePath(sourcePath), m_options(options), m_size(size)
    {
    }

    bool Take(const std::uint8_t* bytes, std::uint32_t size) override
    {
        if (!Open())
            return false;
        m_status.Combine(m_target->Write(bytes, size));
        return !m_status.IsFatal();
    }

    // Reports trouble with the target only. A patch that fails by itself leaves this false, which
    // is how ApplySinglePatch decides whether to retry.
    bool Failed() const { return m_status.IsFatal(); }

    // Ends the output: closed when the file is complete and every write
    // went well, discarded otherwise. The status is the target's.
    InstallerStatus Finish(bool complete)
    {
        if (complete)
            Open();
        // Reached when the patch failed before its first piece, or when the open itself failed;
        // neither leaves an output to close or discard.
        if (!m_open)
            return m_status;
        m_open = false;
        const bool keep = complete && !m_status.IsFatal();
        m_status.Combine(keep ? m_target->Close() : m_target->Abort());
        return m_status;
    }

  private:
    bool Open()
    {
        // A separate flag from m_open, so a failed open is remembered and not repeated with the
        // next piece.
        if (!m_tried) {
            m_tried = true;
            m_status.Combine(m_target->Open(m_to, m_sourcePath, m_size, m_options));
            m_open = !m_status.IsFatal();
        }
        return m_open;
    }

    RepackTarget* m_target;
    // The strings are held by reference and must outlive the sink.
    const std::string& m_to;
    const std::string& m_sourcePath;
    const std::string& m_options;
    std::uint32_t m_size;
    InstallerStatus m_status;
    bool m_tried = false;
    bool m_open = false;
};

// The usual case of a single patch: a difference container's new file goes
// to the target through a window of the first work buffer's inline bytes as
// it is made, so that only the container and the source are held whole.
// Other containers are applied whole and written as before.
InstallerStatus ApplySinglePatch(RepackTarget* target, const std::string* inputs, const std::uint32_t* channels,
                                 const std::uint8_t (*md5s)[16], int i, const std::string& to,
                                 const std::string& options, bool* retried)
{
    RepackRetryPolicy retry;
    InstallerStatus status;
    bool finished = false;
    RepackWorkBuffer& source = g_thirdWorkBuffer;
    while (!finished && retry.AllowsAttempt(status)) {
        status = Converter::Load(inputs[i].c_str(), md5s[i], SearchListOf(channels, i), g_secondWorkBuffer, nullptr);
        if (status.IsFatal())
            continue;
        // The pointer stays valid for the whole attempt because the source is loaded into the
        // third buffer, leaving the second alone.
        const std::uint8_t* container = g_secondWorkBuffer.Data();
        const std::uint32_t length = g_secondWorkBuffer.Size();
        std::uint32_t storedCRC = 0;
        if (VNUpdate::PTCRequiresSource(container, length)) {
            status.Combine(Converter::Load(inputs[0].c_str(), md5s[0], SearchListOf(channels, 0), source, &storedCRC));
            if (status.IsFatal())
                continue;
        }
        if (!VNUpdate::PTCIsDifference(container, length)) {
            status.Combine(VNUpdate::PTCApply(inputs[i].c_str(), container, length, source.Data(), source.Size(),
                                              storedCRC, g_firstWorkBuffer));
            if (status.IsFatal())
                continue;
            // Set before the write, whose failure is final: the patch itself succeeded, and
            // applying it again would not help the target.
            finished = true;
            status.Combine(WriteBufferToTarget(target, g_firstWorkBuffer, to, inputs[0], options));
            break;
        }
        g_firstWorkBuffer.Resize(0);
        // Exactly 4 MiB is the largest size that still fits inside the object; one byte more would
        // take a heap block.
        g_firstWorkBuffer.Resize(RepackWorkBuffer::k_inlineSize);
        // A new sink for each attempt, so that a retry opens the output again and starts from its
        // first byte.
        TargetSink sink(target, to, inputs[0], VNUpdate::PTCTargetSize(container, length), options);
        const InstallerStatus applied =
            VNUpdate::PTCApplyToSink(inputs[i].c_str(), container, length, source.Data(), source.Size(), storedCRC,
                                     g_firstWorkBuffer.Data(), g_firstWorkBuffer.Size(), sink);
        // Tested before the patch's own status: a refused piece may make the patch fail as well,
        // and looking at that first would retry a target failure.
        if (sink.Failed()) {
            status.Combine(sink.Finish(false));
            finished = true;
            break;
        }
        if (applied.IsFatal()) {
            // What the target took of a file that could not be made whole
            // is discarded before the next attempt.
            sink.Finish(false);
            status.Combine(applied);
            continue;
        }
        // Combined before Finish so that warnings from the patch are kept alongside the result of
        // closing the output.
        status.Combine(applied);
        status.Combine(sink.Finish(true));
        finished = true;
    }
    *retried = retry.Retried();
    return status;
}

} // namespace

InstallerStatus PatchConverter::Repack(RepackTarget* target, const std::string* inputs, const std::uint32_t* channels,
                                       const std::uint8_t (*md5s)[16], const std::string& to,
                                       const std::string& options, std::uint32_t, bool)
{
    g_firstWorkBuffer.Resize(0);
    // The third buffer is the first patch's source. A container that needs none leaves it
    // unloaded, and without this reset it would be handed bytes of an earlier conversion.
    g_thirdWorkBuffer.Resize(0);
    int patches = 0;
    int onlyPatch = 0;
    for (int i = 1; i < k_inputCount; ++i) {
        if (!inputs[i].empty()) {
            ++patches;
            // Meaningful only when the count ends at 1, as each further patch overwrites it.
            onlyPatch = i;
        }
    }
    if (patches == 1) {
        bool retried = false;
        const InstallerStatus status =
            ApplySinglePatch(target, inputs, channels, md5s, onlyPatch, to, options, &retried);
        if (retried)
            ReopenArchives(0);
        return status;
    }
    // Patches 1, 2 and 3 run from third to first buffer, first to third, then third to first
    // again. Swapping pointers avoids copying a whole file between steps.
    RepackWorkBuffer* result = &g_firstWorkBuffer;
    RepackWorkBuffer* source = &g_thirdWorkBuffer;
    InstallerStatus status;
    // Follows the first patch applied, not index 1, since empty inputs are skipped: with patches
    // at 3 and 5, input 3 is the first.
    bool isFirst = true;
    bool allApplied = true;
    bool anyRetried = false;
    for (int i = 1; i < k_inputCount; ++i) {
        if (inputs[i].empty())
            continue;
        bool applied = false;
        bool retried = false;
        status.Combine(ApplyOnePatch(inputs, channels, md5s, i, isFirst, *source, *result, &applied, &retried));
        anyRetried = anyRetried || retried;
        if (!applied) {
            allApplied = false;
            break;
        }
        // The result is the source of the next patch.
        std::swap(result, source);
        isFirst = false;
    }
    // After the last swap the finished file is in *source, not *result.
    if (allApplied)
        status.Combine(WriteBufferToTarget(target, *source, to, inputs[0], options));
    // One return to normal mode covers the whole chain, however many of its patches were retried.
    if (anyRetried)
        ReopenArchives(0);
    return status;
}

InstallerStatus CopyPatchConverter::Repack(RepackTarget* target, const std::string* inputs,
                                           const std::uint32_t* channels, const std::uint8_t (*md5s)[16],
                                           const std::string& to, const std::string& options, std::uint32_t, bool)
{
    RepackRetryPolicy retry;
    InstallerStatus status;
    bool applied = false;
    while (!applied && retry.AllowsAttempt(status)) {
        status = Load(inputs[0].c_str(), md5s[0], SearchListOf(channels, 0), g_firstWorkBuffer, nullptr);
        if (status.IsFatal())
            continue;
        if (VNUpdate::PTCRequiresSource(g_firstWorkBuffer.Data(), g_firstWorkBuffer.Size())) {
            // Ends without a retry: this converter has only the container to offer, and reading it
            // again would not supply a source.
            status = InstallerStatus(ERROR, FormatString("The source data for a patch file could not be located. "
                                                         "(Patch: \"%s\". Output: \"%s\".) "
                                                         "(CopyPatchConverter::Repack)",
                                                         ToSlashPath(inputs[0]).c_str(), ToSlashPath(to).c_str()));
            break;
        }
        status.Combine(VNUpdate::PTCApply(inputs[0].c_str(), g_firstWorkBuffer.Data(), g_firstWorkBuffer.Size(),
                                          nullptr, 0, 0, g_secondWorkBuffer));
        applied = !status.IsFatal();
    }
    if (applied)
        status.Combine(WriteBufferToTarget(target, g_secondWorkBuffer, to, inputs[0], options));
    if (retry.Retried())
        ReopenArchives(0);
    return status;
}

// Matching is exact and case-sensitive, so "RAW" is not "raw". A null or unknown keyword yields an
// empty pointer, which the caller must check for; otherwise the caller owns the new converter.
std::unique_ptr<Converter> CreateConverter(const char* keyword)
{
    if (keyword == nullptr)
        return nullptr;
    if (std::strcmp(keyword, "raw") == 0)
        return std::make_unique<PassthroughConverter>();
    if (std::strcmp(keyword, "emptyfile") == 0)
        return std::make_unique<EmptyFileConverter>();
    if (std::strcmp(keyword, "krvcopy") == 0)
        return std::make_unique<KarvoCopyConverter>();
    if (std::strcmp(keyword, "deletemarker") == 0)
        return std::make_unique<DeleteMarkerConverter>();
    if (std::strcmp(keyword, "ogg") == 0)
        return std::make_unique<OggConverter>();
    if (std::strcmp(keyword, "patch") == 0)
        return std::make_unique<PatchConverter>();
    if (std::strcmp(keyword, "copypatch") == 0)
        return std::make_unique<CopyPatchConverter>();
    return nullptr;
}
