// platform: a low real-time priority for a thread that sleeps between polls, where the system allows it.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace tarvix {

// Low among real-time priorities: above every ordinary thread, below the system's own.
constexpr int kPollerRealTimePriority = 1;

// Asks for it (on) or gives it back (off) for the calling thread. A refusal
// (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) is no error; returns whether it holds now.
inline bool SetThreadRealTime(bool on) {
    sched_param param{};
    param.sched_priority = on ? kPollerRealTimePriority : 0;
    return pthread_setschedparam(pthread_self(), on ? SCHED_FIFO : SCHED_OTHER, &param) == 0 && on;
}

// For one bounded stretch of paced work, then the thread's own scheduling again.
class ScopedRealTime {
public:
    explicit ScopedRealTime(bool want) {
        if (!want || pthread_getschedparam(pthread_self(), &policy_, &param_) != 0) return;
        if (policy_ == SCHED_OTHER) raised_ = SetThreadRealTime(true);
    }
    ~ScopedRealTime() {
        if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    ScopedRealTime(const ScopedRealTime&) = delete;
    ScopedRealTime& operator=(const ScopedRealTime&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
};

}  // namespace tarvix
