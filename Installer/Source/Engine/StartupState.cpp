/*
 * Turns the command line into option values with popt and holds them, with the bootstrap,
 * install-path and launch details that start-up works out later, in one block of state behind a
 * mutex. A parse fills a private result, makes relative file options absolute, checks the values
 * and then replaces the stored options and patch list in one step, even when it failed. Start-up
 * parses first and then reads the values back through accessors that return copies, so callers on
 * other threads hold no references into the state.
 */
#include "Engine/StartupState.h"

#include <popt.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "Streaming/StreamingServices.h"
#include "System/File/FileStack.h"
#include "System/Services/Services.h"
#include "System/String/String.h"

namespace
{

// The slot arrays are indexed directly by option number, so toolsPatching has to stay the highest
// one. MakeFileOptionsAbsolute indexes without a range check, and a higher number in k_options
// would reach past the array.
constexpr std::int32_t k_optionSlots = InstallerOptions::toolsPatching + 1;

struct OptionName
{
    const char* name;
    std::int32_t index;
    // The value names a file: a relative one is made absolute.
    bool isFilePath;
};

// The option table: names are case-sensitive, as popt compares them.
constexpr OptionName k_options[] = {
    {"path", InstallerOptions::path, true},
    {"conditions", InstallerOptions::conditions, false},
    {"errors", InstallerOptions::errors, true},
    {"nondestructive", InstallerOptions::nondestructive, false},
    {"forceincremental", InstallerOptions::forceincremental, false},
    {"externalpatchcmd", InstallerOptions::externalpatchcmd, true},
    {"externallocalizationxml", InstallerOptions::externallocalizationxml, true},
    {"externalproductdataxml", InstallerOptions::externalproductdataxml, true},
    {"weaksignaturecheck", InstallerOptions::weaksignaturecheck, false},
    {"destination", InstallerOptions::destination, true},
    {"skippostlaunch", InstallerOptions::skippostlaunch, false},
    {"nopatchnotes", InstallerOptions::nopatchnotes, false},
    {"patchlist", InstallerOptions::patchlist, false},
    {"hiddenProcessing", InstallerOptions::hiddenProcessing, false},
    {"hiddenPort", InstallerOptions::hiddenPort, false},
    {"toolsPatching", InstallerOptions::toolsPatching, false},
};
constexpr std::size_t k_optionCount = sizeof k_options / sizeof k_options[0];

struct State
{
    std::array<std::string, k_optionSlots> options;
    std::vector<std::string> patchList;
    std::string applicationDirectory;
    std::string bootstrapExecutable;
    std::string bootstrapPath;
    std::string installPath;
    std::string postLaunchProgram;
    bool autostart = false;
    bool gameStreaming = false;
};

// Guards the whole of g_state. The mutex is not recursive, so code that holds it must not call
// another accessor of this state.
std::mutex g_lock;
State g_state;

// What one parse collects before it replaces the state.
struct Parse
{
    std::array<std::string, k_optionSlots> options;
    std::vector<std::string> patchList;
};

bool IsOptionIndex(std::int32_t index)
{
    // Zero is excluded because popt table entries that are no option of ours, such as the callback
    // entry, carry the value 0.
    return index > 0 && index < k_optionSlots;
}

// Called by popt for every option it accepts (the table's callback entry
// comes first, so it hears all of them): the value goes into the option's
// slot, and "patchlist" values are also collected in order.
void PatchListOptionCallback(poptContext, poptCallbackReason reason, const poptOption* option,
                             const char* argument, const void* data)
{
    if (reason != POPT_CALLBACK_REASON_OPTION || !option || !data)
        return;
    // popt hands the callback the descrip field of its table entry as data, and RunOptionLoop puts
    // the address of its Parse there.
    Parse& parse = *static_cast<Parse*>(const_cast<void*>(data));
    const char* value = argument ? argument : "";
    // A repeated option overwrites its slot, while the patch list keeps each value: "--patchlist=a
    // --patchlist=b" leaves "b" in the slot and a, b in the list.
    if (IsOptionIndex(option->val))
        parse.options[option->val] = value;
    if (option->longName && Varnholt::String::EqualI(option->longName, "patchlist"))
        parse.patchList.emplace_back(value);
}

// The option's name without a "=value" the user typed after it.
std::string OptionWord(const char* argument)
{
    std::string word = argument ? argument : "";
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos)
        word.resize(equals);
    return word;
}

InstallerStatus ParseFailure(const char* format, const std::string& subject)
{
    return MakeErrorStatus(FormatString(format, subject.c_str()));
}

// Runs popt over the whole line. Parsing goes on after a bad option, so the
// options after it still take effect; the first failure is kept.
InstallerStatus RunOptionLoop(int argc, const char* const* argv, Parse& parse)
{
    // Two entries more than the options: the callback in front and the terminator popt needs at
    // the end. The options have no storage pointer of their own, so their values reach the Parse
    // only through the callback.
    std::array<poptOption, k_optionCount + 2> table{};
    table[0] = {nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&PatchListOptionCallback), 0,
                reinterpret_cast<const char*>(&parse), nullptr};
    for (std::size_t i = 0; i < k_optionCount; ++i)
        table[i + 1] = {k_options[i].name, '\0', POPT_ARG_STRING, nullptr, k_options[i].index, nullptr, nullptr};
    table[k_optionCount + 1] = POPT_TABLEEND;

    poptContext context = poptGetContext(nullptr, argc, const_cast<const char**>(argv), table.data(), 0);
    if (!context)
        return MakeErrorStatus("The command line could not be read.");
    InstallerStatus status;
    int result;
    // popt answers -1 at the end of the line and lower numbers for errors. The loop does not stop
    // at an error, and the fatal check keeps a later one from replacing the first message.
    while ((result = poptGetNextOpt(context)) != -1)
    {
        if (result >= 0 || status.IsFatal())
            continue;
        const std::string word = OptionWord(poptBadOption(context, POPT_BADOPTION_NOALIAS));
        if (result == POPT_ERROR_NOARG)
            status = ParseFailure("The command-line option \"%s\" needs a value.", word);
        else
            status = ParseFailure("Unknown command-line option \"%s\".", word);
    }
    // Words left over are looked at only after the loop, so a bad option is reported ahead of a
    // stray argument. The text belongs to the context, so the message has to be built before the
    // context is freed.
    if (const char** rest = poptGetArgs(context); rest && *rest && !status.IsFatal())
        status = ParseFailure("Unexpected command-line argument \"%s\".", *rest);
    poptFreeContext(context);
    return status;
}

bool IsRootedPath(const std::string& path)
{
    return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

// Empty values stay empty, because adding the base would make an option that was not given count
// as set. With the start directory "/work", "logs/run.txt" becomes "/work/logs/run.txt". If the
// start directory is unknown, relative values are kept as typed.
void MakeFileOptionsAbsolute(Parse& parse, const std::string& startDirectory)
{
    if (startDirectory.empty())
        return;
    const std::string base = EnsureTrailingChar(startDirectory, '/');
    for (const OptionName& option : k_options)
    {
        std::string& value = parse.options[option.index];
        if (option.isFilePath && !value.empty() && !IsRootedPath(value))
            value = base + value;
    }
}

// The checks a value needs before start-up may use it.
InstallerStatus CheckValues(const Parse& parse)
{
    // The length is measured after the path was made absolute, so the start directory counts
    // towards it: 1023 characters pass, 1024 fail.
    const std::string& path = parse.options[InstallerOptions::path];
    if (path.size() > Engine::k_maximumPathOption)
        return MakeErrorStatus(FormatString("The path given with --path is longer than %u characters.",
                                            static_cast<unsigned>(Engine::k_maximumPathOption)));
    const std::string& port = parse.options[InstallerOptions::hiddenPort];
    if (!port.empty())
    {
        std::uint32_t number = 0;
        // Five digits are enough for 65535. "65536" passes the digit test but fails the range
        // test, "0" fails the lower bound, and "000080" is refused for its length although its
        // number would fit. After a non-digit the sum is meaningless, but valid is already false
        // and decides alone.
        bool valid = port.size() <= 5;
        for (char c : port)
        {
            valid = valid && c >= '0' && c <= '9';
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!valid || number < 1 || number > 65535)
            return ParseFailure("Invalid port \"%s\" for --hiddenPort.", port);
    }
    return InstallerStatus();
}

// Cuts after the last separator of either kind and keeps it, so that file names can be appended
// directly: "/Apps/Setup.app" gives "\Apps\". A bare name has no folder part and gives "".
std::string FolderPartOf(const std::string& path)
{
    const std::size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return std::string();
    return ToBackslashPath(path.substr(0, last + 1));
}

} // namespace

namespace Engine
{

InstallerStatus ParseCommandLine(int argc, const char* const* argv, const std::string& startDirectory)
{
    Parse parse;
    InstallerStatus status;
    if (argc > 0 && argv)
        status = RunOptionLoop(argc, argv, parse);
    // Done even after a failed parse, because the message log named by "--errors" is needed to
    // report that very failure.
    MakeFileOptionsAbsolute(parse, startDirectory);
    if (!status.IsFatal())
        status = CheckValues(parse);
    // Parsing ran without the lock; only the replacement needs it. Options missing from this line
    // end up empty, whatever an earlier parse had stored.
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.options = std::move(parse.options);
    g_state.patchList = std::move(parse.patchList);
    return status;
}

InstallerStatus ParseCommandLine(const Varnholt::System::CommandLine& arguments,
                                 const std::string& startDirectory)
{
    return ParseCommandLine(static_cast<int>(arguments.Count()), arguments.Arguments(), startDirectory);
}

std::string GetStartDirectory()
{
    // The initialiser runs once, so later changes of the working directory do not alter the
    // answer. Start-up switches to "/" before it asks for this folder, so the first call has to
    // come earlier. A failed query is remembered too, as "".
    static const std::string s_startDirectory = [] {
        char buffer[4096] = {};
        if (!Varnholt::File::GetWorkingDirectory(buffer, sizeof buffer))
            return std::string();
        return std::string(buffer);
    }();
    return s_startDirectory;
}

std::string InstallerOption(std::int32_t index)
{
    if (!IsOptionIndex(index))
        return std::string();
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.options[index];
}

// Skips the parse's steps: the text is neither made absolute nor checked for length, and the next
// ParseCommandLine replaces it.
void InstallerSetPathOption(const char* path)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.options[InstallerOptions::path] = path ? path : "";
}

std::vector<std::string> InstallerGetPatchList()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.patchList;
}

// Empties only the collected list; the "patchlist" option slot keeps its last value.
void InstallerClearPatchList()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.patchList.clear();
}

std::uint16_t InstallerGetHiddenPort()
{
    // InstallerOption takes the lock itself, so it must not be held here.
    const std::string port = InstallerOption(InstallerOptions::hiddenPort);
    if (port.empty())
        return k_defaultHiddenPort;
    // The parse has checked it: decimal, 1 to 65535.
    return static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
}

std::string InstallerGetApplicationDirectory()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.applicationDirectory;
}

void InstallerSetApplicationDirectory(const char* folder)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.applicationDirectory = folder ? folder : "";
}

std::string InstallerGetBootstrapExecutable()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.bootstrapExecutable;
}

std::string InstallerGetBootstrapPath()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.bootstrapPath;
}

void InstallerSetBootstrapExecutable(const char* path)
{
    const std::string executable = path ? path : "";
    // Both fields change under one hold, so no reader meets a new executable beside the old
    // folder.
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.bootstrapExecutable = executable;
    g_state.bootstrapPath = FolderPartOf(executable);
}

std::string InstallerGetInstallPath()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.installPath;
}

// Stored exactly as given; the caller brings the path into internal form first, as
// PresetDestination does.
void InstallerSetInstallPath(const char* path)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.installPath = path ? path : "";
}

bool InstallerIsAutostartInstall()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.autostart;
}

void InstallerSetAutostartInstall(bool autostart)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.autostart = autostart;
}

bool InstallerIsGameStreaming()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.gameStreaming;
}

void InstallerInitializeGameStreaming(const char* manifestPath)
{
    const bool found = manifestPath && Varnholt::File::IsPlainFile(manifestPath);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_state.gameStreaming = found;
    }
    // Started after the lock is released, so that slow work does not block the accessors and code
    // it runs may call them.
    if (found)
        InitializeStreaming(manifestPath);
}

void InstallerSetPostLaunchProgram(const char* path)
{
    const std::string program = ToSlashPath(path ? path : "");
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.postLaunchProgram = program;
}

std::string InstallerGetPostLaunchProgram()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state.postLaunchProgram;
}

// The remembered start directory lies outside g_state and survives this.
void ResetStartupState()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_state = State();
}

} // namespace Engine
