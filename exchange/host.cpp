/*
 * Runs jobs one at a time on a single worker thread that the constructor starts. post records the
 * job under lock_ and wakes the worker. The worker waits for the line, runs the job without the
 * lock, then clears the running name, calls ended and records the job's id as told. Everything
 * callers and the worker share sits behind lock_, except stopping_, an atomic that running jobs
 * read freely. Stops reach the engine and the job's own stop callback under the lock. close sets
 * closing_, stops whatever runs and joins the worker.
 */
#include "exchange/host.h"

#include "platform/clock.h"

#include <pthread.h>

namespace tarvix {
namespace {

// The pause between looks at lineReady, 5 ms, so the 10 s limit allows about 2000 looks.
constexpr std::int64_t kLineReadyLookNs = 5'000'000;

std::string busyText(const std::string& running, const std::string& asked) {
    return running + " runs on this line: " + asked + " cannot start until it ends or is stopped";
}

}  // namespace

ExchangeHost::ExchangeHost(ExchangeEngine& engine, ExchangeSender& sender, Clock& clock, Settings settings)
    : engine_(engine), sender_(sender), clock_(clock), settings_(std::move(settings)) {
    // A missing note becomes a no-op, so waitForLine and every JobContext can call note without
    // checking it.
    if (!settings_.note) settings_.note = [](const std::string&) {};
    // The thread starts in the body, after every member is initialised, because work() reads them
    // at once.
    worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "tarvix-host");
        work();
    });
}

ExchangeHost::~ExchangeHost() { close(); }

ExchangeHost::JobId ExchangeHost::post(HostJob job) {
    JobId id = 0;
    {
        std::lock_guard g(lock_);
        // Closing is checked first, so a closed host names the close rather than a job that is
        // still ending.
        if (closing_) throw EHostBusy("the line is closing: " + job.name + " cannot start");
        if (running_) throw EHostBusy(busyText(*running_, job.name));
        // Ids start at 1 and only grow, one job at a time, so toldId_ == 0 means nothing was told
        // and stopAndWait's >= test holds for every earlier id.
        id = ++lastId_;
        runningId_ = id;
        running_ = job.name;
        jobStop_ = job.stop;
        // Reset here, so a stop of the previous job never reaches this one.
        stopping_ = false;
        next_ = std::move(job);
    }
    wake_.notify_all();
    return id;
}

bool ExchangeHost::busy() const {
    std::lock_guard g(lock_);
    return running_.has_value();
}

std::optional<std::string> ExchangeHost::running() const {
    std::lock_guard g(lock_);
    return running_;
}

void ExchangeHost::refuseWhileBusy(const std::string& asked) const {
    std::lock_guard g(lock_);
    if (running_) throw EHostBusy(busyText(*running_, asked));
}

void ExchangeHost::stopLocked() {
    stopping_ = true;
    engine_.stop();
    if (jobStop_) jobStop_();
}

void ExchangeHost::stop(JobId id) {
    std::lock_guard g(lock_);
    if (running_ && runningId_ == id) stopLocked();
}

void ExchangeHost::stopAndWait(JobId id) {
    std::unique_lock g(lock_);
    if (running_ && runningId_ == id) stopLocked();
    // The worker sets toldId_ only after ended returns, and close sets it to lastId_. Either way,
    // this wait ends for the job being stopped, and for a job dropped by the close. Called on the
    // worker, it would wait on itself.
    told_.wait(g, [&] { return toldId_ >= id; });
}

void ExchangeHost::stop() {
    std::lock_guard g(lock_);
    if (running_) stopLocked();
}

void ExchangeHost::close() {
    {
        std::lock_guard g(lock_);
        // The destructor calls close again, so a close that already joined the worker returns
        // here.
        if (closing_ && !worker_.joinable()) return;
        closing_ = true;
        if (running_) stopLocked();
        // Even with no job running, stopping_ and the engine are left stopped, because work()
        // resumes the engine only when closing_ is false.
        stopping_ = true;
        engine_.stop();
    }
    sender_.stop();
    wake_.notify_all();
    // A close reached from the worker itself, for instance through an ended callback, cannot join
    // its own thread, which std::thread reports as an error.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// Returns true at once when lineReady is empty. It returns false on a stop or after
// kLineReadyWithinNs, and only the timeout is noted.
bool ExchangeHost::waitForLine() {
    const std::int64_t waitFrom = clock_.nowNs();
    while (settings_.lineReady && !settings_.lineReady()) {
        if (stopping_) return false;
        if (clock_.nowNs() - waitFrom > kLineReadyWithinNs) {
            settings_.note("no device program opened the line within 10 s; nothing was sent");
            return false;
        }
        clock_.sleepForNs(kLineReadyLookNs);
    }
    return true;
}

void ExchangeHost::work() {
    for (;;) {
        HostJob job;
        JobId id = 0;
        {
            std::unique_lock g(lock_);
            // closing_ wins over a waiting next_, so a posted job that was not yet taken never
            // runs and its ended is never called.
            wake_.wait(g, [this] { return closing_ || next_; });
            if (closing_) {
                toldId_ = lastId_;
                told_.notify_all();
                return;
            }
            id = runningId_;
            job = std::move(*next_);
            next_.reset();
        }
        // Stays 1 when the line never became ready or the job has no run.
        int code = 1;
        // run is called without the lock, so stop, busy and post from other threads proceed
        // meanwhile. post still refuses, because running_ stays set until the job ends.
        if (waitForLine() && job.run) code = job.run({engine_, sender_, clock_, stopping_, settings_.note});
        bool stopped = false;
        {
            std::lock_guard g(lock_);
            stopped = stopping_;
            // A stop left the engine stopped; the next job asks again. At the close it stays so.
            if (stopped && !closing_) engine_.resume();
            // Cleared before ended is called, so ended may post the next job.
            running_.reset();
            jobStop_ = nullptr;
        }
        if (job.ended) job.ended(code, stopped);
        {
            std::lock_guard g(lock_);
            // Set only after ended returns, so stopAndWait's caller may free what the callbacks
            // reach.
            toldId_ = id;
        }
        told_.notify_all();
    }
}

}  // namespace tarvix
