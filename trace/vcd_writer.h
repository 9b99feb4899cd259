// trace: the line trace written as a Value Change Dump (TX, RX, DTR, RTS at bit level) for logic-analyser viewers.
#pragma once

#include "platform/pi_mutex.h"
#include "platform/safe_path.h"
#include "trace/line_trace.h"
#include "trace/send_turnaround.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvix {

class Clock;

// Listens to a LineTrace and writes its edges, in time order, to a regular file.
// Events are only buffered in traceEvent (it runs under the UART's lock); a thread
// of the writer's own sorts them and writes what is old enough every flush period.
// The locks' order: platform/lock_order.h.
class VcdWriter final : public TraceListener {
public:
    static constexpr std::uint64_t kDefaultLimitBytes = std::uint64_t{64} << 20;
    static constexpr std::uint64_t kSmallestLimitBytes = 4096;  // the header and a little line

    struct Settings {
        std::uint64_t limitBytes = kDefaultLimitBytes;
        // Clock time shown as time 0; the clock's time at construction when empty.
        std::optional<std::int64_t> originNs;
        // How often held edges are written; zero writes only at close (deterministic tests).
        std::chrono::milliseconds flushEvery{50};
        // One-line notes (the limit reached, a write failure); standard error when empty.
        std::function<void(const std::string&)> note;
        // The pins' levels when the recording starts.
        bool dtr = false;
        bool rts = false;
        // While the path's directory is reached.
        PathHooks pathHooks;
    };

    // Makes the file and writes the header. Throws Exception where the path is not a
    // regular file or nothing (a directory, device, FIFO or symbolic link), its directory
    // is reached through a link or others may change it, or it cannot be written.
    VcdWriter(const std::string& path, Clock& clock, Settings settings);
    VcdWriter(const std::string& path, Clock& clock) : VcdWriter(path, clock, Settings{}) {}
    ~VcdWriter() override;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    void traceEvent(const TraceEvent& event) override;

    // Writes every edge still held, in time order, then the time of closing, and closes
    // the file. Detach the writer from its trace first. Safe to call twice.
    void close();

    bool limitReached() const;
    std::uint64_t bytesWritten() const;
    // Complete once closed.
    std::vector<SendTurnaround> turnarounds() const;

private:
    struct Edge {
        std::int64_t timeNs;  // from the origin
        std::uint64_t order;  // ties keep the order they were made in
        std::uint8_t wire;
        bool level;
    };
    struct NewFile;
    void run();
    // Turns the events buffered so far into edges and writes those older than the
    // watermark; flushes to the file.
    void writeUpTo(std::int64_t watermarkNs);
    std::vector<TraceEvent> takeInbox();
    // Feeds the send figures the events older than the watermark, in time order.
    void followSendsUpTo(std::int64_t watermarkNs);
    // Appends the edges older than the watermark to `out`; false once the limit stopped the dump.
    bool drawEdgesUpTo(std::int64_t watermarkNs, std::string& out);
    // One time stamp's changes against the levels written (nothing when none changed).
    std::string changesText(std::int64_t drawnAt, const bool* level) const;
    void addEdges(const TraceEvent& event);
    void addCharacter(std::uint8_t wire, std::int64_t startNs, std::uint8_t byte, std::uint8_t lcr,
                      std::uint32_t divisor);
    bool writeOut(const std::string& text);
    void stopRecording(const std::string& why);
    void tell(const std::string& text);

    Clock& clock_;
    Settings settings_;
    std::int64_t originNs_;
    int fd_ = -1;

    // The only lock traceEvent takes, held for a push_back or a swap; lends the niced
    // writer a waiting real-time reader's priority.
    PiMutex inboxLock_;
    std::vector<TraceEvent> inbox_;

    // Below: the writing side, touched by the writer thread, or by close() after it has stopped.
    mutable std::mutex stateLock_;  // for the readers of the figures
    std::vector<Edge> held_;
    std::vector<TraceEvent> heldEvents_;  // for the send figures, in time order once released
    std::uint64_t nextOrder_ = 0;
    std::int64_t longestCharacterNs_ = 0;
    std::int64_t writtenUpToNs_ = 0;    // the last time stamp in the file
    std::int64_t charactersEndNs_ = 0;  // where the last character drawn ends
    bool levels_[5] = {true, true, false, false, false};
    std::uint64_t bytes_ = 0;
    std::uint64_t lateEdges_ = 0;
    bool stopped_ = false;
    bool closed_ = false;
    SendFollower follower_;
    std::vector<SendTurnaround> sends_;

    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The figures as lines for standard error, one per send, in microseconds.
std::string FormatTurnarounds(const std::vector<SendTurnaround>& sends);

}  // namespace tarvix
