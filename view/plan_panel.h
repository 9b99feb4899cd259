// view: the plan panel: a test plan's steps as named buttons in the frame view, each with its
// verdict beside it, and Run all, Stop and Reload. It only asks: the steps run elsewhere, off the
// window's thread, and their verdicts come back here.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;

namespace tarvix {

class PlanPanel final : public QWidget {
public:
    using Dispatch = std::function<void(const std::function<void()>&)>;
    struct Entry {
        std::string name;
        std::string detail;    // what the step does, for its description: "read-holding 1 0 10"
        int depth = 0;         // inside how many repeats
        bool runnable = true;  // false: a repeat's heading, run by Run all only
    };
    enum class Verdict { None, Running, Passed, Failed, Skipped };
    struct Settings {
        std::function<void(int row)> runStep;
        std::function<void()> runAll, stop, reload;
        // Where a handler's failure goes (the form's one wrapper); empty: it is not caught here.
        Dispatch dispatch;
    };

    explicit PlanPanel(Settings settings, QWidget* parent = nullptr);

    // The plan's steps, in the file's order, each row's verdict cleared.
    void setPlan(const std::string& title, const std::vector<Entry>& entries);
    // "pass", "fail: REASON", "running…", "not run: REASON"; the text is the verdict's reason.
    void setVerdict(int row, Verdict verdict, const std::string& text = "");
    // While a run goes on, only Stop can be pressed.
    void setRunning(bool running);
    void setStatus(const std::string& text);

    int rowCount() const { return static_cast<int>(rows_.size()); }
    QPushButton* stepButton(int row) const;  // nullptr for a repeat's heading
    QLabel* verdictLabel(int row) const;
    QPushButton* runAllButton() const { return runAll_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* reloadButton() const { return reload_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* titleLabel() const { return title_; }

private:
    struct Row {
        QWidget* holder;  // the step's place, indented under its repeats
        QWidget* step;    // a button, or a label for a repeat
        QPushButton* button;
        QLabel* verdict;
    };
    void run(const std::function<void()>& handler);
    void clearRows();

    Settings settings_;
    std::vector<Row> rows_;
    bool running_ = false;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* list_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QPushButton *runAll_ = nullptr, *stop_ = nullptr, *reload_ = nullptr;
};

}  // namespace tarvix
