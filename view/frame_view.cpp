/*
 * Shows the line's frames in a window of its own: the constructor's timer drains a FrameFeed into
 * a FrameRowModel, or, while paused, into a bounded list held for resume. The table reads the
 * model straight, or through a FrameFilter only while that filter is doing something. Moving the
 * current row refreshes the detail pane, redraws the timing strip and calls the handlers given to
 * whenRowSelected. Every button, shortcut, timer tick and selection handler goes through run, so a
 * dispatcher given in the settings decides when they happen. Column widths are fitted once from
 * the first rows, or restored from QSettings, and are stored again on destruction once the user
 * has changed them.
 */
#include "view/frame_view.h"

#include "view/plan_panel.h"
#include "view/save_file.h"
#include "view/values_table.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvix {
namespace {

// Pixels between the form's right edge and this window when it is first placed beside the form.
constexpr int kGapBesideForm = 12;

// The caption is read as UTF-8 so it can hold an ellipsis; an ampersand in it marks the mnemonic.
QPushButton* button(QWidget* parent, const char* name, const char* caption, const char* description) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleDescription(QString::fromLatin1(description));
    return b;
}

// Each column's most share of the table's width at fit, in tenths of a per cent: the
// reading and the bytes get the most, the verdicts what is left.
constexpr int kWidthShare[FrameRowModel::ColumnCount] = {95, 85, 75, 190, 45, 70, 240, 70, 130};
// The shares add up to this whole: 95+85+75+190+45+70+240+70+130 makes 1000, so at 860 pixels the
// Bytes column gets 860*190/1000 = 163.
constexpr int kShareWhole = 1000;

// Many bytes in a narrow column: the first and last ones with the count between, as
// "11 03 14 … 09 CD 51, 25 bytes", so both ends and the length stay in sight.
class BytesDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Only the Bytes column uses this; its text is elided only when it is wider than the cell less
    // an 8-pixel margin.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // A turnaround's figures are words, cut at their end as any text.
        if (index.siblingAtColumn(FrameRowModel::Direction).data().toString() == QStringLiteral("turnaround")) return;
        // With no room at all the text is left as it is, to the table's own right elision.
        const int room = option->rect.width() - 8;
        if (room <= 0 || option->fontMetrics.horizontalAdvance(option->text) <= room) return;
        option->text = ElidedBytes(option->text, option->fontMetrics, room);
    }

public:
    // Keeps one more byte at each end per step while the text still fits. For 25 bytes, if three a
    // side fit and four do not, the result is "11 03 14 … 09 CD 51, 25 bytes"; if not even one a
    // side fits, it is "…, 25 bytes". Two bytes or fewer never enter the loop and give the
    // ellipsis with the count.
    static QString ElidedBytes(const QString& text, const QFontMetrics& fm, int room) {
        const QStringList bytes = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString count = QStringLiteral(", %1 bytes").arg(bytes.size());
        QString best = QStringLiteral("\u2026") + count;
        // Keeping fewer than half at each end means the two ends never meet, so at least one byte
        // is always left out.
        for (qsizetype keep = 1; 2 * keep < bytes.size(); ++keep) {
            const QString t = QStringList(bytes.mid(0, keep)).join(QLatin1Char(' ')) + QStringLiteral(" \u2026 ") +
                              QStringList(bytes.mid(bytes.size() - keep)).join(QLatin1Char(' ')) + count;
            // Each step only adds bytes, so the first text too wide ends the search.
            if (fm.horizontalAdvance(t) > room) break;
            best = t;
        }
        return best;
    }
};

// The verdicts as short chips; the whole text is the cell's tooltip and the detail pane's.
class VerdictsDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Where the model gives chips for a row they replace the shown text; the display role's whole
    // text stays for the tooltip.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant chips = index.data(FrameRowModel::kChipsRole);
        if (chips.isValid()) option->text = chips.toString();
    }
};

}  // namespace

// The delegate's elision, reachable outside this file, with the same result.
QString ElidedBytesText(const QString& text, const QFontMetrics& metrics, int room) {
    return BytesDelegate::ElidedBytes(text, metrics, room);
}

// The source model is set before build because build calls useModel, which asks the filter whether
// it is filtering. Only a positive drain interval makes the timer; with zero none is made.
FrameView::FrameView(FrameFeed& feed, Settings settings, QWidget* parent)
    : QWidget(parent, Qt::Window), feed_(feed), settings_(std::move(settings)), model_(settings_.rowLimit) {
    model_.setOriginNs(settings_.originNs);
    filter_.setSourceModel(&model_);
    build();
    if (settings_.drainEvery.count() > 0) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, [this] { run([this] { drain(); }); });
        timer_->start(settings_.drainEvery);
    }
}

// With no dispatcher the handler runs at once, on the calling thread.
void FrameView::run(const std::function<void()>& handler) {
    if (settings_.dispatch)
        settings_.dispatch(handler);
    else
        handler();
}

void FrameView::build() {
    setObjectName(QStringLiteral("FrameView"));
    setWindowTitle(QStringLiteral("Tarvix frames"));
    setAccessibleName(QStringLiteral("Tarvix frames"));
    // Closing the form ends the program, with this window open or not.
    setAttribute(Qt::WA_QuitOnClose, false);

    // Checkable, so its toggled state is the pause; setPaused keeps the button and paused_ in
    // step.
    pause_ = button(this, "ButtonPause", "&Pause", "Stop showing new rows; they are kept until you resume");
    pause_->setCheckable(true);
    clear_ = button(this, "ButtonClearRows", "C&lear", "Remove every row; the form's own display stays");
    copy_ = button(this, "ButtonCopyRows", "&Copy rows", "Copy the selected rows as the line log's text lines");
    save_ = button(this, "ButtonSaveRows", "&Save\u2026", "Save the rows shown as text or JSON lines");
    direction_ = new QComboBox(this);
    direction_->setObjectName(QStringLiteral("ComboBoxDirection"));
    direction_->addItems({QStringLiteral("Both ways"), QStringLiteral("Out"), QStringLiteral("In")});
    direction_->setAccessibleName(QStringLiteral("Direction"));
    direction_->setAccessibleDescription(QStringLiteral("Show the rows of both directions, ours only, or the line's"));
    auto* directionLabel = new QLabel(QStringLiteral("&Direction:"), this);
    directionLabel->setBuddy(direction_);
    failures_ = new QCheckBox(QStringLiteral("&Failures only"), this);
    failures_->setObjectName(QStringLiteral("CheckBoxFailures"));
    failures_->setAccessibleDescription(
        QStringLiteral("Show only frames with a bad CRC, line errors, an exception, a cut, or a verdict"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("LabelRows"));
    status_->setAccessibleDescription(QStringLiteral("Rows held and rows dropped"));

    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("TableFrames"));
    table_->setAccessibleName(QStringLiteral("Frames"));
    table_->setAccessibleDescription(QStringLiteral("One row per frame on the line and per Send's turnaround"));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Tab goes on to the strip and the panels; the arrows move between cells.
    table_->setTabKeyNavigation(false);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setHighlightSections(false);
    table_->setItemDelegateForColumn(FrameRowModel::Bytes, new BytesDelegate(table_));
    table_->setItemDelegateForColumn(FrameRowModel::Verdicts, new VerdictsDelegate(table_));
    // Column widths act on header sections, which exist only once a model is set, so the model
    // comes before the widths below.
    useModel();
    {
        // Shares of the default width until the first rows say what their content needs.
        const int whole = 860;
        // For example, the Reading column gets 860*240/1000 = 206 pixels.
        for (int c = 0; c < FrameRowModel::ColumnCount; ++c)
            table_->setColumnWidth(c, whole * kWidthShare[c] / kShareWhole);
    }
    // Runs after the defaults so saved widths win; it also marks the columns fitted, so the first
    // rows no longer refit them.
    restoreWidths();
    // Only a resize made by hand counts: the code's own resizes run with settingWidths_ set, and
    // the last column stretches with the window.
    connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column) {
        if (!settingWidths_ && column != FrameRowModel::ColumnCount - 1) userWidths_ = true;
    });
    detail_ = new QPlainTextEdit(this);
    detail_->setObjectName(QStringLiteral("FrameDetail"));
    detail_->setAccessibleName(QStringLiteral("Selected frame"));
    detail_->setAccessibleDescription(QStringLiteral("The selected row whole: bytes, reading, verdicts and values"));
    detail_->setReadOnly(true);
    detail_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    detail_->setPlaceholderText(QStringLiteral("Select a row to read it whole"));

    strip_ = new TimingStrip(this);
    panels_ = new QTabWidget(this);
    panels_->setObjectName(QStringLiteral("Panels"));
    panels_->setAccessibleName(QStringLiteral("Panels"));
    // Hidden until addPanel gives it its first tab.
    panels_->hide();

    auto* bar = new QHBoxLayout;
    for (QWidget* w :
         std::initializer_list<QWidget*>{pause_, clear_, copy_, save_, directionLabel, direction_, failures_})
        bar->addWidget(w);
    bar->addStretch(1);
    bar->addWidget(status_);
    auto* upright = new QSplitter(Qt::Vertical, this);
    upright->setObjectName(QStringLiteral("TableArea"));
    upright->addWidget(table_);
    upright->addWidget(detail_);
    upright->addWidget(strip_);
    // Of the spare height the table takes three parts, the detail pane and the strip one each.
    upright->setStretchFactor(0, 3);
    upright->setStretchFactor(1, 1);
    upright->setStretchFactor(2, 1);
    upright->setChildrenCollapsible(false);
    auto* across = new QSplitter(Qt::Horizontal, this);
    across->setObjectName(QStringLiteral("PanelArea"));
    across->addWidget(upright);
    across->addWidget(panels_);
    across->setStretchFactor(0, 3);
    auto* whole = new QVBoxLayout(this);
    whole->addLayout(bar);
    // Holds the table area first; addBelow puts further parts under it.
    below_ = new QSplitter(Qt::Vertical, this);
    below_->setObjectName(QStringLiteral("ViewArea"));
    below_->addWidget(across);
    below_->setChildrenCollapsible(false);
    whole->addWidget(below_, 1);
    setTabOrder(pause_, clear_);
    setTabOrder(clear_, copy_);
    setTabOrder(copy_, save_);
    setTabOrder(save_, direction_);
    setTabOrder(direction_, failures_);
    setTabOrder(failures_, table_);
    setTabOrder(table_, detail_);
    setTabOrder(detail_, strip_);

    connect(pause_, &QPushButton::toggled, this, [this](bool on) { run([this, on] { setPaused(on); }); });
    connect(clear_, &QPushButton::clicked, this, [this] { run([this] { clear(); }); });
    connect(copy_, &QPushButton::clicked, this, [this] { run([this] { copySelected(); }); });
    connect(save_, &QPushButton::clicked, this, [this] { run([this] { askToSave(); }); });
    connect(direction_, &QComboBox::currentIndexChanged, this, [this] { run([this] { filterChanged(); }); });
    connect(failures_, &QCheckBox::toggled, this, [this] { run([this] { filterChanged(); }); });
    // Bound to the table alone, so elsewhere, as in the detail pane, the copy key keeps its own
    // meaning.
    auto* copyKey = new QShortcut(QKeySequence::Copy, table_);
    copyKey->setContext(Qt::WidgetShortcut);
    connect(copyKey, &QShortcut::activated, this, [this] { run([this] { copySelected(); }); });
    // Unlike copy, saving answers anywhere in the window.
    auto* saveKey = new QShortcut(QKeySequence::Save, this);
    connect(saveKey, &QShortcut::activated, this, [this] { run([this] { askToSave(); }); });
    resize(900, 560);
    showStatus();
}

// Setting a model gives the table a new selection model, so the connections are made again for it;
// the early return keeps them from being made twice on the same one.
void FrameView::useModel() {
    // Without a filter the table reads the rows straight: a proxy over 100,000 rows costs each batch.
    QAbstractItemModel* wanted = filter_.filtering() ? static_cast<QAbstractItemModel*>(&filter_) : &model_;
    if (table_->model() == wanted) return;
    table_->setModel(wanted);
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        run([this] {
            refreshStrip(true);
            showDetail(currentSourceRow());
            rowChosen(currentSourceRow());
        });
    });
    // A row selected without moving the current one: as a screen reader's selection does.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) {
                // The row is taken when the selection changes, not when a dispatcher runs the
                // handler later.
                if (!selected.isEmpty()) run([this, row = sourceRow(selected.indexes().last())] { rowChosen(row); });
            });
}

// Widths are kept only when a key is given and the user changed them, or they were restored and so
// are kept again.
FrameView::~FrameView() {
    if (!userWidths_ || settings_.widthsKey.isEmpty()) return;
    QList<QVariant> widths;
    for (int c = 0; c < FrameRowModel::ColumnCount; ++c) widths.push_back(table_->columnWidth(c));
    QSettings().setValue(settings_.widthsKey, widths);
}

void FrameView::restoreWidths() {
    if (settings_.widthsKey.isEmpty()) return;
    const QList<QVariant> widths = QSettings().value(settings_.widthsKey).toList();
    // A saved list of another length does not match these columns and is ignored; the defaults
    // stay.
    if (widths.size() != FrameRowModel::ColumnCount) return;
    settingWidths_ = true;
    for (int c = 0; c < FrameRowModel::ColumnCount; ++c) table_->setColumnWidth(c, std::max(24, widths[c].toInt()));
    settingWidths_ = false;
    fitted_ = true;
    userWidths_ = true;  // kept again as they are
}

// Each column but the stretching last one gets the wider of its content's and its header's hint,
// capped at its share of the viewport, which counts as at least 400 pixels. At 1200 pixels the
// Bytes column is capped at 1200*190/1000 = 228, even if its bytes want 300.
void FrameView::fitColumns() {
    const int whole = std::max(table_->viewport()->width(), 400);
    const QHeaderView* header = table_->horizontalHeader();
    settingWidths_ = true;
    for (int c = 0; c < FrameRowModel::ColumnCount - 1; ++c) {
        // Public on the base, protected on QTableView.
        const int wanted =
            std::max(static_cast<const QAbstractItemView*>(table_)->sizeHintForColumn(c), header->sectionSizeHint(c));
        table_->setColumnWidth(c, std::min(wanted, whole * kWidthShare[c] / kShareWhole));
    }
    settingWidths_ = false;
    fitted_ = true;
}

// Rows out of range, as -1 with none current, empty the pane; an answer found for the row adds its
// values, a line each.
void FrameView::showDetail(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= model_.size()) {
        detail_->clear();
        return;
    }
    QString text = model_.detailText(row);
    if (const auto answer = FindRowAnswer(model_, row))
        for (const std::string& line : FormatValueLines(answer->data, DefaultValueTypes()))
            text += QStringLiteral("\nValues: ") + QString::fromStdString(line);
    detail_->setPlainText(text);
}

void FrameView::rowChosen(int row) {
    // While rows are appended, cleared or refiltered, the current row moves without the user
    // choosing it, so the handlers are not told.
    if (rowsMoving_ || row < 0) return;
    for (const auto& handler : rowSelected_) handler(row);
}

int FrameView::sourceRow(const QModelIndex& shown) const {
    if (!shown.isValid()) return -1;
    return table_->model() == &filter_ ? filter_.mapToSource(shown).row() : shown.row();
}

QModelIndex FrameView::shownIndex(int row) const {
    const QModelIndex source = model_.index(row, 0);
    return table_->model() == &filter_ ? filter_.mapFromSource(source) : source;
}

// The row under the viewport's top-left corner, or -1 where there is none.
int FrameView::topSourceRow() const { return sourceRow(table_->indexAt(QPoint(1, 1))); }
int FrameView::currentSourceRow() const { return sourceRow(table_->selectionModel()->currentIndex()); }

// The feed's lost count only grows, so only what it gained since the last look is added to the
// model.
void FrameView::drain() {
    const std::uint64_t lost = feed_.dropped();
    if (lost > feedLostSeen_) {
        model_.countLost(lost - feedLostSeen_);
        feedLostSeen_ = lost;
    }
    std::vector<FeedItem> items = feed_.take();
    if (items.empty()) {
        showStatus();
        return;
    }
    // These handlers see every batch, paused or not.
    for (const auto& handler : itemsTaken_) handler(items);
    if (paused_) {
        for (FeedItem& i : items) {
            heldBytes_ += FeedItemBytes(i);
            held_.push_back(std::move(i));
        }
        // Held no longer than the rows would keep them, by count and by bytes.
        std::size_t over = held_.size() > settings_.rowLimit ? held_.size() - settings_.rowLimit : 0;
        // First the count: past the row limit the oldest go. Then the bytes: more of the oldest go
        // while the rest hold more than the model's byte limit, the newest always staying. With a
        // limit of 100,000 and 100,250 held, the first 250 go before bytes are weighed.
        for (std::size_t i = 0; i < over; ++i) heldBytes_ -= FeedItemBytes(held_[i]);
        while (over + 1 < held_.size() && heldBytes_ > model_.byteLimit()) heldBytes_ -= FeedItemBytes(held_[over++]);
        // One erase for all the oldest; their count reaches the model's dropped figure only on
        // resume.
        if (over > 0) {
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(over));
            heldLost_ += over;
        }
        showStatus();
        return;
    }
    take(std::move(items));
}

// The top row is remembered by serial, since its index shifts as older rows go; if that row was
// itself dropped, the view is not moved.
void FrameView::take(std::vector<FeedItem> items) {
    // Follows new rows while scrolled to the bottom; otherwise the row at the top stays there.
    const QScrollBar* bar = table_->verticalScrollBar();
    const bool follow = bar->value() >= bar->maximum();
    const int top = topSourceRow();
    const std::optional<std::uint64_t> topSerial =
        top >= 0 ? std::optional(model_.at(top).serial) : std::optional<std::uint64_t>();
    rowsMoving_ = true;
    model_.append(std::move(items));
    rowsMoving_ = false;
    // Fitted once, after the first rows, as the size hints come from what the cells hold.
    if (!fitted_) fitColumns();
    if (follow) {
        table_->scrollToBottom();
    } else if (topSerial) {
        const int row = model_.rowOfSerial(*topSerial);
        const QModelIndex shown = row >= 0 ? shownIndex(row) : QModelIndex();
        if (shown.isValid()) table_->scrollTo(shown, QAbstractItemView::PositionAtTop);
    }
    // Not forced: the strip is redrawn only if its exchange gained or lost rows.
    refreshStrip(false);
    showStatus();
}

// The strip is drawn again when forced or when the serials of the exchange's first and last rows
// change, as when an answer row joins the open exchange. With no rows it is emptied.
void FrameView::refreshStrip(bool force) {
    int row = currentSourceRow();
    if (row < 0) row = static_cast<int>(model_.size()) - 1;  // none selected: the newest exchange
    if (row < 0) {
        drawn_.reset();
        strip_->setExchange({});
        return;
    }
    const auto [first, last] = model_.exchangeRows(row);
    const std::pair<std::uint64_t, std::uint64_t> now{model_.at(first).serial, model_.at(last).serial};
    if (!force && drawn_ == now) return;
    drawn_ = now;
    strip_->setExchange(model_.exchangeAt(row));
}

void FrameView::setPaused(bool paused) {
    if (pause_->isChecked() != paused) pause_->setChecked(paused);
    paused_ = paused;
    // Items dropped while held are counted before the held batch goes in; std::exchange leaves
    // held_ empty for the next pause.
    if (!paused && !held_.empty()) {
        model_.countLost(heldLost_);
        heldLost_ = 0;
        heldBytes_ = 0;
        take(std::exchange(held_, {}));
    }
    showStatus();
}

// Held items are discarded too, so resuming after a clear brings nothing back.
void FrameView::clear() {
    held_.clear();
    heldBytes_ = 0;
    heldLost_ = 0;
    rowsMoving_ = true;
    model_.clear();
    rowsMoving_ = false;
    drawn_.reset();
    strip_->setExchange({});
    showStatus();
}

void FrameView::filterChanged() {
    // The combo's order: 0 both ways, 1 out, 2 in.
    const int d = direction_->currentIndex();
    rowsMoving_ = true;
    filter_.setDirection(d == 1   ? FrameFilter::Direction::Out
                         : d == 2 ? FrameFilter::Direction::In
                                  : FrameFilter::Direction::Both);
    filter_.setFailuresOnly(failures_->isChecked());
    // After the filter is set, since useModel picks the proxy only when it now filters.
    useModel();
    rowsMoving_ = false;
    table_->scrollToBottom();
}

// Sorted by source row, so the text follows the table's order and not the order rows were picked;
// the clipboard is left alone when nothing is chosen.
std::string FrameView::copySelected() {
    std::vector<int> rows;
    for (const QModelIndex& i : table_->selectionModel()->selectedRows()) rows.push_back(sourceRow(i));
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (int r : rows)
        if (r >= 0) text += model_.rowText(r, LogFormat::Text);
    if (!text.empty()) QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    return text;
}

// Through the table's own model, so with a filter on only the rows shown are saved, after one
// header line.
void FrameView::saveTo(const std::string& path, LogFormat format) {
    const bool json = format == LogFormat::Jsonl;
    std::string text = (json ? FormatLogHeaderJson(settings_.header) : FormatLogHeaderText(settings_.header)) + "\n";
    const QAbstractItemModel* shown = table_->model();
    for (int i = 0; i < shown->rowCount(); ++i) text += model_.rowText(sourceRow(shown->index(i, 0)), format);
    SaveRowsFile(path, text);
}

void FrameView::askToSave() {
    const QString text = QStringLiteral("Text, as the line log (*.txt *.log)");
    const QString jsonl = QStringLiteral("JSON lines (*.jsonl)");
    QString chosen;
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the rows shown"), QString(),
                                                      text + QStringLiteral(";;") + jsonl, &chosen);
    if (path.isEmpty()) return;
    // The JSON filter or a .jsonl name picks JSON lines; anything else is saved as text.
    const bool json = chosen == jsonl || path.endsWith(QStringLiteral(".jsonl"));
    saveTo(path.toStdString(), json ? LogFormat::Jsonl : LogFormat::Text);
}

void FrameView::showStatus() {
    QString s = QString::number(model_.size()) + QStringLiteral(" rows");
    if (model_.dropped()) s += QStringLiteral(", %1 older dropped").arg(model_.dropped());
    if (paused_) s += QStringLiteral(", paused with %1 waiting").arg(held_.size());
    // Set only when the words change, so a quiet tick does not touch the label.
    if (status_->text() != s) status_->setText(s);
}

// Placed beside the form only when not yet showing, so a window the user moved stays where it is.
void FrameView::showBeside(const QWidget* form) {
    if (!isVisible() && form) {
        const QRect f = form->frameGeometry();
        move(f.right() + kGapBesideForm, f.top());
    }
    show();
    raise();
    activateWindow();
}

void FrameView::whenRowSelected(std::function<void(int)> handler) { rowSelected_.push_back(std::move(handler)); }

void FrameView::whenItemsTaken(std::function<void(const std::vector<FeedItem>&)> handler) {
    itemsTaken_.push_back(std::move(handler));
}

// The first part gets 2 per added part and each added part 1: with one added the sizes are 2 and
// 1, a third below; with two, 4, 1 and 1.
void FrameView::addBelow(QWidget* part) {
    below_->addWidget(part);
    // A third of the height: a header and a few rows of values, the hint above them.
    QList<int> sizes(below_->count(), 1);
    sizes[0] = 2 * (below_->count() - 1);
    below_->setSizes(sizes);
}

// The panel area shows from the first tab on; a plan panel is made the current tab.
int FrameView::addPanel(QWidget* panel, const QString& title) {
    const int at = panels_->addTab(panel, title);
    panels_->show();
    // A plan's steps are what the run is watched for: in front of the request and the sweep.
    if (dynamic_cast<PlanPanel*>(panel)) panels_->setCurrentIndex(at);
    return at;
}

}  // namespace tarvix
