/*
 * Builds the main window's fixed-position controls and runs its handlers: port settings, frame
 * entry, sending and receiving. Each button and the port combo go through dispatch, which counts
 * reports and turns a thrown failure into one. Received bytes reach the window only through the
 * ByteHandOver. The reader thread appends and rings a wake descriptor whose notifier drains on the
 * window's thread, and TimerIn's poll appends into the same hand-over before draining. Notes from
 * line threads come through NoteSink to ShowNote. The order is: construct, optionally
 * setShapeAfterSet, FormCreate, and shutdown before destruction.
 */
#include "app/form_tarvix.h"

#include "app/error_report.h"
#include "app/options.h"
#include "commctl/ms_comm.h"
#include "commctl/stored_state.h"
#include "frame/crc.h"
#include "line/line_factory.h"
#include "platform/str_to_int.h"
#include "portio/port_rights.h"
#include "receive/reader.h"
#include "uart/line_format.h"
#include "uart/uart.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

namespace tarvix {
namespace {

// FormCreate selects this rate by its text among the kWindowRates items.
constexpr const char* kBaudDefault = "9600";
// The timer only runs when CheckBoxTimerIn is checked at the time settings are applied.
constexpr int kTimerInIntervalMs = 100;

// Sets the object name and an absolute geometry, and returns the widget so construction and
// placement fit in one expression.
template <typename W>
W* place(W* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

// A screen reader reads a label's accessible name in place of its text, so the caption
// goes into the description and the name stays the text the label shows.
void describeDisplay(QLabel* label, const char* caption) {
    label->setTextFormat(Qt::PlainText);
    label->setAccessibleDescription(QString::fromLatin1(caption));
}

// A received-data label: plain text, wrapped, top-left aligned, black on a filled aqua background.
QLabel* displayLabel(QWidget* parent, const char* name, int left, int top, int width, int height, const char* caption) {
    auto* label = place(new QLabel(parent), name, left, top, width, height);
    describeDisplay(label, caption);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, QColor(0, 255, 255));  // aqua
    palette.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(palette);
    return label;
}

QString shown(const ByteText& text) { return QString::fromStdU32String(ByteTextToDisplay(text)); }

}  // namespace

TFormTarvix::TFormTarvix(std::unique_ptr<TMSComm> comm, ErrorReport* report, ReaderStarter startReader)
    : comm_(std::move(comm)), report_(report), startReader_(std::move(startReader)) {
    // Without a caller's report, the window owns a message-box report parented to itself.
    if (!report_) {
        ownReport_ = std::make_unique<MessageBoxReport>(this);
        report_ = ownReport_.get();
    }
    if (!startReader_) {
        // The default starter builds a cLueRS on the hand-over and starts it before returning it.
        startReader_ = [](ByteHandOver& handOver) {
            auto reader = std::make_unique<cLueRS>(handOver);
            reader->start();
            return reader;
        };
    }
    buildControls();
    // The reader only bumps a kernel counter; the window's own loop sees it. The
    // hand-over rings once until the next take, so one drain is in flight at most
    // and a fast stream is drained in batches the window's own pace makes.
    wakeNotifier_ = new QSocketNotifier(handOver_.wakeFd(), QSocketNotifier::Read, this);
    // The wake is acknowledged before the drain, so a later append rings again; the drain goes
    // through dispatch so a reader failure is reported.
    connect(wakeNotifier_, &QSocketNotifier::activated, this, [this] {
        handOver_.acknowledgeWake();
        dispatch([this] { drainHandOver(); });
    });
}

TFormTarvix::~TFormTarvix() {
    // shutdown returns at once if it already ran.
    shutdown();
    // Declared before the hand-over it reads into, so it goes first by hand.
    Reader.reset();
}

void TFormTarvix::buildControls() {
    buildWindow();
    buildSendControls();
    buildSettingsGroup();
    buildFrameEntry();
    buildReceiveDisplay();
    buildStatusLine();
    // Created stopped; ApplySettings starts or stops it.
    TimerIn = new QTimer(this);
    TimerIn->setObjectName(QStringLiteral("TimerIn"));
    TimerIn->setInterval(kTimerInIntervalMs);
    setKeyboardOrder();
    connectHandlers();
}

void TFormTarvix::buildWindow() {
    setObjectName(QStringLiteral("FormTarvix"));
    setWindowTitle(QStringLiteral("Tarvix"));
    // Near the designed 8-point face, condensed so the captions fit the designed sizes.
    QFont f = font();
    f.setPixelSize(11);
    f.setStretch(QFont::Condensed);
    setFont(f);
    move(200, 96);
    // Every control has an absolute position, so the window cannot be resized.
    setFixedSize(435, 300);
}

void TFormTarvix::buildStatusLine() {
    // Under the designed controls, inside the designed size.
    statusLine_ = place(new QLabel(this), "StatusLine", 8, 281, 419, 16);
    statusLine_->setAccessibleName(QStringLiteral("Line status"));
    statusLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void TFormTarvix::buildSendControls() {
    ButtonDTRon = place(new QPushButton(QStringLiteral("DTRon"), this), "ButtonDTRon", 16, 8, 57, 33);
    ButtonDTRoff = place(new QPushButton(QStringLiteral("DTRoff"), this), "ButtonDTRoff", 87, 8, 57, 33);
    ButtonSend = place(new QPushButton(QStringLiteral("&Send"), this), "ButtonSend", 10, 105, 121, 33);
    EditSend = place(new QLineEdit(QStringLiteral("Kissa"), this), "EditSend", 11, 77, 121, 21);
    EditSend->setAccessibleName(QStringLiteral("Text to send through the comm control"));
    // A line edit cuts a paste at 32767 characters without a word; the fields' own rules decide instead.
    EditSend->setMaxLength(std::numeric_limits<int>::max());
    // The comm control has no visible part at run time; its site keeps the name and place.
    MSComm1Site = place(new QWidget(this), "MSComm1", 392, 88, 32, 32);
    MSComm1Site->hide();
    ButtonSendComm = place(new QPushButton(QStringLiteral("SendComm"), this), "ButtonSendComm", 208, 104, 113, 33);
}

void TFormTarvix::buildSettingsGroup() {
    GroupBox1 = place(new QGroupBox(QStringLiteral("Settings"), this), "GroupBox1", 208, -1, 217, 97);
    LabelComPort = place(new QLabel(QStringLiteral("ComPort"), GroupBox1), "LabelComPort", 9, 16, 40, 13);
    LabelIO = place(new QLabel(QStringLiteral("IO-address"), GroupBox1), "LabelIO", 9, 36, 51, 13);
    CheckBoxSThreshold =
        place(new QCheckBox(QStringLiteral("SThreshold"), GroupBox1), "CheckBoxSThreshold", 136, 32, 73, 17);
    CheckBoxRTHreshold =
        place(new QCheckBox(QStringLiteral("RThreshold"), GroupBox1), "CheckBoxRTHreshold", 136, 48, 73, 17);
    // Checked by default, so the first ApplySettings sets an RThreshold of 1.
    CheckBoxRTHreshold->setChecked(true);
    ComboBoxBaud = place(new QComboBox(GroupBox1), "ComboBoxBaud", 64, 56, 65, 21);
    for (const std::uint32_t baud : kWindowRates) ComboBoxBaud->addItem(QString::number(baud));
    ComboBoxBaud->setMaxVisibleItems(9);
    ComboBoxBaud->setAccessibleName(QStringLiteral("Baud rate"));
    // FormCreate's port change overwrites this text when the chosen port has a standard base.
    EditIO = place(new QLineEdit(QStringLiteral("3f8"), GroupBox1), "EditIO", 64, 35, 65, 21);
    EditIO->setAccessibleName(QStringLiteral("UART I/O address in hexadecimal"));
    EditIO->setMaxLength(std::numeric_limits<int>::max());
    LabelIO->setBuddy(EditIO);
    ComboBoxComPort = place(new QComboBox(GroupBox1), "ComboBoxComPort", 64, 13, 65, 21);
    for (const char* port : {"1", "2", "3", "4"}) ComboBoxComPort->addItem(QString::fromLatin1(port));
    ComboBoxComPort->setMaxVisibleItems(4);
    ComboBoxComPort->setAccessibleName(QStringLiteral("COM port"));
    LabelComPort->setBuddy(ComboBoxComPort);
    ButtonSet = place(new QPushButton(QStringLiteral("S&et"), GroupBox1), "ButtonSet", 160, 8, 49, 25);
    CheckBoxTimerIn = place(new QCheckBox(QStringLiteral("TimerIn"), GroupBox1), "CheckBoxTimerIn", 136, 64, 73, 17);
}

void TFormTarvix::buildFrameEntry() {
    ButtonHex = place(new QPushButton(QStringLiteral("TakeHex"), this), "ButtonHex", 133, 73, 74, 30);
    EditHex = place(new QLineEdit(this), "EditHex", 10, 49, 189, 21);
    EditHex->setAccessibleName(QStringLiteral("Frame as hexadecimal byte pairs"));
    EditHex->setMaxLength(std::numeric_limits<int>::max());
}

void TFormTarvix::buildReceiveDisplay() {
    ButtonClear = place(new QPushButton(QStringLiteral("&Clear"), this), "ButtonClear", 196, 242, 125, 33);
    LabelIN = displayLabel(this, "LabelIN", 1, 148, 413, 33, "Received characters");
    LabelInHex = displayLabel(this, "LabelInHex", 1, 197, 413, 32, "Received bytes in hexadecimal");
    Label1 = place(new QLabel(QStringLiteral("CRC"), this), "Label1", 8, 248, 30, 21);
    LabelCRC = place(new QLabel(this), "LabelCRC", 43, 248, 78, 25);
    describeDisplay(LabelCRC, "CRC");
    Label1->setBuddy(LabelCRC);
}

void TFormTarvix::setKeyboardOrder() {
    // The window's own controls, with the group's children in the group's place.
    QWidget* order[] = {ButtonDTRon,        ButtonDTRoff,       ButtonSend,   EditSend, ButtonSendComm,
                        CheckBoxSThreshold, CheckBoxRTHreshold, ComboBoxBaud, EditIO,   ComboBoxComPort,
                        ButtonSet,          CheckBoxTimerIn,    ButtonHex,    EditHex,  ButtonClear};
    // Chains neighbouring pairs: fifteen widgets give fourteen setTabOrder calls.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void TFormTarvix::connectHandlers() {
    // Each click runs its handler inside dispatch, so a throw ends that click and becomes a
    // report.
    auto on = [this](QPushButton* button, void (TFormTarvix::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { dispatch([this, handler] { (this->*handler)(); }); });
    };
    on(ButtonDTRon, &TFormTarvix::ButtonDTRonClick);
    on(ButtonDTRoff, &TFormTarvix::ButtonDTRoffClick);
    on(ButtonSend, &TFormTarvix::ButtonSendClick);
    on(ButtonSendComm, &TFormTarvix::ButtonSendCommClick);
    on(ButtonHex, &TFormTarvix::ButtonHexClick);
    on(ButtonClear, &TFormTarvix::ButtonClearClick);
    on(ButtonSet, &TFormTarvix::ButtonSetClick);
    connect(ComboBoxComPort, &QComboBox::currentIndexChanged, this,
            [this] { dispatch([this] { ComboBoxComPortChange(); }); });
    // The timer is not wrapped here: TimerInTimer first checks for an open report, then dispatches
    // itself.
    connect(TimerIn, &QTimer::timeout, this, [this] { TimerInTimer(); });
}

namespace {

// Counts open reports so a ticking timer cannot stack one modal box on another.
class CountingReport final : public ErrorReport {
public:
    CountingReport(ErrorReport& inner, int& open, int& shown) : inner_(inner), open_(open), shown_(shown) {}
    void show(const std::string& message) override {
        // shown_ counts every report, while open_ counts only those still on screen; the catch
        // restores open_ if the inner report throws.
        ++shown_;
        ++open_;
        try {
            inner_.show(message);
        } catch (...) {
            --open_;
            throw;
        }
        --open_;
    }

private:
    ErrorReport& inner_;
    int& open_;
    int& shown_;
};

}  // namespace

void TFormTarvix::dispatch(const std::function<void()>& handler) {
    CountingReport report(*report_, reportsOpen_, reportsShown_);
    DispatchEvent(report, handler);
}

void TFormTarvix::FormCreate(const std::optional<std::string>& portArgument) {
    dispatch([&] {
        ComboBoxBaud->setCurrentIndex(ComboBoxBaud->findText(QString::fromLatin1(kBaudDefault)));
        std::string warning;
        // A bad argument gives a warning on standard error, and start-up goes on with the returned
        // index.
        const int index = PortIndexFromArgument(portArgument, warning);
        if (!warning.empty()) std::cerr << "tarvix: " << warning << std::endl;
        {
            // Start-up runs the change handler itself, once.
            const QSignalBlocker blocker(ComboBoxComPort);
            ComboBoxComPort->setCurrentIndex(index);
        }
        ComboBoxComPortChange();
        // Inside the same dispatch, so a failure here skips nothing else of start-up and becomes
        // one report.
        ApplySettings();
    });
}

void TFormTarvix::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // The timer and notifier stop first, so no poll or drain starts while the reader is stopped
    // and joined.
    TimerIn->stop();
    wakeNotifier_->setEnabled(false);
    if (Reader) {
        Reader->requestStop();
        Reader->join();
    }
    // Whatever the reader still hands over from here on is dropped.
    handOver_.close();
    try {
        // A failure closing the control is only logged, because shutdown also runs from the
        // destructor.
        if (comm_ && comm_->PortOpen()) comm_->SetPortOpen(false);
    } catch (const std::exception& e) {
        std::cerr << "tarvix: closing the comm control: " << e.what() << std::endl;
    }
}

void TFormTarvix::ComboBoxComPortChange() {
    const ByteText port = textOf(ComboBoxComPort);
    // Empty combo text leaves the address as it is.
    if (port.empty()) return;
    // COM1 to COM4 by their first character, "1" to "4".
    const int n = port[0] - '1';
    if (n >= 0 && n < static_cast<int>(std::size(kStandardBases)))
        EditIO->setText(QString::number(kStandardBases[n], 16));
}

void TFormTarvix::ButtonSetClick() { ApplySettings(); }

void TFormTarvix::ApplySettings() {
    // The port is closed before anything changes. A throw in a later step, such as a refused
    // address character, leaves it closed.
    if (comm_->PortOpen()) comm_->SetPortOpen(false);
    comm_->SetCommPort(static_cast<std::int16_t>(StrToInt(textOf(ComboBoxComPort))));
    SetPortAndBaud(bytesOf(EditIO, "The I/O address", "the settings were not applied"), textOf(ComboBoxBaud));
    if (shapeAfterSet_) SetFrameShape(*shapeAfterSet_);
    comm_->SetRThreshold(CheckBoxRTHreshold->isChecked() ? 1 : 0);
    comm_->SetSThreshold(CheckBoxSThreshold->isChecked() ? 1 : 0);
    if (CheckBoxTimerIn->isChecked())
        TimerIn->start();
    else
        TimerIn->stop();
    comm_->SetPortOpen(true);
    // The reader is started only once; later passes keep the same one.
    if (!Reader) Reader = startReader_(handOver_);
    // Every step is done; an empty address is still worth saying before the user sends.
    CheckUartAnswers();
}

void TFormTarvix::ButtonDTRonClick() { DtrOn(); }
void TFormTarvix::ButtonDTRoffClick() { DtrOff(); }

void TFormTarvix::showCrc(std::uint16_t crc) { LabelCRC->setText(QString::fromLatin1(CrcDisplayText(crc))); }

ByteText TFormTarvix::ShowTextCrc(const ByteText& text) {
    const std::uint16_t crc = Crc16(text);
    showCrc(crc);
    // The CRC as text, which ButtonHexClick puts after the decoded bytes in EditSend.
    return CrcText(crc);
}

std::uint16_t TFormTarvix::ShowBufferCrc(const SendBufferArray& array, std::int32_t count) {
    // The buffer's data starts at index 1; SendBlock below uses the same start and count.
    const std::uint16_t crc = BufferCrc(&array[1], count);
    showCrc(crc);
    return crc;
}

void TFormTarvix::ButtonHexClick() {
    // DecodeHexEntry is given SendBuffer and SendCount. A refused character throws before anything
    // is shown or changed.
    const ByteText decoded =
        DecodeHexEntry(bytesOf(EditHex, "The hexadecimal entry", "no frame was taken"), SendBuffer, SendCount);
    const ByteText crcText = ShowTextCrc(decoded);
    setText(EditSend, decoded + crcText);
    AppendBufferCrc(SendBuffer, SendCount);
}

void TFormTarvix::ButtonSendClick() {
    ShowBufferCrc(SendBuffer, SendCount);
    SendBlock(&SendBuffer[1], SendCount);
    // Sending clears both received lines; SendComm clears only the character line.
    display_.Clear();
    showDisplay();
}

void TFormTarvix::ButtonSendCommClick() {
    // Read first, so a text that cannot be sent leaves DTR and the line as they were.
    const ByteText text = bytesOf(EditSend, "The text to send", "nothing was sent");
    // The frame is kept raised when SetOutput fails or SThreshold is non-zero; otherwise it is
    // ended after the transmitter-empty wait.
    DtrFrame frame;
    ShowTextCrc(text);
    try {
        comm_->SetOutput(text);
    } catch (const std::exception& e) {
        frame.keepRaised();
        throw Exception(std::string(e.what()) + "; DTR stays raised: press DTRoff to drop it");
    }
    display_.ClearCharLine();
    showDisplay();
    if (comm_->SThreshold() != 0) {
        frame.keepRaised();
        return;
    }
    // The control opened the port at its own stored rate, which a serial
    // driver may have programmed over ours: the bound allows for the slower.
    static const std::int32_t commBaud = ParseStoredState(DefaultStoredState()).settings.baud;
    WaitTransmitterEmpty(text.size(), static_cast<std::uint32_t>(commBaud));
    frame.end();
}

void TFormTarvix::ButtonClearClick() {
    display_.Clear();
    showDisplay();
}

void TFormTarvix::TimerInTimer() {
    // A modal report runs its own event loop, so the timer would keep ticking; those ticks are
    // skipped.
    if (reportsOpen_) return;
    dispatch([this] { PollReceived(); });
}

void TFormTarvix::PollReceived() {
    // Into the same queue as the reader's bytes, under the same lock, so the
    // display keeps the line's order whichever poller read a byte.
    for (std::size_t n = 0; n < kMaxBytesPerTurn; ++n)
        if (ReadByteInto([this](std::uint8_t b) { handOver_.append(b); }) & NoByte) break;
    drainHandOver();
}

void TFormTarvix::drainHandOver() {
    // Takes at most kMaxBytesPerTurn bytes at once; the display is refreshed only if some came.
    const std::vector<std::uint8_t> bytes = handOver_.take(kMaxBytesPerTurn);
    for (const std::uint8_t b : bytes) display_.AppendReceivedByte(b);
    if (!bytes.empty()) showDisplay();
    // The failure is checked after the bytes are shown, so bytes taken before it still appear.
    if (auto failure = handOver_.takeFailure()) throw Exception("The reader stopped: " + *failure);
}

std::function<void(const std::string&)> TFormTarvix::NoteSink() {
    // The QPointer becomes null once the window is destroyed, and it is checked both when called
    // and when the posted call runs.
    QPointer<TFormTarvix> self(this);
    return [self](const std::string& text) {
        if (!self) return;
        // From the line's own threads: shown on the window's.
        QMetaObject::invokeMethod(
            self.data(),
            [self, text] {
                if (self) self->ShowNote(text);
            },
            Qt::QueuedConnection);
    };
}

void TFormTarvix::whenLastingNote(std::function<void(const std::string&)> handler) {
    lastingNoted_.push_back(std::move(handler));
}

void TFormTarvix::showLastingNote(const std::string& text) {
    // A repeated text is ignored. The status line shows the newest note, its tooltip and
    // description show all notes one per line, and each handler hears each distinct text once.
    if (std::find(lastingNotes_.begin(), lastingNotes_.end(), text) != lastingNotes_.end()) return;
    lastingNotes_.push_back(text);
    QString all;
    for (const auto& note : lastingNotes_)
        all += (all.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(note);
    statusLine_->setText(QString::fromStdString(lastingNotes_.back()));
    statusLine_->setToolTip(all);
    statusLine_->setAccessibleDescription(all);
    for (const auto& handler : lastingNoted_) handler(text);
}

void TFormTarvix::ShowNote(const std::string& text) {
    // After shutdown, notes are dropped.
    if (shutDown_) return;
    if (IsLastingLineNote(text)) return showLastingNote(text);
    // Kept short, so a line that comes and goes all day costs no memory.
    constexpr std::size_t kNotesShown = 8;
    // A closed box starts a fresh list. With eight notes kept, a ninth pushes out the oldest.
    if (!noteBox_ || !noteBox_->isVisible()) notes_.clear();
    notes_.push_back(ReportText(text));
    if (notes_.size() > kNotesShown) notes_.erase(notes_.begin());
    std::string joined;
    for (const auto& note : notes_) joined += (joined.empty() ? "" : "\n") + note;
    if (!noteBox_) {
        // The box is made once, parented to the window and non-modal, and reused by later notes.
        noteBox_ =
            new QMessageBox(QMessageBox::Information, QStringLiteral("Tarvix"), QString(), QMessageBox::Ok, this);
        noteBox_->setObjectName(QStringLiteral("NoteBox"));
        noteBox_->setModal(false);
        noteBox_->setWindowModality(Qt::NonModal);
    }
    noteBox_->setText(QString::fromStdString(joined));
    noteBox_->show();
}

void TFormTarvix::showDisplay() {
    LabelIN->setText(shown(display_.charLine()));
    LabelInHex->setText(QString::fromLatin1(display_.hexLine()));
}

// Converts without checking; bytesOf refuses instead.
ByteText TFormTarvix::textOf(const QLineEdit* edit) { return DisplayToByteText(edit->text().toStdU32String()); }

ByteText TFormTarvix::bytesOf(const QLineEdit* edit, const char* field, const char* consequence) {
    const std::u32string shown = edit->text().toStdU32String();
    // npos means every character maps to a byte.
    const std::size_t bad = FirstWithoutByte(shown);
    if (bad == std::u32string::npos) return DisplayToByteText(shown);
    char code[16];
    // For example, 0x3042 prints as "U+3042" and 0x1F600 as "U+1F600"; sixteen chars hold "U+"
    // plus up to eight hex digits.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(shown[bad]));
    // A character is named by its code too: an emoji or a C1 code may not show in the box.
    throw Exception(std::string(field) + " holds '" + ToUtf8(shown.substr(bad, 1)) + "' (" + code +
                    "), a character with no byte in the Windows-1252 code page; " + consequence);
}

ByteText TFormTarvix::textOf(const QComboBox* combo) {
    return DisplayToByteText(combo->currentText().toStdU32String());
}

void TFormTarvix::setText(QLineEdit* edit, const ByteText& text) { edit->setText(shown(text)); }

}  // namespace tarvix
