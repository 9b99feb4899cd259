// The real window on the emulated UART and a loopback plug, with the line trace on:
// types a frame into the hex entry, presses TakeHex and Send as a user would, waits
// for Send to return, closes the dump and prints the send's figures. scripts/trace-picture.sh
// runs it under Xvfb so the window is on screen while it works.
//
//   send_frame_traced DUMP.vcd [HEX]   (HEX defaults to "01 03 00 00 00 0A")
#include "app/form_tarvix.h"
#include "commctl/ms_comm.h"
#include "emulator/emulated_uart.h"
#include "line/loopback_line.h"
#include "platform/clock.h"
#include "trace/vcd_writer.h"
#include "uart/uart.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

using namespace tarvix;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: send_frame_traced DUMP.vcd [HEX]\n");
        return 2;
    }
    const QString hex = QString::fromLocal8Bit(argc == 3 ? argv[2] : "01 03 00 00 00 0A");
    QApplication app(argc, argv);
    Clock& clock = SteadyClock::instance();
    try {
        VcdWriter vcd(argv[1], clock);
        EmulatedUart uart(clock, std::make_unique<LoopbackLine>());
        uart.trace().setListener(&vcd);
        {
            const UartBinding bound(&uart);
            TFormTarvix form(MakeEmulatedComm(uart));
            form.FormCreate(std::nullopt);
            form.show();
            QApplication::processEvents();
            form.EditHex->setText(hex);
            form.ButtonHex->click();
            // Send returns once TEMT said the last stop bit has left and DTR is down;
            // the plug's echo ends with it.
            form.ButtonSend->click();
            QApplication::processEvents();
            form.shutdown();
        }
        uart.advance();
        uart.trace().setListener(nullptr);
        vcd.close();
        std::cerr << FormatTurnarounds(vcd.turnarounds());
    } catch (const std::exception& e) {
        std::cerr << "send_frame_traced: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
