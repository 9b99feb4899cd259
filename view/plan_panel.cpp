#include "view/plan_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarvix {
namespace {

constexpr int kIndentPerRepeat = 16;

QString Text(const std::string& s) { return QString::fromStdString(s); }

// A caption shows its name as written: '&' would mark an accelerator.
QString Caption(const std::string& s) { return Text(s).replace(QLatin1Char('&'), QStringLiteral("&&")); }

QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* description) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleDescription(QString::fromLatin1(description));
    return b;
}

}  // namespace

PlanPanel::PlanPanel(Settings settings, QWidget* parent) : QWidget(parent), settings_(std::move(settings)) {
    setObjectName(QStringLiteral("PlanPanel"));
    setAccessibleName(QStringLiteral("Plan steps"));
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("LabelPlan"));
    title_->setAccessibleDescription(QStringLiteral("The test plan"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("LabelPlanStatus"));
    status_->setAccessibleDescription(QStringLiteral("How the plan's last run went"));
    status_->setWordWrap(true);
    runAll_ = Button(this, "ButtonRunAll", "Run &all", "Run every step of the plan in turn");
    stop_ = Button(this, "ButtonStopPlan", "S&top", "Stop the run now: the step that is running ends as stopped");
    reload_ = Button(this, "ButtonReloadPlan", "&Reload", "Read the plan's file again");
    stop_->setEnabled(false);

    list_ = new QWidget;
    grid_ = new QGridLayout(list_);
    grid_->setColumnStretch(1, 1);
    grid_->setAlignment(Qt::AlignTop);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(list_);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the verdicts wrap to its width
    scroll->setAccessibleName(QStringLiteral("Steps"));

    auto* bar = new QHBoxLayout;
    bar->addWidget(runAll_);
    bar->addWidget(stop_);
    bar->addStretch(1);
    bar->addWidget(reload_);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(title_);
    whole->addLayout(bar);
    whole->addWidget(scroll, 1);
    whole->addWidget(status_);

    connect(runAll_, &QPushButton::clicked, this, [this] {
        run([this] {
            if (settings_.runAll) settings_.runAll();
        });
    });
    connect(stop_, &QPushButton::clicked, this, [this] {
        run([this] {
            if (settings_.stop) settings_.stop();
        });
    });
    connect(reload_, &QPushButton::clicked, this, [this] {
        run([this] {
            if (settings_.reload) settings_.reload();
        });
    });
}

void PlanPanel::run(const std::function<void()>& handler) {
    if (settings_.dispatch)
        settings_.dispatch(handler);
    else
        handler();
}

void PlanPanel::clearRows() {
    for (const Row& r : rows_) {
        delete r.holder;
        delete r.verdict;
    }
    rows_.clear();
}

void PlanPanel::setPlan(const std::string& title, const std::vector<Entry>& entries) {
    clearRows();
    title_->setText(Text(title));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const int row = static_cast<int>(i);
        Row r{};
        if (e.runnable) {
            r.button = new QPushButton(Caption(e.name), list_);
            r.button->setObjectName(QStringLiteral("ButtonStep%1").arg(row));
            r.button->setAccessibleDescription(Text("Run this step: " + e.detail));
            r.button->setToolTip(Text(e.detail));
            connect(r.button, &QPushButton::clicked, this, [this, row] {
                run([this, row] {
                    if (settings_.runStep) settings_.runStep(row);
                });
            });
            r.step = r.button;
        } else {
            auto* heading = new QLabel(Text(e.name), list_);
            heading->setAccessibleDescription(Text("Repeats the steps below it: " + e.detail));
            r.step = heading;
        }
        if (r.button) r.button->setEnabled(!running_);
        r.verdict = new QLabel(list_);
        r.verdict->setObjectName(QStringLiteral("LabelVerdict%1").arg(row));
        r.verdict->setAccessibleDescription(Text("Verdict of " + e.name));
        r.verdict->setTextInteractionFlags(Qt::TextSelectableByMouse);
        r.verdict->setWordWrap(true);  // a long reason wraps in place, never cut
        // A repeat's steps stand in under it.
        r.holder = new QWidget(list_);
        auto* place = new QHBoxLayout(r.holder);
        place->setContentsMargins(e.depth * kIndentPerRepeat, 0, 0, 0);
        place->addWidget(r.step);
        place->addStretch(1);
        grid_->addWidget(r.holder, row, 0);
        grid_->addWidget(r.verdict, row, 1);
        rows_.push_back(r);
    }
}

QPushButton* PlanPanel::stepButton(int row) const {
    return row >= 0 && row < rowCount() ? rows_[static_cast<std::size_t>(row)].button : nullptr;
}

QLabel* PlanPanel::verdictLabel(int row) const {
    return row >= 0 && row < rowCount() ? rows_[static_cast<std::size_t>(row)].verdict : nullptr;
}

void PlanPanel::setVerdict(int row, Verdict verdict, const std::string& text) {
    QLabel* label = verdictLabel(row);
    if (!label) return;
    switch (verdict) {
        case Verdict::None: label->clear(); break;
        case Verdict::Running: label->setText(QStringLiteral("running\u2026")); break;
        case Verdict::Passed: label->setText(QStringLiteral("pass")); break;
        case Verdict::Failed: label->setText(Text("fail: " + text)); break;
        case Verdict::Skipped: label->setText(Text(text)); break;
    }
}

void PlanPanel::setRunning(bool running) {
    running_ = running;
    runAll_->setEnabled(!running);
    reload_->setEnabled(!running);
    stop_->setEnabled(running);
    for (const Row& r : rows_)
        if (r.button) r.button->setEnabled(!running);
}

void PlanPanel::setStatus(const std::string& text) { status_->setText(Text(text)); }

}  // namespace tarvix
