// Writes the archive benchmarks' mixed data as plain files, one a member of
// the benchmark plan, for the command-line comparison (cli-vs-peers.sh):
//
//   bench_data_files FOLDER [MIB]
//
// FOLDER/data/NNNNN.bin, MIB mebibytes in all (256 by default). Prints the
// member count. Each file holds the mixed data the reading benchmark gives
// the member of its number.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BenchmarkData.h"

namespace {

int Fail(const std::string& message)
{
    std::fprintf(stderr, "bench_data_files: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
        return Fail("usage: bench_data_files FOLDER [MIB]");
    const unsigned long mebibytes = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 256;
    if (mebibytes == 0 || mebibytes > 4096)
        return Fail("MIB must be 1 to 4096");
    const std::string folder = std::string(argv[1]) + "/data";
    if (::mkdir(argv[1], 0777) != 0 && errno != EEXIST)
        return Fail(std::string("cannot create ") + argv[1] + ": " + std::strerror(errno));
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return Fail("cannot create " + folder + ": " + std::strerror(errno));

    const std::vector<Varnholt::Bench::MemberPlan> plan = Varnholt::Bench::PlanMembers(uint64_t(mebibytes) << 20);
    std::vector<uint8_t> data;
    for (std::size_t index = 0; index < plan.size(); ++index) {
        const Varnholt::Bench::MemberPlan& member = plan[index];
        data.resize(member.size);
        Varnholt::Bench::FillMixed(data.data(), member.size, index);
        // "data\NNNNN.bin" in the plan; on disk below FOLDER/data.
        const std::string path = folder + "/" + member.name.substr(member.name.find('\\') + 1);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return Fail("cannot create " + path + ": " + std::strerror(errno));
        const bool written = std::fwrite(data.data(), 1, member.size, file) == member.size;
        if (std::fclose(file) != 0 || !written)
            return Fail("cannot write " + path);
    }
    std::printf("%zu\n", plan.size());
    return 0;
}
