// Launch-test helper.
//
// VARNHOLT_HELPER_OUTPUT=<file>: writes "session-leader <0|1>" and then every
//   argument (argv[0] first), one per line, to <file> (complete when it
//   appears: written to <file>.tmp, then renamed).
// VARNHOLT_HELPER_WAIT_FOR=<file>: then waits until <file> exists (at most
//   ten minutes) before it ends.
// VARNHOLT_HELPER_SIGNALS=<file>: writes the signal lines ("Sig...") of
//   /proc/self/status to <file> (written to <file>.tmp, then renamed).
// VARNHOLT_HELPER_EXIT=<n>: the exit code (0 otherwise).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static int WriteSignalLines(const char* output)
{
    std::string temporary = std::string(output) + ".tmp";
    FILE* status = std::fopen("/proc/self/status", "r");
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!status || !file)
        return 102;
    char line[512];
    while (std::fgets(line, sizeof line, status)) {
        if (std::string(line).rfind("Sig", 0) == 0)
            std::fputs(line, file);
    }
    std::fclose(status);
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), output) != 0)
        return 103;
    return 0;
}

int main(int argc, char** argv)
{
    if (const char* signals = std::getenv("VARNHOLT_HELPER_SIGNALS")) {
        if (int failed = WriteSignalLines(signals))
            return failed;
    }
    if (const char* output = std::getenv("VARNHOLT_HELPER_OUTPUT")) {
        std::string temporary = std::string(output) + ".tmp";
        FILE* file = std::fopen(temporary.c_str(), "w");
        if (!file)
            return 100;
        std::fprintf(file, "session-leader %d\n", getsid(0) == getpid() ? 1 : 0);
        for (int i = 0; i < argc; ++i)
            std::fprintf(file, "%s\n", argv[i]);
        if (std::fclose(file) != 0 || std::rename(temporary.c_str(), output) != 0)
            return 101;
    }
    if (const char* waitFor = std::getenv("VARNHOLT_HELPER_WAIT_FOR")) {
        struct stat st;
        for (int i = 0; i < 60000 && stat(waitFor, &st) != 0; ++i)
            usleep(10000);
    }
    const char* code = std::getenv("VARNHOLT_HELPER_EXIT");
    return code ? std::atoi(code) : 0;
}
