#pragma once
// CPU time (user and system) used so far: by the whole process, by another process, by one
// thread of this process, or by this process's threads of a name.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qk_bench {

// In seconds, the whole process's.
inline double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// In ns, what a /proc stat file (a process's or a thread's) counts; 0 when unknown. The fields
// are counted from after the command's closing parenthesis: the name may hold spaces.
inline std::int64_t stat_file_cpu_ns(const std::string& path) {
  std::string stat;
  std::getline(std::ifstream(path), stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string t; fields >> t;) f.push_back(t);
  if (f.size() < 13) return 0;
  return (std::stoll(f[11]) + std::stoll(f[12])) * 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
}

// In ns, process `pid` and its threads; 0 when unknown.
inline std::int64_t process_cpu_ns(pid_t pid) { return stat_file_cpu_ns("/proc/" + std::to_string(pid) + "/stat"); }

// In ns, thread `tid` of this process; 0 when unknown.
inline std::int64_t thread_cpu_ns(long tid) {
  return stat_file_cpu_ns("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// Thread id to CPU time (ns) of this process's threads whose name is one of `names`. A thread
// whose time cannot be read (it ended while the list was read) is left out.
inline std::map<long, std::int64_t> named_threads_cpu_ns(const std::vector<std::string>& names) {
  std::map<long, std::int64_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    const long tid = std::atol(e->d_name);
    if (const std::int64_t ns = thread_cpu_ns(tid); ns > 0) out[tid] = ns;
  }
  ::closedir(dir);
  return out;
}

// The CPU time (ns) the threads in `after` used since `before`; one not in `before` counts from its start.
inline std::int64_t cpu_ns_between(const std::map<long, std::int64_t>& before,
                                   const std::map<long, std::int64_t>& after) {
  std::int64_t ns = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    ns += t - (it == before.end() ? 0 : it->second);
  }
  return ns;
}

}  // namespace qk_bench
