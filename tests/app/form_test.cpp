/*
 * Checks the window's start-up state, its control names, accessibility and tab order, and how the
 * port argument, Set and the DTR buttons drive the comm control and the UART. Most checks compare
 * the fixture's shared log, where comm calls ("get"/"put" with dispid) and UART writes ("out" with
 * port and value) interleave, against an exact expected sequence. Failures are checked through the
 * recording report and readersStarted. The tests call FormCreate themselves, so a hook or setting
 * can be put in place before the window opens its port.
 */
#include "app/options.h"
#include "tests/app/form_fixture.h"

#include <QAccessible>
#include <QGroupBox>
#include <QPushButton>

namespace tarvix::testing {
namespace {

// Defaults after an argument-less FormCreate: COM1 at 3f8 and 9600 baud (index 13 of 18 rates). A
// fixed size, one started reader and an open comm control with no report are expected too.
TEST_F(FormTest, StartsWithTheDocumentedControlsAndValues) {
    form->FormCreate(std::nullopt);
    EXPECT_EQ(form->windowTitle(), "Tarvix");
    EXPECT_EQ(form->ComboBoxComPort->currentText(), "1");
    EXPECT_EQ(text(form->EditIO), "3f8");
    EXPECT_EQ(form->ComboBoxBaud->currentIndex(), 13);
    EXPECT_EQ(form->ComboBoxBaud->currentText(), "9600");
    EXPECT_EQ(form->ComboBoxBaud->count(), 18);
    EXPECT_EQ(form->ComboBoxBaud->itemText(0), "50");
    EXPECT_EQ(form->ComboBoxBaud->itemText(17), "115200");
    EXPECT_EQ(form->ComboBoxComPort->count(), 4);
    EXPECT_TRUE(form->CheckBoxRTHreshold->isChecked());
    EXPECT_FALSE(form->CheckBoxSThreshold->isChecked());
    EXPECT_FALSE(form->CheckBoxTimerIn->isChecked());
    EXPECT_FALSE(form->TimerIn->isActive());
    EXPECT_EQ(form->TimerIn->interval(), 100);
    EXPECT_EQ(text(form->EditSend), "Kissa");
    EXPECT_EQ(text(form->EditHex), "");
    EXPECT_EQ(form->ButtonSend->text(), "&Send");
    EXPECT_EQ(form->ButtonSet->text(), "S&et");
    EXPECT_EQ(form->ButtonClear->text(), "&Clear");
    EXPECT_EQ(form->GroupBox1->title(), "Settings");
    EXPECT_EQ(form->LabelInHex->palette().color(QPalette::Window), QColor(0, 255, 255));
    EXPECT_TRUE(form->LabelIN->wordWrap());
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_EQ(form->CheckBoxTimerIn->parentWidget(), form->GroupBox1);
    EXPECT_EQ(form->ButtonSet->geometry(), QRect(160, 8, 49, 25));
    EXPECT_EQ(readersStarted, 1);
    EXPECT_TRUE(comm->open);
    EXPECT_TRUE(report.shown.empty());
}

// Input fields need an accessible name. The three display labels must have none, since a name
// would be read instead of their changing text, and carry a description instead.
TEST_F(FormTest, EveryControlIsNamedEveryFieldHasAnAccessibleNameAndEveryDisplayACaption) {
    for (const char* name : {"ButtonDTRon",        "ButtonDTRoff",    "ButtonSend", "EditSend",
                             "ButtonSendComm",     "GroupBox1",       "ButtonHex",  "EditHex",
                             "ButtonClear",        "LabelIN",         "LabelInHex", "Label1",
                             "LabelCRC",           "LabelComPort",    "LabelIO",    "CheckBoxSThreshold",
                             "CheckBoxRTHreshold", "ComboBoxBaud",    "EditIO",     "ComboBoxComPort",
                             "ButtonSet",          "CheckBoxTimerIn", "TimerIn",    "MSComm1"})
        EXPECT_NE(form->findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
    for (QWidget* w : std::initializer_list<QWidget*>{form->EditSend, form->EditHex, form->EditIO, form->ComboBoxBaud,
                                                      form->ComboBoxComPort})
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    for (QWidget* w : std::initializer_list<QWidget*>{form->LabelIN, form->LabelInHex, form->LabelCRC}) {
        EXPECT_TRUE(w->accessibleName().isEmpty()) << w->objectName().toStdString() << ": a name hides the text";
        EXPECT_FALSE(w->accessibleDescription().isEmpty()) << w->objectName().toStdString();
    }
}

// Walks the focus chain from ButtonDTRon, skipping widgets that take no focus, and records the
// first 15 stops.
TEST_F(FormTest, KeyboardOrderFollowsTheLayout) {
    std::vector<std::string> order;
    QWidget* w = form->ButtonDTRon;
    for (int i = 0; i < 15; ++i, w = w->nextInFocusChain()) {
        while (w->focusPolicy() == Qt::NoFocus) w = w->nextInFocusChain();
        order.push_back(w->objectName().toStdString());
    }
    const std::vector<std::string> expected = {
        "ButtonDTRon",        "ButtonDTRoff",       "ButtonSend",   "EditSend", "ButtonSendComm",
        "CheckBoxSThreshold", "CheckBoxRTHreshold", "ComboBoxBaud", "EditIO",   "ComboBoxComPort",
        "ButtonSet",          "CheckBoxTimerIn",    "ButtonHex",    "EditHex",  "ButtonClear"};
    EXPECT_EQ(order, expected);
}

// The hook records EditIO at the first comm call, proving the argument's port address is filled in
// before the comm control is touched. The second call must be the CommPort put with 3.
TEST_F(FormTest, PortArgumentPicksThePortAndItsAddressBeforeApplySettings) {
    std::string ioAtFirstCall;
    comm->onCall = [&](std::int32_t, InvokeKind, const std::vector<NamedArg>&) {
        if (ioAtFirstCall.empty()) ioAtFirstCall = text(form->EditIO);
    };
    form->FormCreate(std::string("3"));
    EXPECT_EQ(form->ComboBoxComPort->currentText(), "3");
    EXPECT_EQ(ioAtFirstCall, "3e8");
    EXPECT_EQ(PortBase, 0x3E8);
    EXPECT_EQ(comm->calls[1].dispid, dispid::kCommPort);
    EXPECT_EQ(comm->calls[1].args[0].value, Variant::I2(3));
}

// Only the first character picks the port: "12" gives COM1 and "42x" gives COM4, both without a
// warning. Out-of-range or non-digit first characters warn and keep COM1. The warning stays under
// 200 bytes even for a 5000-character argument.
TEST(PortArgument, OnlyTheFirstCharacterCountsAndAnythingElseKeepsCom1) {
    struct Case {
        std::optional<std::string> arg;
        int index;
        bool warns;
    };
    const Case cases[] = {{std::nullopt, 0, false}, {"", 0, false},
                          {" ", 0, false},          {"1", 0, false},
                          {"2", 1, false},          {"4", 3, false},
                          {"12", 0, false},         {"42x", 3, false},
                          {"5", 0, true},           {"0", 0, true},
                          {"x", 0, true},           {"  3", 0, true},
                          {"\xC3\xA4", 0, true},    {std::string(5000, '9'), 0, true}};
    for (const auto& c : cases) {
        std::string warning;
        EXPECT_EQ(PortIndexFromArgument(c.arg, warning), c.index) << (c.arg ? *c.arg : "(none)");
        EXPECT_EQ(!warning.empty(), c.warns) << (c.arg ? *c.arg : "(none)");
        EXPECT_LT(warning.size(), 200u);
    }
}

// "7" names no port, yet the window still opens COM1 at its standard address.
TEST_F(FormTest, ArgumentOutsideThePortsKeepsCom1) {
    form->FormCreate(std::string("7"));
    EXPECT_EQ(form->ComboBoxComPort->currentIndex(), 0);
    EXPECT_EQ(text(form->EditIO), "3f8");
    EXPECT_TRUE(comm->open);
}

// 9600 baud gives divisor 0x0C (115200 / 9600) between the latch-open 0x80 and the 0x03 line
// control. 115200 gives divisor 01. A second Set first closes the open port ("put 20 0"). The
// timer state is logged at the open put, and no second reader starts.
TEST_F(FormTest, ApplySettingsRunsItsStepsInOrder) {
    form->CheckBoxTimerIn->setChecked(true);
    comm->onCall = [&](std::int32_t id, InvokeKind kind, const std::vector<NamedArg>& args) {
        log.add(describe(id, kind, args));
        if (id == dispid::kPortOpen && kind == InvokeKind::PropertyPut && args[0].value.i2)
            log.add(form->TimerIn->isActive() ? "timer on" : "timer off");
    };
    form->FormCreate(std::nullopt);
    const std::vector<std::string> first = {"get 20",     "put 4 1",    "out 3FB 80", "out 3F8 0C", "out 3F9 00",
                                            "out 3FB 03", "out 3FB 83", "out 3FA 27", "out 3FB 03", "put 21 1",
                                            "put 24 0",   "put 20 -1",  "timer on",   "reader"};
    EXPECT_EQ(log.entries, first);

    log.entries.clear();
    form->CheckBoxTimerIn->setChecked(false);
    form->CheckBoxSThreshold->setChecked(true);
    form->ComboBoxBaud->setCurrentIndex(17);
    form->ButtonSet->click();
    const std::vector<std::string> second = {"get 20",     "put 20 0",   "put 4 1",    "out 3FB 80", "out 3F8 01",
                                             "out 3F9 00", "out 3FB 03", "out 3FB 83", "out 3FA 27", "out 3FB 03",
                                             "put 21 1",   "put 24 1",   "put 20 -1",  "timer off"};
    EXPECT_EQ(log.entries, second);
    EXPECT_EQ(readersStarted, 1);
    EXPECT_FALSE(form->TimerIn->isActive());
    EXPECT_TRUE(report.shown.empty());
}

// SetUp runs again for each entry, giving a fresh form whose first Set meets the bad address. A
// hex prefix and leading or trailing spaces are rejected just as letters are.
TEST_F(FormTest, BadAddressIsReportedWithThePortLeftClosedAndNoReader) {
    for (const char* bad : {"xyz", "0x3f8", " 3f8", "", "3f8 "}) {
        SetUp();
        form->EditIO->setText(QString::fromLatin1(bad));
        form->ButtonSet->click();
        ASSERT_EQ(report.shown.size(), 1u) << bad;
        EXPECT_EQ(report.shown[0], "'$" + std::string(bad) + "' is not a valid integer value.");
        EXPECT_FALSE(comm->open);
        EXPECT_EQ(readersStarted, 0);
        EXPECT_EQ(text(form->EditIO), bad) << "the user's entry is kept";
        report.shown.clear();
    }
}

// Opens fail while fewer than 8 calls have been made, so FormCreate's open fails and the later
// Set's open succeeds. Only that successful open starts the reader. The report adds a final period
// to the control's text.
TEST_F(FormTest, FailureToOpenLeavesTheReaderUnstartedUntilASetOpens) {
    int calls = 0;
    comm->onCall = [&](std::int32_t id, InvokeKind kind, const std::vector<NamedArg>& args) {
        ++calls;
        if (id == dispid::kPortOpen && kind == InvokeKind::PropertyPut && args[0].value.i2 && calls < 8)
            throw EOleException("Cannot open /dev/ttyS0: Device or resource busy");
    };
    form->FormCreate(std::nullopt);
    ASSERT_EQ(report.shown.size(), 1u);
    EXPECT_EQ(report.shown[0], "Cannot open /dev/ttyS0: Device or resource busy.");
    EXPECT_EQ(readersStarted, 0);
    EXPECT_TRUE(form->isEnabled());

    form->ButtonSet->click();
    EXPECT_EQ(report.shown.size(), 1u);
    EXPECT_EQ(readersStarted, 1);
    EXPECT_TRUE(comm->open);
}

// Selecting COM4 down to COM1 fills each standard address. A hand-typed 2e0 survives repeated
// Sets. A later selection rewrites the field but changes PortBase only at the next Set.
TEST_F(FormTest, ComPortChangeFillsTheStandardAddressAndOnlyThen) {
    form->FormCreate(std::nullopt);
    const char* expected[] = {"3f8", "2f8", "3e8", "2e8"};
    for (int i = 3; i >= 0; --i) {
        form->ComboBoxComPort->setCurrentIndex(i);
        EXPECT_EQ(text(form->EditIO), expected[i]);
    }
    form->EditIO->setText("2e0");
    form->ButtonSet->click();
    EXPECT_EQ(PortBase, 0x2E0);
    form->ButtonSet->click();
    EXPECT_EQ(text(form->EditIO), "2e0");
    form->ComboBoxComPort->setCurrentIndex(1);
    EXPECT_EQ(text(form->EditIO), "2f8");
    EXPECT_EQ(PortBase, 0x2E0) << "a changed selection applies nothing by itself";
}

// Each DTR button writes the modem control register at base+4: 01 raises DTR, 00 lowers it.
TEST_F(FormTest, DtrButtonsWriteTheModemControlRegister) {
    form->FormCreate(std::nullopt);
    log.entries.clear();
    form->ButtonDTRon->click();
    form->ButtonDTRoff->click();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"out 3FC 01", "out 3FC 00"}));
}

}  // namespace
}  // namespace tarvix::testing
