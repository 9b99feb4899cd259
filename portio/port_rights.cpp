/*
 * Works out which UART bases the direct backend may reach and takes the port rights for them once
 * at start. The candidate list comes from the standard COM bases, serial regions parsed from
 * /proc/ioports, the ttyS entries in sysfs and --allow-io, and named bases over fixed PC devices
 * or listed non-serial devices are refused. Every system call goes through PrivilegeCalls, so its
 * order can be replaced and checked. GrantAndDrop keeps the needed order: ioperm for every
 * eight-port window, all or none, then CAP_SYS_RAWIO is dropped for good. ForbidStartingPrograms
 * separately sets no-new-privileges and installs a seccomp filter that makes exec fail.
 */
#include "portio/port_rights.h"

#include "platform/errors.h"
#include "uart/registers.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
// Defined only on x86; elsewhere systemIoperm reports ENOSYS, which PortRefusalText turns into its
// "no port I/O at all" text.
#define TARVIX_HAVE_PORT_IO 1
#endif

namespace tarvix {
namespace {

// Highest port number; a base is refused when its window would pass it, e.g. 0xFFFC + 7 = 0x10003.
constexpr unsigned kLastPort = 0xFFFF;

// Uppercase with a 0x prefix, e.g. 1016 gives "0x3F8"; sixteen bytes hold any unsigned value in
// this form.
std::string hex(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Also drops a trailing CR so CRLF text parses; an all-blank input gives an empty string, which
// parseHex then refuses.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// At most four digits, so the value never exceeds 0xFFFF and the later uint16_t casts lose
// nothing; "3f8" gives 3*256 + 15*16 + 8 = 1016.
bool parseHex(std::string_view s, unsigned& value) {
    if (s.empty() || s.size() > 4) return false;
    value = 0;
    for (const char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// "0000:01:00.0": a PCI function's own region, as a card without a bound driver shows.
bool isPciFunction(const std::string& name) {
    // Only the exact shape counts: twelve characters, ':' at 4 and 7, '.' at 10 and hex digits
    // elsewhere, so "0000:01:00.0" passes and a driver name does not.
    if (name.size() != 12) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool sep = i == 4 || i == 7 || i == 10;
        if (sep ? c != (i == 10 ? '.' : ':') : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// True when the window base..base+kPortCount-1 touches first..last, e.g. base 0x3F0 covers
// 0x3F0-0x3F7 and hits the floppy range.
bool overlaps(unsigned base, unsigned first, unsigned last) {
    return base <= last && base + reg::kPortCount - 1 >= first;
}

// Fixed addresses of the PC's own devices, held whether or not the kernel
// lists them: no UART sits there, and a write can stop, reset or corrupt the machine.
constexpr ReservedPorts kReserved[] = {
    {0x0000, 0x00FF, "the system board's own devices (DMA, interrupt controllers, timer, keyboard controller)"},
    {0x0170, 0x0177, "the secondary disk controller (ATA)"},
    {0x01F0, 0x01F7, "the primary disk controller (ATA)"},
    {0x0370, 0x0377, "the secondary floppy controller and the secondary disk controller's control port"},
    {0x03B0, 0x03DF, "the display adapter (VGA)"},
    {0x03F0, 0x03F7, "the floppy controller and the primary disk controller's control port"},
    {0x04D0, 0x04D1, "the interrupt controllers' edge/level registers"},
    {0x0CF8, 0x0CFF, "the PCI configuration and reset ports"},
};

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

int systemIoperm(unsigned long from, unsigned long num, int on) {
#ifdef TARVIX_HAVE_PORT_IO
    return ::ioperm(from, num, on);
#else
    (void)from;
    (void)num;
    (void)on;
    // Sets errno because GrantPortRights reads it to record why the window was refused.
    errno = ENOSYS;
    return -1;
#endif
}

// Refuses execve and execveat with EPERM, and any call through another
// system-call table (32-bit or x32 entry), which this program never makes.
int systemForbidExec() {
#if defined(__x86_64__)
    // The filter denies any call reported under another audit architecture.
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    constexpr unsigned kArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    errno = ENOSYS;
    return -1;
#endif
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    // Makes a denied call return EPERM instead of killing the process.
    constexpr unsigned kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
#ifdef __X32_SYSCALL_BIT
    constexpr unsigned kForeignTable = __X32_SYSCALL_BIT;
#else
    // Fallback top bit where the headers have no x32 bit; every call number at or above it is
    // denied.
    constexpr unsigned kForeignTable = 0x80000000u;
#endif
    // Trace: load arch, and if it matches skip the deny; load nr; a number >= kForeignTable jumps
    // to the deny at index 7; execve jumps one step to it; execveat falls into it; any other call
    // jumps to the allow at index 8.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kForeignTable, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The instruction count comes from the array itself, so adding a statement needs no other
    // edit.
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // Every thread, should a library have started one already.
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program));
#endif
}

// Version 3 gives two 32-bit words per set, word 0 for capabilities 0-31 and word 1 for 32-63,
// joined here so CAP_SYS_RAWIO is bit 17 of one mask.
int systemCapget(CapabilitySets& sets) {
    // Pid 0 addresses the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return -1;
    auto join = [](std::uint32_t low, std::uint32_t high) { return low | (std::uint64_t{high} << 32); };
    sets.effective = join(data[0].effective, data[1].effective);
    sets.permitted = join(data[0].permitted, data[1].permitted);
    sets.inheritable = join(data[0].inheritable, data[1].inheritable);
    return 0;
}

// The exact reverse of systemCapget's join: the low word goes in data[0] and the high word in
// data[1].
int systemCapset(const CapabilitySets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    auto split = [](std::uint64_t v, std::uint32_t& low, std::uint32_t& high) {
        low = static_cast<std::uint32_t>(v);
        high = static_cast<std::uint32_t>(v >> 32);
    };
    split(sets.effective, data[0].effective, data[1].effective);
    split(sets.permitted, data[0].permitted, data[1].permitted);
    split(sets.inheritable, data[0].inheritable, data[1].inheritable);
    return static_cast<int>(syscall(SYS_capset, &header, data));
}

}  // namespace

// Each line gives first-last, the name after " : " and a depth of one per two spaces of indent; "
// 03f8-03ff : serial" gives 0x3F8, 0x3FF, "serial" and depth 1.
std::vector<IoRegion> ParseIoports(std::string_view text) {
    std::vector<IoRegion> regions;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // The last line may lack a newline; pos then becomes size+1 and the loop ends.
        pos = end + 1;
        const auto indent = line.find_first_not_of(' ');
        const auto dash = line.find('-');
        const auto colon = line.find(" : ");
        if (indent == std::string_view::npos || dash == std::string_view::npos || colon == std::string_view::npos ||
            dash < indent || colon < dash)
            continue;
        unsigned first = 0, last = 0;
        if (!parseHex(line.substr(indent, dash - indent), first) ||
            !parseHex(trimmed(line.substr(dash + 1, colon - dash - 1)), last) || last < first)
            continue;
        IoRegion r;
        r.first = static_cast<std::uint16_t>(first);
        r.last = static_cast<std::uint16_t>(last);
        r.name = trimmed(line.substr(colon + 3));
        r.depth = static_cast<int>(indent / 2);
        // Nested lines directly follow their parent, so a deeper line marks the region just before
        // it as holding others.
        if (!regions.empty() && r.depth > regions.back().depth) regions.back().leaf = false;
        regions.push_back(std::move(r));
    }
    // Hidden addresses say nothing about where anything is.
    std::erase_if(regions, [](const IoRegion& r) { return r.first == 0 && r.last == 0; });
    return regions;
}

// Splits each "serial" region into whole consecutive windows; a tail shorter than a window is
// skipped, and a repeated base is kept only where first seen.
std::vector<std::uint16_t> SerialBases(const std::vector<IoRegion>& regions) {
    std::vector<std::uint16_t> bases;
    for (const IoRegion& r : regions) {
        if (r.name != "serial") continue;
        // b is unsigned rather than 16-bit, so at a region ending at 0xFFFF it reaches 0x10000 and
        // the loop stops instead of wrapping.
        for (unsigned b = r.first; b + reg::kPortCount - 1 <= r.last; b += reg::kPortCount)
            if (std::find(bases.begin(), bases.end(), b) == bases.end()) bases.push_back(static_cast<std::uint16_t>(b));
    }
    return bases;
}

// "2f8, 0xE000" gives {0x2F8, 0xE000}, in order and once each; an empty item, as from a trailing
// comma or empty text, throws because parseHex refuses empty input.
std::vector<std::uint16_t> ParseAllowIo(std::string_view text) {
    std::vector<std::uint16_t> bases;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = text.find(',', pos);
        const std::string item = trimmed(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
        std::string_view digits = item;
        if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
        unsigned value = 0;
        if (!parseHex(digits, value))
            throw Exception("--allow-io takes hexadecimal bases such as 2f8 or 0xE000, not '" + item.substr(0, 40) +
                            "'");
        if (value + reg::kPortCount - 1 > kLastPort)
            throw Exception("--allow-io " + hex(value) + ": its eight ports run past " + hex(kLastPort));
        if (std::find(bases.begin(), bases.end(), value) == bases.end())
            bases.push_back(static_cast<std::uint16_t>(value));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return bases;
}

// A missing or unreadable directory gives an empty list through the error_code, not an exception.
std::vector<std::uint16_t> SerialBasesFromSysfs(const std::string& ttyClassDir) {
    constexpr int kUpioPort = 0;  // the driver reaches the part by port I/O
    std::vector<std::uint16_t> bases;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ttyClassDir, ec)) {
        if (!entry.path().filename().string().starts_with("ttyS")) continue;
        auto readValue = [&](const char* name, unsigned long& value) {
            std::ifstream in(entry.path() / name);
            std::string text;
            if (!(in >> text)) return false;
            char* end = nullptr;
            // Base 0 accepts "0x3f8" as well as decimal, and the whole token must be consumed.
            value = std::strtoul(text.c_str(), &end, 0);
            return end && *end == '\0';
        };
        unsigned long port = 0, ioType = 0;
        if (!readValue("port", port) || !readValue("io_type", ioType) || ioType != kUpioPort || port == 0 ||
            port + reg::kPortCount - 1 > kLastPort)
            continue;
        bases.push_back(static_cast<std::uint16_t>(port));
    }
    std::sort(bases.begin(), bases.end());
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    return bases;
}

// Order: the four standard bases, then the serial ports from /proc/ioports and sysfs, then named
// ones. A named base already in the list skips every check, and a new one is checked against the
// fixed ranges, then against leaf regions that are neither serial nor a bare PCI function. E.g.
// 0x3F0 throws over the floppy controller.
std::vector<std::uint16_t> AllowedBases(const std::vector<std::uint16_t>& named, const std::vector<IoRegion>& regions,
                                        const std::vector<std::uint16_t>& kernelSerial) {
    std::vector<std::uint16_t> bases(std::begin(kStandardBases), std::end(kStandardBases));
    auto add = [&](std::uint16_t b) {
        if (std::find(bases.begin(), bases.end(), b) == bases.end()) bases.push_back(b);
    };
    for (const std::uint16_t b : SerialBases(regions)) add(b);
    for (const std::uint16_t b : kernelSerial) add(b);
    for (const std::uint16_t b : named) {
        if (std::find(bases.begin(), bases.end(), b) != bases.end()) continue;
        const std::string ports = hex(b) + "-" + hex(b + reg::kPortCount - 1u);
        for (const ReservedPorts& r : kReserved)
            if (overlaps(b, r.first, r.last))
                throw Exception("--allow-io " + hex(b) + ": the ports " + ports + " belong to " + r.what +
                                ", not to a UART");
        for (const IoRegion& r : regions)
            if (r.leaf && r.name != "serial" && !isPciFunction(r.name) && overlaps(b, r.first, r.last))
                throw Exception("--allow-io " + hex(b) + ": the ports " + ports + " belong to '" + r.name + "' (" +
                                hex(r.first) + "-" + hex(r.last) + " in /proc/ioports), not to a UART");
        add(b);
    }
    return bases;
}

// An exact base match: a port inside a window does not count.
bool PortGrant::allows(std::uint16_t base) const { return std::find(bases.begin(), bases.end(), base) != bases.end(); }

PrivilegeCalls SystemPrivilegeCalls() {
    PrivilegeCalls sys;
    sys.ioperm = systemIoperm;
    sys.capget = systemCapget;
    sys.capset = systemCapset;
    sys.prctl = [](int option, unsigned long arg) { return ::prctl(option, arg, 0UL, 0UL, 0UL); };
    sys.getuid = [] { return static_cast<unsigned>(::getuid()); };
    sys.getauxval = [](unsigned long type) { return ::getauxval(type); };
    sys.forbidExec = systemForbidExec;
    return sys;
}

// grant.bases always lists every base asked for, even after a refusal, so held() is what tells
// whether the windows are open. errno falls back to EPERM where a replaced ioperm left it at 0,
// and only the windows before the refused one are given back.
PortGrant GrantPortRights(const std::vector<std::uint16_t>& bases, PrivilegeCalls& sys) {
    PortGrant grant;
    grant.bases = bases;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        if (sys.ioperm(bases[i], reg::kPortCount, 1) == 0) continue;
        grant.refusal = errno ? errno : EPERM;
        grant.refusedBase = bases[i];
        for (std::size_t j = 0; j < i; ++j) sys.ioperm(bases[j], reg::kPortCount, 0);
        break;
    }
    return grant;
}

void DropPrivileges(PrivilegeCalls& sys) {
    // One bit in the 64-bit masks CapabilitySets holds.
    constexpr std::uint64_t kRawio = std::uint64_t{1} << kCapSysRawio;
    CapabilitySets caps;
    if (sys.capget(caps) != 0) throw Exception(systemError("Cannot read the process's capabilities"));
    // Only a process holding CAP_SETPCAP may shrink the bounding set; the others
    // are kept from regaining the right by no_new_privs below.
    if (caps.effective & (std::uint64_t{1} << kCapSetpcap)) sys.prctl(PR_CAPBSET_DROP, kCapSysRawio);
    sys.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL);  // EINVAL on kernels without ambient sets
    CapabilitySets kept;
    // Root keeps its other powers (reading the user's display authority under
    // sudo needs them); anyone else needs none.
    if (sys.getuid() == 0) kept = {caps.effective & ~kRawio, caps.permitted & ~kRawio, caps.inheritable & ~kRawio};
    if (sys.capset(kept) != 0) throw Exception(systemError("Cannot give up the right to port I/O"));
    if (sys.prctl(PR_SET_NO_NEW_PRIVS, 1) != 0)
        throw Exception(systemError("Cannot keep later programs from regaining the right to port I/O"));
    CapabilitySets after;
    // Reads the sets back, since a capset can succeed yet leave the bit held; failing to read
    // counts as still held.
    if (sys.capget(after) != 0 || ((after.effective | after.permitted | after.inheritable) & kRawio))
        throw Exception("The right to port I/O (CAP_SYS_RAWIO) is still held after giving it up");
}

void ForbidStartingPrograms(PrivilegeCalls& sys) {
    // Lets a process without CAP_SYS_ADMIN install the filter; it also holds afterwards.
    if (sys.prctl(PR_SET_NO_NEW_PRIVS, 1) != 0 || sys.forbidExec() != 0)
        throw Exception(systemError("Cannot keep other programs from being started with the rights of this run"));
}

std::span<const ReservedPorts> FixedSystemPorts() { return kReserved; }

// ioperm needs CAP_SYS_RAWIO, so the windows must be asked for before the drop; the windows
// granted stay usable after it.
PortGrant GrantAndDrop(const std::vector<std::uint16_t>& bases, PrivilegeCalls& sys) {
    PortGrant grant = GrantPortRights(bases, sys);
    DropPrivileges(sys);
    return grant;
}

// AT_SECURE is nonzero for set-id and file-capability starts.
bool RaisedPrivileges(PrivilegeCalls& sys) {
    if (sys.getauxval(AT_SECURE) != 0) return true;
    CapabilitySets caps;
    // Not knowing counts as raised: the scrub costs nothing.
    return sys.capget(caps) != 0 || caps.permitted != 0;
}

// ENOSYS, EPERM or EACCES, and any other error each get their own advice; every text names the
// window, e.g. "0x3F8-0x3FF".
std::string PortRefusalText(std::uint16_t base, int error) {
    const std::string ports = hex(base) + "-" + hex(base + reg::kPortCount - 1u);
    if (error == ENOSYS)
        return "Access to the I/O ports " + ports +
               " is not possible: this kernel or machine has no port I/O at all (" + std::strerror(error) +
               "), so running Tarvix as root would not help. Start it with --uart emulated";
    if (error == EPERM || error == EACCES)
        return "Access to the I/O ports " + ports + " was refused: " + std::strerror(error) +
               ". Tarvix needs the right to port I/O (CAP_SYS_RAWIO): run it with sudo, or use a copy installed "
               "for your group as its README shows (a kernel in lockdown mode refuses even that); or start it "
               "with --uart emulated";
    return "Access to the I/O ports " + ports + " was refused: " + std::strerror(error) +
           ". Start Tarvix with --uart emulated";
}

// {0x3F8, 0x2F8} gives "0x3F8, 0x2F8"; an empty list gives an empty string.
std::string BaseList(const std::vector<std::uint16_t>& bases) {
    std::string list;
    for (const std::uint16_t b : bases) list += (list.empty() ? "" : ", ") + hex(b);
    return list;
}

}  // namespace tarvix
