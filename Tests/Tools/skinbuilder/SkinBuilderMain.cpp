// skinbuilder FOLDER: writes the project's skin archive "VuraDazudoz.krv"
// and the bundle icons ("Error.png", "Warning.png", "Message.png",
// "Icon.png") into the folder.
#include <cairo.h>

#include <cstdio>
#include <string>

#include "Tools/skinbuilder/SkinBuilder.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "skinbuilder: usage: skinbuilder FOLDER\n");
        return 1;
    }
    std::string error;
    const bool ok = Varnholt::SkinBuilder::WriteSkin(argv[1], &error);
    // cairo keeps its caches until told otherwise; a clean exit leaks nothing.
    cairo_debug_reset_static_data();
    if (!ok) {
        std::fprintf(stderr, "skinbuilder: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
