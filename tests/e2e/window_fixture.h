// Test support: the real window on an emulated UART, as the end-to-end tests drive it.
#pragma once

#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "frame/crc.h"
#include "platform/clock.h"
#include "receive/reader.h"
#include "uart/uart.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvix::testing {

class CapturedReport : public ErrorReport {
public:
    void show(const std::string& message) override { shown.push_back(ReportText(message)); }
    std::vector<std::string> shown;
};

inline std::vector<std::uint8_t> hexBytes(const QString& line) {
    std::vector<std::uint8_t> bytes;
    std::istringstream in(line.toStdString());
    std::string group;
    while (in >> group) bytes.push_back(static_cast<std::uint8_t>(std::stoi(group, nullptr, 16)));
    return bytes;
}

// The answer of the libmodbus peer (tests/e2e/modbus_peer.cpp) to a read of ten registers:
// 0x11 then the register's number in each, and its own CRC.
inline void ExpectTenRegisters(const std::vector<std::uint8_t>& answer) {
    ASSERT_EQ(answer.size(), 25u);
    EXPECT_EQ(answer[0], 0x01);
    EXPECT_EQ(answer[1], 0x03);
    EXPECT_EQ(answer[2], 20);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(answer[3 + 2 * i], 0x11);
        EXPECT_EQ(answer[4 + 2 * i], i);
    }
    EXPECT_EQ(BufferCrc(answer.data(), 25), 0) << "the device's own CRC checks";
}

struct Window {
    // The comm control is the emulated UART's driver side unless one is given.
    explicit Window(std::unique_ptr<LineEnd> line, std::unique_ptr<TMSComm> comm = {},
                    TFormTarvix::ReaderStarter starter = {}, UartKind kind = UartKind::U16550A)
        : uart(SteadyClock::instance(), std::move(line), kind) {
        // As the program does once it has chosen the line.
        TheUart().farEndWaits = uart.farEndWaits();
        form =
            std::make_unique<TFormTarvix>(comm ? std::move(comm) : MakeEmulatedComm(uart), &report, std::move(starter));
    }
    ~Window() { form.reset(); }
    // Start-up, then Set at the baud of that list index.
    void startAt(int baudIndex) {
        form->FormCreate(std::nullopt);
        form->ComboBoxBaud->setCurrentIndex(baudIndex);
        form->ButtonSet->click();
    }
    void send(const char* entry) {
        form->EditHex->setText(QString::fromLatin1(entry));
        form->ButtonHex->click();
        form->ButtonSend->click();
    }
    // TakeHex and Send `entry`, and take the answer of `n` bytes once everything the
    // line brought is taken and handed over, so a duplicate would show. Empty when the
    // exchange did not come through whole. Asked once: behind a pty or a device the far
    // end waits while the receiver is full, so no reader delay may cost a byte, on any part.
    std::optional<std::vector<std::uint8_t>> exchange(const char* entry, std::size_t n) {
        const auto before = uart.stats();
        send(entry);
        const auto arrived = [&] {
            const auto st = uart.stats();
            return st.received + st.overruns - before.received - before.overruns >= n;
        };
        if (!QTest::qWaitFor(arrived, 5000)) return std::nullopt;
        if (!QTest::qWaitFor([&] { return !(uart.in(PortLSR)&0x01) && form->handOver().empty(); }, 5000))
            return std::nullopt;
        QCoreApplication::processEvents();
        if (uart.stats().overruns != before.overruns) {
            std::cerr << "the exchange lost bytes to overrun: " << state() << "\n";
            return std::nullopt;
        }
        return hexBytes(form->LabelInHex->text());
    }
    std::size_t shownBytes() const { return static_cast<std::size_t>(form->LabelInHex->text().size()) / 3; }
    // A queued event runs soon: the window still answers.
    bool answers() {
        bool ran = false;
        QTimer::singleShot(0, form.get(), [&] { ran = true; });
        return QTest::qWaitFor([&] { return ran; }, 2000);
    }
    bool waitForBytes(std::size_t n, int ms = 5000) {
        return QTest::qWaitFor([&] { return hexBytes(form->LabelInHex->text()).size() >= n; }, ms);
    }
    std::string state() {
        const auto st = uart.stats();
        return "shown '" + form->LabelInHex->text().toStdString() + "', received " + std::to_string(st.received) +
               ", overruns " + std::to_string(st.overruns) + ", transmitted " + std::to_string(st.transmitted) +
               ", reader " + (form->Reader && form->Reader->running() ? "running" : "stopped") + ", reports " +
               std::to_string(report.shown.size());
    }
    EmulatedUart uart;
    UartBinding binding{&uart};
    CapturedReport report;
    std::unique_ptr<TFormTarvix> form;
};

}  // namespace tarvix::testing
