/*
 * Takes the replacer through the query, download, check, caching, choice and launch of a newer
 * copy, with a scripted transport in place of the network. Tests of the whole path script the
 * answers, call DownloadThread on their own thread and then compare the log, the condition, the
 * requests and the folders on disk. Others put a copy in the cache with CacheCopy and call a later
 * step directly. The replacer keeps state between calls, so loops that run it for several cases
 * reset it and remove the old folders before each round.
 */
#include "Support/ReplacerFixture.h"

namespace
{

using namespace VarnholtTest::Replacer;

// The two scripted answers, for the query and for the archive, are enough for the whole path up to
// the launch of the new copy.
TEST_F(Replacer, DownloadsChecksCachesAndLaunchesTheNewCopy)
{
    ScriptDownload("2.0.0.7");
    InstallerReplacer::DownloadThread();
    const std::string log = Log();
    EXPECT_NE(log.find("Looking for replacement installer information at '" + std::string(k_query) + "'."), std::string::npos);
    EXPECT_NE(log.find("File download succeeded."), std::string::npos);
    EXPECT_NE(log.find("Prepatch file parsing succeeded."), std::string::npos);
    EXPECT_NE(log.find("Kept karvo archive"), std::string::npos);
    EXPECT_NE(log.find("Replacement installer's version is '2.0.0.7'."), std::string::npos);
    EXPECT_NE(log.find("Move succeeded.\n"), std::string::npos);
    EXPECT_NE(log.find("Launching replacement installer version '2.0.0.7'"), std::string::npos) << log;
    EXPECT_TRUE(Conditions::IsSet(InstallerReplacer::k_conditionName));
    // Only the answer's first line was fetched.
    EXPECT_EQ(m_transport.Requests(), (std::vector<std::string>{k_query, k_copyUrl}));
    // Exactly one call of each, so a launch step that ran twice would show here. The order of the
    // two is not checked.
    EXPECT_EQ(m_bridge.CallsOf("InstallerReleaseInstanceName").size(), 1u);
    EXPECT_EQ(m_bridge.CallsOf("InstallerCancelAndQuit").size(), 1u);

    struct stat info;
    ASSERT_EQ(stat((Cache() + "/2.0.0.7/Installer.app/Contents/MacOS/installer").c_str(), &info), 0);
    // Masking with 0777 drops the file type bits of st_mode. The executable ends up as 0700 and
    // the property list as 0600, so group and others have no rights on either.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((Cache() + "/2.0.0.7/Installer.app/Contents/Info.plist").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(WaitForMarker());
    EXPECT_NE(ReadText(Marker()).find("--path=/games/Zyrhold/Zyrhold"), std::string::npos);
}

TEST_F(Replacer, GivesUpWithoutLeavingAnythingBehind)
{
    struct Case
    {
        const char* what;
        bool productUrl;
        // A response holds the status, the pieces of the body, a transfer error that fails the
        // request even with status 200, and a flag for a request that cannot be built. The 204
        // case carries a well-formed URL in its body, which shows that the status alone is enough
        // to refuse it.
        ScriptedResponse query;
        bool sign;
        const char* logged;
        // False for the cases where a query was made but gave no acceptable URL. It stays true
        // when there was no query to make, and when the archive was fetched but refused.
        bool conditionAfter;
        // Requests made in this round: 0 without a query URL, 1 when the query ended the attempt,
        // 2 when the archive was fetched as well.
        size_t requests;
    } cases[] = {
        {"no query url", false, {}, true, "This installer's data does not support downloadable replacements.", true, 0},
        {"204", true, {204, {"http://updates.example/copy.KRV"}, 0}, true,
         "Server reports no replacement installer currently available", false, 1},
        {"404", true, {404, {}, 0}, true, "Server reports no replacement installer currently available", false, 1},
        {"not a url", true, {200, {"ftp://x/y"}, 0}, true, "Server reports no replacement", false, 1},
        {"a blank in the url", true, {200, {"http://x/a b"}, 0}, true, "Server reports no replacement", false, 1},
        {"cut transfer", true, {200, {std::string(k_copyUrl)}, 1}, true, "Server reports no replacement", false, 1},
        {"unbuildable", true, {200, {}, 0, true}, true, "Server reports no replacement", false, 1},
        {"unsigned", true, {200, {std::string(k_copyUrl)}, 0}, false, "Failed to authenticate archive.\n", true, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        InstallerReplacer::ResetForTesting();
        Varnholt::Test::RemoveTree(m_root / "data");
        Conditions::Set(InstallerReplacer::k_conditionName, true);
        // Product data outlives a round, so the symbol removed for the first case has to be set
        // again for the following ones.
        if (!c.productUrl)
            InstallerProductData.ResetToDefaults();
        else
            InstallerProductData.SetSymbol("ReplacementInstallerURL", "http://updates.example/q?p=%s&b=%d&os=%s");
        ScriptDownload("2.0.0.7", c.sign);
        // Must come after ScriptDownload, which scripts good answers for both URLs. The case's own
        // answer then takes the place of the good one for the query, while the archive stays
        // available.
        m_transport.Script(k_query, c.query);
        // The transport keeps its list of requests from round to round, so the growth is compared
        // and not the total.
        const size_t before = m_transport.Requests().size();
        InstallerReplacer::DownloadThread();
        const std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Conditions::IsSet(InstallerReplacer::k_conditionName), c.conditionAfter);
        EXPECT_EQ(m_transport.Requests().size() - before, c.requests);
        EXPECT_FALSE(Exists(Cache()));
        // Only the unsigned case gets as far as parsing the archive; the others end before there
        // is a file to parse.
        if (!c.sign)
        {
            EXPECT_NE(log.find("Prepatch file parsing failed!\n"), std::string::npos);
        }
        // The failed download's temporary folder is gone.
        EXPECT_EQ(DownloadFolders(), 0);
    }
    EXPECT_FALSE(Exists(Marker()));
}

// A valid format has exactly the conversions %s, %d and %s in this order, and %% may stand for a
// percent sign. Too few, too many, another order, a width as in %10s, an unknown letter and a lone
// % at the end are refused. Handed to printf, such a format could read arguments that were not
// passed or are of another type.
TEST_F(Replacer, QueryFormats)
{
    struct Case
    {
        const char* format;
        bool valid;
    } cases[] = {
        {"http://h/?p=%s&b=%d&os=%s", true}, {"http://h/%%20?%s%d%s", true}, {"http://h/%s%s%s", false},
        {"http://h/%n%d%s", false},          {"http://h/%s%d", false},       {"http://h/%s%d%s%s", false},
        {"http://h/%s%d%s%", false},         {"http://h/%10s%d%s", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InstallerReplacer::IsValidQueryFormat(c.format), c.valid) << c.format;

    InstallerProductData.SetSymbol("ReplacementInstallerURL", "http://h/%s%s%s");
    // The condition is set first so that the last check means something: an invalid format is
    // turned down before a request is made and leaves the condition alone, unlike a query that the
    // server answers with 404.
    Conditions::Set(InstallerReplacer::k_conditionName, true);
    EXPECT_EQ(InstallerReplacer::GetReplacementURL(), "");
    EXPECT_TRUE(m_transport.Requests().empty());
    EXPECT_TRUE(Conditions::IsSet(InstallerReplacer::k_conditionName));
    EXPECT_NE(Log().find("This installer's replacement query is not valid.\n"), std::string::npos);
}

TEST_F(Replacer, ChoosesTheNewestVersionFolder)
{
    for (const char* name : {"/1.2.3.4/Installer.app", "/1.10.0.0/Installer.app", "/notes/Installer.app"})
        std::filesystem::create_directories(Cache() + name);
    EXPECT_EQ(InstallerReplacer::GetLocalReplacementPath("ZYR"), Cache() + "/1.10.0.0/Installer.app");
    // A product without a cache folder gives the empty path, not an error.
    EXPECT_EQ(InstallerReplacer::GetLocalReplacementPath("OTHER"), "");
}

// The program name is dropped and the other arguments are joined with line breaks, without their
// quotes. The game's own path is added at the end only when no --path was given. In the last case
// the quotes surround the whole argument; it must still be recognised as a path, or a second one
// would follow it.
TEST_F(Replacer, RelaunchArguments)
{
    struct Case
    {
        std::vector<const char*> argv;
        const char* expected;
    } cases[] = {
        {{"/prog", "--path=/other/Game", "--x"}, "--path=/other/Game\n--x"},
        {{"/prog", "--conditions=\"A,B\""}, "--conditions=A,B\n--path=/games/Zyrhold/Zyrhold"},
        {{"/prog"}, "--path=/games/Zyrhold/Zyrhold"},
        {{"/prog", "\"--path=/q\""}, "--path=/q"},
    };
    for (const Case& c : cases)
    {
        const Varnholt::System::CommandLine line(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(InstallerReplacer::BuildRelaunchArguments(line), c.expected);
    }
}

TEST_F(Replacer, CachedCopiesAreCheckedBeforeEveryLaunch)
{
    CacheCopy("2.0.0.7");
    const std::string copy = Cache() + "/2.0.0.7";
    const std::string executable = copy + "/Installer.app/Contents/MacOS/installer";
    const std::string pristine = ReadText(executable);
    // The untouched copy must pass first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(InstallerReplacer::VerifyCachedCopy(copy));

    struct Case
    {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture and get the folder of the copy
        // as their argument.
        void (*spoil)(const std::string& copy);
    } cases[] = {
        {"a byte changed",
         [](const std::string& c) {
             std::fstream f(c + "/Installer.app/Contents/MacOS/installer", std::ios::in | std::ios::out | std::ios::binary);
             // Opening for both reading and writing keeps the contents, so one byte is overwritten
             // in place. The size stays the same, and a check of sizes alone would miss the
             // change.
             f.seekp(100);
             f.put('\x7f');
         }},
        {"an extra file", [](const std::string& c) { WriteText(c + "/Installer.app/Contents/extra", "x"); }},
        {"the archive removed", [](const std::string& c) { unlink((c + "/replacement-installer.KRV").c_str()); }},
        {"a group-writable folder", [](const std::string& c) { chmod((c + "/Installer.app").c_str(), 0770); }},
        {"a loose product folder", [](const std::string& c) { chmod((c + "/..").c_str(), 0777); }},
        {"a folder for a listed file",
         [](const std::string& c) {
             // The folder takes the name of a file that belongs to the copy and gets private
             // rights, so it is its kind that is wrong and not its mode.
             const std::string executable = c + "/Installer.app/Contents/MacOS/installer";
             unlink(executable.c_str());
             mkdir(executable.c_str(), 0700);
         }},
        {"a link for a file",
         [](const std::string& c) {
             // The link leads to the very file that was moved out, so reading through it gives the
             // right bytes. The copy must be refused because the entry is a link. The moved file
             // lies in Cache() and goes away with it in the next round.
             const std::string plist = c + "/Installer.app/Contents/Info.plist";
             rename(plist.c_str(), (c + "/../Info.plist").c_str());
             symlink((c + "/../Info.plist").c_str(), plist.c_str());
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The cache has to be empty before CacheCopy, because a version that is already there is
        // not replaced.
        Varnholt::Test::RemoveTree(Cache());
        InstallerReplacer::ResetForTesting();
        CacheCopy("2.0.0.7");
        c.spoil(copy);
        EXPECT_FALSE(InstallerReplacer::VerifyCachedCopy(copy));
        // The start-up check has to come to the same answer as the direct one: false means that
        // nothing was launched.
        EXPECT_FALSE(InstallerReplacer::CheckLocalReplacement());
        EXPECT_NE(Log().find("failed verification.  Ignoring."), std::string::npos);
    }
    EXPECT_FALSE(Exists(Marker()));
    chmod(Cache().c_str(), 0700);

    // The intact copy is launched.
    Varnholt::Test::RemoveTree(Cache());
    InstallerReplacer::ResetForTesting();
    CacheCopy("2.0.0.7");
    EXPECT_TRUE(InstallerReplacer::CheckLocalReplacement());
    ASSERT_TRUE(WaitForMarker());
    // Verifying and launching the copy must leave its executable as it was.
    EXPECT_EQ(ReadText(executable), pristine);
}

// CacheCopy fills the cache by way of a download made while a run is noted as begun, which is why
// its message is already in the log. In that state a newer copy is stored but does not take over.
TEST_F(Replacer, NoTakeoverDuringARunAndNoSecondCopyOfAVersion)
{
    CacheCopy("2.0.0.7");
    EXPECT_NE(Log().find("A run has begun; the replacement installer will be used at the next start.\n"),
              std::string::npos);
    EXPECT_FALSE(Exists(Marker()));
    EXPECT_TRUE(m_bridge.CallsOf("InstallerCancelAndQuit").empty());

    // The same version once more: the move fails and nothing is replaced.
    ScriptDownload("2.0.0.7");
    // Must come before the download, so that the replacer again stores a copy without launching
    // one and the outcome of the move can be looked at alone.
    InstallerReplacer::NoteRunBegun();
    InstallerReplacer::DownloadThread();
    EXPECT_NE(Log().find("Failed to move replacement installer from '"), std::string::npos);
    // The first copy still verifies, so the failed move has neither removed files from it nor
    // mixed new ones in.
    EXPECT_TRUE(InstallerReplacer::VerifyCachedCopy(Cache() + "/2.0.0.7"));
}

// The copy has the same version as the installer, 1.0.0.5. Equal does not count as newer, or a
// relaunched copy could find itself in the cache and launch again.
TEST_F(Replacer, ACopyNotNewerIsIgnored)
{
    CacheCopy("1.0.0.5");
    EXPECT_FALSE(InstallerReplacer::CheckLocalReplacement());
    EXPECT_NE(Log().find("Newest replacement installer (1.0.0.5) is not newer than this installer (1.0.0.5).  Ignoring.\n"),
              std::string::npos);
    InstallerProductDefs.ResetToDefaults();
    // With the product definitions back at their defaults the same cached copy is passed over too.
    EXPECT_FALSE(InstallerReplacer::CheckLocalReplacement());
    EXPECT_FALSE(Exists(Marker()));
}

TEST_F(Replacer, TheShippedAnswerOfAnUnbuildableRequestEndsTheThread)
{
    // False without a completion: nothing to wait for.
    m_transport.Script(k_query, {200, {}, 0, true});
    // That this call returns is part of the check: waiting for the completion would block the test
    // for good.
    EXPECT_EQ(InstallerReplacer::GetReplacementURL(), "");
    EXPECT_FALSE(Conditions::IsSet(InstallerReplacer::k_conditionName));
}

} // namespace

namespace
{

using namespace VarnholtTest::Replacer;

// Many desktops give their users the mask 002. The folders the cache is made
// of must be private whatever the mask, or the check before the launch
// refuses every copy the download put there.
TEST_F(Replacer, TheCacheIsPrivateWhateverTheFileMask)
{
    // With the mask 002 a folder created with 0777 becomes 0775, which the group can write to, and
    // such a folder fails verification. The mask belongs to the whole process, so it is put back
    // right after the download, before an assertion can leave the test.
    const mode_t previous = umask(002);
    ScriptDownload("2.0.0.7");
    InstallerReplacer::DownloadThread();
    umask(previous);
    const std::string log = Log();
    EXPECT_EQ(log.find("failed verification"), std::string::npos) << log;
    EXPECT_NE(log.find("Launching replacement installer version '2.0.0.7'"), std::string::npos) << log;
    // The check goes up to the folder above the product's, since each of these levels has to be
    // 0700.
    for (const std::string& folder : {Cache() + "/..", Cache(), Cache() + "/2.0.0.7"})
    {
        struct stat info;
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_TRUE(WaitForMarker());
}

} // namespace

namespace
{

using namespace VarnholtTest::Replacer;

// The launch step is posted to the main thread, which may run it only after
// the shutdown has asked the download to stop (a quit while it was posted):
// the user has asked to quit, so no new copy may start a run of its own.
TEST_F(Replacer, NoLaunchOnceTheShutdownHasAskedTheDownloadToStop)
{
    CacheCopy("2.0.0.7");
    // This test starts no thread, so a wait of zero is enough. The call is made for the request to
    // stop that it leaves behind. The cached copy is intact and newer, so that request is what
    // must hold back the launch.
    ASSERT_TRUE(InstallerReplacer::StopDownloadThread(0));
    InstallerReplacer::LaunchAfterDownload(nullptr);
    EXPECT_TRUE(m_bridge.CallsOf("InstallerReleaseInstanceName").empty());
    EXPECT_TRUE(m_bridge.CallsOf("InstallerCancelAndQuit").empty());
    EXPECT_EQ(Log().find("Launching replacement installer"), std::string::npos);
    EXPECT_FALSE(Exists(Marker()));
}

} // namespace
