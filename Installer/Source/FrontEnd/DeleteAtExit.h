// The paths removed when the program ends: the files and folders of the
// run's temporary data folder, registered by the shutdown, each folder after
// what it holds.
//
// Two passes in registration order: the first deletes every entry that is a
// file (a symbolic link counts as a file and is removed as a link; its target
// is never touched), the second removes every entry that is a folder with
// the non-recursive rmdir, so a folder that still holds something that was
// not registered stays. Nothing registered is followed. An entry is handled
// once however often it was registered. Paths may be given in the
// installer's internal form ('\\' separators) or in '/' form. Failures are ignored: there is
// nobody to tell at exit.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace FrontEnd {

class DeleteAtExitList {
public:
    void Register(const char* path);
    // Runs both passes and empties the list.
    void RunPasses();
    std::size_t Size() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

// The process's list (the one InstallerDeleteAtExit fills).
DeleteAtExitList& GetDeleteAtExitList();

}  // namespace FrontEnd
