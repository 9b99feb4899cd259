// Test support: the privilege step's system calls, recorded in order, with chosen answers.
#pragma once

#include "portio/port_rights.h"

#include <sys/auxv.h>
#include <sys/prctl.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvix::testing {

// Every answer the lambdas give is read from these fields at call time, because they capture this.
// Tests may therefore change a field after calls() and see the effect. The fake must outlive the
// PrivilegeCalls it returns.
struct FakePrivilege {
    std::vector<std::string> log;
    CapabilitySets caps;
    unsigned uid = 1000;
    unsigned long atSecure = 0;
    int refuseIopermOnCall = 0;  // 1-based; 0 grants every window
    int iopermError = EPERM;
    bool capsetFails = false;
    bool capsetIgnored = false;  // answers 0 but keeps the sets, as a broken system would
    // Counts only granting ioperm calls (on != 0), because the && stops before the increment on a
    // release. So refuseIopermOnCall = 3 refuses the third grant, whatever releases came before
    // it.
    int iopermCalls = 0;
    bool forbidExecFails = false;  // a kernel without seccomp filters

    PrivilegeCalls calls() {
        PrivilegeCalls sys;
        sys.ioperm = [this](unsigned long from, unsigned long num, int on) {
            log.push_back(format("ioperm %lX %lu %d", from, num, on));
            if (on && ++iopermCalls == refuseIopermOnCall) {
                errno = iopermError;
                return -1;
            }
            return 0;
        };
        // Hands back the current caps. After a capset that took effect it reports the new sets,
        // and with capsetIgnored it reports the old ones, so a caller that checks again can see
        // the drop did not hold.
        sys.capget = [this](CapabilitySets& out) {
            log.push_back("capget");
            out = caps;
            return 0;
        };
        sys.capset = [this](const CapabilitySets& in) {
            log.push_back(format("capset %llX %llX %llX", static_cast<unsigned long long>(in.effective),
                                 static_cast<unsigned long long>(in.permitted),
                                 static_cast<unsigned long long>(in.inheritable)));
            if (capsetFails) {
                errno = EPERM;
                return -1;
            }
            if (!capsetIgnored) caps = in;
            return 0;
        };
        // Always succeeds. Options other than the three named ones are logged as "other", so an
        // unexpected prctl still shows up in the log that tests compare.
        sys.prctl = [this](int option, unsigned long arg) {
            const char* name = option == PR_CAPBSET_DROP       ? "capbset_drop"
                               : option == PR_CAP_AMBIENT      ? "ambient"
                               : option == PR_SET_NO_NEW_PRIVS ? "no_new_privs"
                                                               : "other";
            log.push_back(format("prctl %s %lu", name, arg));
            return 0;
        };
        sys.getuid = [this] { return uid; };
        // Only AT_SECURE has a chosen answer; every other type reads as 0.
        sys.getauxval = [this](unsigned long type) { return type == AT_SECURE ? atSecure : 0; };
        sys.forbidExec = [this] {
            log.push_back("forbid_exec");
            if (!forbidExecFails) return 0;
            errno = EINVAL;
            return -1;
        };
        return sys;
    }

    template <typename... A>
    static std::string format(const char* f, A... a) {
        // Text longer than 127 characters is cut off by snprintf. That is enough for the log lines
        // and the hex labels built here.
        char text[128];
        std::snprintf(text, sizeof text, f, a...);
        return text;
    }
};

}  // namespace tarvix::testing
