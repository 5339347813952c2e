// The manifest readers: top-level, file, source and transport manifests from
// inline texts, from files in a temporary working directory and over the
// loopback server, with the registry they fill.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/ManifestReaders.h"
#include "Streaming/Manifests/Manifests.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/ManifestFolder.h"

using Varnholt::Test::LoopbackHttpServer;

namespace
{

// stat follows symbolic links, so a link to a folder counts as a folder. A missing path and a
// plain file both answer false; a test that expects false therefore can't tell the two apart.
bool IsFolder(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Each test writes its manifests as text, reads them with one of the readers and then asks the
// registry behind Manifests::Instance(). The readers answer just true or false, so what went wrong
// is checked through the recorded messages and their codes.
class ManifestReaders : public Varnholt::Test::ManifestFolder
{
protected:
    void SetUp() override
    {
        ManifestFolder::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that didn't start.
        ASSERT_TRUE(server.Start());
    }

    // Serves the text, failing the first requests with the status.
    std::string Serve(const std::string& path, const std::string& text, int failFirst = 0, int status = 500)
    {
        server.AddResource(path, text);
        LoopbackHttpServer::Behaviour behaviour;
        behaviour.failFirst = failFirst;
        behaviour.failStatus = status;
        server.SetBehaviour(path, behaviour);
        // The answer is the full URL, so that a test can hand it to a reader or write it into the
        // text of another manifest.
        return server.Url(path);
    }

    // The lookup goes through KeyOf, so it doesn't depend on the spelling: File("data/movie.krv")
    // finds the item a line spelled "Data/Movie.KRV" made. It answers null when no such item was
    // read.
    Manifests::FileItem* File(const std::string& name) { return Manifests::FindFile(KeyOf(name)); }

    LoopbackHttpServer server;
};

TEST_F(ManifestReaders, TopLevelItemsAndTheUrlOfAFile)
{
    // A type line such as "file=a" opens an item, and the lines after it set that item's fields
    // until the next type line. That is why "path=" can stand here twice: "base" belongs to file a
    // and names a server path, "game/" is the text of the server path "base".
    ASSERT_TRUE(ReadTopLevel("version=2\n"
                             "file=a\n"
                             "size=10\n"
                             "name=b\n"
                             "path=base\n"
                             "validserver=s\n"
                             "server=s\n"
                             "location=http://127.0.0.1:1/\n"
                             "serverpath=base\n"
                             "path=game/\n"
                             "transport=t\n"
                             "md5size=16384\n"
                             "splitsize=32768\n"
                             "parameter=p\n"
                             "value=v\n"));
    Manifests* registry = Manifests::Instance();
    EXPECT_EQ(registry->version, 2);
    EXPECT_EQ(registry->files.size(), 1u);
    // "validserver=s" merely names a server inside the file item; the one entry comes from the
    // "server=s" line.
    EXPECT_EQ(registry->servers.size(), 1u);
    Manifests::FileItem* file = File("a");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->id, "a");
    EXPECT_EQ(file->fileKey, KeyOf("a"));
    EXPECT_EQ(file->size, 10);
    EXPECT_EQ(Manifests::GetParameter("p"), "v");

    EXPECT_TRUE(Manifests::Resolve(registry));
    EXPECT_EQ(Manifests::GetFileURL(KeyOf("a")), "http://127.0.0.1:1/game/b");
    // The one GetFileURL call above drew the server once; Resolve adds nothing to the count.
    EXPECT_EQ(registry->servers["s"].requestCount, 1);
    EXPECT_EQ(Manifests::GetFileTransport(KeyOf("a")), nullptr); // no transportitem named
}

TEST_F(ManifestReaders, TopLevelTrimsKeysAndValuesAndComparesKeysIgnoringCase)
{
    // The trim takes the '\r' of a "\r\n" line end along with the spaces and tabs, while the blank
    // inside "spaced value" stays.
    ASSERT_TRUE(ReadTopLevel("  PARAMETER \t= p \r\n\tValue =  spaced value \n"));
    EXPECT_EQ(Manifests::GetParameter("p"), "spaced value");
    // The flat readers keep what they are given.
    ASSERT_TRUE(ReadFileManifest("bgpreloadsleep= 50 \n"));
    EXPECT_EQ(Manifests::GetParameter("bgpreloadsleep"), " 50 ");
}

TEST_F(ManifestReaders, SecondTypeLineResetsTheItem)
{
    // The second "file=a" starts the same key from an empty item: size 10, flags 3 and the valid
    // server are gone, and just the fileversion given after it is set.
    ASSERT_TRUE(ReadTopLevel("file=a\nsize=10\nflags=3\nvalidserver=s\nfile=a\nfileversion=2\n"));
    Manifests::FileItem* file = File("a");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size, 0);
    EXPECT_EQ(file->flags, 0);
    EXPECT_TRUE(file->validservers.empty());
    EXPECT_EQ(file->fileversion, "2");
}

TEST_F(ManifestReaders, TopLevelFailures)
{
    // The first text fails in GetItemTag because its last line has no line end. The other three
    // are split into lines but hold one that can't be used: an unknown key, a line without '=',
    // and an empty line at the very start.
    const struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"file=a\nsize=10", "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed"},
        {"file=a\nunknown=1\n", "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
        {"no key here\n", "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
        {"\nfile=a\n", "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Codes() is compared as a whole list, so a message left from the case before would make
        // it two entries long.
        ClearMessages();
        EXPECT_FALSE(ReadTopLevel(c.text));
        EXPECT_EQ(LastMessage(), c.message);
        EXPECT_EQ(Codes(), std::vector<int>{0});
    }
    // The items read before the failure stay.
    EXPECT_NE(File("a"), nullptr);
}

TEST_F(ManifestReaders, VersionOneTurnsTheRestIntoAFileManifest)
{
    // After "version=1" the remaining lines follow the flat format: "source=" gives the server and
    // the shared path, and each ';' line is a file. The open last line is accepted here, although
    // it would fail a top-level manifest.
    ASSERT_TRUE(ReadTopLevel("version=1\n"
                             "source=http://127.0.0.1:18080/game/\n"
                             "Data;0\n"
                             "Data/Base.KRV;5000000;1.0.0.7;0\n"
                             "Data/Movie.KRV;900000;3;2")); // no last line end
    Manifests* registry = Manifests::Instance();
    EXPECT_EQ(registry->version, 1);
    // The line "Data;0" makes the folder while the text is being read; Resolve hasn't run yet.
    EXPECT_TRUE(IsFolder(InFolder("Data")));
    Manifests::FileItem* base = File("Data/Base.KRV");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->size, 5000000);
    EXPECT_EQ(base->fileversion, "1.0.0.7");
    // A flat line has no field for a transport, so the file's own name is entered as the transport
    // to look for.
    EXPECT_EQ(base->transportitem, "Data/Base.KRV");
    // Until Resolve runs, path holds a key into serverpaths. Files without a path of their own
    // share this one, whose text comes from the "source=" line.
    EXPECT_EQ(base->path, "old-version1-base");
    Manifests::FileItem* movie = File("data/movie.krv");
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie->fileversion, "3");
    EXPECT_EQ(movie->flags, 2); // the text after exactly three fields
    // count() is used because operator[] on a map would insert the missing entry and hide the
    // failure.
    ASSERT_EQ(registry->servers.count("http://127.0.0.1:18080/"), 1u);
    EXPECT_EQ(registry->serverpaths["old-version1-base"].path, "game/");

    EXPECT_TRUE(Manifests::Resolve(registry));
    EXPECT_EQ(Manifests::GetFileURL(KeyOf("Data/Base.KRV")), "http://127.0.0.1:18080/game/Data/Base.KRV");
    // No transport named "Data/Base.KRV" exists. Under version 1 that leaves the transport null
    // and doesn't fail Resolve above.
    EXPECT_EQ(Manifests::GetFileTransport(KeyOf("Data/Base.KRV")), nullptr);
}

TEST_F(ManifestReaders, MissingTransportFailsTheLoadFromVersionTwo)
{
    // The same missing transport 't' fails with version 2 and passes with version 0 or no version
    // line. The version 1 text names a missing transport as well, since a flat line asks for one
    // under its own name, and it still loads.
    const struct
    {
        const char* text;
        bool loads;
    } cases[] = {
        {"version=2\nfile=a\nsize=10\ntransportitem=t\n", false},
        {"version=0\nfile=a\nsize=10\ntransportitem=t\n", true},
        {"file=a\nsize=10\ntransportitem=t\n", true},
        {"version=1\nsource=http://h/base/\na;10;v;0\n", true},
        {"version=2\nfile=a\nsize=10\ntransportitem=t\ntransport=t\nmd5size=16\nsplitsize=32\n", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The registry outlives a single load, so it is dropped between the cases. The third text
        // has no version line and must not meet the version 2 of the first.
        Manifests::Destroy();
        ClearMessages();
        EXPECT_EQ(Manifests::Load(WriteFile("top.mfil", c.text).c_str()), c.loads);
        if (!c.loads)
        {
            EXPECT_EQ(LastMessage(), "Manifests::Resolve - Missing transport 't' of file 'a'");
        }
    }
    // The last case resolved its transport.
    Manifests::TransportItem* transport = Manifests::GetFileTransport(KeyOf("a"));
    // Checked before the pointer is used, since GetFileTransport answers null for a file without a
    // transport.
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->md5size, 16);
    // A null path means there is nothing to read, which counts as success.
    EXPECT_TRUE(Manifests::Load(nullptr));
}

TEST_F(ManifestReaders, SizeZeroLineCreatesTheFolderInTheManifestsSpelling)
{
    // A record of two fields sets no more than the name, so its size stays 0, and size 0 is what
    // marks a folder.
    ASSERT_TRUE(ReadFileManifest("Maps/NewFolder;0"));
    EXPECT_TRUE(IsFolder(InFolder("Maps/NewFolder")));
    // This needs a file system that tells upper from lower case. The folder keeps the manifest's
    // spelling, while the registry's key ignores case, as the lookup below shows.
    EXPECT_FALSE(IsFolder(InFolder("maps/newfolder")));
    Manifests::FileItem* folder = File("maps/newfolder");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->size, 0);

    // The registry's resolution makes top-level folders the same way.
    ASSERT_TRUE(ReadTopLevel("file=Other\nsize=0\n"));
    EXPECT_TRUE(Manifests::Resolve(Manifests::Instance()));
    EXPECT_TRUE(IsFolder(InFolder("Other")));
}

TEST_F(ManifestReaders, SourceManifestGivesAFileItsServerPath)
{
    // The url of x is cut after the host: "p/" becomes the server path under the key "x". The ftp
    // url of y can't be split that way, and its line is passed over without failing the read.
    WriteFile("sources.txt", "version=1\nx;http://host/p/\ny;ftp://other/q/\n");
    // The trailing ';' matters: without a fourth field or that separator the record's splitsize
    // would stay 0.
    WriteFile("transports.txt", "version=1\nx;16384;1048576;x;\n");
    // The two manifest lines stand before the files, so the server path "x" already exists when
    // the line of file x is read and looks for its own path. File z finds none and gets the shared
    // key.
    ASSERT_TRUE(ReadFileManifest("sourcemanifest=sources.txt\n"
                                 "transportmanifest=transports.txt\n"
                                 "x;10;v;0\n"
                                 "z;10;v;0\n"));
    Manifests* registry = Manifests::Instance();
    EXPECT_EQ(registry->servers.size(), 0u); // a source line's server is not registered
    EXPECT_EQ(registry->serverpaths["x"].path, "p/");
    EXPECT_EQ(registry->serverpaths.count("y"), 0u); // no http, https or file url
    EXPECT_EQ(File("x")->path, "x");
    EXPECT_EQ(File("z")->path, "old-version1-base");

    // No "source=" line was read that could fill the shared path, so the test sets it by hand
    // before resolving.
    registry->serverpaths["old-version1-base"].path = "base/";
    EXPECT_TRUE(Manifests::Resolve(registry));
    // Resolve has turned the key "x" into that server path's text; a second Resolve would start
    // from "p/" instead of "x".
    EXPECT_EQ(File("x")->path, "p/");
    ASSERT_NE(File("x")->transport, nullptr);
    EXPECT_EQ(File("x")->transport->splitsize, 1048576);
    // A missing transport doesn't fail Resolve here because no version 2 was read.
    EXPECT_EQ(File("z")->transport, nullptr);
}

TEST_F(ManifestReaders, FileManifestKeysAreMatchedByTheirFirstCharacters)
{
    // "isTrialVersion" counts as istrial, "sourceserver" as source and "bgpreloadsleepms" as
    // bgpreloadsleep. Since "sourcemanifest" begins with "source" too, a change to the matching
    // must keep the longer key from being taken for the shorter one.
    ASSERT_TRUE(ReadFileManifest("version=1\r\n"
                                 "isTrialVersion=1\r\n"
                                 "sourceserver=https://cdn.example/base/\r\n"
                                 "bgpreloadsleepms=50\r\n"));
    EXPECT_TRUE(Manifests::IsTrial());
    // The value is stored under the short key, not under the spelling of the line.
    EXPECT_EQ(Manifests::GetParameter("istrial"), "1");
    // A server from a "source=" line has no name of its own, so its location serves as its key.
    EXPECT_EQ(Manifests::Instance()->servers.count("https://cdn.example/"), 1u);
    EXPECT_EQ(Manifests::GetBackgroundPreloadSleep(), 50);

    ClearMessages();
    EXPECT_FALSE(ReadFileManifest("version=2\na;10\n"));
    EXPECT_TRUE(Messages().empty()); // a wrong version records nothing
    // The version line ends the read at once, so the file line after it leaves nothing in the
    // registry.
    EXPECT_EQ(File("a"), nullptr);
}

TEST_F(ManifestReaders, PreloadSleepAndTrialFlag)
{
    EXPECT_EQ(Manifests::GetBackgroundPreloadSleep(), 100);
    EXPECT_FALSE(Manifests::IsTrial());
    // An empty value counts as not set and gives the default 100. A value below zero is raised to
    // 0, and a text that is no number reads as 0.
    const struct
    {
        const char* value;
        int32_t sleep;
    } cases[] = {{"", 100}, {"-5", 0}, {"50", 50}, {"x", 0}};
    for (const auto& c : cases)
    {
        Manifests::SetParameter("bgpreloadsleep", c.value);
        EXPECT_EQ(Manifests::GetBackgroundPreloadSleep(), c.sleep) << c.value;
    }
    // The flag isn't a general truth value: "1" sets it in the test above, while "yes" leaves it
    // off just as "0" does.
    Manifests::SetParameter("istrial", "0");
    EXPECT_FALSE(Manifests::IsTrial());
    Manifests::SetParameter("istrial", "yes");
    EXPECT_FALSE(Manifests::IsTrial());
}

TEST_F(ManifestReaders, DirectReadFailures)
{
    // The table holds plain function pointers. Manifests::ReadDirectFile also takes the registry,
    // so a lambda without captures, which converts to such a pointer, supplies it.
    const struct
    {
        bool (*read)(const char*);
        const char* message;
    } cases[] = {
        {[](const char* p) { return Manifests::ReadDirectFile(Manifests::Instance(), p); },
         "Manifests::ReadDirectFile - LoadFile failed"},
        {FileManifest::ReadDirectFile, "FileManifest::ReadDirectFile - LoadFile failed"},
        {SourceManifest::Initialize, "SourceManifest::ReadDirectfile - failed to load file"},
        {Transport::Initialize, "Transport::ReadDirectFile - failed to load file"},
    };
    // A manifest without a single byte is a failed load with the same message as a missing file.
    WriteFile("empty.txt", "");
    for (const auto& c : cases)
    {
        for (const char* name : {"missing.txt", "empty.txt"})
        {
            SCOPED_TRACE(std::string(c.message) + " " + name);
            ClearMessages();
            EXPECT_FALSE(c.read(name));
            EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
        }
    }
    // An empty or null path is different from a missing file: there is no manifest to read, so the
    // answer is true.
    EXPECT_TRUE(SourceManifest::Initialize(""));
    EXPECT_TRUE(Transport::Initialize(nullptr));

    ClearMessages();
    EXPECT_FALSE(Manifests::Load(WriteFile("bad.mfil", "open").c_str()));
    // The messages run from the innermost reader outwards: first the line that failed, then the
    // reader of the file that held it.
    EXPECT_EQ(Messages(), (std::vector<std::string>{"ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
                                                    "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"}));
    ClearMessages();
    EXPECT_FALSE(FileManifest::ReadDirectFile(WriteFile("bad.txt", "sourcemanifest=missing.txt\n").c_str()));
    // Three levels report here: the source manifest that can't be loaded, the line that named it,
    // and the file manifest holding that line.
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "SourceManifest::ReadDirectfile - failed to load file",
                              "FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed",
                              "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed"}));
    ClearMessages();
    EXPECT_FALSE(ReadFileManifest("transportmanifest=missing.txt\n"));
    EXPECT_EQ(LastMessage(), "FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
}

TEST_F(ManifestReaders, ManifestLinesChainLocallyAndOverHttp)
{
    // The chain is built from its end, because each text has to contain the URL or the name of the
    // next manifest.
    const std::string remote = Serve("/remote.mfil", "parameter=remote\nvalue=1\n");
    const std::string remoteFiles = Serve("/files.txt", "r;10;v;0\n");
    WriteFile("second.mfil", "parameter=second\nvalue=2\nmanifest=" + remote + "\n");
    WriteFile("files.txt", "l;10;v;0\nmanifest=" + remoteFiles + "\n");
    // For a top-level manifest a failed "manifest=" line doesn't stop the read; "parameter=top"
    // after the missing one is still taken.
    ASSERT_TRUE(Manifests::Load(WriteFile("top.mfil", "manifest=second.mfil\n"
                                                      "manifest=missing.mfil\n" // ignored
                                                      "parameter=top\nvalue=0\n")
                                    .c_str()));
    EXPECT_EQ(Manifests::GetParameter("second"), "2");
    EXPECT_EQ(Manifests::GetParameter("remote"), "1");
    EXPECT_EQ(Manifests::GetParameter("top"), "0");

    // In a file manifest the next manifest's answer is the answer.
    ASSERT_TRUE(FileManifest::ReadDirectFile("files.txt"));
    EXPECT_NE(File("l"), nullptr);
    EXPECT_NE(File("r"), nullptr);
    // The failed "manifest=" line ends this read, so the file line behind it never reaches the
    // registry.
    EXPECT_FALSE(ReadFileManifest("manifest=missing.txt\nnot-read;10\n"));
    EXPECT_EQ(File("not-read"), nullptr);
}

TEST_F(ManifestReaders, IndirectReadsTryFiveTimesAtOnce)
{
    // Four requests are answered with 500 and the fifth with the text, so the load succeeds on its
    // last attempt.
    const std::string top = Serve("/top", "parameter=p\nvalue=1\n", 4);
    ClearMessages();
    ASSERT_TRUE(Manifests::Load(top.c_str()));
    EXPECT_EQ(Manifests::GetParameter("p"), "1");
    EXPECT_EQ(server.RequestCount("/top"), 5);
    // Attempts that fail on the way to a success leave no message.
    EXPECT_TRUE(Messages().empty());

    struct Case
    {
        const char* path;
        int status;
        int code;
        bool (*read)(const char*);
        std::vector<std::string> messages; // %s stands for the URL
    };
    const Case cases[] = {
        {"/top-fails", 500, 1, Manifests::Load, {"Manifests::ReadIndirectFile - DownloadURL failed - %s"}},
        {"/files-fail", 404, 3, FileManifest::ReadIndirectFile,
         {"FileManifest::ReadIndirectFile - DownloadURL failed - %s"}},
        {"/sources-fail", 403, 6, SourceManifest::Initialize,
         {"SourceManifest::ReadIndirectFile - DownloadURL failed - %s", "Failed to load source manifest."}},
        {"/transports-fail", 400, 10, Transport::ReadIndirectFile,
         {"Transport::ReadIndirectFile - DownloadURL failed - %s", "Failed to load transport manifest."}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        // Failing five requests uses up every attempt. A sixth would be served the text, so a
        // reader that tried longer would succeed and break the test.
        const std::string url = Serve(c.path, "version=1\n", 5, c.status);
        ClearMessages();
        EXPECT_FALSE(c.read(url.c_str()));
        EXPECT_EQ(server.RequestCount(c.path), 5);
        std::vector<std::string> expected;
        for (std::string message : c.messages)
        {
            // Messages without a "%s", such as "Failed to load source manifest.", are expected as
            // they stand.
            const size_t at = message.find("%s");
            if (at != std::string::npos)
                message.replace(at, 2, url);
            expected.push_back(message);
        }
        EXPECT_EQ(Messages(), expected);
        // The messages of one failure share its code: both messages of the 403 case carry 6.
        EXPECT_EQ(Codes(), std::vector<int>(expected.size(), c.code));
    }
}

TEST_F(ManifestReaders, RequestsThatCannotBeBuiltHaveTheirOwnTexts)
{
    const struct
    {
        bool (*read)(const char*);
        const char* message;
    } cases[] = {
        {FileManifest::ReadIndirectFile, "FileManifest::ReadIndirectFile - DownloadURL failed with no error"},
        {SourceManifest::ReadIndirectFile, "SourceManifest::ReadIndirectFile - DownloadURL failed"},
        {Transport::ReadIndirectFile, "Transport::ReadIndirectFile - DownloadURL failed"},
        {[](const char* url) { return Manifests::ReadIndirectFile(Manifests::Instance(), url); },
         "Manifests::ReadIndirectFile - DownloadURL failed with no error"},
    };
    for (const auto& c : cases)
    {
        ClearMessages();
        EXPECT_FALSE(c.read("http://"));
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(Codes(), std::vector<int>{0});
    }
}

TEST_F(ManifestReaders, HttpCallbackCollectsTheText)
{
    System_Streaming::HttpCallback callback;
    EXPECT_TRUE(callback.WantBody());
    EXPECT_TRUE(callback.IsSynchronous());
    EXPECT_EQ(callback.GetTimeoutMs(), 3000u);
    callback.SetTimeoutMs(500);
    EXPECT_EQ(callback.GetTimeoutMs(), 500u);
    EXPECT_TRUE(callback.OnData("ab", 2));
    // A piece of no bytes is accepted and changes nothing; it must not be taken for the end or for
    // an error.
    EXPECT_TRUE(callback.OnData("", 0));
    EXPECT_TRUE(callback.OnData("c", 1));
    EXPECT_EQ(callback.text, "abc");
    EXPECT_EQ(callback.total, 3u);
    // OnComplete stores the code and then lets a waiting reader go on through the event done.
    callback.OnComplete(4);
    EXPECT_EQ(callback.code, 4);
    // A timeout of 0 tests the event without waiting, so this passes just when OnComplete has
    // already set it.
    EXPECT_TRUE(Varnholt::Thread::WaitEventTimeout(0, &callback.done));
}

} // namespace
