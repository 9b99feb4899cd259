// platform: every lock of the program, what it guards, and the one order they nest in.
#pragma once

// A lock may be taken while holding only locks above it in its chain; a leaf
// holds nothing else while held. Never the other way round, so no two threads
// can each wait for the other. Locks not named under one another never nest.
//
// The UART and its line (the chain a byte to or from the port walks):
//   1. UartState::readLock (uart/uart_state.h, PiMutex): serialises ReadByte
//      and SetPortBase. Under it: the port I/O (2) and ByteHandOver::lock_ (6).
//   2. EmulatedUart State::lock (emulator/emulated_uart.cpp, PiMutex): the part
//      model and everything up to its input queue. Under it, through the model's
//      calls to its line end and trace: LineTrace::deliverLock_ (3), the line
//      ends' locks (5), WakeBell::lock_ (7); and State::inputLock and
//      State::serviceLock (leaves).
//   3. LineTrace::deliverLock_ (trace/line_trace.h): the listener, and the order
//      events reach it; also taken alone by setListener. Under it, through the
//      listener (the trace tee): the listeners' inboxes (4) and LineLog::wakeLock_;
//      then, once the listener has been told, LineTrace::lock_ (the ring of
//      events, a leaf, also taken alone by the ring's readers). No inbox is taken
//      under the ring's lock.
//   4. The listeners' inboxes, each a leaf held for a push_back or a swap:
//      VcdWriter::inboxLock_ (trace/vcd_writer.h, PiMutex): events not yet sorted.
//      LineLog::inboxLock_ (trace/line_log.h, PiMutex): events, sends and notes
//      not yet taken; the first event after an idle spell then takes
//      LineLog::wakeLock_ alone (after letting the inbox go) to wake the writer.
//      ExchangeEngine::lock_ (exchange/exchange.h): what the engine heard of the
//      line; see (9).
//   5. The line ends' own, each taken under (2) by a byte, a pin, a setting or
//      the receiver's room (roomFreed takes none: an atomic flag and the wake
//      descriptor's write):
//      PtyLine out.lock (line/pty_line.cpp, the NudgedQueue of line/fd_line.h):
//      the writer's queue. Leaf.
//      DeviceLine (line/device_session.h): out.lock, the writer's queue and the
//      settings wanted (leaf); deviceLock, the descriptor and the settings
//      applied, under which watchLock (the drain watcher's wake-up, leaf) and
//      noteLock may be taken; totalsLock, the line error totals (leaf);
//      noteLock, the note handler and its backlog (leaf).
//      RemoteLine (line/remote_session.h): outLock, the outbox, the control
//      queue, the settings and pins wanted and what TEMT waits for. Leaf: the
//      line's thread lets it go before it notes, reads or writes the socket.
//      Its noteLock, the note handler and its backlog, is taken only by the
//      line's thread and setNoteHandler, never with outLock. Leaf.
//   6. ByteHandOver::lock_ (receive/hand_over.h, PiMutex): the bytes between the
//      reader and the window. Leaf.
//   7. WakeBell::lock_ (platform/wake_bell.h, PiMutex): the arrival bell's
//      sleepers (UartState::arrivals, handed to the part the tool polls). Taken
//      under (2) when a received byte rings it, alone by the reader that sleeps
//      on it. Leaf.
//
// The exchanges (a job on the host asks, the line tells the engine):
//   8. ExchangeHost::lock_ (exchange/host.h): the job posted, the one running
//      (its name, id and stop), the last job whose end was told (a panel's
//      destructor waits on it), the closing flag. Under it, by a stop: the
//      engine's lock (9). The worker holds it only to take a job and to end
//      one, never while the job runs.
//   9. ExchangeEngine::lock_ (exchange/exchange.h): the bytes heard during an
//      exchange, the line's last times, the stop. Leaf; taken under (3) as an
//      inbox (4) by the trace's events, under (8) by a stop, alone by the
//      reader and the sender.
//   FormSender::lock_ (app/headless.h): whether a step handed to the window's
//      thread began and ended, and the sender's stop. Leaf; the job's thread
//      waits on it while the window's thread runs the step with no lock held.
//   Port::faultLock_ (app/port_run.cpp): the fault the port's line last told. Leaf;
//      taken by the line's note handler and the port's worker.
//   PortSender (app/port_run.cpp) keeps no lock: a port's sends run on its own
//      host's worker, with its own UART bound (UartState, uart/uart_state.h).
//   The plan window (app/plan_run.h) keeps no lock: its state is the window
//      thread's, and its steps run as jobs on the host.
//
// Outside the chain (never taken under a lock of it; what nests under them is said):
//   EmulatedUart State::inputLock, State::serviceLock: leaves under (2), also
//      taken alone: inputLock by a line end's thread handing bytes in (receive,
//      lineError), serviceLock by the service thread. A loopback plug's receive
//      comes on the thread holding (2) and takes only inputLock.
//   VcdWriter::stateLock_: the writing side and its figures; taken after
//      inboxLock_ is let go, never with it. VcdWriter::wakeLock_: the writer
//      thread's wake-up.
//   LineLog::writeLock_ (trace/line_log.h): the writer's side (the splitters,
//      the frames not yet written). Under it: LineLog::inboxLock_ for a swap, and
//      through onFrame the frame view's FrameFeed::lock_.
//   LineLog::Settings::sharedWrite (trace/line_log.h; app/port_run.cpp owns it): standard
//      output shared by the logs of several ports, held around one write. Taken
//      under LineLog::writeLock_; leaf.
//   The standard error lock of a run of several ports (app/port_run.cpp): one
//      line to standard error at a time. Leaf.
//   LineLog::wakeLock_: the writer's sleep and its idle flag. Leaf, but for
//      LineLog::inboxLock_, taken under it by the writer as it goes idle to see
//      that nothing came (a producer lets the inbox go before it takes this).
//   Reader::stopLock_ (receive/reader.h): the reader thread's stop wake-up.
//   FrameFeed::lock_ (view/frame_feed.h): the frame view's inbox; taken by the
//      line log's callbacks under the log's writer lock, and alone by the
//      window's thread for a swap. Leaf.
