// Child processes and /proc readings for the end-to-end benchmark: start a binary with an
// exact environment on a chosen CPU, signal it, wait for its end, and read what the kernel
// knows about its memory and its context switches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Spawned {
  pid_t pid = -1;
  SteadyTime started;  // just before the spawn call
};

// Starts `argv[0]` with exactly `env` (nothing inherited), stdin and stdout on /dev/null and
// stderr into `stderr_path`, bound to `cpu` (-1: wherever the scheduler likes). Exits the
// benchmark on failure: there is nothing to measure without the child.
Spawned Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& stderr_path, int cpu);

// Waits up to `timeout` for `pid` to end; returns its wait status, or nullopt on time-out.
// `cpu_seconds`, when given, receives the user plus system time the child used.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout, double* cpu_seconds = nullptr);
// SIGKILL and reap; for children that outstay their welcome.
void KillHard(pid_t pid);
// "exit 0", "signal 9".
std::string DescribeStatus(int status);

// Pins the calling thread (and what it spawns later) to `cpu`; false when that is impossible.
bool PinThread(int cpu);

// A "Key:   123 kB" field of a /proc file, in KiB; nullopt when absent.
std::optional<long> ProcKB(pid_t pid, const std::string& file, const std::string& key);
// Resets the process's peak resident size (VmHWM) to its current size.
bool ResetPeakRSS(pid_t pid);

// Voluntary context switches of every thread of `pid`, keyed by thread id.
std::map<pid_t, long> Switches(pid_t pid);

// Reads a whole small file; empty when it cannot.
std::string ReadFile(const std::string& path);

}  // namespace bench
