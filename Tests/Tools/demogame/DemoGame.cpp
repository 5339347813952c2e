// The demo game's executable.
//
// The version text sits after a marker in the program's own bytes, so that
// the demo can make an old and a new build of the game by rewriting the text
// in a copy of this file, and a patch between them changes what the program
// reports.
//
// VARNHOLT_DEMOGAME_OUTPUT=<file>: writes the version text and a line end to
//   <file> (complete when it appears: written to <file>.tmp, then renamed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The marker, then the version text padded with NULs to 32 bytes. Volatile
// so the compiler reads the bytes in the file rather than folding the text.
volatile char g_version[] = "VARNHOLT-DEMOGAME-VERSION:"
                            "0.0.0.0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";

int main()
{
    const std::size_t markerLength = std::strlen("VARNHOLT-DEMOGAME-VERSION:");
    std::string version;
    for (std::size_t i = markerLength; i < sizeof g_version && g_version[i] != '\0'; ++i)
        version.push_back(g_version[i]);
    const char* output = std::getenv("VARNHOLT_DEMOGAME_OUTPUT");
    if (!output) {
        std::printf("Zyrhold %s\n", version.c_str());
        return 0;
    }
    const std::string temporary = std::string(output) + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file)
        return 100;
    std::fprintf(file, "%s\n", version.c_str());
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), output) != 0)
        return 101;
    return 0;
}
