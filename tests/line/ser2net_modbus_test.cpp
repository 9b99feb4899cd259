// A libmodbus RTU server on the far pseudo-terminal, behind ser2net, answering the real window.
// Kept apart from the threaded tests: it starts its peer through QProcess (see tests/e2e).
#include "line/remote_line.h"
#include "platform/clock.h"
#include "tests/e2e/modbus_device.h"
#include "tests/e2e/window_fixture.h"
#include "tests/line/ser2net_server.h"

#include <gtest/gtest.h>

namespace tarvix::testing {
namespace {

constexpr int k9600Baud = 13;

TEST(WindowThroughSer2net, AModbusDeviceBehindItAnswersAReadOfTenRegistersAskedOnce) {
    ModbusDevice device("/dev/ptmx", 9600);
    ASSERT_TRUE(device.ready());
    Ser2net server(device.devicePath(), Ser2net::Accepter::Rfc2217);
    ASSERT_TRUE(server.ready());
    auto line = std::make_unique<RemoteLine>(SteadyClock::instance(), RemoteLine::Protocol::Rfc2217, server.address());
    RemoteLine& remote = *line;
    // The 16750 holds the whole answer, so what is judged is the remote line.
    Window w(std::move(line), {}, {}, UartKind::U16750);
    ASSERT_TRUE(QTest::qWaitFor([&] { return remote.linkUp(); }, 5000));
    w.startAt(k9600Baud);
    ASSERT_TRUE(w.report.shown.empty()) << w.report.shown[0];
    const auto whole = w.exchange("01 03 00 00 00 0A", 25);
    ASSERT_TRUE(whole) << w.state();
    ExpectTenRegisters(*whole);
}

}  // namespace
}  // namespace tarvix::testing
