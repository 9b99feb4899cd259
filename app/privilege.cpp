/*
 * Decides which environment variables could make the process load code from elsewhere and, when it
 * runs with raised privileges, unsets them and says which were cleared. SettlePortRights drops
 * privileges outright unless the UART is driven directly. When it is, it works out the allowed I/O
 * bases from --allow-io, /proc/ioports and the kernel's serial bases and hands them to
 * GrantAndDrop, dropping privileges first if that work throws.
 */
#include "app/privilege.h"

#include "app/options.h"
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
    // The names are read when the function is called, so they reflect the environment at that
    // moment; each name is the text before the first '='.
    env.names = [] {
        std::vector<std::string> names;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            names.emplace_back(entry.substr(0, entry.find('=')));
        }
        return names;
    };
    env.unset = [](const std::string& name) { ::unsetenv(name.c_str()); };
    return env;
}

bool LoadsOutsideCode(const std::string& name) {
    // The harmless list is checked first, so QT_SCALE_FACTOR is kept although it begins with
    // 'QT_'.
    if (std::find(std::begin(kHarmlessQt), std::end(kHarmlessQt), name) != std::end(kHarmlessQt)) return false;
    if (std::find(std::begin(kCodeNames), std::end(kCodeNames), name) != std::end(kCodeNames)) return true;
    return std::any_of(std::begin(kCodePrefixes), std::end(kCodePrefixes),
                       [&](std::string_view p) { return name.starts_with(p); });
}

std::vector<std::string> ScrubPrivilegedEnvironment(PrivilegeCalls& sys, Environment& env, std::ostream& err) {
    std::vector<std::string> cleared;
    // Without raised privileges, nothing is cleared and nothing is said.
    if (!RaisedPrivileges(sys)) return cleared;
    // Names are deduplicated, so a name listed twice is unset and reported once.
    for (const std::string& name : env.names())
        if (LoadsOutsideCode(name) && std::find(cleared.begin(), cleared.end(), name) == cleared.end())
            cleared.push_back(name);
    if (cleared.empty()) return cleared;
    std::string list;
    for (const std::string& name : cleared) {
        env.unset(name);
        list += (list.empty() ? "" : ", ") + name;
    }
    err << "tarvix: started with raised privileges, so these variables that would load outside code are "
           "ignored: "
        << list << std::endl;
    return cleared;
}

PortGrant SettlePortRights(const Options& options, PrivilegeCalls& sys, const std::string& ioportsText,
                           const std::vector<std::uint16_t>& kernelSerial) {
    // Only a Direct UART needs port I/O; every other kind gives up its privileges and gets an
    // empty grant.
    if (options.uart != Options::Uart::Direct) {
        DropPrivileges(sys);
        return {};
    }
    std::vector<std::uint16_t> bases;
    try {
        // Such a run cannot see where the kernel put its devices (it shows their
        // addresses only to root), so a named base could not be checked.
        if (!options.allowIo.empty() && sys.getuid() != 0 && RaisedPrivileges(sys))
            throw Exception(
                "--allow-io is refused to a copy that takes the right to port I/O from a file "
                "capability: the ports it names cannot be checked. Run Tarvix with sudo to reach "
                "another base");
        bases = AllowedBases(options.allowIo, ParseIoports(ioportsText), kernelSerial);
    } catch (...) {
        DropPrivileges(sys);
        throw;
    }
    return GrantAndDrop(bases, sys);
}

std::string ReadIoports() {
    std::ifstream in("/proc/ioports");
    // A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarvix
