// portio: the program's start under privilege: no outside code loaded, port rights taken once or given up.
#pragma once

#include "portio/port_rights.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tarvix {

// The process environment, replaceable so the scrub is tested without changing it.
struct Environment {
    std::function<std::vector<std::string>()> names;
    std::function<void(const std::string&)> unset;
    std::function<std::string(const std::string&)> value;
    std::function<void(const std::string&, const std::string&)> set;
};
Environment ProcessEnvironment();

// Whether a variable makes Qt, a library it loads, or the loader take code or
// plugins from a place the user names.
bool LoadsOutsideCode(const std::string& name);

// Whether a D-Bus address makes the library start a program: a transport that
// runs one (`unixexec:`) or launches a bus (`autolaunch:`).
bool StartsAProgram(const std::string& busAddress);

// Started with raised privileges, clears every such variable and every D-Bus
// address that would start a program before Qt starts, and says so once on
// `err`; with no session bus address left, sets it to "disabled:" so the
// library launches none. Returns the names cleared.
std::vector<std::string> ScrubPrivilegedEnvironment(PrivilegeCalls& sys, Environment& env, std::ostream& err);

// With the direct backend, forbids starting programs, grants the windows of
// every base the window may reach, then gives up the right; with the emulated
// UART only gives it up (forbidding programs too where the start is privileged).
// Throws Exception for a refused --allow-io base (any, where a user's run has
// the right from a file capability) or a drop that did not hold.
PortGrant SettlePortRights(bool direct, const std::vector<std::uint16_t>& allowIo, PrivilegeCalls& sys,
                           const std::string& ioportsText, const std::vector<std::uint16_t>& kernelSerial = {});

// /proc/ioports, empty where unreadable.
std::string ReadIoports();

}  // namespace tarvix
