// app: program entry: options, the port-I/O backend, the comm control, the window.
#include "app/form_tarvix.h"
#include "app/options.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "emulator/flood_line.h"
#include "emulator/pty_line.h"
#include "platform/clock.h"
#include "uart/direct_port_io.h"
#include "uart/uart.h"

#include <QApplication>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

using namespace tarvix;

int main(int argc, char** argv) {
    Options options;
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << e.what() << "\nTry 'tarvix --help'.\n";
        return 2;
    }
    if (options.help) {
        std::cout << UsageText();
        return 0;
    }
    if (options.version) {
        std::cout << "tarvix " << TARVIX_VERSION << "\n";
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvix"));

    // Declared before the window so they outlive it and its reader.
    std::unique_ptr<DirectPortIo> direct;
    std::unique_ptr<EmulatedUart> emulated;
    try {
        if (options.uart == Options::Uart::Emulated) {
            std::unique_ptr<LineEnd> line;
            if (options.line == Options::Line::Pty) {
                auto pty = std::make_unique<PtyLine>(SteadyClock::instance());
                if (!options.lineLink.empty()) pty->linkAt(options.lineLink);
                std::cout << "tarvix: the emulated UART's line is " << pty->path() << std::endl;
                line = std::move(pty);
            } else if (options.line == Options::Line::Flood) {
                line = std::make_unique<FloodLine>(SteadyClock::instance());
            } else {
                line = std::make_unique<LoopbackLine>();
            }
            emulated = std::make_unique<EmulatedUart>(SteadyClock::instance(), std::move(line));
            if (options.fault == Options::Fault::Absent) emulated->setFault(UartFault::Absent);
            if (options.fault == Options::Fault::StuckTransmitter) emulated->setFault(UartFault::StuckTransmitter);
            SetPortIo(emulated.get());
        } else {
            direct = std::make_unique<DirectPortIo>();
            SetPortIo(direct.get());
        }
    } catch (const std::exception& e) {
        std::cerr << "tarvix: " << e.what() << std::endl;
        return 1;
    }

    std::unique_ptr<TMSComm> comm;
    try {
        comm = emulated ? MakeEmulatedComm(*emulated) : MakeSerialComm(options.commDevices);
    } catch (const std::exception& e) {
        std::cerr << "tarvix: the comm control could not be created: " << e.what() << std::endl;
        return 1;
    }

    int rc = 0;
    {
        TFormTarvix form(std::move(comm));
        form.FormCreate(options.port);
        form.show();
        rc = QApplication::exec();
        form.shutdown();
    }
    SetPortIo(nullptr);
    return rc;
}
