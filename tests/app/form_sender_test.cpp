// The engine's sender over the form: Set and then the frame shape, run on the window's thread
// while the caller's thread waits, each failure told by the form's own report.
#include "app/headless.h"
#include "exchange/scan.h"
#include "tests/app/form_fixture.h"
#include "uart/registers.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace tarvix::testing {
namespace {

// The step on a thread of its own, as the engine's; the test's loop runs the window's side.
bool OffTheWindow(const std::function<bool()>& step) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread t([&] {
        result = step();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    t.join();
    return result;
}

TEST_F(FormTest, TheEnginesSenderSetsTheRateThenTheFrameShape) {
    form->FormCreate(std::nullopt);
    FormSender sender(*form);
    io.log.clear();
    EXPECT_TRUE(OffTheWindow([&] { return sender.setLine(ScanLine(19200, FrameShapeFromText("8E1"))); }));
    EXPECT_EQ(form->ComboBoxBaud->currentText(), QStringLiteral("19200"));
    EXPECT_EQ(ProgrammedDivisor(), 6u);
    EXPECT_EQ(ProgrammedLineControl(), 0x1B);
    EXPECT_EQ(ScanLineText(WindowLine(*form)), "19200 8E1");
    std::vector<std::uint8_t> lcrWrites;
    for (const PortAccess& a : io.log)
        if (a.write && a.port == 0x3FB) lcrWrites.push_back(a.value);
    // Set's own writes as ever, then the shape with the latch closed.
    EXPECT_EQ(lcrWrites, (std::vector<std::uint8_t>{0x80, 0x03, 0x83, 0x03, 0x1B}));
    EXPECT_TRUE(report.shown.empty());

    // A rate the window does not offer, and a Set that fails: refused, and the shape not written.
    EXPECT_FALSE(OffTheWindow([&] { return sender.setLine(ScanLine(14400, FrameShapeFromText("8N1"))); }));
    form->EditIO->setText(QStringLiteral("xyz"));
    io.log.clear();
    EXPECT_FALSE(OffTheWindow([&] { return sender.setLine(ScanLine(9600, FrameShapeFromText("8N2"))); }));
    EXPECT_EQ(report.shown.size(), 1u);
    EXPECT_TRUE(io.log.empty()) << "nothing written";
    EXPECT_EQ(ProgrammedLineControl(), 0x1B);
}

// The sweep's rates are the window's own, every one, for Set takes no other.
TEST_F(FormTest, TheSweepsRatesAreTheWindowsRates) {
    std::vector<std::uint32_t> window;
    for (int i = 0; i < form->ComboBoxBaud->count(); ++i) window.push_back(form->ComboBoxBaud->itemText(i).toUInt());
    std::vector<std::uint32_t> swept = ScanDefaultRates();
    std::sort(swept.begin(), swept.end());
    EXPECT_EQ(swept, window);
}

}  // namespace
}  // namespace tarvix::testing
