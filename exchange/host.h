// exchange: the host of exchange runs on one line: one worker thread, one stop and one busy flag,
// the wait for the line, and notes through a callback. Every way of asking is a job posted here.
#pragma once

#include "exchange/exchange.h"
#include "platform/errors.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvix {

class Clock;

// What a running job has, on the host's worker.
struct JobContext {
    ExchangeEngine& engine;
    ExchangeSender& sender;
    Clock& clock;
    const std::atomic<bool>& stopping;             // turns true when the job is to end
    std::function<void(const std::string&)> note;  // never empty
};

struct HostJob {
    // What a refusal names: "the sweep", "the plan", "a send".
    std::string name;
    // On the worker, once the line can carry a frame. Returns 0 when everything went right.
    std::function<int(const JobContext&)> run;
    // On the worker once the host takes jobs again: run's code (1 where the line never became
    // ready), and whether a stop ended it. May be empty.
    std::function<void(int code, bool stopped)> ended;
    // Any thread, when this job is stopped, beside the engine's stop; under the host's lock, so
    // it takes no lock but the engine's. May be empty.
    std::function<void()> stop;
};

// A job posted while another runs on the line. The message says which runs and that nothing started.
class EHostBusy : public Exception {
public:
    using Exception::Exception;
};

class ExchangeHost {
public:
    using JobId = std::uint64_t;
    struct Settings {
        // Whether the line can carry a frame yet (a device program opened the pty); any thread.
        // Empty: always.
        std::function<bool()> lineReady;
        // What the host and its jobs have to say; any thread. Empty: nothing is said.
        std::function<void(const std::string&)> note;
    };
    // A device program that never opens the line: the job ends instead of waiting for ever.
    static constexpr std::int64_t kLineReadyWithinNs = 10'000'000'000;

    ExchangeHost(ExchangeEngine& engine, ExchangeSender& sender, Clock& clock, Settings settings = {});
    // close().
    ~ExchangeHost();
    ExchangeHost(const ExchangeHost&) = delete;
    ExchangeHost& operator=(const ExchangeHost&) = delete;

    // Any thread: the job starts on the worker. Throws EHostBusy while another job runs (or
    // once closed), and starts nothing.
    JobId post(HostJob job);
    // Any thread: whether a job runs, and its name.
    bool busy() const;
    std::optional<std::string> running() const;
    // Any thread: throws EHostBusy, naming `asked`, while a job runs (a send of the window's own
    // that shares the line with none).
    void refuseWhileBusy(const std::string& asked) const;
    // Any thread: the job `id` ends at once (its exchange as "stopped"); a job that is not the
    // one running is left alone. The next job finds the engine running again.
    void stop(JobId id);
    // Any thread but the worker's: stop(id), then wait until that job's end has been told (or the
    // host closed without it), so what its callbacks reach may go.
    void stopAndWait(JobId id);
    // Any thread: whatever runs stops.
    void stop();
    // Before what the jobs reach goes: stops the running job, ends a send waiting for the
    // window's thread, and ends the worker. A job posted and not yet begun is dropped untold;
    // none is taken after it.
    void close();

    ExchangeEngine& engine() { return engine_; }
    ExchangeSender& sender() { return sender_; }
    Clock& clock() { return clock_; }

private:
    void work();
    bool waitForLine();
    void stopLocked();

    ExchangeEngine& engine_;
    ExchangeSender& sender_;
    Clock& clock_;
    Settings settings_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable told_;  // a job's end was told
    JobId toldId_ = 0;              // the last job whose end was told, or dropped at the close
    std::optional<HostJob> next_;   // posted, not yet taken by the worker
    std::optional<std::string> running_;
    JobId runningId_ = 0;
    JobId lastId_ = 0;
    bool closing_ = false;
    std::atomic<bool> stopping_{false};
    std::function<void()> jobStop_;
    std::thread worker_;
};

}  // namespace tarvix
