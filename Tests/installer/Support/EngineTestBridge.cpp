/*
 * Holds the scripted language and sheet answers and the record of the sheets shown behind one
 * mutex, so a test can script and read them while the engine calls in from another thread.
 */
#include "EngineTestBridge.h"

namespace Varnholt::Test {

void EngineTestBridge::SetLanguage(std::string language)
{
    std::lock_guard<std::mutex> lock(m_engineMutex);
    m_language = std::move(language);
}

void EngineTestBridge::ScriptSheetAnswers(std::vector<int32_t> answers)
{
    // Replaces the answers still waiting from an earlier script instead of adding to them.
    std::lock_guard<std::mutex> lock(m_engineMutex);
    m_answers.assign(answers.begin(), answers.end());
}

std::vector<EngineTestBridge::Sheet> EngineTestBridge::Sheets() const
{
    std::lock_guard<std::mutex> lock(m_engineMutex);
    return m_sheets;
}

int32_t EngineTestBridge::ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title,
                                         const char* firstButton, const char* secondButton, int32_t defaultAnswer)
{
    std::lock_guard<std::mutex> lock(m_engineMutex);
    // The sheet is recorded before an answer is looked up, so unscripted sheets are listed too;
    // null texts become "", as a std::string must not be built from null.
    m_sheets.push_back({statuses, title ? title : "", firstButton ? firstButton : "", secondButton ? secondButton : "", defaultAnswer});
    if (m_answers.empty()) return 1;
    const int32_t answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

std::string EngineTestBridge::InstallerGetLanguage()
{
    std::lock_guard<std::mutex> lock(m_engineMutex);
    return m_language;
}

}  // namespace Varnholt::Test
