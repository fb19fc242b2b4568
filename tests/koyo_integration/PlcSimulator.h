// plcsim on a pseudo-terminal or TCP, started and driven through its command pipe, for the driver's
// integration tests and the wire benchmark.
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

class PlcSimulator {
 public:
  PlcSimulator() = default;
  PlcSimulator(const PlcSimulator&) = delete;
  PlcSimulator& operator=(const PlcSimulator&) = delete;
  ~PlcSimulator() { Stop(); }

  // Starts program serving stations ("N:CPU") on a pseudo-terminal linked at link, or over TCP when
  // link is "tcp://HOST:PORT"; true once it says "ready".
  bool Start(const std::string& program, const std::string& link, const std::vector<std::string>& stations) {
    int in[2], out[2];
    if (::pipe(in) != 0) return false;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    const bool tcp = link.rfind("tcp://", 0) == 0;
    std::vector<std::string> args = {program, tcp ? "--tcp" : "--pty", tcp ? link.substr(6) : link};
    for (const std::string& station : stations) {
      args.push_back("--station");
      args.push_back(station);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = in[1];
    answers_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    return ReadLine() == "ready";
  }

  void Stop() {
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
    commands_ = answers_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // One command and its one-line answer ("" when plcsim does not answer within 30 s).
  std::string Command(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return ReadLine();
  }

  // Requests served per station, both framings together, from "stats" (one line per station).
  std::map<int, long> ServedRequests(int stationCount) {
    std::map<int, long> served;
    const std::string first = Command("stats");
    std::vector<std::string> lines = {first};
    for (int i = 1; i < stationCount; ++i) lines.push_back(ReadLine());
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string word, framing;
      int station = 0;
      long directNet = 0, kSequence = 0;
      in >> word >> station >> framing >> directNet >> framing >> kSequence;
      if (word == "station") served[station] = directNet + kSequence;
    }
    return served;
  }

 private:
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{answers_, POLLIN, 0};
      if (::poll(&entry, 1, 500) <= 0) continue;
      char c = 0;
      if (::read(answers_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};
