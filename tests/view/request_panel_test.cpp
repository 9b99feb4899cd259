// The frame view's request panel, offscreen: a pasted frame and a selected row read into the
// fields, the fields checked as typed, the values of an answer by type and order, keyboard and
// screen reader.
#include "view/request_panel.h"

#include "frame/crc.h"
#include "frame/modbus_request.h"
#include "view/frame_view.h"
#include "view/values_table.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include "tests/support/crc_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::WithCrc;

// Parses a request in its text form and builds its frame bytes, which include the CRC, as the Case
// comment below notes.
Bytes FrameOf(const std::string& request) { return ModbusRequestFrame(ParseModbusRequest(request)); }

// read-holding 1 16 2 and its answer: 3.14159 as float32 ABCD.
const Bytes kFloatRequest = FrameOf("read-holding 1 16 2");
// WithCrc appends the CRC to the listed bytes, so the answer is a well-formed frame for
// kFloatRequest.
const Bytes kFloatAnswer = WithCrc({0x01, 0x03, 0x04, 0x40, 0x49, 0x0F, 0xD0});

// Builds a logged frame whose bytes are spaced kChar nanoseconds apart, starting at startNs.
LoggedFrame Frame(FrameDirection dir, std::int64_t startNs, Bytes bytes) {
    constexpr std::int64_t kChar = 86'806;
    LoggedFrame f{dir, startNs, startNs, bytes, {}};
    // Byte i starts at startNs + i * kChar; for the eight-byte kFloatRequest at 1,000,000, the
    // last byte starts at 1,607,642.
    for (std::size_t i = 0; i < bytes.size(); ++i) f.startsNs.push_back(startNs + static_cast<std::int64_t>(i) * kChar);
    // The end is one kChar past the last byte's start, so the frame lasts bytes.size() * kChar in
    // all.
    f.endNs = startNs + static_cast<std::int64_t>(bytes.size()) * kChar;
    return f;
}

// Collects the texts of the panel's field edits in their on-screen order, for example station,
// address and count.
std::vector<std::string> EditTexts(const RequestPanel& p) {
    std::vector<std::string> texts;
    for (const QLineEdit* e : p.fieldEdits()) texts.push_back(e->text().toStdString());
    return texts;
}

// Reads one model cell as a std::string, in the display role unless another role is given.
std::string Cell(const QAbstractItemModel& m, int row, int column, int role = Qt::DisplayRole) {
    return m.index(row, column).data(role).toString().toStdString();
}

// Collects the horizontal header titles of every column, in column order.
std::vector<std::string> Headers(const QAbstractItemModel& m) {
    std::vector<std::string> h;
    for (int c = 0; c < m.columnCount(); ++c) h.push_back(m.headerData(c, Qt::Horizontal).toString().toStdString());
    return h;
}

// Puts the text on the clipboard and presses Ctrl+V after selecting all, so the paste replaces the
// edit's text the way a user's would.
void Paste(QLineEdit* edit, const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
}

TEST(RequestPanelWidget, APastedFrameFillsTheFieldsOrSaysWhichByteDoesNotFit) {
    std::vector<std::string> sent;
    // The send callback records each hex string handed to it, and the value types are the
    // defaults.
    RequestPanel panel({[&sent](const std::string& hex) { sent.push_back(hex); }, {}, DefaultValueTypes()});
    struct Case {
        std::string pasted;
        std::string function;             // empty: no request, the fields stay
        std::vector<std::string> fields;  // as they then read
        Bytes frame;                      // CRC included
        std::string said;                 // a part of what the panel says
    };
    // "01 03 00 00" stops after four bytes, so the panel names byte 5, the first one it lacks.
    // "…C7 5E" differs from the valid "…C7 5D" only in its last byte, so the CRC fails.
    const Case cases[] = {
        {"[01][06][00][02][00][04]", "write-single", {"1", "2", "4"}, FrameOf("write-single 1 2 4"), "pasted"},
        {"11 03 00 00 00 0A C7 5D", "read-holding", {"17", "0", "10"}, FrameOf("read-holding 17 0 10"), "pasted"},
        {"0x01 0x0F 0x00 0x13 0x00 0x0A 0x02 0xCD 0x01",
         "write-coils",
         {"1", "19", "10110011 10"},
         FrameOf("write-coils 1 19 1011001110"),
         "pasted"},
        {"01 03 00 00",
         "",
         {"1", "19", "10110011 10"},
         FrameOf("write-coils 1 19 1011001110"),
         "Not a request: byte 5: "},
        {"11 03 00 00 00 0A C7 5E",
         "",
         {"1", "19", "10110011 10"},
         FrameOf("write-coils 1 19 1011001110"),
         "the CRC does not hold"},
    };
    // All cases paste into the same panel in order, so each refused paste leaves the fields, frame
    // and function from the last paste that was read.
    for (const Case& c : cases) {
        Paste(panel.pasteEdit(), c.pasted);
        const std::string said = panel.readLabel()->text().toStdString();
        EXPECT_NE(said.find(c.said), std::string::npos) << c.pasted << ": " << said;
        if (!c.function.empty()) {
            EXPECT_EQ(panel.functionBox()->currentText().toStdString(), c.function) << c.pasted;
        }
        // The model's function follows the function list whether a paste was read or refused.
        EXPECT_EQ(panel.model().function(), panel.functionBox()->currentText().toStdString()) << c.pasted;
        EXPECT_EQ(EditTexts(panel), c.fields) << c.pasted;
        EXPECT_EQ(panel.state().frame, c.frame) << c.pasted;
        EXPECT_EQ(panel.frameEdit()->text().toStdString(), HexPairs(c.frame)) << c.pasted;
    }
    // The last accepted paste was the write-coils frame, so Send is on and sends that frame.
    EXPECT_TRUE(panel.sendButton()->isEnabled());
    panel.sendButton()->click();
    const Bytes last = FrameOf("write-coils 1 19 1011001110");
    // The callback gets the frame without its CRC: last.first(last.size() - 2) drops the two CRC
    // bytes before they are rendered as hex.
    EXPECT_EQ(sent, (std::vector<std::string>{HexPairs(std::span(last).first(last.size() - 2))}))
        << "the form's hex entry gets the frame without its CRC";
}

// --request fills the fields at start, as a paste would, and says where they came from.
TEST(RequestPanelWidget, AFrameGivenAtStartFillsTheFields) {
    RequestPanel panel({[](const std::string&) {}, {}, DefaultValueTypes()});
    // fillFrom reads the frame as a paste would, but shows the given text as the read label
    // instead of a paste message.
    panel.fillFrom(FrameOf("read-input 17 3 4"), QStringLiteral("Read from --request"));
    EXPECT_EQ(panel.functionBox()->currentText().toStdString(), "read-input");
    EXPECT_EQ(EditTexts(panel), (std::vector<std::string>{"17", "3", "4"}));
    EXPECT_EQ(panel.readLabel()->text(), "Read from --request");
    // The check label repeats the request in the text form that --request takes.
    EXPECT_EQ(panel.checkLabel()->text(), "As --request takes it: read-input 17 3 4");
    // Two bytes are not a whole request, so the read label starts with the refusal, just as a
    // short paste's does.
    panel.fillFrom({0x11, 0x03}, QStringLiteral("Read from --request"));
    EXPECT_TRUE(panel.readLabel()->text().startsWith("Not a request: ")) << panel.readLabel()->text().toStdString();
}

TEST(RequestPanelWidget, TheFieldsAreCheckedAsTypedAndTheFieldAtFaultSaysSo) {
    RequestPanel panel({[](const std::string&) {}, {}, DefaultValueTypes()});
    ASSERT_EQ(panel.fieldEdits().size(), 3u);
    QTest::keyClicks(panel.fieldEdits()[0], "17");
    QTest::keyClicks(panel.fieldEdits()[1], "0");
    QTest::keyClicks(panel.fieldEdits()[2], "126");
    const std::string refusal = panel.checkLabel()->text().toStdString();
    // 126 is one past the top of the count's range of 1 to 125, so the check label names COUNT.
    EXPECT_NE(refusal.find("COUNT takes 1 to 125"), std::string::npos) << refusal;
    // The refusal text also becomes the accessible description of the field at fault, and of no
    // other field, as the address check after this one shows.
    EXPECT_EQ(panel.fieldEdits()[2]->accessibleDescription().toStdString(), refusal);
    EXPECT_NE(panel.fieldEdits()[1]->accessibleDescription().toStdString(), refusal);
    EXPECT_FALSE(panel.sendButton()->isEnabled());
    // While a field is refused there is no frame, and the frame edit stays empty.
    EXPECT_EQ(panel.frameEdit()->text(), "");

    // Backspace turns 126 into 12, which is in range, so the frame and Send come back.
    QTest::keyClick(panel.fieldEdits()[2], Qt::Key_Backspace);
    EXPECT_TRUE(panel.sendButton()->isEnabled());
    EXPECT_EQ(panel.frameEdit()->text().toStdString(), HexPairs(FrameOf("read-holding 17 0 12")));
    EXPECT_EQ(panel.checkLabel()->text(), "As --request takes it: read-holding 17 0 12");
    EXPECT_NE(panel.fieldEdits()[2]->accessibleDescription().toStdString(), refusal);

    // Another function from the list keeps the station and address.
    panel.functionBox()->setCurrentText("write-multiple");
    // The station and address stay as typed, and the count field is emptied for the new function.
    EXPECT_EQ(EditTexts(panel), (std::vector<std::string>{"17", "0", ""}));
    QTest::keyClicks(panel.fieldEdits()[2], "1 -1 0x10");
    // The values field takes decimal, negative and 0x hex forms; -1 is sent as 65535 and 0x10 as
    // 16.
    EXPECT_EQ(panel.state().frame, FrameOf("write-multiple 17 0 1 65535 16"));
}

class RequestPanelInViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        FrameView::Settings s;
        s.drainEvery = std::chrono::milliseconds(0);
        // A limit of eight rows lets the first in-view test push a row out with just four more
        // frames.
        s.rowLimit = 8;
        view = std::make_unique<FrameView>(feed, s);
        // Adds the panel to the view with a send callback that discards the hex, and returns it
        // for the checks to use.
        panel = AddRequestPanel(*view, {[](const std::string&) {}, {}, DefaultValueTypes()});
        view->resize(1100, 600);
        view->show();
        QApplication::processEvents();
    }
    // Hands each frame or turnaround figure to the feed in order, then drains the view once so the
    // rows appear together.
    void arrive(std::vector<FeedItem> items) {
        for (FeedItem& i : items) {
            if (auto* f = std::get_if<LoggedFrame>(&i))
                feed.frame(*f);
            else
                feed.turnaround(std::get<SendTurnaroundFigures>(i));
        }
        view->drain();
    }
    FrameFeed feed;
    std::unique_ptr<FrameView> view;
    RequestPanel* panel = nullptr;
};

TEST_F(RequestPanelInViewTest, SelectingAnyRowFillsThePanelAndShowsItsAnswersValues) {
    const Bytes write = FrameOf("write-single 3 7 0xBEEF");
    // This gives five rows: 0 the read request, 1 its turnaround, 2 the float answer, 3 the write,
    // and 4 the exception answer to it.
    arrive({Frame(FrameDirection::Out, 1'000'000, kFloatRequest), SendTurnaroundFigures{30'000, 1'000, 0, true},
            Frame(FrameDirection::In, 3'000'000, kFloatAnswer), Frame(FrameDirection::Out, 9'000'000, write),
            Frame(FrameDirection::In, 12'000'000, WithCrc({0x03, 0x86, 0x02}))});
    struct Case {
        int row;
        std::string function;
        std::vector<std::string> fields;
        // Six for the read: three types times its two registers.
        int valueRows;  // int16, uint16, hex of two registers; 0: no values
    };
    // The rows are chosen so that each selection changes the function from the one before it, so a
    // stale fill would show.
    const Case cases[] = {
        {2, "read-holding", {"1", "16", "2"}, 6},  // the answer: from its request
        {3, "write-single", {"3", "7", "48879"}, 0},
        {1, "read-holding", {"1", "16", "2"}, 6},     // the turnaround: its Send
        {4, "write-single", {"3", "7", "48879"}, 0},  // an exception: from the request it answers
        {0, "read-holding", {"1", "16", "2"}, 6},
    };
    for (const Case& c : cases) {
        view->table()->selectRow(c.row);
        EXPECT_EQ(panel->functionBox()->currentText().toStdString(), c.function) << c.row;
        EXPECT_EQ(EditTexts(*panel), c.fields) << c.row;
        EXPECT_EQ(panel->values().rowCount(), c.valueRows) << c.row;
    }
    // Selected without moving the current row, as a screen reader selects.
    view->table()->selectionModel()->select(view->table()->model()->index(3, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(panel->functionBox()->currentText().toStdString(), "write-single");
    view->table()->selectRow(0);
    EXPECT_EQ(panel->functionBox()->currentText().toStdString(), "read-holding");
    EXPECT_NE(panel->readLabel()->text().toStdString().find("selected row"), std::string::npos);
    // Row 0 of the values is register 16, the first the request reads.
    EXPECT_EQ(Cell(panel->values(), 0, 0), "16");
    EXPECT_EQ(Cell(panel->values(), 0, 2), "16457");  // 0x4049
    // Selecting the answer's row puts its request frame back as the frame to send.
    EXPECT_EQ(panel->state().frame, kFloatRequest);

    // Edits stay while rows come, and while the row looked at goes past the limit and another
    // becomes current; only the user's choice of row reads one again.
    QTest::keyClicks(panel->fieldEdits()[2], "0");
    arrive({Frame(FrameDirection::Out, 20'000'000, write), Frame(FrameDirection::Out, 30'000'000, write),
            Frame(FrameDirection::Out, 40'000'000, write), Frame(FrameDirection::Out, 50'000'000, write)});
    // Five rows plus four makes nine, one over the limit of eight, so exactly one row is dropped.
    ASSERT_EQ(view->rows().dropped(), 1u);
    EXPECT_EQ(EditTexts(*panel), (std::vector<std::string>{"1", "16", "20"}));
    view->table()->selectRow(2);  // the write, one up now
    EXPECT_EQ(EditTexts(*panel), (std::vector<std::string>{"3", "7", "48879"}));
}

// At the view's default size the values sit below the table across its width: the four orders of a
// float side by side, none cut, no scroll bar across.
TEST(RequestPanelInView, AtTheDefaultSizeTheValuesShowFourOrdersWithoutScrolling) {
    FrameFeed feed;
    FrameView::Settings s;
    s.drainEvery = std::chrono::milliseconds(0);
    s.widthsKey.clear();
    FrameView view(feed, s);
    RequestPanel* panel =
        AddRequestPanel(view, {[](const std::string&) {}, {}, {ValueType::Uint16, ValueType::Float32}});
    view.show();
    QApplication::processEvents();
    // 900 by 560 is the view's size when nothing has been resized, the size this test is about.
    ASSERT_EQ(view.size(), QSize(900, 560));
    const Bytes request = FrameOf("read-holding 1 16 4");
    feed.frame(Frame(FrameDirection::Out, 1'000'000, request));
    // Eight data bytes answer the four registers asked for by read-holding 1 16 4.
    feed.frame(Frame(FrameDirection::In, 3'000'000,
                     WithCrc({0x01, 0x03, 0x08, 0xC0, 0x49, 0x0F, 0xD0, 0xC4, 0x2D, 0x18, 0x11})));
    view.drain();
    view.table()->selectRow(1);
    QApplication::processEvents();
    QTableView* table = panel->valuesTable();
    // Four uint16 rows, one per register, plus two float32 rows, one per register pair.
    ASSERT_EQ(panel->values().rowCount(), 4 + 2);
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    EXPECT_GE(table->viewport()->height(), 2 * table->verticalHeader()->defaultSectionSize()) << "rows in sight";
    const QFontMetrics fm = table->fontMetrics();
    // Each column must start and end inside the viewport, and every cell's text must fit its
    // column's width.
    for (int c = 0; c < panel->values().columnCount(); ++c) {
        EXPECT_GE(table->columnViewportPosition(c), 0) << c;
        EXPECT_LE(table->columnViewportPosition(c) + table->columnWidth(c), table->viewport()->width()) << c;
        for (int r = 0; r < panel->values().rowCount(); ++r) {
            const QString text = panel->values().index(r, c).data().toString();
            EXPECT_LE(fm.horizontalAdvance(text), table->columnWidth(c)) << r << " " << c << " " << text.toStdString();
        }
    }
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(panel->valuesArea());
    ASSERT_NE(a, nullptr);
    // The values area carries its own accessible name, apart from the table's "Values".
    EXPECT_EQ(a->text(QAccessible::Name), "Values of the selected answer");
}

// One float32 register pair, with the hint text expected for it.
struct FloatCase {
    const char* name;
    Bytes registers;       // the answer's four data bytes
    std::string unlikely;  // the hint column
};

TEST(ValueTable, AFloatPairInItsFourOrdersWithTheUnlikelyOnesMarkedAsAHint) {
    const FloatCase cases[] = {
        {"pi", {0x40, 0x49, 0x0F, 0xD0}, "unlikely: CDAB, DCBA"},         // below 1e-6 and beyond 1e9, beside 3.14
        {"nan", {0x7F, 0xC0, 0x00, 0x00}, "unlikely: ABCD, CDAB, DCBA"},  // NaN, two subnormals
        {"one", {0x3F, 0x80, 0x00, 0x00}, "unlikely: CDAB, BADC, DCBA"},
        {"negative zero", {0x80, 0x00, 0x00, 0x00}, "unlikely: ABCD, CDAB, DCBA"},  // BADC: the least normal
        {"all likely", {0x41, 0x42, 0x43, 0x44}, ""},
    };
    for (const FloatCase& c : cases) {
        // The answer header is followed by the case's four data bytes; kFloatRequest reads
        // registers 16 and 17, which gives "16-17" below.
        Bytes answer{0x01, 0x03, 0x04};
        answer.insert(answer.end(), c.registers.begin(), c.registers.end());
        const auto data = ReadAnswerData(kFloatRequest, WithCrc(answer));
        ASSERT_TRUE(data) << c.name;
        ValueTableModel m;
        m.show(*data, {ValueType::Float32});
        EXPECT_EQ(Headers(m),
                  (std::vector<std::string>{"Registers", "Type", "ABCD", "CDAB", "BADC", "DCBA", "Hint, no verdict"}));
        ASSERT_EQ(m.rowCount(), 1) << c.name;
        EXPECT_EQ(Cell(m, 0, 0), "16-17");
        EXPECT_EQ(Cell(m, 0, 1), "float32");
        EXPECT_EQ(Cell(m, 0, 6), c.unlikely) << c.name;
        for (int o = 0; o < 4; ++o) {
            const std::string order = Headers(m)[2 + static_cast<std::size_t>(o)];
            // An order counts as unlikely when the hint text names it; for the "all likely" case
            // the hint is empty, so none is.
            const bool unlikely = c.unlikely.find(order) != std::string::npos;
            // The orders' own texts, from the reading every order shares.
            const std::string text = RegisterValueText(ReadRegisterValue(ValueType::Float32, order, c.registers));
            EXPECT_EQ(Cell(m, 0, 2 + o), text) << c.name << " " << order;
            const std::string said = Cell(m, 0, 2 + o, Qt::AccessibleTextRole);
            EXPECT_EQ(said,
                      "float32 " + order + " of registers 16-17: " + text + (unlikely ? ", unlikely (a hint)" : ""));
            // Only unlikely cells get a foreground colour; likely ones have no valid foreground
            // role.
            EXPECT_EQ(m.index(0, 2 + o).data(Qt::ForegroundRole).isValid(), unlikely) << c.name << " " << order;
        }
    }
    // The pi case's texts as the log writes them.
    const auto pi = ReadAnswerData(kFloatRequest, kFloatAnswer);
    ValueTableModel m;
    m.show(*pi, {ValueType::Float32});
    std::vector<std::string> texts;
    for (int o = 0; o < 4; ++o) texts.push_back(Cell(m, 0, 2 + o));
    // The four orders of the same two registers as the log writes them, ABCD first.
    EXPECT_EQ(texts, (std::vector<std::string>{"3.14159", "2.05351e-29", "789761", "-9.61577e+09"}));

    // Both widths: an order's column names its 32- and 64-bit kin; four registers make one of each pair and one
    // quadruple.
    const auto four = ReadAnswerData(FrameOf("read-holding 1 0 4"),
                                     WithCrc({0x01, 0x03, 0x08, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}));
    ASSERT_TRUE(four);
    m.show(*four, {ValueType::Int16, ValueType::Float32, ValueType::Float64});
    // With both float widths shown, each order column names its 32-bit order and its 64-bit order,
    // and the Value column serves the 16-bit types.
    EXPECT_EQ(Headers(m), (std::vector<std::string>{"Registers", "Type", "Value", "ABCD / ABCDEFGH", "CDAB / GHEFCDAB",
                                                    "BADC / BADCFEHG", "DCBA / HGFEDCBA", "Hint, no verdict"}));
    // Four int16 rows, one per register, plus two float32 pairs, plus one float64 over all four
    // registers.
    ASSERT_EQ(m.rowCount(), 4 + 2 + 1);
    EXPECT_EQ(Cell(m, 6, 0), "0-3");
    EXPECT_EQ(Cell(m, 6, 1), "float64");
    // Column 3 is "ABCD / ABCDEFGH", so for the float64 row it shows the ABCDEFGH reading.
    EXPECT_EQ(Cell(m, 6, 3), "3.14159265358979");
    EXPECT_EQ(Cell(m, 0, 2), "16393");
    EXPECT_EQ(Cell(m, 0, 3), "") << "a register's own value has no order";
}

TEST(ValueTable, CoilsAsBitsWithTheirAddresses) {
    // Ten coils from address 19, answered in two data bytes.
    const auto data = ReadAnswerData(FrameOf("read-coils 1 19 10"), WithCrc({0x01, 0x01, 0x02, 0xCD, 0x01}));
    ASSERT_TRUE(data);
    ValueTableModel m;
    m.show(*data, DefaultValueTypes());
    EXPECT_EQ(Headers(m), (std::vector<std::string>{"Coils", "+0", "+1", "+2", "+3", "+4", "+5", "+6", "+7"}));
    // Eight coils per row: row 0 holds 19 to 26, and row 1 holds the remaining 27 and 28, leaving
    // its other six cells empty.
    ASSERT_EQ(m.rowCount(), 2);
    std::vector<std::string> bits;
    for (int r = 0; r < 2; ++r)
        for (int c = 1; c < 9; ++c) bits.push_back(Cell(m, r, c));
    EXPECT_EQ(bits,
              (std::vector<std::string>{"1", "0", "1", "1", "0", "0", "1", "1", "1", "0", "", "", "", "", "", ""}));
    EXPECT_EQ(Cell(m, 0, 0), "19-26");
    EXPECT_EQ(Cell(m, 1, 0), "27-28");
    // Column 3 is "+2" in row 0, which starts at 19, so it is coil 21.
    EXPECT_EQ(Cell(m, 0, 3, Qt::AccessibleTextRole), "coil 21: 1");
    EXPECT_EQ(m.summary(), "10 coils from 19");
}

TEST_F(RequestPanelInViewTest, ReachedByKeyboardAndReadByAScreenReader) {
    arrive({Frame(FrameDirection::Out, 1'000'000, kFloatRequest), Frame(FrameDirection::In, 3'000'000, kFloatAnswer)});
    view->table()->selectRow(1);
    EXPECT_FALSE(panel->hintLabel()->isVisibleTo(panel)) << "no float, no hint";
    panel->typeBox(ValueType::Float32)->click();
    EXPECT_TRUE(panel->hintLabel()->isVisibleTo(panel));
    EXPECT_TRUE(panel->hintLabel()->text().startsWith("Hint, not a verdict"));
    // Checking Float32 adds it to the default types Int16, Uint16 and Hex, in that order.
    EXPECT_EQ(panel->types(), (ValueTypes{ValueType::Int16, ValueType::Uint16, ValueType::Hex, ValueType::Float32}));

    // The tab order: paste, function, each field, the frame, Send, the types, the values.
    std::vector<QWidget*> expected{panel->pasteEdit(), panel->functionBox()};
    for (QLineEdit* e : panel->fieldEdits()) expected.push_back(e);
    expected.push_back(panel->frameEdit());
    expected.push_back(panel->sendButton());
    // Steps through every ValueType from the first value up to Float64, counting on the enum's
    // values running from 0 with no gaps.
    for (int t = 0; t <= static_cast<int>(ValueType::Float64); ++t) expected.push_back(panel->typeBox(ValueType(t)));
    expected.push_back(panel->valuesTable());
    std::vector<QWidget*> chain{panel->pasteEdit()};
    // Walks the focus chain from the paste edit, keeping widgets that take Tab focus inside the
    // panel or the values area, and stops when the chain wraps round or enough widgets are found.
    for (QWidget* w = panel->pasteEdit()->nextInFocusChain(); w != panel->pasteEdit() && chain.size() < expected.size();
         w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus && (panel->isAncestorOf(w) || panel->valuesArea()->isAncestorOf(w)))
            chain.push_back(w);
    EXPECT_EQ(chain, expected);

    // From the frames table the keyboard reaches the panel, and its tab's mnemonic brings it back.
    // Activation and focus come through the platform's event queue: each is awaited, and a
    // failure names the widget that had the focus.
    const auto focused = [] {
        const QWidget* w = QApplication::focusWidget();
        return w ? w->metaObject()->className() + std::string(" ") + w->objectName().toStdString() : "(none)";
    };
    // Focus arrives through the event queue, so this polls for it for up to five seconds.
    const auto focusReaches = [](QWidget* w) { return QTest::qWaitFor([w] { return w->hasFocus(); }, 5000); };
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    view->table()->setFocus();
    ASSERT_TRUE(focusReaches(view->table())) << focused();
    // Presses Tab at most eight times from the frames table, waiting after each press for the
    // focus to move, until the paste edit has it.
    for (int i = 0; i < 8 && QApplication::focusWidget() != panel->pasteEdit(); ++i) {
        QWidget* before = QApplication::focusWidget();
        QTest::keyClick(before, Qt::Key_Tab);
        (void)QTest::qWaitFor([before] { return QApplication::focusWidget() != before; }, 1000);
    }
    ASSERT_TRUE(focusReaches(panel->pasteEdit())) << focused();
    // Alt+N is the mnemonic that moves focus from the paste edit to the function list.
    QTest::keyClick(panel->pasteEdit(), Qt::Key_N, Qt::AltModifier);
    EXPECT_TRUE(focusReaches(panel->functionBox())) << focused();
    // Alt+V is the mnemonic that moves focus on to the values table.
    QTest::keyClick(panel->functionBox(), Qt::Key_V, Qt::AltModifier);
    EXPECT_TRUE(focusReaches(panel->valuesTable())) << focused();

    const auto name = [](QObject* o) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
        return a ? a->text(QAccessible::Name).toStdString() : std::string("(none)");
    };
    std::vector<std::string> names;
    for (QLineEdit* e : panel->fieldEdits()) names.push_back(name(e));
    EXPECT_EQ(names, (std::vector<std::string>{"Station", "Address", "Count"}));
    // On Linux a list's name is its choice; its label is told as the relation.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(panel->functionBox());
    ASSERT_NE(list, nullptr);
    const auto labels = list->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    // The list has exactly one label relation, and that label's name is the field's caption.
    EXPECT_EQ(labels[0].first->text(QAccessible::Name), "Function:");
    EXPECT_EQ(name(panel->pasteEdit()), "Paste a frame");
    EXPECT_EQ(name(panel->frameEdit()), "Frame to send");
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(panel->valuesTable());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->text(QAccessible::Name), "Values");
    QAccessibleTableInterface* cells = table->tableInterface();
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(cells->columnDescription(3), "ABCD");
    // The types are Int16, Uint16, Hex and Float32 over two registers, so the values have seven
    // rows, and the float row is the last one.
    const int floatRow = panel->values().rowCount() - 1;
    // Column 6 is DCBA: Registers, Type, Value, ABCD, CDAB and BADC come before it.
    QAccessibleInterface* dcba = cells->cellAt(floatRow, 6);
    ASSERT_NE(dcba, nullptr);
    EXPECT_EQ(dcba->text(QAccessible::Name), "float32 DCBA of registers 16-17: -9.61577e+09, unlikely (a hint)");
}

}  // namespace
}  // namespace tarvix
