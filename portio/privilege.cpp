#include "portio/privilege.h"

#include "platform/errors.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string_view>

extern char** environ;

namespace tarvix {
namespace {

// Qt variables that only scale or pick among the plugins Qt itself installed.
constexpr std::string_view kHarmlessQt[] = {
    "QT_QPA_PLATFORM",
    "QT_SCALE_FACTOR",
    "QT_SCREEN_SCALE_FACTORS",
    "QT_ENABLE_HIGHDPI_SCALING",
    "QT_SCALE_FACTOR_ROUNDING_POLICY",
    "QT_FONT_DPI",
    "QT_ACCESSIBILITY",
    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
};

// Plugin and module paths of Qt, the loader, glibc, GTK (the platform theme
// loads it), GIO, Mesa, Vulkan and fontconfig.
constexpr std::string_view kCodePrefixes[] = {
    "QT_",    "QML_",  "QML2_",  "LD_",    "GTK_", "GTK2_", "GTK3_", "GIO_",   "GDK_PIXBUF_",
    "LIBGL_", "MESA_", "__EGL_", "__GLX_", "EGL_", "GBM_",  "VK_",   "LIBVA_", "FONTCONFIG_",
};
constexpr std::string_view kCodeNames[] = {
    "GCONV_PATH", "LOCPATH", "NLSPATH", "XCURSOR_PATH", "XLOCALEDIR", "XKB_CONFIG_ROOT", "MALLOC_TRACE",
};

}  // namespace

Environment ProcessEnvironment() {
    Environment env;
    env.names = [] {
        std::vector<std::string> names;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            names.emplace_back(entry.substr(0, entry.find('=')));
        }
        return names;
    };
    env.unset = [](const std::string& name) { ::unsetenv(name.c_str()); };
    env.value = [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
    };
    env.set = [](const std::string& name, const std::string& v) { ::setenv(name.c_str(), v.c_str(), 1); };
    return env;
}

bool LoadsOutsideCode(const std::string& name) {
    if (std::find(std::begin(kHarmlessQt), std::end(kHarmlessQt), name) != std::end(kHarmlessQt)) return false;
    if (std::find(std::begin(kCodeNames), std::end(kCodeNames), name) != std::end(kCodeNames)) return true;
    return std::any_of(std::begin(kCodePrefixes), std::end(kCodePrefixes),
                       [&](std::string_view p) { return name.starts_with(p); });
}

bool StartsAProgram(const std::string& busAddress) {
    // A list of addresses separated by ';', each "transport:key=value,...".
    std::size_t pos = 0;
    while (pos <= busAddress.size()) {
        auto end = busAddress.find(';', pos);
        if (end == std::string::npos) end = busAddress.size();
        std::string transport = busAddress.substr(pos, end - pos);
        transport.erase(0, transport.find_first_not_of(" \t"));
        transport = transport.substr(0, transport.find(':'));
        if (transport == "unixexec" || transport == "autolaunch") return true;
        pos = end + 1;
    }
    return false;
}

std::vector<std::string> ScrubPrivilegedEnvironment(PrivilegeCalls& sys, Environment& env, std::ostream& err) {
    constexpr const char* kSessionBus = "DBUS_SESSION_BUS_ADDRESS";
    std::vector<std::string> cleared;
    if (!RaisedPrivileges(sys)) return cleared;
    bool sessionBus = false;
    for (const std::string& name : env.names()) {
        const bool busAddress = name.starts_with("DBUS_") && name.ends_with("_ADDRESS");
        if ((LoadsOutsideCode(name) || (busAddress && StartsAProgram(env.value(name)))) &&
            std::find(cleared.begin(), cleared.end(), name) == cleared.end())
            cleared.push_back(name);
        else if (name == kSessionBus)
            sessionBus = true;
    }
    std::string list;
    for (const std::string& name : cleared) {
        env.unset(name);
        list += (list.empty() ? "" : ", ") + name;
    }
    // Without an address the library would launch a bus of its own.
    if (!sessionBus) env.set(kSessionBus, "disabled:");
    if (!cleared.empty())
        err << "tarvix: started with raised privileges, so these variables that would load outside code or "
               "start a program are ignored: "
            << list << std::endl;
    return cleared;
}

PortGrant SettlePortRights(bool direct, const std::vector<std::uint16_t>& allowIo, PrivilegeCalls& sys,
                           const std::string& ioportsText, const std::vector<std::uint16_t>& kernelSerial) {
    try {
        // Before the first grant: a program started later would inherit the
        // ports, whether or not every window was granted.
        if (direct || sys.getuid() == 0 || RaisedPrivileges(sys)) ForbidStartingPrograms(sys);
    } catch (...) {
        DropPrivileges(sys);
        throw;
    }
    if (!direct) {
        DropPrivileges(sys);
        return {};
    }
    std::vector<std::uint16_t> bases;
    try {
        // Such a run cannot see where the kernel put its devices (it shows their
        // addresses only to root), so a named base could not be checked.
        if (!allowIo.empty() && sys.getuid() != 0 && RaisedPrivileges(sys))
            throw Exception(
                "--allow-io is refused to a copy that takes the right to port I/O from a file "
                "capability: the ports it names cannot be checked. Run Tarvix with sudo to reach "
                "another base");
        bases = AllowedBases(allowIo, ParseIoports(ioportsText), kernelSerial);
    } catch (...) {
        DropPrivileges(sys);
        throw;
    }
    return GrantAndDrop(bases, sys);
}

std::string ReadIoports() {
    std::ifstream in("/proc/ioports");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarvix
