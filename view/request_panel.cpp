/*
 * Builds the Request tab around a RequestPanelModel: the user pastes a frame, picks a function and
 * types into one editor per field, and the model turns these into a checked frame. Every signal
 * handler goes through run, so a set Dispatch can wrap it. A change that can alter the set of
 * fields (a paste, a function, a row read) calls buildFields and then refresh. A typed field only
 * updates the model and calls refresh, so the editor being typed in is never replaced. refresh
 * copies model_.state() into state_, and the frame, check and Send widgets and sendClicked read
 * only that copy. showRow reads a selected row into a copy of the model, commits the copy only if
 * it fits, and fills the values table from the row's answer.
 */
#include "view/request_panel.h"

#include "frame/modbus_request.h"
#include "view/frame_view.h"
#include "view/trend_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <span>

namespace tarvix {
namespace {

// sendClicked drops this many trailing bytes, the CRC, because the form's TakeHex adds its own; an
// 8-byte frame 01 06 00 02 00 04 plus CRC goes out as its first 6 bytes.
constexpr std::size_t kCrcBytes = 2;
// Type boxes fill a grid three to a row: box i sits at row i / 3, column i % 3, so box 4 lands at
// row 1, column 1.
constexpr int kTypeColumns = 3;
// The type boxes are made for enum values 0 through this one in order, so box index i stands for
// ValueType i; types() and typeBox depend on that match.
constexpr ValueType kLastType = ValueType::Float64;

// The syntax's field names in words, for the labels and a screen reader.
struct FieldName {
    // The token exactly as the model's Field::label gives it; NameOf compares it whole.
    std::string_view label;
    const char* name;
    const char* hint;
};
// A label missing from this table still shows, under its raw token and with no hint.
constexpr FieldName kFieldNames[] = {
    {"STATION", "Station", "0 to 247 (0 broadcasts)"},
    {"ADDR", "Address", "from 0, decimal or 0x hex"},
    {"COUNT", "Count", "how many"},
    {"on|off", "On or off", "on or off"},
    {"VALUE", "Value", "0 to 65535 or -32768 to 32767"},
    {"VALUE...", "Values", "apart by blanks"},
    {"BITS...", "Bits", "0 and 1 from the address up, apart by blanks or not"},
    {"RADDR", "Read address", "from 0"},
    {"RCOUNT", "Read count", "registers read"},
    {"WADDR", "Write address", "from 0"},
    {"CATEGORY", "Category", "basic, regular, extended or individual"},
    {"OBJECT", "Object", "the first object asked"},
    {"SUB", "Sub-function", "the diagnostics sub-function"},
    {"DATA", "Data", "one value, 0 when left empty"},
    {"FUNCTION-CODE", "Function code", "any code"},
    {"HEX...", "Data bytes", "hex pairs after the code"},
};

// Linear search; returns the first entry whose label matches, or null when none does.
const FieldName* NameOf(const std::string& label) {
    for (const FieldName& f : kFieldNames)
        if (f.label == label) return &f;
    return nullptr;
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

// The readable name when the label is known, else the raw label text.
QString FieldTitle(const RequestPanelModel::Field& f) {
    const FieldName* n = NameOf(f.label);
    return n ? QString::fromUtf8(n->name) : Text(f.label);
}

// A known hint with "; may be left empty" added for an optional field: an optional DATA gives "one
// value, 0 when left empty; may be left empty". An unknown optional label gives just "may be left
// empty", with no leading separator.
QString FieldHint(const RequestPanelModel::Field& f) {
    const FieldName* n = NameOf(f.label);
    QString hint = n ? QString::fromUtf8(n->hint) : QString();
    if (f.optional) hint += (hint.isEmpty() ? QString() : QStringLiteral("; ")) + QStringLiteral("may be left empty");
    return hint;
}

}  // namespace

// settings_ is set before build runs, because build reads settings_.types for the initial boxes.
RequestPanel::RequestPanel(Settings settings, QWidget* parent) : QWidget(parent), settings_(std::move(settings)) {
    build();
}

// Every user-driven handler passes through here, so a failure reaches the dispatch wrapper when
// one is set. With no dispatch, the handler runs directly and nothing here catches.
void RequestPanel::run(const std::function<void()>& handler) {
    if (settings_.dispatch)
        settings_.dispatch(handler);
    else
        handler();
}

// Creates every widget first and connects the signals only afterwards, so setting initial values
// here runs no handler. The last three calls then show the first state directly.
void RequestPanel::build() {
    setObjectName(QStringLiteral("RequestPanel"));
    setAccessibleName(QStringLiteral("Request"));

    paste_ = new QLineEdit(this);
    paste_->setObjectName(QStringLiteral("EditPasteFrame"));
    paste_->setAccessibleName(QStringLiteral("Paste a frame"));
    paste_->setAccessibleDescription(
        QStringLiteral("Hex pairs of a request, with or without its CRC, read into the function and fields"));
    paste_->setPlaceholderText(QStringLiteral("01 06 00 02 00 04, [01][06]..., 0x01 0x06 ..."));
    auto* pasteLabel = new QLabel(QStringLiteral("Paste a fra&me:"), this);
    pasteLabel->setBuddy(paste_);
    readSaid_ = new QLabel(this);
    readSaid_->setObjectName(QStringLiteral("LabelRead"));
    readSaid_->setAccessibleName(QStringLiteral("Read into the fields"));
    readSaid_->setWordWrap(true);
    readSaid_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    function_ = new QComboBox(this);
    function_->setObjectName(QStringLiteral("ComboBoxFunction"));
    function_->setAccessibleName(QStringLiteral("Function"));
    function_->setAccessibleDescription(QStringLiteral("The Modbus function of the request, or raw for any code"));
    // The combo lists the model's functions in the model's order; the model's current function is
    // then selected before any signal is connected.
    for (const std::string_view f : RequestPanelModel::Functions())
        function_->addItem(QString::fromUtf8(f.data(), static_cast<qsizetype>(f.size())));
    function_->setCurrentText(Text(model_.function()));
    auto* functionLabel = new QLabel(QStringLiteral("Functio&n:"), this);
    functionLabel->setBuddy(function_);

    // The container whose form layout buildFields empties and refills each time the function
    // changes.
    auto* fields = new QWidget(this);
    fields->setObjectName(QStringLiteral("Fields"));
    fieldsLayout_ = new QFormLayout(fields);
    fieldsLayout_->setContentsMargins(0, 0, 0, 0);

    check_ = new QLabel(this);
    check_->setObjectName(QStringLiteral("LabelCheck"));
    check_->setAccessibleName(QStringLiteral("Request check"));
    check_->setWordWrap(true);
    check_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    frame_ = new QLineEdit(this);
    frame_->setObjectName(QStringLiteral("EditRequestFrame"));
    frame_->setReadOnly(true);
    frame_->setAccessibleName(QStringLiteral("Frame to send"));
    frame_->setAccessibleDescription(QStringLiteral("The frame as it goes out, CRC included, in hex pairs"));
    auto* frameLabel = new QLabel(QStringLiteral("Frame:"), this);
    frameLabel->setBuddy(frame_);
    // Send stays disabled until refresh finds a frame and a send callback.
    send_ = new QPushButton(QStringLiteral("S&end"), this);
    send_->setObjectName(QStringLiteral("ButtonSendRequest"));
    send_->setAccessibleDescription(
        QStringLiteral("Put the frame into the form's hex entry, then the form's TakeHex and Send"));

    auto* top = new QFormLayout;
    top->addRow(pasteLabel, paste_);
    top->addRow(QString(), readSaid_);
    top->addRow(functionLabel, function_);
    auto* frameRow = new QHBoxLayout;
    frameRow->addWidget(frame_, 1);
    frameRow->addWidget(send_);

    auto* typesBox = new QGroupBox(QStringLiteral("Value &types"), this);
    typesBox->setObjectName(QStringLiteral("GroupValueTypes"));
    auto* typesGrid = new QGridLayout(typesBox);
    // Only the types in settings_.types start checked; a type listed twice still checks just one
    // box.
    const ValueTypes chosen = settings_.types;
    for (int i = 0; i <= static_cast<int>(kLastType); ++i) {
        const auto t = static_cast<ValueType>(i);
        const std::string_view name = ValueTypeName(t);
        auto* box = new QCheckBox(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), typesBox);
        box->setObjectName(QStringLiteral("CheckBoxType_") + box->text());
        box->setChecked(std::find(chosen.begin(), chosen.end(), t) != chosen.end());
        typesGrid->addWidget(box, i / kTypeColumns, i % kTypeColumns);
        typeBoxes_.push_back(box);
    }
    // typesChanged shows this only while Float32 or Float64 is checked.
    hint_ = new QLabel(QStringLiteral("Hint, not a verdict: orders shown grey and slanted read a float that is not "
                                      "a normal number, or outside 1e-6 to 1e9 where another order is inside: "
                                      "seldom what a device means."),
                       this);
    hint_->setObjectName(QStringLiteral("LabelHint"));
    hint_->setWordWrap(true);
    valuesSaid_ = new QLabel(QStringLiteral("Select an answer to a read to see its values."), this);
    valuesSaid_->setObjectName(QStringLiteral("LabelValues"));
    valuesSaid_->setWordWrap(true);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("TableValues"));
    table_->setAccessibleName(QStringLiteral("Values"));
    table_->setAccessibleDescription(
        QStringLiteral("The selected answer's registers as the chosen types, one column per byte order; or its "
                       "coils or inputs as bits by address"));
    // The table shows values_, the panel's own model; showRow and typesChanged feed it.
    table_->setModel(&values_);
    table_->setSelectionBehavior(QAbstractItemView::SelectItems);
    table_->setTabKeyNavigation(false);  // the arrows move between cells, Tab leaves
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows are fixed at the font height plus 6 pixels, so the minimum height below holds exactly a
    // header and two rows.
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    table_->horizontalHeader()->setStretchLastSection(true);
    // Each order as wide as its values, so the four sit side by side.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The header and two rows in sight wherever the values are placed.
    table_->setMinimumHeight(3 * table_->verticalHeader()->defaultSectionSize() + 2 * table_->frameWidth() + 4);
    auto* tableLabel = new QLabel(QStringLiteral("&Values:"), this);
    tableLabel->setBuddy(table_);
    // Its own part, so the view can give it the width four orders need.
    valuesArea_ = new QWidget(this);
    valuesArea_->setObjectName(QStringLiteral("ValuesArea"));
    valuesArea_->setAccessibleName(QStringLiteral("Values of the selected answer"));
    auto* valuesLayout = new QVBoxLayout(valuesArea_);
    valuesLayout->setContentsMargins(0, 0, 0, 0);
    auto* saidRow = new QHBoxLayout;
    saidRow->addWidget(tableLabel);
    saidRow->addWidget(valuesSaid_, 1);
    valuesLayout->addLayout(saidRow);
    valuesLayout->addWidget(hint_);
    valuesLayout->addWidget(table_, 1);

    // Top to bottom: paste and function, the field rows, the check, the frame with Send, the type
    // boxes, then the values area, which takes the spare height.
    auto* whole = new QVBoxLayout(this);
    whole->addLayout(top);
    whole->addWidget(fields);
    whole->addWidget(check_);
    whole->addWidget(frameLabel);
    whole->addLayout(frameRow);
    whole->addWidget(typesBox);
    whole->addWidget(valuesArea_, 1);

    // The text is copied into the inner lambda, so a deferred dispatch still sees the text the
    // signal carried.
    connect(paste_, &QLineEdit::textChanged, this,
            [this](const QString& text) { run([this, text] { pasted(text); }); });
    // Only user choices get here; buildFields changes the combo under a QSignalBlocker.
    connect(function_, &QComboBox::currentIndexChanged, this, [this] { run([this] { functionChosen(); }); });
    connect(send_, &QPushButton::clicked, this, [this] { run([this] { sendClicked(); }); });
    // Any toggle recomputes the whole type list from all boxes rather than from the one that
    // changed.
    for (QCheckBox* box : typeBoxes_)
        connect(box, &QCheckBox::toggled, this, [this] { run([this] { typesChanged(); }); });
    // Called directly, not through run, to set the hint's visibility and the table's types from
    // the initial boxes.
    typesChanged();
    buildFields();
    refresh();
}

// Rebuilds one labelled editor per model field and reconnects each one; the old editors are
// deleted.
void RequestPanel::buildFields() {
    {
        // The blocker keeps syncing the combo to the model, for example after a paste changed the
        // function, from emitting currentIndexChanged and re-entering functionChosen.
        const QSignalBlocker quiet(function_);
        function_->setCurrentText(Text(model_.function()));
    }
    while (fieldsLayout_->rowCount() > 0) fieldsLayout_->removeRow(0);
    edits_.clear();
    const auto& fields = model_.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const RequestPanelModel::Field& f = fields[i];
        // Made without a parent; addRow reparents it into the fields container.
        auto* edit = new QLineEdit(Text(f.text));
        edit->setObjectName(QStringLiteral("EditField%1").arg(i));
        edit->setAccessibleName(FieldTitle(f));
        edit->setPlaceholderText(FieldHint(f));
        auto* label = new QLabel(FieldTitle(f) + QLatin1Char(':'));
        label->setBuddy(edit);
        fieldsLayout_->addRow(label, edit);
        // Any change, typed or set over the accessibility bus; the panel never sets a field once built.
        connect(edit, &QLineEdit::textChanged, this, [this, i](const QString& text) {
            run([this, i, text] {
                model_.setField(i, text.toStdString());
                refresh();
            });
        });
        edits_.push_back(edit);
    }
    // The new editors must be threaded into the tab chain again.
    chainTabOrder();
}

// Chain order: paste, function, fields, frame, Send, the type boxes, then the table.
// AddRequestPanel calls this again after moving the values area.
void RequestPanel::chainTabOrder() {
    std::vector<QWidget*> order{paste_, function_};
    order.insert(order.end(), edits_.begin(), edits_.end());
    order.push_back(frame_);
    order.push_back(send_);
    order.insert(order.end(), typeBoxes_.begin(), typeBoxes_.end());
    order.push_back(table_);
    // Links each widget to the next; a chain of n widgets makes n-1 setTabOrder calls.
    for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void RequestPanel::refresh() {
    // The cached copy is what sendClicked, state() and the Trend poll read, so each of them sees
    // the last refresh.
    state_ = model_.state();
    frame_->setText(Text(state_.frameHex));
    // A problem replaces the text; otherwise the label shows the request as --request would take
    // it.
    check_->setText(state_.problem.empty() ? QStringLiteral("As --request takes it: ") + Text(state_.request)
                                           : Text(state_.problem));
    const auto& fields = model_.fields();
    for (std::size_t i = 0; i < edits_.size(); ++i) {
        // Only the editor whose index equals state_.field turns red and has the problem as its
        // accessible description; every other editor gets its hint back.
        const bool refused = state_.field == i;
        // The field at fault says so to the eye and to a screen reader.
        edits_[i]->setStyleSheet(refused ? QStringLiteral("QLineEdit { background: #ffd8d8; }") : QString());
        edits_[i]->setAccessibleDescription(refused ? Text(state_.problem) : FieldHint(fields[i]));
    }
    // Both a built frame and a send callback are needed; an empty Send setting keeps the button
    // off for good.
    send_->setEnabled(!state_.frame.empty() && settings_.send);
}

void RequestPanel::pasted(const QString& text) {
    // Blank or whitespace-only text clears the label and leaves the fields as they are.
    if (text.trimmed().isEmpty()) {
        readSaid_->clear();
        return;
    }
    // On a misfit the label says why and the editors are not rebuilt.
    if (const std::optional<RequestMisfit> misfit = model_.paste(text.toStdString())) {
        readSaid_->setText(QStringLiteral("Not a request: ") + Text(misfit->text()));
        return;
    }
    readSaid_->setText(QStringLiteral("Read from the pasted frame"));
    // A successful paste can change the function and so the set of fields, hence the full rebuild.
    buildFields();
    refresh();
}

// Returns early when the combo already names the model's function, so the fields are not reset for
// nothing.
void RequestPanel::functionChosen() {
    const std::string chosen = function_->currentText().toStdString();
    if (chosen == model_.function()) return;
    model_.chooseFunction(chosen);
    buildFields();
    refresh();
}

void RequestPanel::sendClicked() {
    // A frame must be longer than its CRC. A 4-byte frame sends its first 2 bytes; a frame of 2
    // bytes or fewer sends nothing.
    if (!settings_.send || state_.frame.size() <= kCrcBytes) return;
    const std::span<const std::uint8_t> frame(state_.frame);
    settings_.send(HexPairs(frame.first(frame.size() - kCrcBytes)));
}

// Walks the boxes in index order, so the result lists types in enum order, whatever order
// settings_.types had.
ValueTypes RequestPanel::types() const {
    ValueTypes out;
    for (std::size_t i = 0; i < typeBoxes_.size(); ++i)
        if (typeBoxes_[i]->isChecked()) out.push_back(static_cast<ValueType>(i));
    return out;
}

// Recomputes the types, shows the float hint only while a float type is checked, and passes the
// types to the table.
void RequestPanel::typesChanged() {
    const ValueTypes t = types();
    hint_->setVisible(std::any_of(t.begin(), t.end(),
                                  [](ValueType v) { return v == ValueType::Float32 || v == ValueType::Float64; }));
    values_.setTypes(t);
    table_->resizeColumnsToContents();
}

void RequestPanel::showRow(const FrameRowModel& rows, int row) {
    // A negative or out-of-range row is ignored.
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return;
    // Re-selecting the row shown last returns here, so edits made since are kept. shownSerial_
    // starts empty, so the first selection is always read.
    if (shownSerial_ == rows.at(row).serial) return;
    shownSerial_ = rows.at(row).serial;

    // Shows the answer's data in the checked types, or clears the table when the row has no
    // answer.
    const std::optional<RowAnswer> answer = FindRowAnswer(rows, row);
    values_.show(answer ? std::optional(answer->data) : std::nullopt, types());
    table_->resizeColumnsToContents();
    valuesSaid_->setText(answer ? QStringLiteral("The answer's values: ") + Text(values_.summary())
                                : QStringLiteral("No values: the selected row is no read and answer"));

    // A turnaround row stands for its Send. An answer to a request shortly before it (a read's,
    // an exception) reads as no request or as raw bytes: it stands for that request.
    const int own = rows.at(row).kind == FrameRow::Kind::Turnaround ? rows.exchangeRows(row).first : row;
    const FrameRow& r = rows.at(own);
    // Rows that are not frames leave the fields untouched.
    if (r.kind != FrameRow::Kind::Frame) {
        readSaid_->setText(QStringLiteral("The selected row has no frame to read"));
        return;
    }
    // Reads into a copy, so a misfit leaves model_ and the editors as they were.
    RequestPanelModel read = model_;
    std::optional<RequestMisfit> misfit = read.fillFrom(r.frame.bytes);
    QString said = QStringLiteral("Read from the selected row");
    // The first row of the exchange that own belongs to.
    const int ours = rows.exchangeRows(own).first;
    // The request to fall back on: the answer's request when FindRowAnswer matched this very row;
    // else the exchange's first row when that is a different, outgoing frame; else -1 for none.
    const int asked = answer && answer->answer == own                                 ? answer->request
                      : ours != own && rows.at(ours).frame.dir == FrameDirection::Out ? ours
                                                                                      : -1;
    // The fallback applies only to an incoming row that did not fit or read as raw. The read
    // restarts from a fresh copy of model_.
    if ((misfit || read.function() == "raw") && r.frame.dir == FrameDirection::In && asked >= 0) {
        read = model_;
        misfit = read.fillFrom(rows.at(asked).frame.bytes);
        said = QStringLiteral("Read from the request before the selected answer");
    }
    // Nothing is committed on a misfit.
    if (misfit) {
        readSaid_->setText(QStringLiteral("The selected row is no request: ") + Text(misfit->text()));
        return;
    }
    // Commits the read and rebuilds, because the function may have changed.
    model_ = std::move(read);
    readSaid_->setText(said);
    buildFields();
    refresh();
}

// Unlike showRow, this reads straight into model_ with no copy; on a misfit only the label
// changes.
void RequestPanel::fillFrom(const std::vector<std::uint8_t>& frame, const QString& said) {
    if (const std::optional<RequestMisfit> misfit = model_.fillFrom(frame)) {
        readSaid_->setText(QStringLiteral("Not a request: ") + Text(misfit->text()));
        return;
    }
    readSaid_->setText(said);
    buildFields();
    refresh();
}

RequestPanel* AddRequestPanel(FrameView& view, RequestPanel::Settings settings) {
    // The panel is made without a parent and handed to the view's addPanel.
    auto* panel = new RequestPanel(std::move(settings));
    view.addPanel(panel, QStringLiteral("&Request"));
    // Below the table and the tabs, across the whole view: the four orders of a float side by side.
    view.addBelow(panel->valuesArea());
    // Re-chains the tab order once the values area has moved out of the panel.
    panel->chainTabOrder();
    // Each selection reads the view's rows afresh and passes them to showRow.
    view.whenRowSelected([&view, panel](int row) { panel->showRow(view.rows(), row); });
    // The Trend tab polls what this panel would send, a job on the line's host where there is one.
    TrendPanel::Settings trend;
    trend.send = panel->settings().send;
    trend.dispatch = panel->settings().dispatch;
    // The Trend tab polls the panel's last refreshed frame, CRC included, so its request follows
    // the fields as they are edited.
    trend.currentRequest = [panel] { return panel->state().frame; };
    trend.originNs = view.rows().originNs();
    trend.host = panel->settings().host;
    AddTrendPanel(view, std::move(trend));
    return panel;
}

}  // namespace tarvix
