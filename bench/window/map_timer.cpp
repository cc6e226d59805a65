// Measures, for one start of a window program: the time from exec to its main window
// being mapped (the page shows it after its first paint), and the resident memory of the
// program and all its child processes (web and network processes) after it has idled.
//
//   map_timer <idle seconds> <program> [args...]
//
// Prints one line: "map_ms=<n> rss_kb=<n> ui_kb=<n> web_kb=<n> net_kb=<n> processes=<n>"
// (the memory split into the UI, web and network processes). Run it on an X display without
// a window manager (windows are then plain children of the root window).
#include <X11/Xlib.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(d);
  return out;
}

std::set<pid_t> tree(pid_t root) {
  const auto p = parents();
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : p) {
      if (out.count(ppid) && !out.count(pid)) grew = out.insert(pid).second;
    }
  }
  return out;
}

std::string comm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// Gone, or only a zombie left for its parent to reap.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: map_timer <idle seconds> <program> [args...]\n");
    return 2;
  }
  const int idle = std::atoi(argv[1]);
  // The display may be between clients for a moment: try for up to two seconds.
  Display* dpy = nullptr;
  for (int attempt = 0; attempt < 20 && !(dpy = XOpenDisplay(nullptr)); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!dpy) {
    std::fprintf(stderr, "map_timer: no display\n");
    return 2;
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  double map_ms = -1;
  while (map_ms < 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != MapNotify) continue;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, ev.xmap.window, &attrs) && attrs.width >= 800) {
      map_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  long total = 0, web = 0, net = 0;
  const auto procs = tree(child);
  for (pid_t p : procs) {
    const long kb = rss_kb(p);
    total += kb;
    // WebKit names its helpers; everything else (the program itself) is the UI process.
    const std::string name = comm(p);
    if (name.starts_with("WebKitWebProces")) web += kb;
    else if (name.starts_with("WebKitNetworkPr")) net += kb;
  }
  std::printf("map_ms=%.1f rss_kb=%ld ui_kb=%ld web_kb=%ld net_kb=%ld processes=%zu\n", map_ms,
              total, total - web - net, web, net, procs.size());
  kill(-child, SIGTERM);
  for (pid_t p : procs) kill(p, SIGTERM);
  waitpid(child, nullptr, 0);
  // The next start measured must not share the machine with this one's web and network
  // processes still ending: wait for them (up to 5 s, then they are killed).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto all_ended = [&] {
    for (pid_t p : procs)
      if (!ended(p)) return false;
    return true;
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (pid_t p : procs)
    if (!ended(p)) kill(p, SIGKILL);
  XCloseDisplay(dpy);
  return 0;
}
