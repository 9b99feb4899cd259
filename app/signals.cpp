/*
 * Turns the quit signals into an event on the Qt loop through a pipe. The handler records the
 * first signal, asks a running send to stop and writes a byte to a non-blocking pipe. A
 * QSocketNotifier on the read end then drains it and calls the handler chosen in watch(). The pipe
 * ends and the caught signal are globals, so one SignalQuit may exist at a time; its destructor
 * puts back the saved dispositions. The file also fills closed standard streams with /dev/null and
 * reports a failed write to standard output once.
 */
#include "app/signals.h"

#include "uart/uart.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvix {
namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Lock-free, so the handler may set it from whichever thread the signal lands on.
std::atomic<int> gCaught{0};
static_assert(std::atomic<int>::is_always_lock_free);
int gWakeRead = -1;
int gWakeWrite = -1;
std::atomic<bool> gOutputFailed{false};

extern "C" void onQuitSignal(int signo) {
    const int savedErrno = errno;
    int none = 0;
    // Only a 0 is replaced, so the first signal wins; a later one leaves it but still wakes the
    // loop.
    gCaught.compare_exchange_strong(none, signo);
    RequestTransmitStop();
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(gWakeWrite, &byte, 1);  // a full pipe already wakes the loop
    // The write may change errno under the code the signal interrupted, so it is put back.
    errno = savedErrno;
}

}  // namespace

struct SignalQuit::Saved {
    struct sigaction quit[std::size(kQuitSignals)];
    struct sigaction pipe;
};

SignalQuit::SignalQuit() : saved_(std::make_unique<Saved>()) {
    // A wake descriptor already set means another instance owns the pipe and the globals.
    if (gWakeWrite >= 0) throw std::logic_error("one SignalQuit at a time");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("Cannot create the signal pipe: ") + std::strerror(errno));
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
    // Cleared so a signal caught in an earlier instance's life does not end this one.
    gCaught = 0;
    struct sigaction quit {};
    quit.sa_handler = onQuitSignal;
    sigemptyset(&quit.sa_mask);
    // The other quit signals stay blocked while the handler runs.
    for (const int s : kQuitSignals) sigaddset(&quit.sa_mask, s);
    // Interrupted system calls resume rather than fail with EINTR.
    quit.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) sigaction(kQuitSignals[i], &quit, &saved_->quit[i]);
    // A closed reader of standard output is then an error of the write, not the end of the program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_->pipe);
}

SignalQuit::~SignalQuit() {
    // The notifier goes before its descriptor is closed; the QPointer is null if the application
    // already deleted it, and deleting null does nothing.
    delete notifier_.data();
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) sigaction(kQuitSignals[i], &saved_->quit[i], nullptr);
    sigaction(SIGPIPE, &saved_->pipe, nullptr);
    close(gWakeRead);
    close(gWakeWrite);
    gWakeRead = gWakeWrite = -1;
}

void SignalQuit::watch(Handler onSignal) {
    onSignal_ = onSignal ? std::move(onSignal) : [](int signo) {
        // A box's own loop ends too, but the box would stay on the screen.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QDialog*>(w); box && box->isVisible()) box->reject();
        // For example SIGTERM, 15, exits with 143.
        QCoreApplication::exit(exitCode(signo));
    };
    // A second watch() replaces the notifier, so one reader drains the pipe.
    delete notifier_.data();
    notifier_ = new QSocketNotifier(gWakeRead, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier_.data(), &QSocketNotifier::activated, notifier_.data(), [this] {
        char drain[64];
        // The pipe is non-blocking, so once empty read fails with EAGAIN and the loop ends;
        // draining every byte keeps the notifier from firing again for signals already seen.
        while (read(gWakeRead, drain, sizeof drain) > 0) {
        }
        if (const int signo = gCaught.load()) onSignal_(signo);
    });
}

int SignalQuit::caught() const { return gCaught.load(); }

int SignalQuit::run() {
    // A signal already caught skips exec and gives its exit code directly.
    if (const int signo = gCaught.load()) return exitCode(signo);
    return QCoreApplication::exec();
}

std::string SignalName(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        default: return "signal " + std::to_string(signo);
    }
}

void KeepStandardStreamsOpen() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // Skips descriptors that are open, and those whose check failed for a reason other than
        // being closed.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        // open takes the lowest free number, normally fd itself; otherwise it is moved onto fd.
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool WriteStandardOutput(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as EIO.
        const int err = n < 0 ? errno : EIO;
        // The exchange makes the note appear on the first failure only, across every call.
        if (!gOutputFailed.exchange(true)) {
            const std::string note = std::string("tarvix: cannot write to standard output: ") + std::strerror(err) +
                                     "; what it would show is lost\n";
            [[maybe_unused]] const ssize_t w = write(STDERR_FILENO, note.data(), note.size());
        }
        return false;
    }
    return true;
}

}  // namespace tarvix
