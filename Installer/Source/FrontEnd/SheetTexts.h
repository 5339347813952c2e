// Texts of the sheets that every front end prints the same way.
#pragma once

#include <string>

namespace FrontEnd {

// A button title without its keyboard accelerator: the first '&' goes; when
// it stands as "(&X)" after other text, the parentheses and the letter go
// with it ("Install (&I)" becomes "Install "). A second '&' stays.
std::string StripAccelerator(const std::string& title);

// Quitting is allowed while the install thread is idle and no sheet is
// shown.
inline bool IsQuitAllowed(bool installThreadBusy, int shownSheets)
{
    return !installThreadBusy && shownSheets == 0;
}

}  // namespace FrontEnd
