// krvtool reads several members at once in extract-all and verify, each
// member on its own thread and in large requests. Run as a program: every
// file comes out whole and equal to its input, and a damaged member among
// many gives one failure line, leaves no temporary file and no partly
// written file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "Packages/Karvo/Archive.h"
#include "Support/ArchiveSnapshot.h"
#include "Support/ToolRun.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

struct Input {
    std::string name;  // the member name
    std::string file;  // below the output folder
    Bytes bytes;
};

// Members of many sizes: inside one sector, on sector and request edges, and
// larger than one request of the tool, so that one member spans several.
std::vector<Input> ManyInputs()
{
    const uint32_t sizes[] = {1, 4095, 4096, 4097, 65536, 70001, 300000, 12345, (1u << 20) + 1};
    std::vector<Input> inputs;
    for (uint32_t i = 0; i < 26; ++i) {
        const uint32_t size = sizes[i % (sizeof sizes / sizeof sizes[0])];
        Input input;
        input.name = "set" + std::to_string(i % 3) + "\\member" + std::to_string(i) + ".bin";
        input.file = "set" + std::to_string(i % 3) + "/member" + std::to_string(i) + ".bin";
        input.bytes = i % 2 ? RandomBytes(size, i) : TextBytes(size, i);
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::string MakeArchive(const TempFolder& folder, const std::vector<Input>& inputs)
{
    std::vector<std::string> args = {"create", folder.File("many.krv"), "--compression", "02"};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string path = folder.File("in" + std::to_string(i));
        EXPECT_TRUE(WriteBytesToFile(path, inputs[i].bytes));
        args.push_back(path + "=" + inputs[i].name);
    }
    const ToolRun run = Tool(folder, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return folder.File("many.krv");
}

// Every file below the folder, as paths relative to it.
void ListFiles(const std::string& root, const std::string& below, std::vector<std::string>* out)
{
    DIR* dir = opendir((root + "/" + below).c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string relative = below.empty() ? name : below + "/" + name;
        struct stat status;
        if (stat((root + "/" + relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            ListFiles(root, relative, out);
        else
            out->push_back(relative);
    }
    closedir(dir);
}

}  // namespace

TEST(KrvToolConcurrency, ExtractAllAndVerifyReadManyMembersAtOnce)
{
    TempFolder folder;
    const std::vector<Input> inputs = ManyInputs();
    const std::string archive = MakeArchive(folder, inputs);

    const ToolRun verify = Tool(folder, {"verify", archive});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.out, std::to_string(inputs.size()) + " members verified\n");

    const ToolRun extract = Tool(folder, {"extract-all", archive, folder.File("out")});
    ASSERT_EQ(extract.status, 0) << extract.err;
    for (const Input& input : inputs)
        EXPECT_EQ(ReadFileBytes(folder.File("out/" + input.file)), input.bytes) << input.name;
    std::vector<std::string> files;
    ListFiles(folder.File("out"), "", &files);
    EXPECT_EQ(files.size(), inputs.size()) << "a temporary file was left behind";
}

TEST(KrvToolConcurrency, ADamagedMemberAmongManyFailsWithOneLineAndNoPartFile)
{
    TempFolder folder;
    const std::vector<Input> inputs = ManyInputs();
    const std::string archive = MakeArchive(folder, inputs);
    // Damage the middle of a large member's stored bytes.
    const Input& damaged = inputs[17];
    ASSERT_GT(damaged.bytes.size(), 1u << 20);  // read in two requests
    BlockEntry entry;
    {
        QFileArchive opened = nullptr;
        ASSERT_TRUE(QFileOpenArchive(archive.c_str(), 0, 0, &opened));
        ASSERT_TRUE(GetEntry(opened, damaged.name, &entry));
        QFileCloseArchive(opened);
    }
    Bytes bytes = ReadFileBytes(archive);
    bytes[entry.offset + entry.storedSize / 2] ^= 0x55;
    ASSERT_TRUE(WriteBytesToFile(archive, bytes));

    const ToolRun verify = Tool(folder, {"verify", archive});
    EXPECT_EQ(verify.status, 1) << verify.err;
    EXPECT_NE(verify.err.find(damaged.name), std::string::npos) << verify.err;
    EXPECT_NE(verify.LastErrorLine().find("1 of " + std::to_string(inputs.size() + 2) + " members failed"),
              std::string::npos)
        << verify.err;

    const ToolRun extract = Tool(folder, {"extract-all", archive, folder.File("out")});
    EXPECT_EQ(extract.status, 1) << extract.err;
    EXPECT_EQ(extract.LastErrorLine().rfind("krvtool: extract-all: ", 0), 0u) << extract.err;
    EXPECT_NE(extract.LastErrorLine().find(damaged.name), std::string::npos) << extract.err;
    // Whatever was written is whole; the damaged member is not there at all.
    std::vector<std::string> files;
    ListFiles(folder.File("out"), "", &files);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(file.find(".krvtool-"), std::string::npos) << "a temporary file was left behind";
        EXPECT_NE(file, damaged.file);
        bool known = false;
        for (const Input& input : inputs)
            if (input.file == file) {
                known = true;
                EXPECT_EQ(ReadFileBytes(folder.File("out/" + file)), input.bytes);
            }
        EXPECT_TRUE(known);
    }
}
