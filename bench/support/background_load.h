// bench: --load N, N busy threads in another process for the whole run, as a compile job beside the tool would be.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::bench {

class BackgroundLoad {
public:
    // Fork before any thread of ours exists, so the child starts clean.
    explicit BackgroundLoad(int threads) {
        if (threads <= 0) return;
        pid_ = fork();
        if (pid_ != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
        std::vector<std::thread> spinners;
        for (int i = 1; i < threads; ++i) spinners.emplace_back(spin);
        spin();
    }
    ~BackgroundLoad() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

private:
    [[noreturn]] static void spin() {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
    }

    pid_t pid_ = -1;
};

}  // namespace tarvix::bench
