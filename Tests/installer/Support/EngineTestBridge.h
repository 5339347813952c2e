#pragma once

// The recording bridge with the two front-end answers the engine's message
// display and data lookup need: the interface language and the error sheet,
// whose answers are scripted and whose calls are recorded.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingBridge.h"

namespace Varnholt::Test {

class EngineTestBridge : public RecordingBridge {
public:
    struct Sheet {
        std::vector<InstallerStatus> statuses;
        std::string title;
        std::string firstButton;
        std::string secondButton;
        int32_t defaultAnswer = 1;
    };

    void SetLanguage(std::string language);
    // Answers of the next sheets, in order; 1 once they are used up.
    void ScriptSheetAnswers(std::vector<int32_t> answers);
    std::vector<Sheet> Sheets() const;

    int32_t ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title, const char* firstButton,
                           const char* secondButton, int32_t defaultAnswer) override;
    std::string InstallerGetLanguage() override;

private:
    mutable std::mutex m_engineMutex;
    std::string m_language = "enUS";
    std::deque<int32_t> m_answers;
    std::vector<Sheet> m_sheets;
};

}  // namespace Varnholt::Test
