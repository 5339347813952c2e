// The installer program. Without a desktop front end every run is one
// without a person (FrontEnd/Unattended/UnattendedProgram.h).
//
// main returns normally after the termination steps, so that the archive
// library's write-back and the module registry's shutdown run at exit.
#include "FrontEnd/Unattended/UnattendedProgram.h"
#include "System/Services/Services.h"

int main(int argc, char** argv)
{
    return FrontEnd::RunUnattendedProgram(Varnholt::System::CommandLine(argc, argv));
}
