#pragma once

// A fixture for manifest tests: a fresh temporary folder that is the working
// directory while the test runs, the file-key cache, an empty registry and
// an empty error record; everything is undone afterwards. It writes
// manifest files, reads texts through the buffer readers (which write into
// their text) and lists the messages recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/TemporaryFolder.h"

namespace Varnholt::Test
{

class ManifestFolder : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the text to the file (relative to the folder) and answers its
    // absolute path.
    std::string WriteFile(const std::string& name, const std::string& text);
    // The folder's absolute path, and a name in it.
    const std::string& Folder() const { return m_workingDirectory; }
    std::string InFolder(const std::string& name) const { return Folder() + "/" + name; }
    // The key a name in the folder has.
    std::string KeyOf(const std::string& name) const;

    bool ReadTopLevel(const std::string& text);
    bool ReadFileManifest(const std::string& text);
    bool ReadSourceManifest(const std::string& text);
    bool ReadTransportManifest(const std::string& text);

    // The messages of this thread's error record, oldest first, and the
    // codes beside them.
    std::vector<std::string> Messages() const;
    std::vector<int> Codes() const;
    std::string LastMessage() const;
    void ClearMessages();

private:
    TemporaryFolder m_folder;
    std::string m_savedDirectory;
    std::string m_workingDirectory; // the folder as the host names it
};

} // namespace Varnholt::Test
