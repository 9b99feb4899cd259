// Test support: a libmodbus RTU server (modbus_peer) as the device at the far end of the line.
#pragma once

#include <QProcess>
#include <QTest>

#include <string>

namespace tarvix::testing {

// On the given path, or with "/dev/ptmx" on a new pseudo-terminal pair whose device side it names.
class ModbusDevice {
public:
    ModbusDevice(const std::string& path, int baud, int station = 1) {
        peer_.setProgram(QString::fromLatin1(TARVIX_MODBUS_PEER));
        peer_.setArguments({QString::fromStdString(path), QString::number(baud), QString::number(station)});
        peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer_.start();
    }
    // Whether the server listens; it then names the device side it made, if it made one.
    bool ready() {
        if (!peer_.waitForStarted(5000) ||
            !QTest::qWaitFor([&] { return peer_.canReadLine() || peer_.waitForReadyRead(10); }, 5000))
            return false;
        const QString line = QString::fromLatin1(peer_.readLine()).trimmed();
        if (!line.startsWith("ready")) return false;
        if (line.startsWith("ready /dev/")) devicePath_ = line.mid(6).toStdString();
        return true;
    }
    const std::string& devicePath() const { return devicePath_; }
    ~ModbusDevice() {
        peer_.closeWriteChannel();
        if (!peer_.waitForFinished(3000)) {
            peer_.kill();
            peer_.waitForFinished(3000);
        }
    }

private:
    QProcess peer_;
    std::string devicePath_;
};

}  // namespace tarvix::testing
