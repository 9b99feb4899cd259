/*
 * Formats failure text with one trailing full stop, shows it in a modal box, and runs event
 * handlers so that a std::exception becomes a report while ETransmitStopped is dropped.
 */
#include "app/error_report.h"

#include "platform/byte_text.h"
#include "uart/uart.h"

#include <QMessageBox>
#include <QString>

#include <exception>

namespace tarvix {

std::string ReportText(const std::string& message) {
    // "Port busy" becomes "Port busy.", "Done." is returned unchanged, and an empty message
    // becomes ".".
    if (!message.empty() && message.back() == '.') return message;
    return message + ".";
}

QString ReportBoxText(const std::string& message) { return QString::fromStdString(ReportText(message)); }

void MessageBoxReport::show(const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tarvix"), ReportBoxText(message), QMessageBox::Ok, parent_);
    // exec blocks in its own event loop until OK is pressed.
    box.exec();
}

void DispatchEvent(ErrorReport& report, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const ETransmitStopped&) {
        // The program is ending: a modal report would only hold the exit up.
    } catch (const std::exception& e) {
        report.show(e.what());
    }
}

}  // namespace tarvix
