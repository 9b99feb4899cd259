// app: the signals that end the program as closing the window does, and a standard output that may be closed.
#pragma once

#include <QPointer>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT. The handler only asks a send in
// progress to stop at its next byte and writes to a pipe; the event loop sees
// the pipe and runs `onSignal` there, which by default closes the open boxes
// and ends every running loop with 128 + the signal's number. A signal that
// came while a box ran its own loop before the main one is honoured by run().
// SIGPIPE is ignored while this lives.
class SignalQuit {
public:
    using Handler = std::function<void(int signo)>;

    // Catches from here on; a signal before watch() is handled once the loop runs.
    SignalQuit();
    // Puts back what was there.
    ~SignalQuit();
    SignalQuit(const SignalQuit&) = delete;
    SignalQuit& operator=(const SignalQuit&) = delete;

    // Needs the application object.
    void watch(Handler onSignal = {});
    // The first signal caught, 0 while none came.
    int caught() const;
    // The main event loop, not started where a signal already came.
    int run();

    static int exitCode(int signo) { return 128 + signo; }

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
    QPointer<QSocketNotifier> notifier_;  // the application's child: it may go first
    Handler onSignal_;
};

// "SIGTERM" for the signals that end the program.
std::string SignalName(int signo);

// A standard stream closed at start gets /dev/null, so no file the program
// opens later takes its number; standard output's is opened for reading only,
// so writing to it still fails and is reported.
void KeepStandardStreamsOpen();

// Writes all of `text` to standard output. Where that fails (a closed pipe, a
// closed stream) says so once on standard error and returns false.
bool WriteStandardOutput(std::string_view text);

}  // namespace tarvix
