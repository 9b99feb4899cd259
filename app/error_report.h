// app: the standard error report and the one wrapper every event handler runs through.
#pragma once

#include <functional>
#include <string>

class QString;
class QWidget;

namespace tarvix {

// Replaceable so tests capture reports instead of blocking on a modal box.
class ErrorReport {
public:
    virtual ~ErrorReport() = default;
    // `message` is the failure's own text; the report adds the full stop.
    virtual void show(const std::string& message) = 0;
};

// A modal box with the stop icon and one OK button, captioned "Tarvix".
class MessageBoxReport final : public ErrorReport {
public:
    explicit MessageBoxReport(QWidget* parent) : parent_(parent) {}
    void show(const std::string& message) override;

private:
    QWidget* parent_;
};

// The message followed by a full stop, none added where it already ends with one.
std::string ReportText(const std::string& message);

// What the box shows. Messages are UTF-8; any part the user typed was put in
// as the control shows it where the message was made.
QString ReportBoxText(const std::string& message);

// Runs one event's handler; a failure skips the rest of it and goes to the report.
void DispatchEvent(ErrorReport& report, const std::function<void()>& handler);

}  // namespace tarvix
