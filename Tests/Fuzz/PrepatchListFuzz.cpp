// Feeds arbitrary bytes as the text of "prepatch.lst" to the walk of the
// self-replacement's download, against a small archive made once per process
// in a temporary folder, with execute lines skipped as the download does.
// Checks that no failure crashes and that nothing is written or deleted
// outside the archive's folder: the folder around it must keep exactly the
// one entry it had, and the file planted beside it must stay as it was.
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/QFile.h"
#include "Shared/Pellam/Prepatch.h"
#include "Support/TestSupport.h"
#include "System/File/FileStack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace {

struct Fixture {
    Fixture()
    {
        work = root / "work";
        mkdir(work.c_str(), 0700);
        archivePath = work + "/download.KRV";
        planted = root / "planted.txt";
        std::ofstream(planted) << "keep";
    }
    Varnholt::Test::TempFolder root;
    std::string work;
    std::string archivePath;
    std::string planted;
};

bool AddMember(QFileArchive archive, const char* name, const std::string& data)
{
    Varnholt::IOKarvoUnit* unit = nullptr;
    if (!QFileCreateFile(archive, name, static_cast<std::uint32_t>(data.size()), 0, &unit))
        return false;
    const bool written = data.empty() || QFileWriteFile(unit, data.data(), static_cast<std::uint32_t>(data.size()));
    return QFileCloseFile(unit) && written;
}

void WriteArchive(const std::string& path)
{
    using namespace Varnholt;
    IOUnit* unit = IOFileUnit::Create(path.c_str(), File::OpenRead | File::OpenWrite | File::OpenCreateOrTruncate);
    if (!unit)
        std::abort();
    QFileArchive archive = nullptr;
    QFileCreationSettings settings;
    bool ok = QFileCreateArchive(unit, path.c_str(), 0, 0, &archive, &settings);
    ok = ok && AddMember(archive, "prepatch.lst", "extract a.txt\r\n");
    ok = ok && AddMember(archive, "a.txt", "A");
    ok = ok && AddMember(archive, "dir\\b.txt", "BB");
    ok = ok && AddMember(archive, "..\\up.txt", "U");
    ok = ok && AddMember(archive, "empty", "");
    if (archive)
        ok = QFileCloseArchive(archive) && ok;
    IOUnit::Release(unit);
    if (!ok)
        std::abort();
}

Fixture& GetFixture()
{
    static Fixture fixture;
    return fixture;
}

int EntriesIn(const std::string& folder)
{
    DIR* directory = opendir(folder.c_str());
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(directory))
        count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    closedir(directory);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    Fixture& fixture = GetFixture();
    struct stat info;
    if (stat(fixture.archivePath.c_str(), &info) != 0)
        WriteArchive(fixture.archivePath); // a delete line may have removed it
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(fixture.archivePath.c_str(), 0, 0, &archive))
        std::abort();
    Pellam::PrepatchResult result;
    result.archivePath = fixture.archivePath;
    result.folder = fixture.work + "/";
    result.flags = Pellam::k_skipExecute;
    Pellam::RunPrepatchLines(archive, reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), result);
    QFileCloseArchive(archive);

    if (result.code != Pellam::k_prepatchDone && result.code != Pellam::k_prepatchExtractFailed &&
        result.code != Pellam::k_prepatchDeleteFailed)
        std::abort();
    // Only the work folder and the planted file beside it.
    if (EntriesIn(fixture.root.Path()) != 2)
        std::abort();
    std::ifstream planted(fixture.planted);
    const std::string text((std::istreambuf_iterator<char>(planted)), std::istreambuf_iterator<char>());
    if (text != "keep")
        std::abort();
    return 0;
}
