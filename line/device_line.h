// line: the line end that is a real serial device (a USB adapter, a built-in port) through the kernel's tty.
#pragma once

#include "emulator/line_end.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

class Clock;
class TtyIo;
struct LineErrorCounts;

// The kernel's RS-485 mode: the driver raises RTS as the transmitter enable this
// long before the first byte and drops it this long after the last one has left.
struct Rs485Delays {
    std::uint32_t beforeMs = 0;
    std::uint32_t afterMs = 0;
};

// Whether a note tells what the device lacks for good (modem lines, line-error counters) rather
// than something that happened: the window shows it as a standing line, not a box.
bool IsLastingDeviceNote(std::string_view note);

// The device is taken for this program alone (TIOCEXCL and flock, which other
// serial programs honour) and put in raw mode. The divisor and line control
// become its termios settings, DTR and RTS its modem lines; TEMT waits for its
// own transmitter as far as the driver tells. Unplugged, the line waits for the
// device to come back at the same path and carries on.
class DeviceLine final : public LineEnd {
public:
    // What the line has to tell the user while it runs (unplugged, back, a rate
    // or modem lines the device refuses). Called on the line's own threads.
    using NoteHandler = std::function<void(const std::string&)>;

    // Throws Exception naming the path and the remedy when the device cannot be
    // had: missing, no permission, held by another program, not a serial device.
    // With `rs485` the driver switches RTS for the direction, where it can (told
    // either way); the part's DTR still follows the UART. `clock` is the line's (the UART's time);
    // the waits on the device and for its return follow `realClock`, the steady clock when null.
    DeviceLine(Clock& clock, std::string path, TtyIo* io = nullptr, std::optional<Rs485Delays> rs485 = std::nullopt,
               Clock* realClock = nullptr);
    ~DeviceLine() override;

    const std::string& path() const;

    // Every note goes to standard error at once; this handler also gets them,
    // those from before it was set included.
    void setNoteHandler(NoteHandler handler);

    void connect(LineReceiver* receiver) override;
    bool farEndCanWait() const override { return true; }
    void transmit(std::uint8_t byte, std::int64_t startNs, std::int64_t endNs) override;
    void lineSettings(const LineFormat& format) override;
    // Waits for the writer to have applied the last settings, and tells what the driver made of them.
    std::string formatRefusal(const LineFormat& asked, std::int64_t waitNs) override;
    void modemControl(bool dtr, bool rts) override;
    bool transmitterBusy() override;
    std::int64_t transmitterQuietNotBeforeNs(std::int64_t nowNs, std::int64_t partQuietNs,
                                             std::size_t partBytes) override;
    bool awaitTransmitterNews(std::int64_t maxNs) override;
    void roomFreed() override;

    // How long the USB adapter behind it batches received bytes, where its driver says.
    std::optional<int> adapterBatchingMs() const;
    // Whether the device is open now (false between an unplug and its return).
    bool present() const;
    // The rate the device reported after the last setting (0 before any).
    std::uint32_t deviceBaud() const;
    // Bytes the UART sent that never reached the device (it was gone).
    std::uint64_t droppedCount() const;
    // How the end of transmission is known: the driver's line status, or tcdrain
    // and the line time.
    bool hasLineStatus() const;
    // Whether the driver counts the real line's errors (TIOCGICOUNT), and what it
    // counted while this line had the device open.
    bool hasErrorCounts() const;
    LineErrorCounts lineErrorTotals() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix
