/*
 * Finds the first '&' of a title and erases either that character or the four of a parenthesised
 * accelerator.
 */
#include "FrontEnd/SheetTexts.h"

namespace FrontEnd {

std::string StripAccelerator(const std::string& title)
{
    const std::size_t ampersand = title.find('&');
    if (ampersand == std::string::npos)
        return title;
    std::string stripped = title;
    // In "Open (&O)" the '&' is at 6, so four characters go from 5, leaving "Open ".
    if (ampersand > 0 && title[ampersand - 1] == '(' && ampersand + 2 < title.size() && title[ampersand + 2] == ')')
        stripped.erase(ampersand - 1, 4);
    else
        stripped.erase(ampersand, 1);
    return stripped;
}

}  // namespace FrontEnd
