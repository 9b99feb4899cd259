// Test support for the window: the real TFormTarvix over recording fakes of its seams.
#pragma once

#include "app/error_report.h"
#include "app/form_tarvix.h"
#include "commctl/ms_comm.h"
#include "receive/reader.h"
#include "tests/support/recording_dispatch.h"
#include "tests/support/recording_port_io.h"
#include "uart/uart.h"

#include <optional>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::testing {

// Keeps every shown message, in order, as ReportText renders it, so tests compare the wording the
// user sees.
class RecordingReport : public ErrorReport {
public:
    void show(const std::string& message) override { shown.push_back(ReportText(message)); }
    std::vector<std::string> shown;
};

// One log for the comm control's calls and the UART's writes, so their order shows.
class SharedLog {
public:
    std::vector<std::string> entries;
    void add(std::string e) { entries.push_back(std::move(e)); }
};

// Records each write as RecordingPortIo does and also adds it to the shared log as "out <port>
// <value>", e.g. port 0x3FC value 1 gives "out 3FC 01". This lets UART writes interleave with the
// comm calls in one sequence.
class LoggingPortIo : public RecordingPortIo {
public:
    explicit LoggingPortIo(SharedLog& shared) : shared_(shared) {}
    void out(std::uint16_t port, std::uint8_t value) override {
        RecordingPortIo::out(port, value);
        char e[32];
        std::snprintf(e, sizeof e, "out %X %02X", port, value);
        shared_.add(e);
    }

private:
    SharedLog& shared_;
};

// Anything not a property get is logged as "put"; the first argument's i2 is appended when there
// is one. For example, a put of dispid 20 with -1 reads "put 20 -1".
inline std::string describe(std::int32_t dispid, InvokeKind kind, const std::vector<NamedArg>& args) {
    std::string e = (kind == InvokeKind::PropertyGet ? "get " : "put ") + std::to_string(dispid);
    if (!args.empty()) e += " " + std::to_string(args[0].value.i2);
    return e;
}

class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The UART binding is made before the form exists, so every register access the form makes
        // lands in io.
        binding.emplace(&io);
        io.values.clear();
        // An idle, working UART: transmitter empty, nothing received.
        io.reader = [](std::uint16_t port) -> std::uint8_t { return (port & 7) == 5 ? 0x60 : 0x00; };
        auto dispatch = std::make_unique<RecordingDispatch>();
        comm = dispatch.get();
        // failNext is moved out and cleared before it is called, so it fires on one call only,
        // even when it throws.
        comm->onCall = [this](std::int32_t id, InvokeKind kind, const std::vector<NamedArg>& args) {
            log.add(describe(id, kind, args));
            if (failNext) {
                auto f = std::move(failNext);
                failNext = {};
                f(id, kind);
            }
        };
        // The reader factory counts and logs each start, so tests can check whether Set or
        // FormCreate started a reader, and when.
        form = std::make_unique<TFormTarvix>(std::make_unique<TMSComm>(std::move(dispatch)), &report,
                                             [this](ByteHandOver& handOver) {
                                                 ++readersStarted;
                                                 log.add("reader");
                                                 // Never started: these tests feed the hand-over themselves.
                                                 return std::make_unique<cLueRS>(handOver);
                                             });
    }
    // The hook is cleared first, so calls the form makes while being destroyed run no test code.
    // The form then goes before the binding it was built over.
    void TearDown() override {
        comm->onCall = {};
        form.reset();
        binding.reset();
    }

    std::string text(QLineEdit* e) const { return e->text().toStdString(); }

    SharedLog log;
    LoggingPortIo io{log};
    std::optional<UartBinding> binding;
    RecordingDispatch* comm = nullptr;
    RecordingReport report;
    int readersStarted = 0;
    std::function<void(std::int32_t, InvokeKind)> failNext;
    std::unique_ptr<TFormTarvix> form;
};

}  // namespace tarvix::testing
