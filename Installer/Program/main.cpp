// The installer program. In a graphical session it shows its windows (the
// desktop front end); where no display can be opened (a console, a service,
// a build machine without X) every run is one without a person
// (FrontEnd/Unattended/UnattendedProgram.h).
//
// main returns normally after the termination steps, so that the archive
// library's write-back and the module registry's shutdown run at exit.
#include "FrontEnd/Desktop/DesktopProgram.h"
#include "FrontEnd/Unattended/UnattendedProgram.h"
#include "System/Services/Services.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: system libraries keep some allocations for the life
// of the process (fontconfig's caches once GTK has drawn text, the web
// view's JavaScript engine, libdbus); they are not the program's to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libdbus-1.so\n";
}
#endif

int main(int argc, char** argv)
{
    const Varnholt::System::CommandLine arguments(argc, argv);
    // Chosen before any thread starts: the unattended front end blocks the
    // stop signals in every thread, so it must come first when it runs, and
    // a display that cannot be opened leaves no thread behind.
    if (FrontEnd::CanOpenDisplay())
        return FrontEnd::RunDesktopProgram(arguments);
    return FrontEnd::RunUnattendedProgram(arguments);
}
