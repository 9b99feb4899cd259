// ParseOptions and PortIndexFromArgument on any command line: the input split on zero bytes
// is the argument list.
#include "app/options.h"
#include "fuzz_check.h"
#include "platform/errors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Checks PortIndexFromArgument's contract: the result is always 0..3, an absent or empty argument
// gives 0 with the warning cleared, and a first character of 1 to 4 gives index 0 to 3 with no
// warning. For example, "3x" gives 2 because only the first character counts here.
void checkPortIndex(const std::optional<std::string>& arg) {
    // Seeded non-empty so that a call which leaves the warning untouched fails the empty checks
    // below.
    std::string warning = "stale";
    const int index = tarvix::PortIndexFromArgument(arg, warning);
    FUZZ_CHECK(index >= 0 && index <= 3);
    if (!arg || arg->empty()) {
        FUZZ_CHECK(index == 0 && warning.empty());
        return;
    }
    const char first = (*arg)[0];
    if (first >= '1' && first <= '4') {
        FUZZ_CHECK(index == first - '1' && warning.empty());
    } else {
        // Any other first character still falls back to 0, though a warning may be set.
        FUZZ_CHECK(index == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each zero byte ends an argument; a last piece without one is an argument too.
    std::vector<std::string> args;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // For example, "a\0\0b" gives "a", "" and "b", while a trailing zero adds no empty argument
    // because start then equals the size.
    for (std::size_t start = 0; start < input.size();) {
        const std::size_t zero = input.find('\0', start);
        const std::size_t end = zero == std::string_view::npos ? input.size() : zero;
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    for (const std::string& arg : args) checkPortIndex(arg);
    checkPortIndex(std::nullopt);

    tarvix::Options options;
    try {
        options = tarvix::ParseOptions(args);
    } catch (const tarvix::Exception& e) {
        // An error message may span lines only where the input itself held a newline.
        FUZZ_CHECK(std::string_view(e.what()).find('\n') == std::string_view::npos ||
                   input.find('\n') != std::string_view::npos);
        return 0;
    }
    checkPortIndex(options.port);
    if (options.port) {
        bool found = false;
        // The port chosen must be one of the arguments verbatim.
        for (const std::string& arg : args) found = found || arg == *options.port;
        FUZZ_CHECK(found);
    }
    if (!options.lineLink.empty())
        FUZZ_CHECK(options.uart == tarvix::Options::Uart::Emulated && options.line == tarvix::LineKind::Pty);
    // Device numbers stay within 1..9 and each has a path.
    for (const auto& [n, path] : options.commDevices) FUZZ_CHECK(n >= 1 && n <= 9 && !path.empty());
    return 0;
}
