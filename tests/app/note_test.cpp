// A device line that comes and goes, its notes shown in the window: one box at most, never a failure.
#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "commctl/ms_comm.h"
#include "line/device_line.h"
#include "platform/clock.h"
#include "receive/reader.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_dispatch.h"
#include "uart/line_format.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace tarvix {
namespace {

using testing::PtyPair;

// Counts every call to show, so a test can check that a note never went through the failure
// report.
class FailureCount final : public ErrorReport {
public:
    void show(const std::string&) override { ++shown; }
    int shown = 0;
};

// Receives every line input and drops it, since these tests only watch the line's notes.
class Ignore final : public LineReceiver {
public:
    void receive(const LineInput&) override {}
};

// Counts the visible top-level message boxes: qobject_cast gives null for any other widget, so
// each such widget adds 0.
int boxesOpen() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<QMessageBox*>(w) && w->isVisible();
    return n;
}

// Each flap closes the pty, which unplugs the device, and opens a new one behind the same link
// name, so the line sees its device go away and come back 150 times.
TEST(DeviceNotes, AHundredAndFiftyUnplugsLeaveOneInformationBoxAndNoFailure) {
    FailureCount failures;
    TFormTarvix form(std::make_unique<TMSComm>(std::make_unique<testing::RecordingDispatch>()), &failures,
                     [](ByteHandOver&) { return std::unique_ptr<cLueRS>(); });
    // The directory is named after the process id, so two runs at the same time do not share a
    // link path.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarvix-notes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path link = dir / "ttyTEST";
    auto pty = std::make_unique<PtyPair>();
    // The line opens the link and not the pty path, so each new pty can appear under the same
    // name.
    std::filesystem::create_symlink(pty->device(), link);

    Ignore ignore;  // before the line, so the line's reader never outlives it
    DeviceLine line(SteadyClock::instance(), link.string());
    line.connect(&ignore);
    // Atomic so the wait loop can read it whatever thread the note handler runs on.
    std::atomic<int> backs{0};
    const auto sink = form.NoteSink();
    // Counts each "is back" note and still passes every note to the form's sink, so the form shows
    // it as it would without the test.
    line.setNoteHandler([&](const std::string& text) {
        if (text.find(" is back") != std::string::npos) ++backs;
        sink(text);
    });
    line.lineSettings(LineFormatFromRegisters(12, 0x03));

    std::size_t widgetsAfterFirstFlaps = 0;
    for (int flap = 1; flap <= 150; ++flap) {
        // The old pty is closed before the new one is made, so the device is really gone for a
        // moment.
        pty.reset();  // unplugged
        pty = std::make_unique<PtyPair>();
        // create_symlink fails on an existing path, so the old link is removed first.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(pty->device(), link);
        // The count adds up over all flaps, so flap N waits for the N-th "is back" note, for up to
        // 10 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return backs.load() >= flap; }, 10000)) << "flap " << flap;
        // Lets the form handle the notes sent to it before the boxes are counted.
        QCoreApplication::processEvents();
        ASSERT_LE(boxesOpen(), 1) << "flap " << flap;
        // Taken after the box exists; later flaps must not add any widget.
        if (flap == 10) widgetsAfterFirstFlaps = QApplication::allWidgets().size();
    }
    // The handler holds references to backs and sink, so it is cleared before the final checks and
    // nothing changes under them.
    line.setNoteHandler({});
    QCoreApplication::processEvents();
    EXPECT_EQ(boxesOpen(), 1);
    EXPECT_EQ(QApplication::allWidgets().size(), widgetsAfterFirstFlaps) << "every note reuses the one box";
    // The one box is a child of the form named "NoteBox".
    auto* box = form.findChild<QMessageBox*>(QStringLiteral("NoteBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_FALSE(box->isModal());
    // The box shows the latest note: the link's path coming back.
    EXPECT_NE(box->text().toStdString().find(link.string() + " is back"), std::string::npos);
    EXPECT_EQ(failures.shown, 0) << "a note is no failure";
    form.shutdown();
    std::filesystem::remove_all(dir);
}

// What the device lacks for good is said once in the status line, not in a box over the form.
TEST(DeviceNotes, WhatTheLineLacksStandsInTheStatusLineOnce) {
    // Lasting notes, about what the device lacks, go to the status line and to the lasting-note
    // callback once each, and open no box.
    FailureCount failures;
    TFormTarvix form(std::make_unique<TMSComm>(std::make_unique<testing::RecordingDispatch>()), &failures,
                     [](ByteHandOver&) { return std::unique_ptr<cLueRS>(); });
    std::vector<std::string> logged;
    form.whenLastingNote([&](const std::string& text) { logged.push_back(text); });
    const std::string modem =
        "DTR and RTS cannot be switched on the serial device /dev/pts/9 (Inappropriate ioctl for device: it has no "
        "modem lines); bytes still go both ways";
    const std::string counts =
        "The serial device /dev/pts/9 does not count line errors (TIOCGICOUNT: Inappropriate ioctl for device); its "
        "overrun, parity, framing and break errors cannot be shown";
    // The modem note comes twice; the second time it must be neither logged nor shown again.
    for (const std::string& note : {modem, counts, modem}) form.ShowNote(note);
    QCoreApplication::processEvents();
    EXPECT_EQ(boxesOpen(), 0);
    EXPECT_EQ(logged, (std::vector<std::string>{modem, counts})) << "each once";
    // The status line shows the latest lasting note, while its tool tip still holds the earlier
    // modem note.
    EXPECT_EQ(form.statusLine()->text().toStdString(), counts);
    EXPECT_NE(form.statusLine()->toolTip().toStdString().find(modem), std::string::npos);
    EXPECT_EQ(form.statusLine()->accessibleName(), "Line status");
    EXPECT_LE(form.statusLine()->geometry().bottom(), form.height()) << "inside the form as drawn";
    // Something that happened is still a box.
    form.ShowNote("The serial device /dev/pts/9 is gone (unplugged?); waiting for it to come back");
    QCoreApplication::processEvents();
    EXPECT_EQ(boxesOpen(), 1);
    EXPECT_EQ(failures.shown, 0);
    form.shutdown();
}

}  // namespace
}  // namespace tarvix
