/*
 * Turns message elements into operations that carry their text. Flunk, Warn and Log share one
 * attribute handler, which expands the text and passes it to the class's own SetMessage, and that
 * stores it in m_status as an ERROR, WARNING or MESSAGE. ProgressMessage has its own table, keeps
 * plain text and shows it when executed.
 */
#include "FileOperations/Flunk.h"

#include <memory>
#include <utility>

#include "FileOperations/ExpandedAttribute.h"
#include "Seams/UIBridge.h"

namespace
{

// The three message tags share one table; SetMessage is reached through
// the virtual slot, so each class stores its own level.
const AttributeParser<Message>& MessageAttributes()
{
    static const AttributeParser<Message> table{
        {"message", &Message::SetMessageAttribute},
    };
    return table;
}

const AttributeParser<ProgressMessage>& ProgressAttributes()
{
    static const AttributeParser<ProgressMessage> table{
        {"message", &ProgressMessage::SetText},
    };
    return table;
}

// The new operation is handed out before its attributes are parsed, so it
// exists whatever they say.
template <typename T>
InstallerStatus CreateMessage(FileOperationPointer& operation, const char** attributes)
{
    auto created = std::make_unique<T>();
    // The reference is taken before the move empties created, and it stays valid because operation
    // then owns the object. Its base type lets the one table serve all three classes.
    Message& self = *created;
    operation = std::move(created);
    return MessageAttributes().ParseAll(self, attributes);
}

} // namespace

InstallerStatus Message::SetMessageAttribute(const char* value)
{
    // The lambda returns a status, so SetMessage's answer becomes the handler's; if expansion
    // fails, SetMessage is not called and m_status keeps its earlier value.
    return StoreExpanded(value, [this](const std::string& text) { return SetMessage(text); });
}

InstallerStatus Flunk::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateMessage<Flunk>(operation, attributes);
}

InstallerStatus Flunk::SetMessage(const std::string& text)
{
    m_status = InstallerStatus(ERROR, text);
    // The ERROR is only stored; returning it here would make the parse of the attribute fail.
    return InstallerStatus();
}

InstallerStatus Warn::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateMessage<Warn>(operation, attributes);
}

InstallerStatus Warn::SetMessage(const std::string& text)
{
    m_status = InstallerStatus(WARNING, text);
    return InstallerStatus();
}

InstallerStatus Log::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateMessage<Log>(operation, attributes);
}

InstallerStatus Log::SetMessage(const std::string& text)
{
    m_status = InstallerStatus(MESSAGE, text);
    return InstallerStatus();
}

InstallerStatus ProgressMessage::Create(FileOperationPointer& operation, const char** attributes)
{
    return CreateAndParse(operation, attributes, ProgressAttributes());
}

InstallerStatus ProgressMessage::SetText(const char* value)
{
    return FileListParser::ExpandAttribute(value, m_message);
}

InstallerStatus ProgressMessage::Execute()
{
    // The text was expanded during parsing, so later symbol changes do not show here.
    ProgressSheetSetMessage(m_message.c_str(), "", 1);
    return InstallerStatus();
}
