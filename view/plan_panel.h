// view: the plan panel: a test plan's steps as rows of a list in the frame view, each with its
// verdict beside it, and Run step (the selected row), Run all, Stop and Reload. It only asks: the
// steps run elsewhere, off the window's thread, and their verdicts come back here.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAbstractItemModel;
class QLabel;
class QPushButton;
class QTimer;
class QTreeView;

namespace tarvix {

class PlanStepModel;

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
    enum Column { StepColumn = 0, VerdictColumn = 1 };

    explicit PlanPanel(Settings settings, QWidget* parent = nullptr);

    // The plan's steps, in the file's order, each row's verdict cleared.
    void setPlan(const std::string& title, const std::vector<Entry>& entries);
    // "pass", "fail: REASON", "running…", "not run: REASON"; the text is the verdict's reason.
    void setVerdict(int row, Verdict verdict, const std::string& text = "");
    void clearVerdicts();
    // While a run goes on, only Stop can be pressed.
    void setRunning(bool running);
    void setStatus(const std::string& text);

    int rowCount() const;
    // Makes the row the one Run step runs; -1 selects none.
    void selectStep(int row);
    int selectedStep() const;
    QString stepText(int row) const;
    QString verdictText(int row) const;
    QTreeView* stepsView() const { return view_; }
    QAbstractItemModel* stepsModel() const;
    QPushButton* runStepButton() const { return runStep_; }
    QPushButton* runAllButton() const { return runAll_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* reloadButton() const { return reload_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* titleLabel() const { return title_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void run(const std::function<void()>& handler);
    void runSelected();
    void updateButtons();

    Settings settings_;
    bool running_ = false;
    PlanStepModel* model_ = nullptr;
    QTreeView* view_ = nullptr;
    QTimer* relayout_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton *runStep_ = nullptr, *runAll_ = nullptr, *stop_ = nullptr, *reload_ = nullptr;
};

}  // namespace tarvix
