// app: TFormTarvix, the main window: its controls, start-up, port settings and the event handlers.
#pragma once

#include "frame/hex_entry.h"
#include "platform/byte_text.h"
#include "receive/display.h"
#include "receive/hand_over.h"
#include "uart/line_format.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSocketNotifier;
class QTimer;

namespace tarvix {

class ErrorReport;
class TMSComm;
class cLueRS;

class TFormTarvix : public QWidget {
public:
    // Starts the reader on the hand-over; replaceable so tests can count starts.
    using ReaderStarter = std::function<std::unique_ptr<cLueRS>(ByteHandOver&)>;

    TFormTarvix(std::unique_ptr<TMSComm> comm, ErrorReport* report = nullptr, ReaderStarter startReader = {});
    ~TFormTarvix() override;

    // Runs through the dispatch wrapper; a failure is reported and the window still opens.
    void FormCreate(const std::optional<std::string>& portArgument);
    // Ends the reader and closes the comm control: before anything they use is destroyed.
    void shutdown();

    // The handlers, as the window's controls call them.
    void ComboBoxComPortChange();
    void ButtonSetClick();
    void ButtonDTRonClick();
    void ButtonDTRoffClick();
    void ButtonHexClick();
    void ButtonSendClick();
    void ButtonSendCommClick();
    void ButtonClearClick();
    void TimerInTimer();

    // --format: the frame shape Set programs after its 8N1, before the FIFOs are used. Before FormCreate.
    void setShapeAfterSet(std::optional<LineFormat> shape) { shapeAfterSet_ = shape; }

    // The one wrapper every event runs through.
    void dispatch(const std::function<void()>& handler);
    // How many failures the wrapper has reported so far: a step run for someone else (the
    // engine's sender) tells by it that its handler failed and said why.
    int ReportsShown() const { return reportsShown_; }

    // A note is no failure (a device gone or back, a rate the driver changed,
    // line errors): one information box that leaves the window usable, and
    // later notes join its text while it is open instead of stacking boxes.
    void ShowNote(const std::string& text);
    // For a line end's own threads: posts each note to ShowNote; safe to call
    // after the window is gone.
    std::function<void(const std::string&)> NoteSink();
    // A note of what the line lacks for good (no modem lines, no error counters) is no box: it
    // stands in the status line, each once, and goes once to these handlers (the log).
    void whenLastingNote(std::function<void(const std::string&)> handler);
    QLabel* statusLine() const { return statusLine_; }

    // Controls, named as the window's layout names them.
    QPushButton* ButtonDTRon;
    QPushButton* ButtonDTRoff;
    QPushButton* ButtonSend;
    QLineEdit* EditSend;
    QWidget* MSComm1Site;
    QPushButton* ButtonSendComm;
    QGroupBox* GroupBox1;
    QPushButton* ButtonHex;
    QLineEdit* EditHex;
    QPushButton* ButtonClear;
    QLabel* LabelIN;
    QLabel* LabelInHex;
    QLabel* Label1;
    QLabel* LabelCRC;
    QLabel* LabelComPort;
    QLabel* LabelIO;
    QCheckBox* CheckBoxSThreshold;
    QCheckBox* CheckBoxRTHreshold;
    QComboBox* ComboBoxBaud;
    QLineEdit* EditIO;
    QComboBox* ComboBoxComPort;
    QPushButton* ButtonSet;
    QCheckBox* CheckBoxTimerIn;
    QTimer* TimerIn;

    SendBufferArray SendBuffer{};
    std::int32_t SendCount = 0;
    // The window's reader: started once, by the first pass of ApplySettings that gets that far.
    std::unique_ptr<cLueRS> Reader;

    TMSComm& MSComm1() { return *comm_; }
    ReceiveDisplay& display() { return display_; }
    ByteHandOver& handOver() { return handOver_; }

    // Most bytes one timer tick or one hand-over drain takes: a bus that reads
    // "data ready" for ever must not freeze the window.
    static constexpr std::size_t kMaxBytesPerTurn = 4096;

private:
    // The controls, group by group; the window's own children keep the layout's order.
    void buildControls();
    void buildWindow();
    void buildSendControls();
    void buildSettingsGroup();
    void buildFrameEntry();
    void buildReceiveDisplay();
    void buildStatusLine();
    void showLastingNote(const std::string& text);
    void setKeyboardOrder();
    void connectHandlers();
    void ApplySettings();
    void PollReceived();
    void drainHandOver();
    void showDisplay();
    void showCrc(std::uint16_t crc);
    ByteText ShowTextCrc(const ByteText& text);
    std::uint16_t ShowBufferCrc(const SendBufferArray& array, std::int32_t count);

    static ByteText textOf(const QLineEdit* edit);
    // As textOf, but a character the byte text cannot hold is refused, never made '?'.
    static ByteText bytesOf(const QLineEdit* edit, const char* field, const char* consequence);
    static ByteText textOf(const QComboBox* combo);
    static void setText(QLineEdit* edit, const ByteText& text);

    std::unique_ptr<TMSComm> comm_;
    std::unique_ptr<ErrorReport> ownReport_;
    ErrorReport* report_;
    int reportsOpen_ = 0;  // a modal report runs its own loop; the timer waits meanwhile
    int reportsShown_ = 0;
    ReaderStarter startReader_;
    ReceiveDisplay display_;
    ByteHandOver handOver_;
    QSocketNotifier* wakeNotifier_ = nullptr;
    QMessageBox* noteBox_ = nullptr;
    QLabel* statusLine_ = nullptr;
    std::vector<std::string> lastingNotes_;
    std::vector<std::function<void(const std::string&)>> lastingNoted_;
    std::vector<std::string> notes_;
    bool shutDown_ = false;
    std::optional<LineFormat> shapeAfterSet_;
};

}  // namespace tarvix
