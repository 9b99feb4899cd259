// portio: which UART bases the direct backend may reach, and the one grant of port rights made at start.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// COM1 to COM4.
constexpr std::uint16_t kStandardBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// One line of /proc/ioports: "  03f8-03ff : serial", nested by its indent.
struct IoRegion {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::string name;
    int depth = 0;
    bool leaf = true;  // no region nested inside it
};

// Lines that do not parse are skipped. A reader without the right to see
// addresses gets them all as 0000-0000; those regions are dropped.
std::vector<IoRegion> ParseIoports(std::string_view text);

// The eight-port windows the kernel assigns to serial ports.
std::vector<std::uint16_t> SerialBases(const std::vector<IoRegion>& regions);

// The port-I/O bases of the kernel's 8250 serial ports, from each ttyS*'s
// "port" and "io_type" under `ttyClassDir` (/sys/class/tty). Any user may read
// them, where /proc/ioports shows addresses only to root.
std::vector<std::uint16_t> SerialBasesFromSysfs(const std::string& ttyClassDir);

// --allow-io's value: hexadecimal bases ("2f8", "0xE000"), comma separated.
// Throws Exception naming a base that is not one.
std::vector<std::uint16_t> ParseAllowIo(std::string_view text);

// A range of ports at a fixed address on every PC, and what it belongs to.
struct ReservedPorts {
    unsigned first, last;
    const char* what;
};
// The ranges --allow-io refuses whatever /proc/ioports lists.
std::span<const ReservedPorts> FixedSystemPorts();

// The bases the window may reach: the standard ones, the kernel's serial ports
// (from `regions` and `kernelSerial`) and `named`. A named base whose window reaches the system board, the PCI
// configuration ports, another fixed PC device (FixedSystemPorts) or a device the kernel lists as something else than a
// serial port is refused with an Exception: port rights are held for the
// whole run, so a typo must not hand one out.
std::vector<std::uint16_t> AllowedBases(const std::vector<std::uint16_t>& named, const std::vector<IoRegion>& regions,
                                        const std::vector<std::uint16_t>& kernelSerial = {});

// The rights the process ended its start with.
struct PortGrant {
    std::vector<std::uint16_t> bases;  // windows of eight ports from each
    int refusal = 0;                   // errno of the system's refusal; 0 when every window is held
    std::uint16_t refusedBase = 0;

    bool allows(std::uint16_t base) const;
    bool held() const { return refusal == 0; }
};

// The effective, permitted and inheritable capability sets, one bit per capability.
struct CapabilitySets {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t inheritable = 0;
};

constexpr int kCapSetpcap = 8;
constexpr int kCapSysRawio = 17;

// The system calls of the privilege step, replaceable so their order is tested without privilege.
struct PrivilegeCalls {
    std::function<int(unsigned long, unsigned long, int)> ioperm;
    std::function<int(CapabilitySets&)> capget;
    std::function<int(const CapabilitySets&)> capset;
    std::function<int(int, unsigned long)> prctl;
    std::function<unsigned()> getuid;
    std::function<unsigned long(unsigned long)> getauxval;
    // Installs the filter that makes execve and execveat fail for the rest of the run.
    std::function<int()> forbidExec;
};
PrivilegeCalls SystemPrivilegeCalls();

// Asks for each window; where one is refused, those already held are given
// back, so the process holds all or none. Threads created afterwards inherit
// what the calling thread holds.
PortGrant GrantPortRights(const std::vector<std::uint16_t>& bases, PrivilegeCalls& sys);

// Gives up the right to port I/O for good: CAP_SYS_RAWIO leaves the bounding
// (where allowed), ambient, effective, permitted and inheritable sets, and no
// later exec can regain it. A process that is not root's keeps no capability
// at all. Throws Exception when the right is still held afterwards.
void DropPrivileges(PrivilegeCalls& sys);

// No program can be started from here on: port rights are kept across exec
// and inherited by a child, and a program run by a privileged start would
// run with whatever the start held. Sets no-new-privileges, then installs the
// filter; throws Exception where either is refused.
void ForbidStartingPrograms(PrivilegeCalls& sys);

// The start of a run with the direct backend: every window asked for, then
// the right given up, in that order; the grant holds none when one is refused.
PortGrant GrantAndDrop(const std::vector<std::uint16_t>& bases, PrivilegeCalls& sys);

// Started with more rights than its user has: set-id, file capabilities, or
// any capability permitted.
bool RaisedPrivileges(PrivilegeCalls& sys);

// The refusal as the error report shows it: the ports, the system's reason and what would help.
std::string PortRefusalText(std::uint16_t base, int error);

// Every 8-port window a text names, as "0x3F8, 0x2F8".
std::string BaseList(const std::vector<std::uint16_t>& bases);

}  // namespace tarvix
