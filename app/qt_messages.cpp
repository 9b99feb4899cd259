#include "app/qt_messages.h"

#include <QStringView>

#include <atomic>

namespace tarvix {
namespace {

std::atomic<QtMessageHandler> gPrevious{nullptr};

void filtered(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!KeepQtMessage(type, text)) return;
    if (const QtMessageHandler previous = gPrevious.load()) previous(type, context, text);
}

}  // namespace

bool KeepQtMessage(QtMsgType type, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) return true;
    // QPlatformWindow's default for what a plugin leaves out (propagateSizeHints() and the like).
    if (text.startsWith(u"This plugin does not support ")) return false;
    // Qt makes the directory itself (owned by the user, mode 0700); a wrong one it still reports.
    if (text.startsWith(u"QStandardPaths: XDG_RUNTIME_DIR not set")) return false;
    return true;
}

void InstallQtMessageFilter() {
    const QtMessageHandler previous = qInstallMessageHandler(filtered);
    if (previous != filtered) gPrevious = previous;
}

}  // namespace tarvix
