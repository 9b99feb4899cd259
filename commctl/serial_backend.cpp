#include "commctl/serial_backend.h"

#include "commctl/variant.h"

#include <QDeadlineTimer>
#include <QSerialPort>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace tarvix {
namespace {

// Bytes only have to reach the driver's buffer, which takes them at once on a
// working device; this bound only catches a device that stopped taking any.
constexpr int kWriteTimeoutMs = 2000;

QSerialPort::Parity toQt(CommParity parity) {
    switch (parity) {
        case CommParity::None: return QSerialPort::NoParity;
        case CommParity::Even: return QSerialPort::EvenParity;
        case CommParity::Odd: return QSerialPort::OddParity;
        case CommParity::Mark: return QSerialPort::MarkParity;
        case CommParity::Space: return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits toQt(CommStopBits stopBits) {
    switch (stopBits) {
        case CommStopBits::One: return QSerialPort::OneStop;
        case CommStopBits::OneAndHalf: return QSerialPort::OneAndHalfStop;
        case CommStopBits::Two: return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

// A pseudo-terminal or some adapters have no modem lines at all; there is no
// DTR to lower on them, and that is no failure.
bool hasModemLines(int fd) {
    int status = 0;
    return ::ioctl(fd, TIOCMGET, &status) == 0 || (errno != ENOTTY && errno != EINVAL);
}

// Something there that is no device at all: a file, a folder, a pipe.
bool isNoDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode);
}

// A device without line settings, such as /dev/null. Asked only once the port's
// own open failed: opening a real port raises its modem lines.
bool isNoTerminal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool tty = ::isatty(fd);
    const int err = errno;
    ::close(fd);
    return !tty && (err == ENOTTY || err == EINVAL);
}

}  // namespace

SerialBackend::SerialBackend(std::map<int, std::string> deviceMap) : deviceMap_(std::move(deviceMap)) {}

SerialBackend::~SerialBackend() { close(); }

std::string SerialBackend::devicePath(int port) const {
    if (const auto it = deviceMap_.find(port); it != deviceMap_.end()) return it->second;
    return "/dev/ttyS" + std::to_string(port - 1);
}

void SerialBackend::fail(const std::string& what) const {
    throw EOleException(what + ' ' + path_ + ": " + port_->errorString().toStdString());
}

void SerialBackend::open(int port, const LineSettings& settings) {
    close();
    path_ = devicePath(port);
    if (isNoDevice(path_)) throw EOleException(path_ + " is not a serial device");
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(QString::fromStdString(path_));
    port_->setBaudRate(settings.baud);
    port_->setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits));
    port_->setParity(toQt(settings.parity));
    port_->setStopBits(toQt(settings.stopBits));
    port_->setFlowControl(QSerialPort::NoFlowControl);
    // Write only: what comes back is read from the UART's registers, never here.
    if (!port_->open(QIODevice::WriteOnly)) {
        const std::string message = isNoTerminal(path_)
                                        ? path_ + " is not a serial device"
                                        : "Cannot open " + path_ + ": " + port_->errorString().toStdString();
        port_.reset();
        throw EOleException(message);
    }
    // Opening raised DTR and RTS; on an RS-485 line DTR would hold the
    // transmitter on until the next send.
    if (hasModemLines(static_cast<int>(port_->handle())) && !port_->setDataTerminalReady(false)) {
        const std::string message = "Cannot lower DTR on " + path_ + ": " + port_->errorString().toStdString();
        close();
        throw EOleException(message);
    }
}

void SerialBackend::close() {
    if (port_ && port_->isOpen()) port_->close();
    port_.reset();
}

bool SerialBackend::isOpen() const { return port_ != nullptr; }

void SerialBackend::write(std::string_view bytes) {
    if (!port_) throw EOleException("Operation valid only when the port is open");
    // Kept open after a failure: the control still says open until it is
    // closed, and each use names the device again.
    if (!port_->isOpen())
        throw EOleException("Cannot write to " + path_ + ": the device is gone; close and reopen the port");
    port_->clearError();
    if (port_->write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        fail("Cannot write to");
    // No event loop is needed: waiting drives the writes itself.
    QDeadlineTimer deadline(kWriteTimeoutMs);
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            if (port_->error() == QSerialPort::TimeoutError || deadline.hasExpired()) {
                port_->clear(QSerialPort::Output);
                throw EOleException("Cannot write to " + path_ + ": the device took no data for " +
                                    std::to_string(kWriteTimeoutMs) + " ms");
            }
            fail("Cannot write to");
        }
    }
}

}  // namespace tarvix
