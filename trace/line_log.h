// trace: the line log: both directions' frames and each Send's turnaround as they happen, written by a
// thread of its own behind a bounded queue, so the line never waits for it.
#pragma once

#include "platform/pi_mutex.h"
#include "trace/exchange_verdicts.h"
#include "trace/frame_log.h"
#include "trace/frame_splitter.h"
#include "trace/line_trace.h"
#include "trace/send_turnaround.h"
#include "uart/uart.h"

#include <atomic>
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

enum class LogFormat { Text, Jsonl };

// Each line of `text` naming its port: "[meter-3] " before it, or "port":"meter-3" first in a
// JSON object. Unchanged for an empty port.
std::string PortTagged(const std::string& text, const std::string& port, bool json);

// "9600 8N1" for a divisor and LCR (115200 / divisor, rounded; divisor 0 counts as 65536).
std::string RateAndFormatText(std::uint32_t divisor, std::uint8_t lcr);

// Fed from the line trace (emulated lines: the wire's own times) or, where the line has
// none, from what ReadByte read and what SendBlock sent (LineObserver). Producers only
// append to a bounded inbox under a short lock; a full inbox drops and counts the event.
class LineLog final : public TraceListener, public LineObserver {
public:
    struct Settings {
        LogFormat format = LogFormat::Text;
        std::optional<FrameGap> frameGap;  // none: the Modbus RTU gap of the programmed rate
        // rateAndFormat is made here from the line as it is at the start.
        LogHeader header;
        std::uint32_t divisor = 0;
        std::uint8_t lcr = 0x03;
        std::size_t queueEvents = 1 << 16;
        // Step lines waiting for the writer (standard output may stall); past it they are counted.
        std::size_t queueSteps = 1 << 12;
        // The longest the writer sleeps with no frame open; an event wakes it sooner. Zero only
        // at flush() and close() (deterministic tests).
        std::chrono::milliseconds flushEvery{20};
        // How late an event may reach the log (the emulator's service round, a reader held
        // off): frames are ended by the gap only this far behind the clock. A receiver that
        // holds bytes back says so, and no frame is ended past the hold's start while it lasts.
        std::int64_t holdNs = 6'000'000;
        // How long an answer is awaited after each Send; none: the default at the line's rate.
        std::optional<std::int64_t> replyTimeoutNs;
        // --values: what an answer's registers are read as, after the request before it; none: no values.
        ValueTypes values;
        // Every frame, on the writer's thread, after its line went out.
        std::function<void(const LoggedFrame&)> onFrame;
        // Each Send's turnaround, the same way, after its frame.
        std::function<void(const SendTurnaroundFigures&)> onTurnaround;
        // One-line notes (a write failure, the queue's losses at close); standard error when empty.
        std::function<void(const std::string&)> note;
        // The port of a run of several: every line names it, "[meter-3] " before a text line,
        // "port":"meter-3" first in a JSON object. Empty: none.
        std::string port;
        // Several logs on one descriptor (standard output) each hold it around a write, so their
        // lines never interleave. May be null.
        std::mutex* sharedWrite = nullptr;
    };

    // Writes to fd (not closed by the log); the header goes out at once. With fd -1 nothing is
    // written: the log only tells onFrame and onTurnaround (the frame view without --log). Time 0 is the
    // clock's time now, on the same clock as the trace and the UART's waits.
    LineLog(int fd, Clock& clock, Settings settings);
    ~LineLog() override;
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // Opens FILE for the log, "-" being standard output: a regular file is replaced by a new one
    // renamed over it; anything else at the path (a directory, device, FIFO, symbolic link), a
    // directory others may change, and another user's file in a sticky shared directory are
    // refused. Throws Exception.
    static int OpenLogFile(const std::string& path);

    void traceEvent(const TraceEvent& event) override;
    void byteRead(std::uint8_t byte, std::uint8_t lineStatus, std::int64_t atNs) override;
    void blockSent(const SentBlock& block) override;

    // A plan step's outcome, as a line of its own after the frames it made: "# step NAME: pass",
    // "# step NAME: fail: REASON"; {"type":"step","name":...,"passed":...,"reason":...}. Any thread.
    void step(const std::string& name, bool passed, const std::string& reason);
    // A fact about the line said once (no modem lines, no error counters): "# note: TEXT";
    // {"type":"note","text":...}. Any thread.
    void lineNote(const std::string& text);

    // Writes everything that came up to now as if the gap had passed after it (tests).
    void flush();
    // Stops the writer, writes every frame still open and, if any event found the queue
    // full, says how many on the note. Detach the log from its trace or UART first. Safe twice.
    void close();

    std::uint64_t droppedEvents() const { return dropped_.load(); }
    std::uint64_t droppedSteps() const { return stepsDroppedTotal_.load(); }
    std::uint64_t framesWritten() const { return frames_.load(); }
    // Whether a record could not be written; the log stopped there, and said so once on the note.
    bool writeFailed() const { return writeFailed_.load(); }
    // Time 0 of the log's lines, on its clock.
    std::int64_t originNs() const { return originNs_; }

private:
    struct Event {
        TraceEvent trace;
        bool directSend = false;  // a SendBlock's end: its record waits in sentInbox_
    };
    struct Item {
        std::int64_t keyNs;
        int rank;  // on equal times: our frame, its turnaround, then the answer
        std::optional<LoggedFrame> frame;
        std::optional<SendTurnaroundFigures> turnaround;
        std::optional<std::string> note{};  // a line written as it is
    };

    void run();
    void process(std::int64_t watermarkNs, bool final);
    void take(const Event& e);
    void follow(const TraceEvent& e);
    void push(const Event& e);
    void wakeWriter();
    void rate(std::uint8_t lcr, std::uint32_t divisor);
    void add(FrameDirection dir, const LoggedByte& b);
    void awaitAnswer(std::vector<std::uint8_t> request, std::int64_t requestEndNs);
    void heldBack(LoggedFrame& frame);
    void ended(std::optional<LoggedFrame> frame);
    void release(std::int64_t beforeNs);
    std::string line(const Item& item) const;
    // "# values float32, registers 16-17: ABCD 3.14159, ..." after an answer to the read before it,
    // each line with a newline before it; "" for any other frame.
    std::string valueLines(const LoggedFrame& frame) const;
    std::string verdictLines(const Item& item);
    void write(const std::string& text);
    void tell(const std::string& text);

    int fd_;
    Clock& clock_;
    Settings settings_;
    std::int64_t originNs_;

    // The only lock a producer takes, for an append; lends the niced writer a
    // waiting real-time reader's priority.
    PiMutex inboxLock_;
    std::vector<Event> inbox_;
    std::vector<SentBlock> sentInbox_;
    std::vector<Item> noteInbox_;
    std::uint64_t stepsDropped_ = 0;  // since the last line that said so; under inboxLock_
    std::atomic<std::uint64_t> stepsDroppedTotal_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> frames_{0};

    // The writer's side: its thread, or flush() and close() with the thread stopped.
    std::mutex writeLock_;
    std::vector<Event> batch_;
    FrameSplitter out_, in_;
    std::optional<std::int64_t> openStart_[2];
    SendFollower follower_;
    std::uint8_t lcr_ = 0;
    std::uint32_t divisor_ = 0;
    std::int64_t charNs_ = 0;
    std::vector<Item> pending_;
    struct Hold {
        std::int64_t fromNs, longestNs;
    };
    std::vector<Hold> holds_;  // the receiver's holds not yet given to a frame
    std::optional<std::int64_t> holdFromNs_;
    std::optional<std::int64_t> dtrUpNs_;  // our DTR rose here and has not dropped
    std::atomic<bool> observed_{false};    // fed by the polled routines, not the trace
    std::atomic<bool> writeFailed_{false};
    AnswerValues answerValues_;  // the last request written, for the answer after it
    ExchangeJudge judge_;
    bool closed_ = false;

    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // The writer sleeps with nothing open until the first event after it; that event wakes it.
    std::atomic<bool> writerIdle_{false};
    std::thread thread_;
};

}  // namespace tarvix
