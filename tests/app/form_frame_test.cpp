// The frame commands and the receive display in the window, over recording fakes.
#include "platform/byte_text.h"
#include "tests/app/form_fixture.h"

#include <QPushButton>
#include <QTimer>

namespace tarvix::testing {
namespace {

// Each frame test starts from a created window with every log emptied, so it sees only the
// accesses its own clicks cause.
class FrameTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        form->FormCreate(std::nullopt);
        log.entries.clear();
        io.log.clear();
        comm->calls.clear();
    }
    // The entry passes through the display conversion so byte values above 0x7F reach the edit as
    // the form shows them.
    void takeHex(const std::string& entry) {
        form->EditHex->setText(QString::fromStdU32String(ByteTextToDisplay(entry)));
        form->ButtonHex->click();
    }
    ByteText editSend() const { return DisplayToByteText(form->EditSend->text().toStdU32String()); }
    // The frame starts at SendBuffer[1]; position 0 is not part of what SendCount counts.
    std::vector<std::uint8_t> frame() const {
        return {form->SendBuffer.begin() + 1, form->SendBuffer.begin() + 1 + form->SendCount};
    }
    std::string crcLabel() const { return form->LabelCRC->text().toStdString(); }
    // Only writes to 0x3F8, the COM1 base the window starts with, in the order they were made.
    std::vector<std::uint8_t> thrWrites() const {
        std::vector<std::uint8_t> bytes;
        for (const auto& a : io.writes())
            if (a.port == 0x3F8) bytes.push_back(a.value);
        return bytes;
    }
};

// The CRC bytes follow the data low byte first (C5 then CD), while the label shows the 16-bit
// value CDC5. EditSend takes the frame up to its first zero byte, here 01 03.
TEST_F(FrameTest, TakeHexBuildsTheFrameShowsTheDataCrcAndKeepsEditSendUpToTheFirstZero) {
    takeHex("01 03 00 00 00 0A");
    EXPECT_EQ(form->SendCount, 8);
    EXPECT_EQ(frame(), (std::vector<std::uint8_t>{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_EQ(editSend(), "\x01\x03");
    EXPECT_EQ(crcLabel(), "CDC5");
    EXPECT_TRUE(report.shown.empty());

    takeHex("4B 69 73 73 61");  // "Kissa": no zero byte, so EditSend holds the CRC too
    EXPECT_EQ(editSend(), "Kissa\x88\x91");
    EXPECT_EQ(crcLabel(), "9188");

    // An empty entry and a lone digit both yield no data pair, so the frame is just the CRC of
    // nothing: FF FF, with SendCount 2.
    for (const char* empty : {"", "7"}) {
        takeHex(empty);
        EXPECT_EQ(form->SendCount, 2);
        EXPECT_EQ(frame(), (std::vector<std::uint8_t>{0xFF, 0xFF}));
        EXPECT_EQ(crcLabel(), "FFFF");
        EXPECT_EQ(editSend(), "\xFF\xFF");
    }
}

// The failing pair is quoted with a '$' prefix. The pairs before it (01 02) are already in the
// buffer, but EditSend and the CRC label keep their earlier values.
TEST_F(FrameTest, BadPairReportsAndLeavesEditSendAndTheCrcAsTheyWere) {
    takeHex("4B 69");
    const ByteText before = editSend();
    const std::string crcBefore = crcLabel();
    takeHex("01 02 1 2");
    ASSERT_EQ(report.shown.size(), 1u);
    EXPECT_EQ(report.shown[0], "'$1 ' is not a valid integer value.");
    EXPECT_EQ(form->SendCount, 2);
    EXPECT_EQ(frame(), (std::vector<std::uint8_t>{0x01, 0x02}));
    EXPECT_EQ(editSend(), before);
    EXPECT_EQ(crcLabel(), crcBefore);
    EXPECT_EQ(form->EditHex->text(), "01 02 1 2") << "the entry is kept for correcting";
}

// 499 pairs exceed the buffer: the report names the 498 limit and SendCount stops at 498.
TEST_F(FrameTest, TooManyPairsIsAClearErrorAndNothingPastTheBuffer) {
    std::string entry;
    for (int i = 0; i < 499; ++i) entry += "5A";
    takeHex(entry);
    ASSERT_EQ(report.shown.size(), 1u);
    EXPECT_NE(report.shown[0].find("498"), std::string::npos);
    EXPECT_EQ(form->SendCount, 498);
}

// 10 log entries are the DTR on and off writes plus the 8 frame bytes. The CRC label then shows 0
// right-aligned in four characters.
TEST_F(FrameTest, SendShowsZeroTransmitsTheFrameInsideOneDtrPulseAndClearsTheDisplay) {
    takeHex("01 03 00 00 00 0A");
    form->display().AppendReceivedByte('x');
    log.entries.clear();
    form->ButtonSend->click();
    EXPECT_EQ(crcLabel(), "   0");
    ASSERT_GE(log.entries.size(), 2u);
    EXPECT_EQ(log.entries.front(), "out 3FC 01");
    EXPECT_EQ(log.entries.back(), "out 3FC 00");
    EXPECT_EQ(thrWrites(), frame());
    EXPECT_EQ(log.entries.size(), 10u) << "only the frame's bytes between DTR on and off";
    EXPECT_EQ(form->LabelInHex->text(), "");
    EXPECT_EQ(form->display().ReceivedCount, 0);
}

// With no frame taken yet, only the DTR pulse happens and the label shows the CRC of no bytes,
// FFFF.
TEST_F(FrameTest, SendBeforeAnyTakeHexPulsesDtrAndSendsNothing) {
    form->ButtonSend->click();
    EXPECT_EQ(crcLabel(), "FFFF");
    EXPECT_EQ(log.entries, (std::vector<std::string>{"out 3FC 01", "out 3FC 00"}));
    EXPECT_TRUE(report.shown.empty());
}

// The text goes out through the comm control's Output, not the UART. Its CRC, 9188, matches the
// "Kissa" frame above. An empty text is still output, and shows FFFF.
TEST_F(FrameTest, SendCommShowsTheTextCrcSendsItAloneAndFramesItWithDtr) {
    form->display().AppendReceivedByte('a');
    form->display().AppendReceivedByte('b');
    form->ButtonSendComm->click();
    EXPECT_EQ(crcLabel(), "9188");
    ASSERT_EQ(comm->outputs.size(), 1u);
    EXPECT_EQ(comm->outputs[0], u"Kissa");
    EXPECT_EQ(log.entries.front(), "out 3FC 01");
    EXPECT_EQ(log.entries.back(), "out 3FC 00");
    EXPECT_EQ(form->LabelIN->text(), "");
    EXPECT_EQ(form->display().hexLine(), "61 62 ") << "SendComm empties the character line only";
    EXPECT_EQ(form->display().ReceivedCount, 2);

    form->EditSend->setText("");
    form->ButtonSendComm->click();
    ASSERT_EQ(comm->outputs.size(), 2u);
    EXPECT_EQ(comm->outputs[1], u"");
    EXPECT_EQ(crcLabel(), "FFFF");
}

// With the send threshold applied by Set, the call ends at "get 24" and DTR is raised once and
// never lowered.
TEST_F(FrameTest, SendCommWithSThresholdSetLeavesDtrRaised) {
    form->CheckBoxSThreshold->setChecked(true);
    form->ButtonSet->click();
    log.entries.clear();
    form->ButtonSendComm->click();
    EXPECT_EQ(log.entries.back(), "get 24");
    EXPECT_EQ(std::count(log.entries.begin(), log.entries.end(), "out 3FC 01"), 1);
    EXPECT_EQ(std::count(log.entries.begin(), log.entries.end(), "out 3FC 00"), 0);
    EXPECT_EQ(io.lastWritten[0x3FC], 0x01);
}

// Output throws here: the report carries the control's own text plus a note that DTR stays raised,
// and the last MCR write is indeed 0x01.
TEST_F(FrameTest, SendCommWhoseControlFailsKeepsDtrRaisedAndSaysSo) {
    comm->onCall = [](std::int32_t id, InvokeKind, const std::vector<NamedArg>&) {
        if (id == dispid::kOutput) throw EOleException("Operation valid only when the port is open");
    };
    form->ButtonSendComm->click();
    ASSERT_EQ(report.shown.size(), 1u);
    EXPECT_NE(report.shown[0].find("Operation valid only when the port is open"), std::string::npos);
    EXPECT_NE(report.shown[0].find("DTR stays raised"), std::string::npos);
    EXPECT_EQ(io.lastWritten[0x3FC], 0x01);
}

// Control bytes show as visible symbols: 0x01 as U+2401 and 0x7F as U+2421. 0x88 shows as U+02C6,
// its Windows-1252 character. 0x00 adds nothing to LabelIN but still appears in the hex line and
// the count.
TEST_F(FrameTest, ReceivedBytesShowAsVisibleCharactersAndHexOnce) {
    for (std::uint8_t b : {0x41, 0x01, 0x00, 0x88, 0x7F}) form->handOver().push(b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->handOver().empty(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(form->LabelIN->text(), QString::fromUtf8("A\u2401\u02C6\u2421"));
    EXPECT_EQ(form->LabelInHex->text(), "41 01 00 88 7F ");
    EXPECT_EQ(form->display().ReceivedCount, 5);
    form->ButtonClear->click();
    EXPECT_EQ(form->LabelIN->text(), "");
    EXPECT_EQ(form->LabelInHex->text(), "");
    EXPECT_EQ(form->display().ReceivedCount, 0);
}

// TotalAppended counts every byte ever appended, so waiting for it to equal n proves byte n was
// drained on its own.
TEST_F(FrameTest, EachByteIntoAnEmptyHandOverIsDrainedWithNoTimerFiring) {
    // Every timer of the window is silenced: only the hand-over's own wake can drain,
    // also for a byte that follows a drain at once.
    for (QTimer* timer : form->findChildren<QTimer*>()) timer->blockSignals(true);
    for (std::uint64_t n = 1; n <= 20; ++n) {
        form->handOver().push(static_cast<std::uint8_t>(0x40 + n));
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->display().TotalAppended == n; }, 5000)) << "byte " << n;
    }
    EXPECT_TRUE(form->handOver().empty());
}

// The line status port (offset 5) reports data ready (0x61) while next is at most 0xA9, so the
// tick reads exactly A0 to A9 and then sees 0x60. Those 10 bytes are the last 30 hex characters,
// three per byte.
TEST_F(FrameTest, TheTimerNeverShowsALaterByteBeforeTheReadersEarlierOnes) {
    // The reader has handed over more than one drain takes; the timer then
    // reads ten later bytes straight from the UART. They must come last.
    constexpr std::size_t kHandedOver = TFormTarvix::kMaxBytesPerTurn + 904;
    for (std::size_t i = 0; i < kHandedOver; ++i) form->handOver().push(static_cast<std::uint8_t>(i % 0x80));
    int next = 0xA0;
    io.reader = [&](std::uint16_t port) -> std::uint8_t {
        if ((port & 7) == 5) return next <= 0xA9 ? 0x61 : 0x60;
        return static_cast<std::uint8_t>(next++);
    };
    const std::uint64_t before = form->display().TotalAppended;
    form->TimerInTimer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->handOver().empty(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(form->display().TotalAppended - before, kHandedOver + 10);
    const std::string hex = form->display().hexLine();
    ASSERT_GE(hex.size(), 30u);
    EXPECT_EQ(hex.substr(hex.size() - 30), "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 ");
}

// The failure is pushed once; after the queue drains and events run, the report must hold exactly
// one message quoting the refused range.
TEST_F(FrameTest, AReaderFailureIsReportedOnce) {
    form->handOver().pushFailure("Access to the I/O ports 0x3F8-0x3FF was refused: Operation not permitted");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !report.shown.empty(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(report.shown.size(), 1u);
    EXPECT_NE(report.shown[0].find("0x3F8-0x3FF"), std::string::npos);
}

// Line status is always 0xFF, so data always looks ready. One tick must still stop after
// kMaxBytesPerTurn reads of 0x3F8.
TEST_F(FrameTest, TimerTickTakesABoundedNumberOfBytesFromABusThatAlwaysHasData) {
    io.reader = [](std::uint16_t port) -> std::uint8_t { return (port & 7) == 5 ? 0xFF : 0xFF; };
    form->TimerInTimer();
    EXPECT_EQ(form->display().hexLine().substr(0, 3), "FF ");
    std::size_t reads = 0;
    for (const auto& a : io.log) reads += !a.write && a.port == 0x3F8;
    EXPECT_EQ(reads, TFormTarvix::kMaxBytesPerTurn);
}

}  // namespace
}  // namespace tarvix::testing
