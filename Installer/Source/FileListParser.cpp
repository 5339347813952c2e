/*
 * Reads an installer file list and turns its elements into operations appended to an
 * OperationList. The three loaders meet in LoadFileListFromUnit, which resets the symbols and the
 * thread's expansion budget before a parser runs over the unit. Each element goes through the
 * start or end tag table to a handler, which creates operations, changes Symbols or the installer
 * state, or restates a deprecated tag by dispatching current tags through the same tables.
 * Handlers depend on document order: a replace affects what is expanded after it, and nonfatal
 * ends are matched to their starts by a stack.
 */
#include "FileListParser.h"

#include <atomic>
#include <cstring>

#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileOperations/InstallStructure.h"
#include "FileOperations/Nonfatal.h"
#include "InstallerFile.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "KeywordTable.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Patcher/PatchCommands.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

namespace
{

// The attribute list of an end tag, and of a synthesised element without
// attributes.
const char* k_noAttributes[] = {nullptr, nullptr};

// Null selects the program's own tables. The atomic covers the pointer alone, so the tables it
// points to must stay alive and unchanged while a parser uses them.
std::atomic<const FileListTags*> s_currentTags{nullptr};

// Attribute text expanded by the running parse; one parse runs per thread.
thread_local std::uint64_t t_expandedTotal = 0;

// Lets a std::string be built from text that may be null, which the language does not allow
// directly.
const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// The attribute list of a synthesised element: (name, value) pairs whose
// value is not empty, in the order added.
class SynthesizedAttributes
{
  public:
    // Dropping empty values keeps an attribute the deprecated element lacked absent from the new
    // one, instead of present but blank.
    void Add(const char* name, const std::string& value)
    {
        if (value.empty())
            return;
        m_texts.emplace_back(name);
        m_texts.push_back(value);
    }
    // The pointers refer into m_texts, so the object must outlive the dispatched element, and a
    // later Add can invalidate them. One pair such as path and "Uninstall.xml" yields four
    // entries: both texts, then two nulls.
    const char** Get()
    {
        m_pointers.clear();
        for (const std::string& text : m_texts)
            m_pointers.push_back(text.c_str());
        // Two nulls keep the list in whole pairs, and an empty list then has the same shape as
        // k_noAttributes.
        m_pointers.push_back(nullptr);
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

  private:
    std::vector<std::string> m_texts;
    std::vector<const char*> m_pointers;
};

// Symbols' single-pass substitution, stopping as soon as the result would
// pass limit: the whole expansion is never built when it is too large.
bool SubstituteBounded(const std::string& text, std::size_t limit, std::string& out)
{
    // For "{A}x" with A set to "bc", open is 0 and close is 2, so "bc" is appended and from
    // becomes 3; the tail "x" makes 3 characters. A limit of 2 fails at that tail. On failure out
    // may hold a partial result, so callers must not use it.
    out.clear();
    std::size_t from = 0, open = 0, close = 0;
    while (FindSymbolReference(text, from, open, close))
    {
        const std::size_t literal = open - from;
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::string* value = Symbols.Find(name.c_str());
        // An undefined name gets the table's substitute text, held in a named local so that
        // replacement can refer to either string without a copy.
        const std::string missing = value == nullptr ? Symbols.UnmappedSymbolSubstitution(name.c_str()) : "";
        const std::string& replacement = value != nullptr ? *value : missing;
        // Tested before either append, so out does not grow past limit at any point.
        if (out.size() + literal > limit || out.size() + literal + replacement.size() > limit)
            return false;
        out.append(text, from, literal);
        out.append(replacement);
        // Scanning resumes after the closing brace in the source text, not in the inserted value,
        // so a symbol whose value names itself cannot loop.
        from = close + 1;
    }
    if (out.size() + (text.size() - from) > limit)
        return false;
    out.append(text, from, std::string::npos);
    return true;
}

InstallerStatus ExpansionLimitStatus()
{
    return InstallerStatus(ERROR, FormatLocalized("An attribute value of the installer file list expands "
                                                  "beyond its limit. {ContactTechSupport} "
                                                  "(FileListParser::ExpandAttribute)"));
}

} // namespace

// --- Tag tables ----------------------------------------------------------

const FileListTags& CurrentFileListTags()
{
    // Loaded once into a local, so a concurrent SetFileListTags cannot change the pointer between
    // the null test and its use.
    const FileListTags* tags = s_currentTags.load();
    return tags != nullptr ? *tags : ProgramFileListTags();
}

// Returns the previous setting, possibly null, so that a caller can put it back afterwards. A
// parser takes its tables when constructed, so one already running is not switched.
const FileListTags* SetFileListTags(const FileListTags* tags)
{
    return s_currentTags.exchange(tags);
}

const FileListTags& ProgramFileListTags()
{
    // Both tables are built before the struct that points at them, and as statics they last until
    // the program ends.
    static const FileListTagTable start(ProgramStartTagEntries());
    static const FileListTagTable end(ProgramEndTagEntries());
    static const FileListTags tags{&start, &end};
    return tags;
}

// --- Loading -------------------------------------------------------------

InstallerStatus LoadFileListFromUnit(Varnholt::IOUnit* unit, const char* displayPath, OperationList& operations)
{
    // Values a `replace` set for an earlier list never reach this one.
    Symbols.ResetToDefaults();
    // The total is kept per thread and not per parser, so without this reset an earlier list on
    // the same thread would use up this one's allowance.
    FileListParser::ResetExpansionBudget();
    std::uint64_t size = 0;
    // This rejects early only when the unit can tell its size. A null unit or an unknown size
    // passes on, which is why the parser is given the same limit below.
    if (unit != nullptr && unit->GetSize(&size) && size > FileListParser::k_maximumDocumentSize)
        return InstallerStatus(ERROR, FormatLocalized("The installer file list \"%s\" is larger than 64 MiB. "
                                                      "{ContactTechSupport} (FileListParser::Load)",
                                                      ToSlashPath(OrEmpty(displayPath)).c_str()));
    FileListParser parser(operations);
    parser.SetSizeLimit(FileListParser::k_maximumDocumentSize);
    return parser.InternalLoad(unit, displayPath);
}

InstallerStatus LoadFileListFromFile(const char* path, OperationList& operations)
{
    // LoadFileListFromUnit resets again, but it is not reached when the open fails; doing it here
    // leaves the default symbols in place in that case too.
    Symbols.ResetToDefaults();
    InstallerFile file;
    InstallerStatus result = file.Open(path);
    if (result.IsFatal())
        return result;
    // The unit is obtained from file, which therefore has to stay in scope until the load returns.
    // Combining keeps any message the open produced.
    result.Combine(LoadFileListFromUnit(file.GetIOUnit(), path, operations));
    return result;
}

InstallerStatus LoadFileListFromArchive(QFileArchive archive, const char* memberName, OperationList& operations)
{
    // Done before the open for the same reason as in LoadFileListFromFile: a member that cannot be
    // opened still leaves no earlier replacements behind.
    Symbols.ResetToDefaults();
    KRVFile member;
    InstallerStatus result = member.OpenFromArchive(memberName, archive);
    if (result.IsFatal())
        return result;
    result.Combine(LoadFileListFromUnit(member.GetIOUnit(), memberName, operations));
    return result;
}

// --- The parser ----------------------------------------------------------

FileListParser::FileListParser(OperationList& operations)
    : m_operations(operations), m_tags(CurrentFileListTags())
{
}

FileListParser::~FileListParser() = default;

void FileListParser::ResetExpansionBudget()
{
    t_expandedTotal = 0;
}

// Applies two limits, one to the single value and one to everything this thread has expanded since
// the last reset. The text is built in a local, so on failure expanded keeps its old content and
// nothing is charged.
InstallerStatus FileListParser::ExpandAttribute(const char* value, std::string& expanded)
{
    std::string result;
    if (!SubstituteBounded(OrEmpty(value), k_maximumExpandedValue, result) ||
        t_expandedTotal + result.size() > k_maximumExpandedTotal)
        return ExpansionLimitStatus();
    t_expandedTotal += result.size();
    expanded = std::move(result);
    return InstallerStatus();
}

// Charges the budget for text that was not produced by ExpandAttribute. The subtraction cannot
// wrap, because both functions test before they add and so keep the total at or below its maximum;
// adding size first could overflow.
InstallerStatus FileListParser::ChargeExpansion(std::size_t size)
{
    if (size > k_maximumExpandedTotal - t_expandedTotal)
        return ExpansionLimitStatus();
    t_expandedTotal += size;
    return InstallerStatus();
}

// Settles what an element's creation came to. With an operation, it is appended and the status
// passed on. Without one, a status above MESSAGE already explains the failure; a milder one would
// let the element vanish unnoticed, so it becomes an ERROR naming the line.
InstallerStatus FileListParser::AppendCreated(FileOperationPointer operation, InstallerStatus status)
{
    if (operation != nullptr)
    {
        // Appended even with an ERROR: the parse fails through the status.
        m_operations.Append(std::move(operation));
        // StartNonfatal compares this count before and after to learn whether an operation was
        // made, and FinishNonfatal checks it against the maximum, so it must move with each
        // append.
        ++m_created;
        return status;
    }
    if (status.GetLevel() <= MESSAGE)
        return InstallerStatus(ERROR, FormatLocalized("Unknown XML parse error on line %u. {ContactTechSupport} "
                                                      "(FileListParser::CreateOp)",
                                                      static_cast<unsigned>(GetCurrentLine())));
    return status;
}

InstallerStatus FileListParser::TooManyOperations() const
{
    return InstallerStatus(ERROR, FormatLocalized("The installer file list holds more than %u operations. "
                                                  "{ContactTechSupport} (FileListParser::CreateOp)",
                                                  static_cast<unsigned>(k_maximumOperations)));
}

InstallerStatus FileListParser::BeginDocument()
{
    return InstallerStatus();
}

// Text between tags is accepted and dropped; what the handlers here use comes from tag names and
// attributes.
InstallerStatus FileListParser::CharacterData(const char*, int)
{
    return InstallerStatus();
}

InstallerStatus FileListParser::EndDocument()
{
    return InstallerStatus();
}

InstallerStatus FileListParser::StartElement(const char* name, const char** attributes)
{
    return RunStartTag(name, attributes);
}

InstallerStatus FileListParser::EndElement(const char* name)
{
    return RunEndTag(name);
}

// Entry point for elements read from the document and for synthesised ones alike, so both reach
// the same handlers. A null attribute list is replaced by the empty one, sparing handlers a null
// test.
InstallerStatus FileListParser::RunStartTag(const char* name, const char** attributes)
{
    return m_tags.start->Parse(*this, name, attributes != nullptr ? attributes : k_noAttributes);
}

// Both tables take an attribute list, so an end tag, which has none, is given the empty one.
InstallerStatus FileListParser::RunEndTag(const char* name)
{
    return m_tags.end->Parse(*this, name, k_noAttributes);
}

// Accepts an element without looking at its attributes, so an unknown attribute raises no error
// here.
InstallerStatus FileListParser::DoNothing(const char**)
{
    return InstallerStatus();
}

// --- replace ---------------------------------------------------------------

namespace
{

// Receives one element's values while the shared table is parsed. The setters copy the text, so
// nothing refers to the parser's attribute memory afterwards.
struct ReplaceFields
{
    std::string symbol;
    std::string with;
    InstallerStatus SetSymbol(const char* value)
    {
        symbol = OrEmpty(value);
        return InstallerStatus();
    }
    InstallerStatus SetWith(const char* value)
    {
        with = OrEmpty(value);
        return InstallerStatus();
    }
};

struct ReuseFields
{
    std::string path;
    InstallerStatus SetPath(const char* value)
    {
        path = OrEmpty(value);
        return InstallerStatus();
    }
};

} // namespace

InstallerStatus FileListParser::CreateSymbol(const char** attributes)
{
    // A replace inside a skipped section must not change the symbols that later, active elements
    // expand.
    if (IsSkipping())
        return InstallerStatus();
    // Static because it holds just names and member pointers; the values go into the local fields,
    // so elements do not affect one another.
    static const AttributeParser<ReplaceFields> table = {
        {"symbol", &ReplaceFields::SetSymbol},
        {"with", &ReplaceFields::SetWith},
    };
    // Both taken as written: a replacement is expanded where it is used.
    ReplaceFields fields;
    const InstallerStatus status = table.ParseAll(fields, attributes);
    if (status.IsFatal())
        return status;
    // Only the symbol is required. An empty or absent with passes and defines the symbol as empty
    // text.
    if (fields.symbol.empty())
        return InstallerStatus(ERROR, FormatLocalized("A replace tag is missing its symbol. {ContactTechSupport} "
                                                      "(FileListParser::CreateSymbol)\n"));
    // Takes effect for attributes expanded from here on and lasts until the next ResetToDefaults.
    Symbols.SetSymbol(fields.symbol.c_str(), fields.with.c_str());
    return status;
}

// --- reuse_archive -----------------------------------------------------------

InstallerStatus FileListParser::ReuseArchive(const char** attributes)
{
    if (IsSkipping())
        return InstallerStatus();
    static const AttributeParser<ReuseFields> table = {
        {"path", &ReuseFields::SetPath},
    };
    ReuseFields fields;
    const InstallerStatus status = table.ParseAll(fields, attributes);
    if (status.IsFatal())
        return status;
    if (fields.path.empty())
        return InstallerStatus(ERROR, FormatLocalized("A reuse archive tag is missing its path. "
                                                      "{ContactTechSupport} (FileListParser::ReuseArchive)\n"));
    // The path comes from the file list and becomes a disk path: it must
    // stay below the original install folder.
    if (!Patcher::IsContainedPatchPath(fields.path))
        return InstallerStatus(ERROR, FormatLocalized("Unsafe reuse archive path \"%s\". {ContactTechSupport} "
                                                      "(FileListParser::ReuseArchive)",
                                                      fields.path.c_str()));
    // Without an absolute folder the join would name a path relative to the
    // archive library's base path; nothing is opened, as for a failed open.
    const std::string* folder = Symbols.Find("OriginalInstallPath");
    // None of these cases is an error: the element succeeds without adding an archive.
    if (folder == nullptr || folder->empty() || IsAbsolutePath(*folder).IsFatal())
        return status;
    // The separator is added only if the folder lacks one: "C:\App" and "data\a" give
    // "C:\App\data\a".
    const std::string archivePath = EnsureTrailingChar(*folder, '\\') + fields.path;
    const std::int32_t order = g_installerState.GetArchiveOrder();
    // The number is used up before the open, so a failed open leaves a gap and does not hand the
    // same number to the next archive. A stored order of 3 opens this archive with 9 and leaves 4.
    g_installerState.SetArchiveOrder(order + 1);
    QFileArchive archive = nullptr;
    // A failed open is passed over without a message. An opened handle is not closed here; it goes
    // on to g_installerState.
    if (QFileOpenArchive(archivePath.c_str(), order + 6, 0, &archive) && archive != nullptr)
        g_installerState.PushReusedArchive(archive);
    return status;
}

// --- copy, extract, move -----------------------------------------------------

namespace
{

// Reads a deprecated form's attributes into the fields the table numbers,
// each expanded. An attribute the table lacks ends the element at once:
// nothing is synthesised from it.
InstallerStatus ReadDeprecatedAttributes(const char** attributes, const KeywordTable& names, std::string* fields,
                                         const char* handler)
{
    // Names and values alternate, hence the step of two; a null name ends the list, and a null
    // list reads as empty.
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
    {
        std::int32_t field = 0;
        if (!names.Lookup(pair[0], field))
            return InstallerStatus(ERROR, FormatLocalized("Unrecognized attribute \"%s\". {ContactTechSupport} "
                                                          "(FileListParser::%s)",
                                                          pair[0], handler));
        // The number from the table indexes the caller's array unchecked, so each table may hold
        // only numbers below that array's k_fieldCount.
        const InstallerStatus expanded = FileListParser::ExpandAttribute(pair[1], fields[field]);
        if (expanded.IsFatal())
            return expanded;
    }
    return InstallerStatus();
}

} // namespace

// Restates the old element as a repack inside a repack_into. From "a" and to "b" become a
// repack_into of type "file" around a repack with input0 "a" and to "b". The result starts as the
// deprecation warning, and what the new tags report is combined into it.
InstallerStatus FileListParser::SynthesizeCopyOp(const char** attributes)
{
    InstallerStatus result(WARNING, FormatLocalized("The <copy> and <extract> tags are deprecated. (Used on line "
                                                    "%d of the installer file list.) {ContactTechSupport} "
                                                    "(FileListParser::SynthesizeCopyOp)",
                                                    static_cast<int>(GetCurrentLine())));
    // The warning is returned even for a skipped element; only the synthesis is left out.
    if (IsSkipping())
        return result;
    enum Field : std::int32_t
    {
        k_input,
        k_to,
        k_size,
        k_typeAndCreator,
        k_conflict,
        k_uninstall,
        k_fieldCount
    };
    // "from" and "input0" share one field, so if an element has both, the one listed later wins.
    static const KeywordTable names("from", k_input, "input0", k_input, "to", k_to, "size", k_size,
                                    "type_and_creator", k_typeAndCreator, "conflict", k_conflict, "uninstall",
                                    k_uninstall, static_cast<const char*>(nullptr));
    std::string fields[k_fieldCount];
    const InstallerStatus read = ReadDeprecatedAttributes(attributes, names, fields, "SynthesizeCopyOp");
    if (read.IsFatal())
        return read;
    // The prefix is added only to a real value: "abcd" becomes "type_and_creator/abcd", while an
    // empty one stays empty and Add drops it.
    const std::string options =
        fields[k_typeAndCreator].empty() ? std::string() : "type_and_creator/" + fields[k_typeAndCreator];
    SynthesizedAttributes target;
    target.Add("type", "file");
    target.Add("conflict", fields[k_conflict]);
    target.Add("uninstall", fields[k_uninstall]);
    target.Add("options", options);
    SynthesizedAttributes repack;
    repack.Add("input0", fields[k_input]);
    repack.Add("to", fields[k_to]);
    repack.Add("size", fields[k_size]);
    // The repack has to run between the start and end of its repack_into. No status is tested in
    // between, so the end tag is dispatched even after an error and the pair stays balanced.
    result.Combine(RunStartTag("repack_into", target.Get()));
    result.Combine(RunStartTag("repack", repack.Get()));
    result.Combine(RunEndTag("repack_into"));
    return result;
}

// Expresses a move as a delete of the source path and a repack of the same path to its
// destination. As with copy, the deprecation warning is returned even when the element is skipped.
InstallerStatus FileListParser::SynthesizeMoveOp(const char** attributes)
{
    InstallerStatus result(WARNING, FormatLocalized("The <move> tag is deprecated. (Used on line %d of the "
                                                    "installer file list.) {ContactTechSupport} "
                                                    "(FileListParser::SynthesizeMoveOp)",
                                                    static_cast<int>(GetCurrentLine())));
    if (IsSkipping())
        return result;
    enum Field : std::int32_t
    {
        k_from,
        k_to,
        k_optional,
        k_fieldCount
    };
    static const KeywordTable names("from", k_from, "to", k_to, "optional", k_optional,
                                    static_cast<const char*>(nullptr));
    std::string fields[k_fieldCount];
    const InstallerStatus read = ReadDeprecatedAttributes(attributes, names, fields, "SynthesizeMoveOp");
    if (read.IsFatal())
        return read;
    // The optional text serves twice: as written it is passed to the delete, and as a flag it
    // decides whether the repack is wrapped in nonfatal.
    const bool optional = ParseAttributeFlag(fields[k_optional].c_str());
    SynthesizedAttributes deletion;
    deletion.Add("type", "file");
    deletion.Add("path", fields[k_from]);
    deletion.Add("optional", fields[k_optional]);
    deletion.Add("__use_source_path__", "1");
    SynthesizedAttributes target;
    target.Add("type", "file");
    SynthesizedAttributes repack;
    repack.Add("input0", fields[k_from]);
    repack.Add("to", fields[k_to]);
    // An estimate of one byte: the size is known only once the source is.
    repack.Add("size", "1?");
    result.Combine(RunStartTag("delete", deletion.Get()));
    result.Combine(RunStartTag("repack_into", target.Get()));
    // Only the repack is enclosed. Start and end test the same constant flag, so neither can
    // appear without the other.
    if (optional)
        result.Combine(RunStartTag("nonfatal", k_noAttributes));
    result.Combine(RunStartTag("repack", repack.Get()));
    if (optional)
        result.Combine(RunEndTag("nonfatal"));
    result.Combine(RunEndTag("repack_into"));
    return result;
}

// --- nonfatal ----------------------------------------------------------------

InstallerStatus FileListParser::StartNonfatal(const char** attributes)
{
    // The status alone does not tell whether an operation was appended, so the count is compared
    // around the call.
    const std::uint32_t before = m_created;
    const InstallerStatus status = CreateOp<BeginNonfatal>(attributes);
    // Pushed on failure as well, so that each end tag pops the entry of its own start. If an outer
    // element made an operation and an inner one did not, the stack is true, false: the inner end
    // adds nothing and the outer end closes the block.
    m_nonfatalOpened.push_back(m_created != before);
    return status;
}

InstallerStatus FileListParser::FinishNonfatal(const char**)
{
    // An end with no recorded start is ignored, since back and pop_back on an empty vector are
    // undefined.
    if (m_nonfatalOpened.empty())
        return InstallerStatus();
    const bool opened = m_nonfatalOpened.back();
    m_nonfatalOpened.pop_back();
    if (!opened)
        return InstallerStatus();
    // The end operation is created directly and not through CreateOp, so the limit is tested here.
    // The entry is already popped by then, which keeps the stack in step even on this error.
    if (m_created >= k_maximumOperations)
        return TooManyOperations();
    FileOperationPointer operation;
    InstallerStatus status = EndNonfatal::Create(operation, k_noAttributes);
    return AppendCreated(std::move(operation), std::move(status));
}

// --- install -----------------------------------------------------------------

InstallerStatus FileListParser::StartInstall(const char** attributes)
{
    // One element yields two operations from the same attributes, with BeginInstall requested
    // before OpenPass.
    InstallerStatus result = CreateOp<BeginInstall>(attributes);
    result.Combine(CreateOp<OpenPass>(attributes));
    return result;
}

InstallerStatus FileListParser::EndInstall(const char**)
{
    InstallerStatus result;
    if (Conditions::IsSet("Win32"))
    {
        // The uninstall data of a Windows install, written beside the
        // uninstall location.
        SynthesizedAttributes location;
        location.Add("location", "uninstall");
        SynthesizedAttributes data;
        data.Add("path", "Uninstall.xml");
        // The target element must be open when the uninstall data tag is dispatched and closed
        // again afterwards. These tags go through the tables, just as if the list had contained
        // them.
        result.Combine(RunStartTag("target", location.Get()));
        // A defined BaseUninstallRegistryKey selects updating the uninstall data; otherwise it is
        // created.
        const char* writer =
            InstallerProductData.Contains("BaseUninstallRegistryKey") ? "update_uninstall_data" : "create_uninstall_data";
        result.Combine(RunStartTag(writer, data.Get()));
        result.Combine(RunEndTag("target"));
    }
    // Requested last and on every platform, so the uninstall data operations come before the end
    // of the install in the list.
    result.Combine(CreateOp<FinishInstall>(k_noAttributes));
    return result;
}
