// The registry's answers (server choice, URLs, switching servers off, retry
// counts, server locations) and the limits on what a manifest may say:
// names that would leave the folder, local references in manifests read over
// the network, endless chains, sizes and transports out of range, texts too
// large.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Streaming/Manifests/ManifestReaders.h"
#include "Streaming/Manifests/Manifests.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/ManifestFolder.h"
#include "System/Time/Time.h"

using Varnholt::Test::LoopbackHttpServer;

namespace
{

// Without a '/' find_last_of answers npos, and npos + 1 wraps to 0, so the whole path is the
// answer.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Built by appending: GCC 12 warns wrongly about "literal" + string&&.
std::string Numbered(const char* prefix, int number)
{
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

// lstat looks at a link itself and not at its target, so even a dangling link counts as existing.
bool Exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// A plain function, so that it can be handed to SetTimeOfDayClock in place of the real clock.
Varnholt::Time::Timestamp NineInTheMorning() { return Varnholt::Time::ParseTimeOfDay("9:00"); }

// Builds servers and files directly in the registry, without a manifest text and without Resolve,
// and then asks for draws, URLs and retry counts. Items must therefore be given in their resolved
// form.
class ManifestRegistry : public Varnholt::Test::ManifestFolder
{
protected:
    // Answers the registry's own item, so changes made through it take effect. Tests keep the
    // reference while they add further servers, so the container must not move its items when it
    // grows.
    Manifests::ServerItem& AddServer(const std::string& name, const std::string& location, int32_t usage = 100)
    {
        Manifests::ServerItem item;
        item.location = location;
        // A single entry from 0 on gives the server the same usage all day.
        item.schedule = {{0, usage}};
        Manifests::SetServer(name, item);
        return Manifests::Instance()->servers[name];
    }

    // A file item "f" with the name and path given; answers its key.
    std::string AddFile(const std::string& name = "f.krv", const std::string& path = "game/")
    {
        Manifests::FileItem item;
        item.id = "f";
        item.name = name;
        // This is the path text itself, not the key of a server path, since no Resolve follows to
        // replace it.
        item.path = path;
        item.size = 10;
        // The key is the same on each call, so a later AddFile takes the place of the earlier
        // item. The URL tests use this to try one name after another.
        item.fileKey = KeyOf("f");
        // EXPECT rather than ASSERT, because gtest's fatal checks can't be used in a function that
        // returns a value.
        EXPECT_TRUE(Manifests::AddFile(item.fileKey, item));
        return item.fileKey;
    }

    // How often each location is chosen in the draws.
    std::map<std::string, int> Draw(int draws, const std::vector<std::string>& names = {})
    {
        std::map<std::string, int> chosen;
        // An empty list of names lets all servers take part. When none qualifies the draw answers
        // "", which is counted under that key.
        for (int i = 0; i < draws; ++i)
            ++chosen[Manifests::ChooseServer(Manifests::Instance(), names)];
        return chosen;
    }
};

TEST_F(ManifestRegistry, ServersAreDrawnByTheirUsage)
{
    AddServer("a", "http://a/", 100);
    AddServer("b", "http://b/", 300);
    // The fixed seed makes the draws repeatable, so the tolerance below isn't a matter of luck
    // from run to run.
    std::srand(12345);
    std::map<std::string, int> chosen = Draw(4000);
    EXPECT_EQ(chosen["http://a/"] + chosen["http://b/"], 4000);
    // The usages are weights: b gets 300 / (100 + 300) = 0.75 of the draws. Over 4000 draws the
    // standard deviation is about 0.007, so 0.04 leaves ample room.
    EXPECT_NEAR(chosen["http://b/"] / 4000.0, 0.75, 0.04);
    EXPECT_EQ(Manifests::Instance()->servers["a"].requestCount + Manifests::Instance()->servers["b"].requestCount,
              4000);
}

TEST_F(ManifestRegistry, EveryQualifyingServerTakesPart)
{
    for (int i = 0; i < 6; ++i)
        AddServer("s" + std::to_string(i), "http://s" + std::to_string(i) + "/");
    AddServer("idle", "http://idle/", 0);
    std::srand(7);
    std::map<std::string, int> chosen = Draw(1200);
    // Six different answers mean that each of the six was drawn, and that neither the idle server
    // nor the empty answer came up.
    EXPECT_EQ(chosen.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_GT(chosen["http://s" + std::to_string(i) + "/"], 100) << i;
    EXPECT_EQ(chosen.count("http://idle/"), 0u);

    // Named servers only, in the list's order; unknown names are skipped.
    std::map<std::string, int> named = Draw(200, {"s4", "missing", "idle"});
    // "missing" names no server and "idle" has usage 0, so s4 gets all 200 draws.
    EXPECT_EQ(named, (std::map<std::string, int>{{"http://s4/", 200}}));
    // When no named server qualifies, the draw doesn't fall back on the others but answers the
    // empty location.
    EXPECT_EQ(Draw(3, {"missing", "idle"}), (std::map<std::string, int>{{"", 3}}));
}

TEST_F(ManifestRegistry, TheTimeOfDayComesFromTheClock)
{
    Manifests::ServerItem& day = AddServer("day", "http://day/");
    Manifests::TimeslotItem morning;
    morning.starttime = Varnholt::Time::ParseTimeOfDay("8:00");
    morning.endtime = Varnholt::Time::ParseTimeOfDay("12:00");
    // Usage 0 takes the server out of the draw from 8:00 to 12:00; outside the slot its usage of
    // 100 stays.
    morning.usage = 0;
    day.ApplyTimeslot(morning);
    AddServer("other", "http://other/");
    Manifests::SetTimeOfDayClock(NineInTheMorning);
    // The clock says 9:00, inside the slot, so "day" weighs nothing and "other" gets every draw.
    EXPECT_EQ(Draw(50), (std::map<std::string, int>{{"http://other/", 50}}));
}

TEST_F(ManifestRegistry, FileUrlsAndServersSwitchedOff)
{
    const std::string key = AddFile();
    EXPECT_EQ(Manifests::GetFileURL(key), "game/f.krv"); // no server at all
    Manifests::ServerItem& a = AddServer("a", "http://A.example/");
    Manifests::ServerItem& b = AddServer("b", "http://b.example/");
    // An empty location is allowed; its URL is then just path and name.
    Manifests::ServerItem& any = AddServer("any", "");
    a.candeactivate = 1;
    b.candeactivate = 0;
    any.candeactivate = 0;

    // The URL does begin with a's location, but the unknown file key ends the call before any
    // server is looked at.
    Manifests::DisableServers("http://a.example/game/f.krv", KeyOf("unknown")); // unknown file: nothing
    EXPECT_TRUE(a.active);
    Manifests::DisableServers("http://a.EXAMPLE/game/f.krv", key); // location compared ignoring case
    EXPECT_FALSE(a.active);
    EXPECT_TRUE(b.active); // does not allow it
    EXPECT_TRUE(any.active);
    // A server that is switched off answers usage 0 whatever its schedule says, which is how it
    // drops out of the draw.
    EXPECT_EQ(a.UsageAt(0), 0);

    // A value other than 1 allows switching off as well.
    any.candeactivate = 2;
    b.candeactivate = 1;
    Manifests::DisableServers("http://elsewhere/x", key); // the empty location begins every URL
    EXPECT_FALSE(any.active);
    // b may be switched off by now, but its location doesn't begin this URL.
    EXPECT_TRUE(b.active);
    Manifests::DisableServers("http://b.example/", key);
    EXPECT_FALSE(b.active);
    // With all three servers off the answer is the same as with no server at all: path and name
    // without a location.
    EXPECT_EQ(Manifests::GetFileURL(key), "game/f.krv");
    // An unknown file gives an empty URL, which a caller can tell from the bare path and name
    // above.
    EXPECT_EQ(Manifests::GetFileURL(KeyOf("unknown")), "");
}

// The path and name come from the manifest, which may have been read over
// the network: without a server they must never name a local file.
TEST_F(ManifestRegistry, OnlyAServerLocationNamesALocalFile)
{
    EXPECT_EQ(Manifests::GetFileURL(AddFile("passwd", "file:///etc/")), "");
    EXPECT_EQ(Manifests::GetFileURL(AddFile("passwd", "FILE:///etc/")), "");
    EXPECT_EQ(Manifests::GetFileURL(AddFile("file:///etc/passwd", "")), "");
    Manifests::ServerItem& off = AddServer("off", "http://off.example/");
    off.candeactivate = 1;
    // With its one server off the registry is back in the state without a server. The rule has to
    // hold there too, not just when no server was ever added.
    Manifests::DisableServers("http://off.example/", AddFile("passwd", "file:///etc/"));
    EXPECT_EQ(Manifests::GetFileURL(KeyOf("f")), "");

    AddServer("mirror", "file:///mirror/");
    // The mirror is the sole active server. The scheme comes from its location now, and the file
    // adds an ordinary path and name.
    EXPECT_EQ(Manifests::GetFileURL(AddFile()), "file:///mirror/game/f.krv");
    // Nor may they climb out of a local mirror's folder.
    EXPECT_EQ(Manifests::GetFileURL(AddFile("../../home/user/secret", "game/")), "");
    // Counted step by step, "game" goes one level down and the two ".." go up to one level above
    // the mirror, so the URL is refused although the path starts inside.
    EXPECT_EQ(Manifests::GetFileURL(AddFile("f.krv", "game/../../etc/")), "");
    // Backslashes separate folders in this check just as '/' does; otherwise the same climb would
    // pass as one long name.
    EXPECT_EQ(Manifests::GetFileURL(AddFile("f.krv", "game\\..\\..\\etc\\")), "");
    EXPECT_EQ(Manifests::GetFileURL(AddFile("..f.krv", "game/")), "file:///mirror/game/..f.krv"); // only a name
}

// A mirror's own location is the local manifest's, which may name a folder
// beside the game.
TEST_F(ManifestRegistry, MirrorLocationMayClimb)
{
    AddServer("mirror", "file://../mirror/");
    // The check for climbing covers the file's path and name, not the location in front of them.
    EXPECT_EQ(Manifests::GetFileURL(AddFile()), "file://../mirror/game/f.krv");
}

TEST_F(ManifestRegistry, MaxRetryIsBounded)
{
    const std::string key = AddFile();
    EXPECT_EQ(Manifests::GetMaxRetry("http://a/x", key), 5); // no server
    Manifests::ServerItem& a = AddServer("a", "http://a/");
    // Both locations begin the URL asked for below. The first match in key order decides, not the
    // longest, so a's count is answered and never b's 9.
    AddServer("b", "http://a/deeper/").maxretry = 9; // after "a" in key order
    // The answer is held between 1 and 20: 0 and -4 become 1, while 21 and 2000000000 become 20.
    const struct
    {
        int32_t maxretry;
        int32_t answer;
    } cases[] = {{3, 3}, {0, 1}, {-4, 1}, {20, 20}, {21, 20}, {2000000000, 20}};
    for (const auto& c : cases)
    {
        a.maxretry = c.maxretry;
        EXPECT_EQ(Manifests::GetMaxRetry("http://A/deeper/x", key), c.answer) << c.maxretry;
    }
    // No location begins this URL, so the default 5 is answered.
    EXPECT_EQ(Manifests::GetMaxRetry("http://c/x", key), 5);
    // The location of a does match, but the file is unknown, and that alone gives the default.
    EXPECT_EQ(Manifests::GetMaxRetry("http://a/x", KeyOf("unknown")), 5);
}

TEST_F(ManifestRegistry, SplitServerLocation)
{
    const struct
    {
        const char* text;
        bool ok;
        const char* server;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1:18080/game/", true, "http://127.0.0.1:18080/", "game/"},
        {"HTTPS://host//a/b", true, "HTTPS://host/", "a/b"},
        {"file:///srv/game/", true, "file:///", "srv/game/"},
        {"http://host/", true, "http://host/", ""},
        {"http://host", false, "", ""},
        {"ftp://host/p", false, "", ""},
        {"", false, "", ""},
        {nullptr, false, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // New strings for each case, so the empty results of a failed split show that nothing was
        // written to them.
        std::string server;
        std::string path;
        ASSERT_EQ(SplitServerLocation(c.text, &server, &path), c.ok);
        EXPECT_EQ(server, c.server);
        EXPECT_EQ(path, c.path);
    }
}

TEST_F(ManifestRegistry, TheEmptyKeyNamesNoFile)
{
    Manifests::FileItem item;
    item.id = "x";
    // An empty key is refused on the way in, so the lookups below can treat it as no file.
    EXPECT_FALSE(Manifests::AddFile("", item));
    EXPECT_EQ(Manifests::FindFile(""), nullptr);
    EXPECT_EQ(Manifests::GetFileTransport(""), nullptr);
    EXPECT_TRUE(Manifests::Instance()->files.empty());
}

// ---------------------------------------------------------------------------
// Limits

class ManifestLimits : public ManifestRegistry
{
protected:
    // The base comes first, as it prepares the folder and the registry; the loopback server is
    // added for the tests that read over HTTP.
    void SetUp() override
    {
        ManifestRegistry::SetUp();
        ASSERT_TRUE(server.Start());
    }

    std::string Serve(const std::string& path, const std::string& text)
    {
        server.AddResource(path, text);
        return server.Url(path);
    }

    LoopbackHttpServer server;
};

TEST_F(ManifestLimits, NamesThatLeaveTheFolderAreRefused)
{
    // Too long as a name, and also longer than a message can be, which is why the expected texts
    // are cut to 1023 characters.
    const std::string tooLong(1100, 'n');
    // The name is built from the test folder's own, so a folder left outside would be recognisable
    // as coming from this test.
    const std::string outside = "../" + BaseName(Folder()) + "-outside";
    // Absolute paths, climbs at the start or in the middle and a bare ".." are covered, with '/'
    // and with '\\' as separators.
    const std::string names[] = {"/etc/evil", "\\evil", "../x", "a/../../x", "a\\..\\x", "..", outside, tooLong};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name.substr(0, 20));
        ClearMessages();
        // The size 0 is chosen on purpose: a name that got through would be created as a folder
        // right away, and the checks after the loop would find it.
        EXPECT_FALSE(ReadFileManifest(name + ";0\n"));
        // Messages hold at most 1023 characters.
        EXPECT_EQ(LastMessage(),
                  ("FileManifest::ReadDirectFileFromBuffer - Invalid file name '" + name + "'").substr(0, 1023));
        ClearMessages();
        EXPECT_FALSE(ReadTopLevel("file=" + name + "\nsize=0\n"));
        EXPECT_EQ(LastMessage(),
                  ("ManifestInfo::ReadDirectFileFromBuffer - Invalid file name '" + name + "'").substr(0, 1023));
    }
    // A line without a name is refused in the same way as one that leaves the folder.
    EXPECT_FALSE(ReadFileManifest(";0\n"));
    EXPECT_EQ(LastMessage(), "FileManifest::ReadDirectFileFromBuffer - Invalid file name ''");
    EXPECT_TRUE(Manifests::Instance()->files.empty());
    EXPECT_FALSE(Exists(Folder() + "/" + outside));
    EXPECT_FALSE(Exists("/etc/evil"));
    // Names that only look alike are fine.
    EXPECT_TRUE(ReadFileManifest("a..b/..c;0\n"));
    EXPECT_TRUE(Exists(InFolder("a..b/..c")));
}

TEST_F(ManifestLimits, RemoteManifestsNameOnlyUrls)
{
    // The local manifests named below do exist, so a refusal can't be mistaken for a missing file.
    WriteFile("local.mfil", "parameter=local\nvalue=1\n");
    WriteFile("local.txt", "version=1\n");
    // Each text is read twice, over HTTP, where it must be refused, and from a file, where it must
    // be taken. Load and Initialize accept both a URL and a path, so their cases need no second
    // reader.
    const struct
    {
        const char* name;
        const char* text;
        bool (*read)(const char*); // the reader of the URL...
        const char* message;
        bool (*readFile)(const char*) = nullptr; // ...and of a file, when another
    } cases[] = {
        {"file source", "source=file:///srv/game/\n", FileManifest::ReadIndirectFile,
         "FileManifest::ReadDirectFileFromBuffer - A manifest read over the network may not name the local server "
         "location 'file:///srv/game/'", FileManifest::ReadDirectFile},
        {"local next manifest", "manifest=local.txt\n", FileManifest::ReadIndirectFile,
         "FileManifest::ReadDirectFileFromBuffer - A manifest read over the network may not name the local manifest "
         "'local.txt'", FileManifest::ReadDirectFile},
        {"local source manifest", "sourcemanifest=local.txt\n", FileManifest::ReadIndirectFile,
         "FileManifest::ReadDirectFileFromBuffer - A manifest read over the network may not name the local manifest "
         "'local.txt'", FileManifest::ReadDirectFile},
        {"local transport manifest", "transportmanifest=local.txt\n", FileManifest::ReadIndirectFile,
         "FileManifest::ReadDirectFileFromBuffer - A manifest read over the network may not name the local manifest "
         "'local.txt'", FileManifest::ReadDirectFile},
        {"local chained manifest", "manifest=local.mfil\n", Manifests::Load,
         "ManifestInfo::ReadDirectFileFromBuffer - A manifest read over the network may not name the local "
         "manifest 'local.mfil'"},
        {"file location", "server=s\nlocation=file:///srv/\n", Manifests::Load,
         "ManifestInfo::ReadDirectFileFromBuffer - A manifest read over the network may not name the local server "
         "location 'file:///srv/'"},
        {"file source url", "x;file:///srv/game/\n", SourceManifest::Initialize,
         "SourceManifest::ReadDirectfile - A manifest read over the network may not name the local source url "
         "'file:///srv/game/'"},
        {"file source in a source manifest", "source=file:///srv/\n", SourceManifest::ReadIndirectFile,
         "SourceManifest::ReadDirectfile - A manifest read over the network may not name the local server "
         "location 'file:///srv/'", SourceManifest::Initialize},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own resource path and, further down, its own file name.
        const std::string name = "/remote" + std::to_string(index++);
        Manifests::Destroy();
        ClearMessages();
        EXPECT_FALSE(c.read(Serve(name, c.text).c_str()));
        const std::vector<std::string> messages = Messages();
        ASSERT_FALSE(messages.empty());
        // The refusal is the first message. The readers further out may add theirs after it, so
        // LastMessage() wouldn't do.
        EXPECT_EQ(messages.front(), c.message);
        // Nothing the refused line named reached the registry.
        Manifests* registry = Manifests::Instance();
        EXPECT_TRUE(registry->serverpaths.empty());
        EXPECT_TRUE(registry->parameters.empty());
        // "server=s" is read before the refused location line, so the item may exist, but its
        // location must have stayed empty.
        for (const auto& entry : registry->servers)
            EXPECT_EQ(entry.second.location, "");

        // The same text read from a file is taken.
        Manifests::Destroy();
        ClearMessages();
        bool (*readFile)(const char*) = c.readFile != nullptr ? c.readFile : c.read;
        EXPECT_TRUE(readFile(WriteFile("same" + std::to_string(index), c.text).c_str())) << LastMessage();
    }
    // URLs are fine in remote manifests.
    const std::string next = Serve("/next", "parameter=next\nvalue=2\n");
    // Both the http url of the next manifest and the https location are accepted, which shows that
    // the limit concerns local references and not references as such.
    ASSERT_TRUE(Manifests::Load(Serve("/chain", "manifest=" + next + "\nserver=s\nlocation=https://cdn/\n").c_str()));
    EXPECT_EQ(Manifests::GetParameter("next"), "2");
    EXPECT_EQ(Manifests::Instance()->servers["s"].location, "https://cdn/");
}

TEST_F(ManifestLimits, ChainsEndAtEightOrAtAManifestAlreadyRead)
{
    // A top-level manifest naming itself: the nested read fails and is
    // ignored.
    ClearMessages();
    // The nested read is refused as circular, and the outer one goes on to its parameter, so Load
    // still answers true.
    EXPECT_TRUE(Manifests::Load(WriteFile("self.mfil", "manifest=self.mfil\nparameter=p\nvalue=1\n").c_str()));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Manifests::ReadDirectFile - Manifest chain too deep or circular"});
    EXPECT_EQ(Manifests::GetParameter("p"), "1");
    ClearMessages();
    // The URL is asked for before the resource exists because the text has to contain it.
    const std::string selfUrl = server.Url("/self");
    server.AddResource("/self", "manifest=" + selfUrl + "\n");
    EXPECT_TRUE(Manifests::Load(selfUrl.c_str()));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Manifests::ReadIndirectFile - Manifest chain too deep or circular"});
    // The repeated URL is recognised before the download, so the server sees a single request.
    EXPECT_EQ(server.RequestCount("/self"), 1);

    // For a file manifest the failure is the answer.
    ClearMessages();
    EXPECT_FALSE(FileManifest::ReadDirectFile(WriteFile("self.txt", "manifest=self.txt\n").c_str()));
    EXPECT_EQ(Messages().front(), "FileManifest::ReadDirectFile - Manifest chain too deep or circular");

    // Chains of file manifests: eight are read, a ninth is not.
    for (int length : {8, 9})
    {
        SCOPED_TRACE(length);
        Manifests::Destroy();
        for (int i = 1; i <= length; ++i)
        {
            // For example m3.txt holds "file3;10" and then "manifest=m4.txt"; the last manifest of
            // the chain has no such line.
            std::string text = Numbered("file", i) + ";10\n";
            if (i < length)
                text += Numbered("manifest=m", i + 1) + ".txt\n";
            WriteFile(Numbered("m", i) + ".txt", text);
        }
        EXPECT_EQ(FileManifest::ReadDirectFile("m1.txt"), length == 8);
        // Both lengths leave eight files. With nine, each of the first eight manifests has entered
        // its file before the chain is refused at m9.txt, and what was read stays in the registry.
        EXPECT_EQ(Manifests::Instance()->files.size(), 8u);
    }
}

TEST_F(ManifestLimits, SizesAndTransportsOutOfRangeFailTheResolution)
{
    // The largest size is 1099511627776, which is 2 to the power of 40, and one byte more is
    // refused. With md5size 16384 a splitsize of 1000 fails, while 1048576, 64 times 16384,
    // passes. With md5size 0 the same 1000 is accepted.
    const struct
    {
        const char* text;
        bool ok;
        const char* message;
    } cases[] = {
        {"file=a\nsize=-1\n", false, "Manifests::Resolve - Invalid size -1 of file 'a'"},
        {"file=a\nsize=1099511627777\n", false, "Manifests::Resolve - Invalid size 1099511627777 of file 'a'"},
        {"file=a\nsize=1099511627776\n", true, ""},
        {"transport=t\nmd5size=-1\nsplitsize=0\n", false,
         "Manifests::Resolve - Invalid transport 't' (md5size -1, splitsize 0)"},
        {"transport=t\nmd5size=16\nsplitsize=-32\n", false,
         "Manifests::Resolve - Invalid transport 't' (md5size 16, splitsize -32)"},
        {"transport=t\nmd5size=16384\nsplitsize=1000\n", false,
         "Manifests::Resolve - Invalid transport 't' (md5size 16384, splitsize 1000)"},
        {"transport=t\nmd5size=0\nsplitsize=1000\n", true, ""},
        {"transport=t\nmd5size=16384\nsplitsize=1048576\n", true, ""},
        {"server=s\ntimeslotid=none\n", false, "Manifests::Resolve - Missing time slot 'none' of server 's'"},
        {"file=a\nsize=5\npath=none\n", false, "Manifests::Resolve - Missing server path 'none' of file 'a'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Manifests::Destroy();
        ClearMessages();
        // Reading takes all of these values as they are; the limits are checked in Resolve, so a
        // registry that wasn't resolved may hold any of them.
        ASSERT_TRUE(ReadTopLevel(c.text));
        EXPECT_EQ(Manifests::Resolve(Manifests::Instance()), c.ok);
        EXPECT_EQ(LastMessage(), c.message);
    }
}

TEST_F(ManifestLimits, TextsBeyond64MiBAreRefused)
{
    // One byte over the limit: 64 * 1024 * 1024 + 1 = 67108865.
    const off_t size = off_t(Manifests::k_maxManifestBytes) + 1;
    const std::string path = InFolder("huge.mfil");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0); // sparse: nothing is written
    ::close(fd);
    // The refusal has a message of its own, different from the one for a file that can't be
    // loaded, and each reader puts its name in front.
    EXPECT_FALSE(Manifests::Load(path.c_str()));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Manifests::ReadDirectFile - Manifest larger than 64 MiB"});
    ClearMessages();
    EXPECT_FALSE(Transport::Initialize(path.c_str()));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Transport::ReadDirectFile - Manifest larger than 64 MiB"});

    // Over HTTP the callback refuses the data as it arrives: every attempt
    // ends with code 5.
    ClearMessages();
    // The body has to be real here, as the limit acts on the bytes that come in, so this test
    // needs more than 64 MiB of memory.
    const std::string url = Serve("/huge", std::string(Manifests::k_maxManifestBytes + 1, 'x'));
    EXPECT_FALSE(Manifests::Load(url.c_str()));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Manifests::ReadIndirectFile - DownloadURL failed - " + url});
    EXPECT_EQ(Codes(), std::vector<int>{5});
    // A text that is too large isn't treated as final: the reader asks for it five times and
    // records one message at the end.
    EXPECT_EQ(server.RequestCount("/huge"), 5);

    System_Streaming::HttpCallback callback;
    const std::string piece(1024 * 1024, 'x');
    // 64 pieces of 1 MiB fill the callback exactly to the limit, and the last of them is still
    // accepted.
    for (uint32_t i = 0; i < 64; ++i)
        ASSERT_TRUE(callback.OnData(piece.data(), int32_t(piece.size())));
    EXPECT_FALSE(callback.OnData("x", 1));
    // The refused byte isn't counted, so total stays at the limit.
    EXPECT_EQ(callback.total, Manifests::k_maxManifestBytes);
}

TEST_F(ManifestLimits, SourceUrlsLongerThan1023AreRefused)
{
    const std::string url = "http://host/" + std::string(1012, 'p'); // 1024 characters
    EXPECT_FALSE(ReadSourceManifest("x;" + url + "\n"));
    EXPECT_EQ(LastMessage(), "SourceManifest::ReadDirectfile - Source url of 'x' longer than 1023 characters");
    EXPECT_TRUE(ReadSourceManifest("x;" + url.substr(1) + "\n")); // 1023 fit
}

} // namespace
