// Test peer: a Modbus RTU server on libmodbus holding ten registers 0x1100 + i, on the given
// serial path, as station 1 or the one named. Prints "ready" once listening and serves until
// killed or stdin closes.
// Given /dev/ptmx it holds the far end of a new pseudo-terminal pair, and prints
// "ready PATH" with the device side for the program under test to open.
#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: modbus_peer PATH BAUD [STATION]\n");
        return 2;
    }
    modbus_t* ctx = modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1);
    const int station = argc == 4 ? std::atoi(argv[3]) : 1;
    if (!ctx || modbus_set_slave(ctx, station) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "modbus_peer: %s\n", modbus_strerror(errno));
        return 1;
    }
    if (std::getenv("MODBUS_PEER_DEBUG")) modbus_set_debug(ctx, TRUE);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 10, 0);
    for (int i = 0; i < 10; ++i) map->tab_registers[i] = static_cast<uint16_t>(0x1100 + i);
    // Wake now and then to notice the test going away (stdin closed).
    modbus_set_indication_timeout(ctx, 0, 200000);
    if (std::strcmp(argv[1], "/dev/ptmx") == 0) {
        const int far = modbus_get_socket(ctx);
        char device[128];
        if (grantpt(far) != 0 || unlockpt(far) != 0 || ptsname_r(far, device, sizeof device) != 0) {
            std::fprintf(stderr, "modbus_peer: no pseudo-terminal pair\n");
            return 1;
        }
        // Held open here too, as a real port's line always exists: with no one on the device side the
        // far end reads EIO at once, and the loop below would spin until the program opened it.
        if (open(device, O_RDWR | O_NOCTTY) < 0) {
            std::fprintf(stderr, "modbus_peer: %s: %s\n", device, std::strerror(errno));
            return 1;
        }
        std::printf("ready %s\n", device);
    } else {
        std::printf("ready\n");
    }
    std::fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) > 0 && (in.revents & (POLLHUP | POLLIN))) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) break;
        }
        const int n = modbus_receive(ctx, query);
        if (n > 0) modbus_reply(ctx, query, n, map);
    }
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
