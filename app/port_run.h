// app: several ports in one run without the window: each port its own UART state, part, line,
// engine, host and job, all at once; one report with a suite a port, one exit code, a summary.
#pragma once

#include <string>

namespace tarvix {

struct Options;
struct Plan;
struct PortGrant;
class ReportFile;
class SignalQuit;

// What the command line asks of every port in options.ports: the plan (with its report in `report`
// or --report-dir), the send or the sweep. 0 when every port passed, 2 for what the command line
// got wrong (nothing was sent), 128 + the signal that stopped it, else 1.
int RunPorts(const Options& options, const PortGrant& grant, const Plan* plan, ReportFile* report, SignalQuit& quit);

}  // namespace tarvix
