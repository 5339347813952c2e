// Message formatting from the main thread and the install thread at once:
// the localisation table is filled first and only read afterwards.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "InstallerStatus.h"
#include "SymbolTable.h"

namespace
{

// A table read through a shared buffer or changed by a lookup would show here as a wrong string
// from one of the threads.
TEST(FormatConcurrency, TwoThreadsFormatOverTheSameTable)
{
    InstallerLocalization.Clear();
    InstallerLocalization.DefineSymbol("CouldntRename%sTo%s", "Could not rename %s to %s.");
    InstallerLocalization.DefineSymbol("Rename%sTo%s", "%2$s from %1$s");
    InstallerLocalization.DefineSymbol("ContactTechSupport", "Contact support.");
    // The value asks for an int where the key passes a string, so the lookup is refused and the
    // key comes back in angle brackets: "<Bad" + a + ">".
    InstallerLocalization.DefineSymbol("Bad%s", "%d");

    constexpr int k_rounds = 2000;
    auto work = [](int thread, std::vector<std::string>& failures)
    {
        for (int i = 0; i < k_rounds; ++i)
        {
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "a" + std::string.
            std::string a = "a";
            // The argument names its thread and round, such as "a1_57", so text that leaks from
            // the other thread cannot match.
            a += std::to_string(thread);
            a += '_';
            a += std::to_string(i);
            const std::string expected[] = {
                "Could not rename " + a + " to b. Contact support. (X::Y)",
                "b from " + a,
                "<Bad" + a + ">",
            };
            const std::string got[] = {
                FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} (X::Y)", a.c_str(),
                                "b"),
                FormatLocalized("{Rename%sTo%s}", a.c_str(), "b"),
                FormatLocalized("{Bad%s}", a.c_str()),
            };
            for (int k = 0; k < 3; ++k)
                if (got[k] != expected[k])
                    failures.push_back(got[k]);
        }
    };
    std::vector<std::string> failures[2];
    std::thread install(work, 1, std::ref(failures[1]));
    work(0, failures[0]);
    // The join has to come before failures[1] is read and before the table is cleared, as the
    // install thread uses both.
    install.join();
    // front() is evaluated only when the expectation fails, which means the vector is not empty.
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    InstallerLocalization.Clear();
}

} // namespace
