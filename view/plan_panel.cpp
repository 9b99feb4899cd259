/*
 * Shows a plan's steps in a tree view over PlanStepModel, a flat two-column table whose depth role
 * lets StepDelegate indent each step's cell and whose verdict column wraps. setPlan replaces every
 * row in one reset, and setVerdict changes one row, telling the view only when that row is on
 * screen and otherwise starting a single-shot timer that lays the tree out again. The buttons and
 * row activation reach the Settings callbacks through run(), which goes through dispatch when one
 * is set. running_, set by setRunning, and the current selection together decide which buttons
 * updateButtons enables.
 */
#include "view/plan_panel.h"

#include <QAbstractTableModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace tarvix {
namespace {

// Pixels of indent per enclosing repeat: a step at depth 2 starts 32 pixels in.
constexpr int kIndentPerRepeat = 16;
// Role that data() answers with a row's depth, but only for the step column; the verdict column
// gives 0, so it is never indented.
constexpr int kDepthRole = Qt::UserRole;
// Delay before the deferred relayout; verdicts set out of view within this time share one
// relayout, since the timer is started only when idle.
constexpr int kRelayoutMs = 250;

QString Text(const std::string& s) { return QString::fromStdString(s); }

// The caption is read as UTF-8 and may carry an '&' mnemonic; the name and description are read as
// Latin-1.
QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* description) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleDescription(QString::fromLatin1(description));
    return b;
}

// A repeat's steps stand in under it; a long verdict wraps to its column's width.
class StepDelegate final : public QStyledItemDelegate {
public:
    explicit StepDelegate(QTreeView* view) : QStyledItemDelegate(view), view_(view) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        // Shifting the left edge by the indent moves text and background together; depth 0 leaves
        // the rect as it was.
        o.rect.adjust(indent(index), 0, 0, 0);
        QStyledItemDelegate::paint(painter, o, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        // The tree asks with no width, and text wraps only to a width it is given.
        if (!o.rect.isValid())
            o.rect = QRect(0, 0, view_->header()->sectionSize(index.column()) - indent(index), o.fontMetrics.height());
        return QStyledItemDelegate::sizeHint(o, index) + QSize(indent(index), 0);
    }

private:
    static int indent(const QModelIndex& index) { return index.data(kDepthRole).toInt() * kIndentPerRepeat; }
    QTreeView* view_;
};

}  // namespace

// One row per step, built in one pass: a plan at the size cap is tens of thousands of rows.
class PlanStepModel final : public QAbstractTableModel {
public:
    struct Row {
        QString name, description, verdict;
        int depth = 0;
        bool runnable = true;
    };
    using QAbstractTableModel::QAbstractTableModel;

    // A full reset, so the view and selection drop every index into the old rows.
    void reset(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    // Told to the view only where `shown`: the tree finds an unseen row's place by walking to it.
    void setVerdict(int row, const QString& text, bool shown) {
        // The row is not range-checked here; PlanPanel::setVerdict checks it with at() first.
        rows_[static_cast<std::size_t>(row)].verdict = text;
        if (!shown) return;
        const QModelIndex at = index(row, PlanPanel::VerdictColumn);
        emit dataChanged(at, at, {Qt::DisplayRole});
    }
    // A layout change, not a data change over every row: the tree measures rows again only as it shows them.
    void clearVerdicts() {
        emit layoutAboutToBeChanged();
        for (Row& r : rows_) r.verdict.clear();
        emit layoutChanged();
    }
    const Row* at(int row) const {
        // Returns null for -1 or past the end; callers use this as their range check, including
        // for "no selection".
        return row >= 0 && row < rowCount() ? &rows_[static_cast<std::size_t>(row)] : nullptr;
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        // Flat: only the invisible root has rows, so the tree shows no children.
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override {
        const Row* r = at(index.row());
        if (!r) return {};
        const bool step = index.column() == PlanPanel::StepColumn;
        switch (role) {
            case Qt::DisplayRole: return step ? r->name : r->verdict;
            case Qt::ToolTipRole: return step ? r->description : QVariant();
            // A verdict cell describes itself by its step's name, e.g. "Verdict of Read coils".
            case Qt::AccessibleDescriptionRole: return step ? r->description : QStringLiteral("Verdict of ") + r->name;
            case Qt::FontRole:
                // A repeat's heading, which Run step cannot run, is shown in italics.
                if (step && !r->runnable) {
                    QFont f;
                    f.setItalic(true);
                    return f;
                }
                return {};
            case kDepthRole: return step ? r->depth : 0;
            default: return {};
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        return section == PlanPanel::StepColumn ? QStringLiteral("Step") : QStringLiteral("Verdict");
    }

private:
    std::vector<Row> rows_;
};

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
    runStep_ = Button(this, "ButtonRunStep", "Run &step", "Run the selected step");
    runAll_ = Button(this, "ButtonRunAll", "Run &all", "Run every step of the plan in turn");
    stop_ = Button(this, "ButtonStopPlan", "S&top", "Stop the run now: the step that is running ends as stopped");
    reload_ = Button(this, "ButtonReloadPlan", "&Reload", "Read the plan's file again");
    // Both start disabled until a plan and selection exist; updateButtons later sets them from
    // state.
    stop_->setEnabled(false);
    runStep_->setEnabled(false);

    model_ = new PlanStepModel(this);
    relayout_ = new QTimer(this);
    relayout_->setSingleShot(true);
    relayout_->setInterval(kRelayoutMs);
    view_ = new QTreeView(this);
    view_->setObjectName(QStringLiteral("ListPlanSteps"));
    view_->setAccessibleName(QStringLiteral("Steps"));
    view_->setAccessibleDescription(
        QStringLiteral("The plan's steps and their verdicts; Run step runs the selected one"));
    view_->setModel(model_);
    view_->setItemDelegate(new StepDelegate(view_));
    view_->setRootIsDecorated(false);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setWordWrap(true);  // a long reason wraps in place, never cut
    view_->setTextElideMode(Qt::ElideNone);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the verdicts wrap to its width
    // The verdict column takes whatever width the step column leaves, and resizeEvent sets that
    // width.
    view_->header()->setStretchLastSection(true);
    view_->header()->setSectionResizeMode(StepColumn, QHeaderView::Interactive);
    // The rows' heights follow their columns' widths; the tree measures only the rows it shows.
    connect(view_->header(), &QHeaderView::sectionResized, view_, [this] { view_->doItemsLayout(); });

    auto* bar = new QHBoxLayout;
    bar->addWidget(runStep_);
    bar->addWidget(runAll_);
    bar->addWidget(stop_);
    bar->addStretch(1);
    bar->addWidget(reload_);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(title_);
    whole->addLayout(bar);
    whole->addWidget(view_, 1);
    whole->addWidget(status_);

    // Current row and selection can change apart from each other, so both refresh the buttons.
    connect(view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { updateButtons(); });
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateButtons(); });
    connect(relayout_, &QTimer::timeout, view_, [this] { view_->doItemsLayout(); });
    // Double-click or Enter on a row goes through the same checks as Run step.
    connect(view_, &QAbstractItemView::activated, this, [this] { runSelected(); });
    connect(runStep_, &QPushButton::clicked, this, [this] { runSelected(); });
    connect(runAll_, &QPushButton::clicked, this, [this] {
        // An empty callback makes the click do nothing.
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
    // With no dispatch, an exception from the handler leaves this call uncaught.
    if (settings_.dispatch)
        settings_.dispatch(handler);
    else
        handler();
}

void PlanPanel::runSelected() {
    const int row = selectedStep();
    const PlanStepModel::Row* r = model_->at(row);
    // Nothing runs while a run is on, with no selection (-1 gives null) or on a repeat's heading.
    if (running_ || !r || !r->runnable) return;
    run([this, row] {
        if (settings_.runStep) settings_.runStep(row);
    });
}

void PlanPanel::updateButtons() {
    const PlanStepModel::Row* r = model_->at(selectedStep());
    runStep_->setEnabled(!running_ && r && r->runnable);
    runAll_->setEnabled(!running_);
    reload_->setEnabled(!running_);
    stop_->setEnabled(running_);
}

void PlanPanel::setPlan(const std::string& title, const std::vector<Entry>& entries) {
    title_->setText(Text(title));
    std::vector<PlanStepModel::Row> rows;
    rows.reserve(entries.size());
    for (const Entry& e : entries) {
        PlanStepModel::Row r;
        r.name = Text(e.name);
        // A runnable entry with detail "read-holding 1 0 10" gets "Run this step: read-holding 1 0
        // 10".
        r.description = Text((e.runnable ? "Run this step: " : "Repeats the steps below it: ") + e.detail);
        r.depth = e.depth;
        r.runnable = e.runnable;
        rows.push_back(std::move(r));
    }
    // New rows start with empty verdicts, which is how a new plan clears them.
    model_->reset(std::move(rows));
    updateButtons();
}

int PlanPanel::rowCount() const { return model_->rowCount(); }

QAbstractItemModel* PlanPanel::stepsModel() const { return model_; }

void PlanPanel::selectStep(int row) {
    // Any out-of-range row, -1 included, clears the selection rather than failing.
    if (!model_->at(row)) {
        view_->selectionModel()->clear();
        return;
    }
    // In single selection, making the row current also selects it, which updates the buttons.
    view_->setCurrentIndex(model_->index(row, StepColumn));
}

int PlanPanel::selectedStep() const {
    const QModelIndexList rows = view_->selectionModel()->selectedRows();
    // Single selection means at most one selected row; the first is taken.
    return rows.isEmpty() ? -1 : rows.first().row();
}

QString PlanPanel::stepText(int row) const {
    const PlanStepModel::Row* r = model_->at(row);
    return r ? r->name : QString();
}

QString PlanPanel::verdictText(int row) const {
    const PlanStepModel::Row* r = model_->at(row);
    return r ? r->verdict : QString();
}

void PlanPanel::setVerdict(int row, Verdict verdict, const std::string& text) {
    // Verdicts for rows the current plan does not have are dropped.
    if (!model_->at(row)) return;
    QString shown;
    switch (verdict) {
        case Verdict::None: break;
        case Verdict::Running: shown = QStringLiteral("running\u2026"); break;
        case Verdict::Passed: shown = QStringLiteral("pass"); break;
        case Verdict::Failed: shown = Text("fail: " + text); break;
        // A skipped step shows its reason text exactly as given, with no prefix.
        case Verdict::Skipped: shown = Text(text); break;
    }
    const QRect seen = view_->viewport()->rect();
    // The rows at the viewport's top and bottom edges bound what is visible.
    const QModelIndex first = view_->indexAt(seen.topLeft()), last = view_->indexAt(seen.bottomLeft());
    // When the rows end above the bottom edge, everything from the first visible row down counts
    // as shown; an empty view shows nothing. With rows 10 to 30 visible, row 31 is out of view.
    const bool inView = first.isValid() && row >= first.row() && (!last.isValid() || row <= last.row());
    model_->setVerdict(row, shown, inView);
    // A row out of view may still hold the height of its last verdict: measured again once, later.
    if (!inView && !relayout_->isActive()) relayout_->start();
}

// Rows keep their order, so selection and current row survive.
void PlanPanel::clearVerdicts() { model_->clearVerdicts(); }

void PlanPanel::setRunning(bool running) {
    // Buttons follow at once; Stop is the only one enabled while running.
    running_ = running;
    updateButtons();
}

void PlanPanel::setStatus(const std::string& text) { status_->setText(Text(text)); }

void PlanPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The names take about half; the verdicts the rest, wrapped to it.
    view_->header()->resizeSection(StepColumn, std::max(80, view_->viewport()->width() * 2 / 5));
}

}  // namespace tarvix
