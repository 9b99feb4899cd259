#include "trace/line_log.h"

#include "frame/modbus_reading.h"
#include "platform/byte_text.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/safe_path.h"
#include "uart/line_format.h"
#include "uart/registers.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tarvix {
namespace {

constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMostSendsWaiting = 64;
// While a frame is open the writer looks this often for the gap that ends it.
constexpr auto kOpenFrameTick = std::chrono::milliseconds(2);
constexpr std::int64_t kShortestLookNs = 200'000;
// While our DTR is up the request's end is not known yet, and an answer may be whole before DTR
// drops (a device's driver that drains late): no frame is ended past DTR's rise, for this long at
// most (the user may leave DTR up). Where the log hears what the polled routines saw, the send is
// told only at its end: the log stays this far behind the clock.
constexpr std::int64_t kSendHoldNs = 50'000'000;

std::size_t index(FrameDirection dir) { return dir == FrameDirection::Out ? 0 : 1; }

constexpr const char* kOnlyRegular =
    "; the log is written only to a regular file, which it replaces, or to standard output with '-'";

std::string describe(const std::string& path) { return "the log file '" + path + "'"; }

}  // namespace

std::string RateAndFormatText(std::uint32_t divisor, std::uint8_t lcr) {
    return LineText(LineFormatFromRegisters(divisor, lcr));
}

int LineLog::OpenLogFile(const std::string& path) {
    if (path == "-") return STDOUT_FILENO;
    // As the dump's file: the directory reached without following a link, and a new file
    // renamed over the old one, so nothing already there (a hard link's partner, a file
    // someone holds open) is written into. The new file is empty from the start, as a
    // truncated old one would have been.
    std::string dirText, name;
    SplitPath(path, dirText, name);
    if (name.empty() || name == "." || name == "..") throw Exception(describe(path) + " is a directory" + kOnlyRegular);
    std::string why;
    const int dir = OpenDirectoryWithoutLinks(dirText, why);
    if (dir < 0) throw Exception(describe(path) + " cannot be made: " + why);
    const auto fail = [&](const std::string& reason) {
        ::close(dir);
        return Exception(describe(path) + reason);
    };
    if (const std::string refused = ReplaceRefused(dir, name, kOnlyRegular); !refused.empty()) throw fail(refused);
    std::string temp;
    const int fd = CreateFileBeside(dir, name, ".tarvix-log-", temp);
    if (fd < 0) throw fail(std::string(" cannot be made: ") + std::strerror(errno));
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(fd);
        if (err == EISDIR || err == ENOTDIR) throw fail(std::string(" is a directory") + kOnlyRegular);
        throw fail(std::string(" cannot be replaced: ") + std::strerror(err));
    }
    ::close(dir);
    return fd;
}

std::string PortTagged(const std::string& text, const std::string& port, bool json) {
    if (port.empty()) return text;
    const std::string tag = json ? "\"port\":" + JsonQuoted(port) + "," : "[" + port + "] ";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (!json)
            out.append(tag).append(text, at, end - at);
        else if (text[at] == '{')
            out.append("{").append(tag).append(text, at + 1, end - at - 1);
        else
            out.append(text, at, end - at);
        at = end;
    }
    return out;
}

LineLog::LineLog(int fd, Clock& clock, Settings settings)
    : fd_(fd),
      clock_(clock),
      settings_(std::move(settings)),
      originNs_(clock.nowNs()),
      out_(FrameDirection::Out, 1),
      in_(FrameDirection::In, 1) {
    inbox_.reserve(settings_.queueEvents);
    batch_.reserve(settings_.queueEvents);
    settings_.header.rateAndFormat = RateAndFormatText(settings_.divisor, settings_.lcr);
    answerValues_.types = settings_.values;
    rate(settings_.lcr, settings_.divisor);
    write((settings_.format == LogFormat::Jsonl ? FormatLogHeaderJson(settings_.header)
                                                : FormatLogHeaderText(settings_.header)) +
          "\n");
    if (settings_.flushEvery.count() > 0) thread_ = std::thread([this] { run(); });
}

LineLog::~LineLog() { close(); }

void LineLog::push(const Event& e) {
    {
        std::lock_guard g(inboxLock_);
        if (inbox_.size() >= settings_.queueEvents) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        inbox_.push_back(e);
    }
    wakeWriter();
}

void LineLog::wakeWriter() {
    // Once a burst: only the first event finds the writer idle.
    if (!writerIdle_.load(std::memory_order_relaxed) || !writerIdle_.exchange(false)) return;
    std::lock_guard w(wakeLock_);
    wake_.notify_one();
}

void LineLog::traceEvent(const TraceEvent& event) {
    // The log takes a character whole from its start bit, and RTS frames nothing.
    if (event.kind == TraceEvent::Kind::ByteEnd || event.kind == TraceEvent::Kind::RtsRaised ||
        event.kind == TraceEvent::Kind::RtsDropped)
        return;
    push({event});
}

void LineLog::byteRead(std::uint8_t byte, std::uint8_t lineStatus, std::int64_t atNs) {
    observed_.store(true, std::memory_order_relaxed);
    // What the direct backend reads goes at the shape line set-up programmed.
    TraceEvent e{TraceEvent::Kind::ByteReceived, atNs, byte, ProgrammedLineControl(), ProgrammedDivisor()};
    e.lineErrors = lineStatus & (reg::kLsrOverrun | reg::kLsrParityError | reg::kLsrFramingError | reg::kLsrBreak);
    push({e});
}

void LineLog::blockSent(const SentBlock& block) {
    observed_.store(true, std::memory_order_relaxed);
    {
        std::lock_guard g(inboxLock_);
        if (sentInbox_.size() >= kMostSendsWaiting || inbox_.size() >= settings_.queueEvents) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        sentInbox_.push_back(block);
    }
    // In the inbox too, so the send keeps its place among the bytes read around it.
    push({TraceEvent{TraceEvent::Kind::DtrDropped, block.dtrDownNs}, true});
}

void LineLog::step(const std::string& name, bool passed, const std::string& reason) {
    // One line of text, whatever the plan's name held: its controls shown escaped, never acted on.
    const std::string verdict = ShownBytes(name) + ": " + (passed ? "pass" : "fail: " + ShownBytes(reason));
    Item note{clock_.nowNs(), 3, std::nullopt, std::nullopt,
              settings_.format == LogFormat::Jsonl
                  ? "{\"type\":\"step\",\"name\":" + JsonQuoted(name) + ",\"passed\":" + (passed ? "true" : "false") +
                        ",\"reason\":" + JsonQuoted(reason) + "}"
                  : "# step " + verdict};
    {
        std::lock_guard g(inboxLock_);
        if (noteInbox_.size() >= settings_.queueSteps) {
            ++stepsDropped_;
            stepsDroppedTotal_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        noteInbox_.push_back(std::move(note));
    }
    wakeWriter();
}

void LineLog::lineNote(const std::string& text) {
    std::string line = text;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    Item note{clock_.nowNs(), 3, std::nullopt, std::nullopt,
              settings_.format == LogFormat::Jsonl ? "{\"type\":\"note\",\"text\":" + JsonQuoted(text) + "}"
                                                   : "# note: " + line};
    {
        std::lock_guard g(inboxLock_);
        noteInbox_.push_back(std::move(note));
    }
    wakeWriter();
}

void LineLog::run() {
    // Not niced: on a busy machine a niced writer let frames wait a hundred ms and more, and
    // its work is a fraction of a percent of a core; a real-time reader still goes first.
    pthread_setname_np(pthread_self(), "tarvix-log");
    for (;;) {
        bool open = false;
        std::chrono::nanoseconds look = std::min<std::chrono::nanoseconds>(kOpenFrameTick, settings_.flushEvery);
        {
            std::lock_guard g(writeLock_);
            const std::int64_t behindNs =
                (observed_.load(std::memory_order_relaxed) ? std::max(settings_.holdNs, kSendHoldNs)
                                                           : settings_.holdNs) +
                2 * charNs_;
            const std::int64_t now = clock_.nowNs();
            process(now - behindNs, false);
            open = openStart_[0] || openStart_[1] || !pending_.empty() || holdFromNs_;
            // Once the gap after the open frame has passed, as far behind the clock as the rounds look.
            for (const FrameSplitter* s : {&out_, &in_})
                if (const auto closes = s->closesAtNs())
                    look =
                        std::min(look, std::chrono::nanoseconds(std::max(*closes + behindNs - now, kShortestLookNs)));
        }
        std::unique_lock w(wakeLock_);
        if (open) {
            wake_.wait_for(w, look, [this] { return stopping_; });
        } else {
            writerIdle_ = true;
            {
                // What came since the round above is taken at once.
                std::lock_guard g(inboxLock_);
                if (!inbox_.empty() || !noteInbox_.empty()) writerIdle_ = false;
            }
            wake_.wait_for(w, settings_.flushEvery, [this] { return stopping_ || !writerIdle_; });
            writerIdle_ = false;
        }
        if (stopping_) return;
    }
}

void LineLog::flush() {
    std::lock_guard g(writeLock_);
    process(kEndOfTime, false);
}

void LineLog::close() {
    {
        std::lock_guard w(wakeLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(writeLock_);
    if (closed_) return;
    process(kEndOfTime, true);
    closed_ = true;
    if (const std::uint64_t lost = dropped_.load())
        tell("the line log fell behind the line: " + std::to_string(lost) +
             " events found its queue full and are missing from the log");
    if (const std::uint64_t lost = stepsDroppedTotal_.load())
        tell("the line log fell behind the plan: " + std::to_string(lost) +
             " step lines found its queue full and are missing from the log");
}

void LineLog::rate(std::uint8_t lcr, std::uint32_t divisor) {
    if (lcr == lcr_ && divisor == divisor_ && charNs_ > 0) return;
    const bool announce = charNs_ > 0;
    lcr_ = lcr;
    divisor_ = divisor;
    charNs_ = CharacterTimeNs(lcr, divisor);
    const std::uint32_t d = divisor ? divisor : reg::kDivisorZeroMeans;
    const std::int64_t gap =
        settings_.frameGap ? FrameGapNs(*settings_.frameGap, charNs_) : ModbusGapNs(charNs_, reg::kDivisorClock / d);
    out_.setGap(gap);
    in_.setGap(gap);
    out_.setCharacterNs(charNs_);
    in_.setCharacterNs(charNs_);
    if (announce) {
        // Set changed the line: what was open ended at the old rate, and a new header says the new one.
        ended(out_.flush());
        ended(in_.flush());
        release(kEndOfTime);
        LogHeader h = settings_.header;
        h.rateAndFormat = RateAndFormatText(divisor, lcr);
        write((settings_.format == LogFormat::Jsonl ? FormatLogHeaderJson(h) : FormatLogHeaderText(h)) + "\n");
    }
}

void LineLog::add(FrameDirection dir, const LoggedByte& b) {
    FrameSplitter& s = dir == FrameDirection::Out ? out_ : in_;
    std::optional<LoggedFrame> done = s.add(b);
    if (done) ended(std::move(done));
    if (!openStart_[index(dir)]) openStart_[index(dir)] = b.startNs;
}

// After each Send its answer is awaited, so it ends when whole and a gap inside it does not split it.
void LineLog::awaitAnswer(std::vector<std::uint8_t> request, std::int64_t requestEndNs) {
    if (request.empty()) return;
    const std::int64_t timeout = settings_.replyTimeoutNs.value_or(DefaultReplyTimeoutNs(charNs_));
    const auto modbus = ModbusRequestOf(request);
    // DTR may drop late (a busy machine): an answer the gap already ended after the request's
    // end is still the whole answer it is.
    if (modbus && !in_.openFrame())
        for (Item& item : pending_) {
            LoggedFrame* f = item.frame ? &*item.frame : nullptr;
            if (!f || f->dir != FrameDirection::In || f->startNs < requestEndNs || f->whole || f->echo) continue;
            const AnswerShape shape = ModbusAnswerShape(*modbus, f->bytes);
            if (shape.kind == AnswerShape::Kind::Whole && shape.length == f->bytes.size()) {
                f->whole = true;
                return;
            }
        }
    ended(in_.awaitAnswer({std::move(request), modbus, requestEndNs, requestEndNs + timeout}));
}

// The longest wait in the receiver of a hold that began while the frame was on the wire.
void LineLog::heldBack(LoggedFrame& frame) {
    for (const Hold& h : holds_)
        if (h.fromNs >= frame.startNs && h.fromNs <= frame.endNs)
            frame.heldBackNs = std::max(frame.heldBackNs, h.longestNs);
}

void LineLog::ended(std::optional<LoggedFrame> frame) {
    if (!frame) return;
    openStart_[index(frame->dir)].reset();
    const std::int64_t key = frame->startNs;
    const int rank = frame->dir == FrameDirection::Out ? 0 : 2;
    pending_.push_back({key, rank, std::move(frame), std::nullopt});
}

void LineLog::follow(const TraceEvent& e) {
    if (auto send = follower_.follow(e))
        pending_.push_back(
            {send->dtrUpAtNs + send->dtrToFirstStartNs, 1, std::nullopt,
             SendTurnaroundFigures{send->dtrToFirstStartNs, send->lastStopToDtrNs, send->largestGapNs, true}});
}

void LineLog::take(const Event& event) {
    using Kind = TraceEvent::Kind;
    const TraceEvent& e = event.trace;
    if (event.directSend) {
        // As the sender's own timings show it: there is no trace of the wire.
        SentBlock s;
        {
            std::lock_guard g(inboxLock_);
            if (sentInbox_.empty()) return;
            s = std::move(sentInbox_.front());
            sentInbox_.erase(sentInbox_.begin());
        }
        rate(ProgrammedLineControl(), ProgrammedDivisor());
        pending_.push_back({s.firstWriteNs, 0, LoggedFrame{FrameDirection::Out, s.firstWriteNs, s.emptyNs, s.bytes, {}},
                            std::nullopt});
        awaitAnswer(s.bytes, s.emptyNs);
        pending_.push_back(
            {s.firstWriteNs, 1, std::nullopt,
             SendTurnaroundFigures{s.firstWriteNs - s.dtrUpNs, s.dtrDownNs - s.emptyNs, s.largestGapNs, false}});
        return;
    }
    switch (e.kind) {
        case Kind::ByteStart:
            rate(e.lcr, e.divisor);
            add(FrameDirection::Out, {e.byte, e.timeNs, e.timeNs + CharacterTimeNs(e.lcr, e.divisor)});
            follow(e);
            break;
        case Kind::ByteReceived:
            rate(e.lcr, e.divisor);
            add(FrameDirection::In, {e.byte, e.timeNs - CharacterTimeNs(e.lcr, e.divisor), e.timeNs,
                                     LineErrorsOfStatus(e.lineErrors), e.startEarlierNs, e.startLaterNs});
            break;
        case Kind::DtrRaised:
            dtrUpNs_ = e.timeNs;
            follow(e);
            break;
        case Kind::DtrDropped:
            dtrUpNs_.reset();
            follow(e);
            // The frame DTR framed is the request: what went out since it rose.
            if (const LoggedFrame* request = out_.openFrame()) awaitAnswer(request->bytes, request->endNs);
            break;
        case Kind::ReceiveHeld: holdFromNs_ = e.timeNs; break;
        case Kind::ReceiveResumed:
            if (holdFromNs_) holds_.push_back({*holdFromNs_, e.spanNs});
            holdFromNs_.reset();
            break;
        default: break;
    }
}

void LineLog::process(std::int64_t watermarkNs, bool final) {
    {
        std::lock_guard g(inboxLock_);
        batch_.swap(inbox_);
        for (Item& note : noteInbox_) pending_.push_back(std::move(note));
        noteInbox_.clear();
        // Said where it happened, after the steps that were kept.
        if (stepsDropped_ > 0) {
            const std::string n = std::to_string(stepsDropped_);
            pending_.push_back({clock_.nowNs(), 3, std::nullopt, std::nullopt,
                                settings_.format == LogFormat::Jsonl
                                    ? "{\"type\":\"dropped\",\"steps\":" + n + "}"
                                    : "# the log fell behind: " + n + " step lines were dropped here"});
            stepsDropped_ = 0;
        }
    }
    for (const Event& e : batch_) take(e);
    batch_.clear();
    // Bytes due from the hold's start are still to come: no gap after it is known yet.
    if (holdFromNs_ && watermarkNs != kEndOfTime) watermarkNs = std::min(watermarkNs, *holdFromNs_);
    if (dtrUpNs_ && watermarkNs != kEndOfTime)
        watermarkNs = std::min(watermarkNs, std::max(*dtrUpNs_, watermarkNs + settings_.holdNs - kSendHoldNs));
    ended(out_.idle(watermarkNs));
    ended(in_.idle(watermarkNs));
    if (final) {
        ended(out_.flush());
        ended(in_.flush());
    }
    // What may still come is no earlier than a frame still open.
    std::int64_t before = watermarkNs;
    for (const auto& start : openStart_)
        if (start) before = std::min(before, *start);
    release(final ? kEndOfTime : before);
}

void LineLog::release(std::int64_t beforeNs) {
    // Sorted by index: the items stay where they are until written.
    std::vector<std::size_t> order(pending_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        const Item& x = pending_[a];
        const Item& y = pending_[b];
        return x.keyNs != y.keyNs ? x.keyNs < y.keyNs : x.rank < y.rank;
    });
    std::string text;
    std::vector<bool> written(pending_.size(), false);
    std::vector<const Item*> told;
    for (const std::size_t i : order) {
        if (pending_[i].keyNs >= beforeNs && beforeNs != kEndOfTime) break;
        if (pending_[i].frame && pending_[i].frame->dir == FrameDirection::In) heldBack(*pending_[i].frame);
        text += line(pending_[i]) + "\n" + verdictLines(pending_[i]);
        written[i] = true;
        told.push_back(&pending_[i]);
        // In the order written, so an answer is read with the request just before it.
        const auto& f = pending_[i].frame;
        if (!settings_.values.empty() && f && f->dir == FrameDirection::Out && ModbusRequestOf(f->bytes))
            answerValues_.request = f->bytes;
    }
    write(text);
    for (const Item* item : told) {
        if (item->frame) {
            frames_.fetch_add(1, std::memory_order_relaxed);
            if (settings_.onFrame) settings_.onFrame(*item->frame);
        } else if (item->turnaround && settings_.onTurnaround) {
            settings_.onTurnaround(*item->turnaround);
        }
    }
    std::vector<Item> kept;
    for (std::size_t i = 0; i < pending_.size(); ++i)
        if (!written[i]) kept.push_back(std::move(pending_[i]));
    pending_.swap(kept);
    // A hold is told before the frames it began in are released, or not at all.
    if (beforeNs == kEndOfTime)
        holds_.clear();
    else
        std::erase_if(holds_, [&](const Hold& h) { return h.fromNs < beforeNs - settings_.holdNs; });
}

std::string LineLog::line(const Item& item) const {
    const bool json = settings_.format == LogFormat::Jsonl;
    const AnswerValues* values = settings_.values.empty() ? nullptr : &answerValues_;
    if (item.note) return *item.note;
    if (item.frame)
        return json ? FormatFrameJson(*item.frame, originNs_, values)
                    : FormatFrameText(*item.frame, originNs_) + valueLines(*item.frame);
    return json ? FormatTurnaroundJson(*item.turnaround) : FormatTurnaroundText(*item.turnaround);
}

std::string LineLog::valueLines(const LoggedFrame& frame) const {
    // A line per type, so a long read stays readable and each hint sits beside its value.
    if (settings_.values.empty() || frame.dir != FrameDirection::In || answerValues_.request.empty()) return {};
    const auto data = ReadAnswerData(answerValues_.request, frame.bytes);
    if (!data) return {};
    std::string text;
    for (const std::string& l : FormatValueLines(*data, settings_.values)) text += "\n# values " + l;
    return text;
}

std::string LineLog::verdictLines(const Item& item) {
    std::vector<std::string> verdicts;
    if (item.note) return {};
    if (item.turnaround)
        judge_.turnaround(*item.turnaround);
    else if (item.frame->dir == FrameDirection::Out)
        judge_.sent(*item.frame);
    else
        verdicts = judge_.heard(*item.frame);
    const bool json = settings_.format == LogFormat::Jsonl;
    std::string text;
    for (const std::string& v : verdicts) text += (json ? FormatVerdictJson(v) : FormatVerdictText(v)) + "\n";
    if (!json && item.frame && item.frame->dir == FrameDirection::In && judge_.bound())
        text += FormatBoundText(*judge_.bound()) + "\n";
    return text;
}

void LineLog::write(const std::string& untagged) {
    if (writeFailed_ || fd_ < 0 || untagged.empty()) return;
    const std::string text = PortTagged(untagged, settings_.port, settings_.format == LogFormat::Jsonl);
    std::unique_lock<std::mutex> shared;
    if (settings_.sharedWrite) shared = std::unique_lock(*settings_.sharedWrite);
    // The batch is built whole and goes in one write, so a reader never sees a record half
    // written; only a signal or a full disk cuts it short, and then the rest follows.
    std::size_t off = 0;
    int err = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    if (off == text.size()) return;
    writeFailed_ = true;
    // A file keeps only whole records: the cut one is taken back. A pipe or terminal cannot
    // take back what it was given.
    struct stat st {};
    if (off > 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::size_t lastEnd = text.rfind('\n', off - 1);
        const auto cut = static_cast<off_t>(off - (lastEnd == std::string::npos ? 0 : lastEnd + 1));
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (cut > 0 && end >= cut && ::ftruncate(fd_, end - cut) == 0) ::lseek(fd_, end - cut, SEEK_SET);
    }
    tell(std::string("the line log stopped: ") + (fd_ == STDOUT_FILENO ? "standard output" : "it") +
         " cannot be written: " + std::strerror(err));
}

void LineLog::tell(const std::string& text) {
    if (settings_.note)
        settings_.note(text);
    else
        std::fprintf(stderr, "tarvix: %s\n", text.c_str());
}

}  // namespace tarvix
