// Signals inside the program: the event loop ends with 128 + the signal, even under a modal report,
// and a send in progress stops at its next byte with DTR dropped.
#include "app/signals.h"
#include "line/loopback_line.h"
#include "tests/e2e/window_fixture.h"
#include "uart/uart.h"

#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace tarvix::testing {
namespace {

class Signals : public ::testing::Test {
protected:
    void TearDown() override { ClearTransmitStop(); }
};

TEST_F(Signals, EndTheEventLoopWith128PlusTheSignalEvenUnderAModalReport) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        for (const bool modal : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signo)) + (modal ? " under a modal report" : ""));
            SignalQuit quit;
            quit.watch();
            QTimer::singleShot(0, [signo, modal] {
                if (!modal) {
                    raise(signo);
                    return;
                }
                QMessageBox box(QMessageBox::Critical, "Tarvix", "report", QMessageBox::Ok);
                QTimer::singleShot(0, [signo] { raise(signo); });
                box.exec();
            });
            EXPECT_EQ(QCoreApplication::exec(), 128 + signo);
            EXPECT_EQ(quit.caught(), signo);
            ClearTransmitStop();
        }
    }
}

TEST_F(Signals, ASignalDuringSendEndsItAtTheNextByteWithDtrDroppedAndNoReport) {
    constexpr int kBaud1200 = 6;
    constexpr std::uint64_t kFrame = 100 + 2;
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        Window w(std::make_unique<LoopbackLine>());
        w.uart.trace().enable(true);
        w.startAt(kBaud1200);
        SignalQuit quit;
        std::vector<int> seen;
        quit.watch([&](int s) { seen.push_back(s); });
        std::string hex;
        for (int i = 0; i < 100; ++i) hex += "A5";
        w.form->EditHex->setText(QString::fromLatin1(hex));
        w.form->ButtonHex->click();

        std::atomic<bool> sent{false};
        std::thread signaller([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (w.uart.stats().transmitted < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            sent = kill(getpid(), signo) == 0;
        });
        w.form->ButtonSend->click();  // returns once the send has stopped
        signaller.join();
        ASSERT_TRUE(sent);

        EXPECT_FALSE(w.uart.dtr());
        EXPECT_LT(w.uart.stats().transmitted, kFrame) << "stopped before the frame's end";
        // The plug's echo may be recorded after DTR's drop though it ended with the stop bit it
        // echoes; what goes out is what must end before DTR drops.
        std::vector<TraceEvent> out;
        for (const TraceEvent& e : w.uart.trace().events())
            if (e.kind != TraceEvent::Kind::ByteReceived) out.push_back(e);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().kind, TraceEvent::Kind::DtrDropped) << "DTR dropped last, after the last stop bit";
        for (const TraceEvent& e : out) EXPECT_LE(e.timeNs, out.back().timeNs);
        EXPECT_TRUE(w.report.shown.empty()) << w.report.shown.front();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 2000));
        EXPECT_EQ(seen, std::vector<int>{signo});
        ClearTransmitStop();
    }
}

}  // namespace
}  // namespace tarvix::testing
