// app: Qt's own messages, kept to those that tell the user something about this run.
#pragma once

#include <QString>
#include <QtGlobal>

namespace tarvix {

// False for what Qt says of itself that changes nothing here: a platform plugin without a
// feature the window does not need (the offscreen one of a headless run), and the runtime
// directory it made because none was set. Everything else, and every critical or fatal
// message, is kept.
bool KeepQtMessage(QtMsgType type, const QString& text);

// From here on Qt's messages pass through KeepQtMessage, and those kept go on to the handler
// that was there (Qt's own, with its format and QT_MESSAGE_PATTERN).
void InstallQtMessageFilter();

}  // namespace tarvix
