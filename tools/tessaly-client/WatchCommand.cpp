// The "watch" command of tessaly-client: one active group of the items, the client's own
// IOPCDataCallback object advised on it, and what each OnDataChange brings shown as it arrives.
#include "tools/tessaly-client/WatchCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/ole/Variant.h"
#include "platform/time/Time.h"
#include "tools/tessaly-client/WatchDisplay.h"
#include "tools/tessaly-client/lib/CDataCallbackSink.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

// Read by people: once a second keeps values readable and the serial lines calm. --rate 0 asks
// for the server's own default.
constexpr DWORD kDefaultRate = 1000;
constexpr OPCHANDLE kClientGroup = 1;

struct WatchOptions {
  std::vector<std::string> targets;  // item IDs and branches, as given
  DWORD rate = kDefaultRate;
  long seconds = 0;   // 0: until stopped
  std::string notes;  // a file or FIFO of notes to show; empty: none
};

int Usage(const std::string& message) {
  std::fprintf(stderr, "tessaly-client: watch: %s (see --help)\n", message.c_str());
  return kExitUsage;
}

bool ParseUnsigned(const char* text, unsigned long max, unsigned long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0 && value <= max;
}

// kExitOk, or the exit status of a bad command line.
int ParseOptions(const std::vector<const char*>& arguments, WatchOptions& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string argument = arguments[i];
    const char* value = i + 1 < arguments.size() ? arguments[i + 1] : nullptr;
    unsigned long number = 0;
    if (argument == "--rate") {
      if (value == nullptr) return Usage("--rate needs milliseconds");
      if (!ParseUnsigned(value, 0xFFFFFFFFul, number)) {
        return Usage("--rate needs milliseconds, got \"" + std::string(value) + "\"");
      }
      options.rate = static_cast<DWORD>(number);
      ++i;
    } else if (argument == "--for") {
      if (value == nullptr) return Usage("--for needs seconds");
      if (!ParseUnsigned(value, 1000000000ul, number) || number == 0) {
        return Usage("--for needs seconds (1 or more), got \"" + std::string(value) + "\"");
      }
      options.seconds = static_cast<long>(number);
      ++i;
    } else if (argument == "--notes") {
      if (value == nullptr || value[0] == '\0') return Usage("--notes needs the path of a file or FIFO");
      options.notes = value;
      ++i;
    } else if (argument.empty() || argument[0] == '-') {
      return Usage("unexpected argument \"" + argument + "\"");
    } else {
      options.targets.push_back(argument);
    }
  }
  if (options.targets.empty()) return Usage("watch needs at least one item ID or branch");
  return kExitOk;
}

// The item IDs the arguments stand for, in their order and each once: an argument that names a
// branch of the address space stands for every leaf below it; any other is taken as an item ID.
HRESULT ExpandTargets(CDaServer& da, const std::vector<std::string>& targets,
                      std::vector<std::string>& itemIds) {
  std::set<std::string> seen;
  auto add = [&](const std::string& itemId) {
    if (seen.insert(itemId).second) itemIds.push_back(itemId);
  };
  for (const std::string& target : targets) {
    if (FAILED(da.ChangeBrowsePosition(OPC_BROWSE_TO, target))) {
      add(target);
      continue;
    }
    std::vector<BrowsedNode> nodes;
    if (HRESULT hr = da.Walk("", nodes); FAILED(hr)) return hr;
    for (const BrowsedNode& node : nodes) {
      if (!node.branch) add(node.itemId);
    }
  }
  return S_OK;
}

// "good", or what the quality means with its code: "bad: comm failure (0x18)".
std::string QualityLabel(WORD quality) {
  if (quality == OPC_QUALITY_GOOD) return "good";
  char code[16];
  std::snprintf(code, sizeof code, " (0x%02X)", quality);
  return QualityMeaning(quality) + code;
}

// The table shows the time of day alone for today's time stamps; lines always carry the date.
std::string ShownTime(FILETIME time, bool table) {
  std::string text = LocalTimeText(time);
  if (table && text.size() > 11 && text.compare(0, 10, LocalTimeText(FileTimeNow()), 0, 10) == 0) {
    return text.substr(11);
  }
  return text;
}

// The lines of a file or FIFO of notes as they arrive, read without ever waiting for them. A FIFO
// is polled; when its writers have all closed it, it is opened again for the next one. A regular
// file is read from its start and then looked at for more twice a second, from the start again when
// it was cut short, and anew when another file has taken its name. A source that cannot be opened
// or read is tried again every second.
class CNoteSource {
 public:
  explicit CNoteSource(std::string path) : path_(std::move(path)) {}
  ~CNoteSource() { Close(); }
  CNoteSource(const CNoteSource&) = delete;
  CNoteSource& operator=(const CNoteSource&) = delete;

  // The descriptor to poll, -1 while the source is looked at on time alone.
  int Fd() const { return regular_ ? -1 : fd_; }
  // Milliseconds until the source wants looking at whatever Fd() shows, -1 for no such time.
  int Wait() const {
    if (fd_ >= 0 && !regular_) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(lookAt_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  }

  // The complete lines that have arrived (a very long one in pieces). problem: what went wrong, or
  // empty; said once until something else goes wrong.
  std::vector<std::string> Take(std::string& problem) {
    std::vector<std::string> lines;
    std::string trouble;
    const bool due = std::chrono::steady_clock::now() >= lookAt_;
    if (fd_ < 0 && due) Open(trouble);
    if (fd_ >= 0 && regular_ && due) {
      LookAgainIn(kFileLook);
      FollowFile(lines, trouble);
    }
    if (fd_ >= 0 && (!regular_ || due)) Read(lines, trouble);
    if (!trouble.empty() && trouble != said_) problem = trouble;
    if (!trouble.empty() || fd_ >= 0) said_ = trouble;  // once open again, a new failure is news
    return lines;
  }

 private:
  static constexpr std::chrono::milliseconds kRetry{1000};
  static constexpr std::chrono::milliseconds kFileLook{500};
  static constexpr std::size_t kLongestNote = 4096;  // a longer line is shown in pieces
  static constexpr int kReadsAtOnce = 16;            // the bus is not kept waiting by a flood of notes

  void Open(std::string& trouble) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
    }
    if (fd_ < 0) {
      trouble = "notes: cannot open " + path_ + ": " + std::strerror(errno) + "; looking again every second";
      LookAgainIn(kRetry);
      return;
    }
    regular_ = S_ISREG(status.st_mode);
    file_ = status;
    read_ = false;
    LookAgainIn(std::chrono::milliseconds(0));
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    regular_ = false;
  }

  void LookAgainIn(std::chrono::milliseconds delay) { lookAt_ = std::chrono::steady_clock::now() + delay; }

  // A regular file cut short is read from its start again; one that another file has replaced
  // (rotated logs) is left for the new one once it has been read to its end.
  void FollowFile(std::vector<std::string>& lines, std::string& trouble) {
    struct stat now {};
    if (::fstat(fd_, &now) == 0 && now.st_size < ::lseek(fd_, 0, SEEK_CUR)) {
      ::lseek(fd_, 0, SEEK_SET);
      partial_.clear();
    }
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 &&
        (named.st_ino != file_.st_ino || named.st_dev != file_.st_dev)) {
      Read(lines, trouble);
      if (!partial_.empty()) lines.push_back(std::move(partial_));
      partial_.clear();
      Close();
      Open(trouble);
    }
  }

  void Read(std::vector<std::string>& lines, std::string& trouble) {
    if (fd_ < 0) return;
    char buffer[4096];
    for (int reads = 0; reads < kReadsAtOnce; ++reads) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        read_ = true;
        Split(buffer, static_cast<std::size_t>(got), lines);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // nothing more for now
      if (got < 0) {
        trouble =
            "notes: cannot read " + path_ + ": " + std::strerror(errno) + "; looking again every second";
        Close();
        LookAgainIn(kRetry);
        return;
      }
      if (regular_) return;  // the end of the file so far; a line still being written waits for its end
      // The writers have all closed the FIFO: what is left is a line, and the next writer is awaited.
      // A source that ends at once again is looked at on time alone, not in a busy round.
      if (!partial_.empty()) lines.push_back(std::move(partial_));
      partial_.clear();
      const bool hadLines = read_;
      Close();
      if (hadLines) {
        Open(trouble);
      } else {
        LookAgainIn(kRetry);
      }
      return;
    }
    LookAgainIn(std::chrono::milliseconds(0));  // more is waiting: a file is read on at the next round
  }

  void Split(const char* data, std::size_t size, std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        lines.push_back(std::move(partial_));
        partial_.clear();
      } else {
        partial_ += data[i];
        if (partial_.size() == kLongestNote) {
          lines.push_back(std::move(partial_));
          partial_.clear();
        }
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  bool read_ = false;  // something was read since the source was opened
  struct stat file_ {};
  std::string partial_;  // a line not yet ended
  std::chrono::steady_clock::time_point lookAt_ = std::chrono::steady_clock::now();
  std::string said_;  // the problem last reported
};

// Ctrl-C, SIGTERM and a resized terminal arrive through a descriptor the loop polls; blocked, they
// cannot break a bus call half way, which would leave the group behind unremoved.
class CSignals {
 public:
  CSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGWINCH);
    sigprocmask(SIG_BLOCK, &set_, &old_);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~CSignals() {
    if (fd_ >= 0) ::close(fd_);
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  CSignals(const CSignals&) = delete;
  CSignals& operator=(const CSignals&) = delete;

  int Fd() const { return fd_; }
  // The next signal taken, 0 when none is pending.
  int Take() {
    signalfd_siginfo info{};
    if (fd_ < 0 || ::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t set_{}, old_{};
  int fd_ = -1;
};

enum class WatchEnd { Stopped, TimeUp, ServerGone, BusLost, OutputClosed };

// One run of the command: the server object, the group, the sink advised on it and the display.
class CWatch {
 public:
  CWatch(CTessalyClient& client, FailureReport failed) : client_(client), failed_(failed), da_(client) {}

  int Run(const WatchOptions& options) {
    if (HRESULT hr = da_.Create(); FAILED(hr)) return failed_(client_, "creating the DA server", hr);
    if (!WatchServerName()) return kExitUnreachable;
    std::vector<std::string> itemIds;
    if (HRESULT hr = ExpandTargets(da_, options.targets, itemIds); FAILED(hr)) {
      return failed_(client_, "browsing the address space", hr);
    }
    if (itemIds.empty()) {
      std::fprintf(stderr, "tessaly-client: watch: the branches given hold no items\n");
      return kExitRefused;
    }
    // From here on the group must be removed on the way out: signals wait for the loop.
    signals_ = std::make_unique<CSignals>();
    sink_ = std::make_unique<CDataCallbackSink>(*client_.Connection());
    DWORD revised = 0;
    if (HRESULT hr = da_.AddGroup("", true, options.rate, group_, serverGroup_, revised, kClientGroup);
        FAILED(hr)) {
      return failed_(client_, "AddGroup", hr);
    }
    groupAdded_ = true;
    int exitCode = AddItems(itemIds);
    if (watched_.empty()) return exitCode == kExitOk ? kExitRefused : exitCode;
    if (HRESULT hr = da_.Advise(group_, sink_->Path(), point_, cookie_); FAILED(hr)) {
      return failed_(client_, "Advise", hr);
    }

    const bool table = ::isatty(::fileno(stdout)) == 1;
    table_ = table;
    std::vector<std::string> shownIds;
    for (std::size_t index : watched_) shownIds.push_back(itemIds[index]);
    char title[160];
    std::snprintf(title, sizeof title, "tessaly-client watch: %zu item%s every %u ms%s", shownIds.size(),
                  shownIds.size() == 1 ? "" : "s", revised, options.seconds > 0 ? "" : "; Ctrl-C ends");
    if (!table) std::fprintf(stderr, "%s\n", title);
    display_ = std::make_unique<CWatchDisplay>(stdout, table, shownIds, title, !options.notes.empty());
    if (!options.notes.empty()) notes_ = std::make_unique<CNoteSource>(options.notes);
    if (table) display_->Show();

    const WatchEnd end = Loop(options.seconds);
    if (end == WatchEnd::ServerGone || end == WatchEnd::BusLost) {
      display_.reset();
      std::fprintf(stderr, "tessaly-client: watch: %s\n",
                   end == WatchEnd::ServerGone ? "the server went away; nothing more will come"
                                               : "the connection to the bus was lost");
      Abandon();
      return kExitUnreachable;
    }
    display_.reset();
    if (int finished = Finish(); finished != kExitOk) return finished;
    return exitCode;
  }

  // Unadvises and removes the group on the way out, unless that has been done or is impossible.
  ~CWatch() {
    if (client_.IsConnected() && !serverGone_) Finish();
    sink_.reset();
  }

 private:
  // Follows the server process that made our objects: when it leaves the bus, the watch ends.
  bool WatchServerName() {
    const std::string name = da_.Object().Server();
    try {
      serverWatch_ = client_.Connection()->addMatch(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0='" +
              name + "'",
          [this](sdbus::Message& message) {
            std::string changed, before, after;
            message >> changed >> before >> after;
            if (after.empty()) serverGone_ = true;
          });
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "tessaly-client: watch: cannot follow the server on the bus: %s\n",
                   e.getMessage().c_str());
      return false;
    }
    return true;
  }

  // Adds the items (client handle = index + 1); refused ones are reported and left out.
  int AddItems(const std::vector<std::string>& itemIds) {
    std::vector<OPCITEMDEF> defs(itemIds.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
      defs[i].szItemID = itemIds[i];
      defs[i].bActive = TRUE;
      defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
    }
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    HRESULT hr = da_.AddItems(group_, defs, results, errors);
    if (SUCCEEDED(hr) && errors.size() != defs.size()) hr = E_FAIL;
    if (FAILED(hr)) return failed_(client_, "AddItems", hr);
    int exitCode = kExitOk;
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
      if (FAILED(errors[i])) {
        std::fprintf(stderr, "tessaly-client: watch: %s not watched: %s\n", itemIds[i].c_str(),
                     ErrorText(da_, errors[i]).c_str());
        exitCode = kExitRefused;
        continue;
      }
      rowOfHandle_[defs[i].hClient] = watched_.size();
      watched_.push_back(i);
    }
    return exitCode;
  }

  WatchEnd Loop(long seconds) {
    CSignals& signals = *signals_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
      try {
        while (client_.Connection()->processPendingRequest()) {
        }
      } catch (const sdbus::Error&) {
        return WatchEnd::BusLost;
      }
      if (!ShowChanges() || !ShowNotes()) return WatchEnd::OutputClosed;
      if (serverGone_) return WatchEnd::ServerGone;

      int wait = -1;
      if (seconds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WatchEnd::TimeUp;
        wait = static_cast<int>(left.count());
      }
      const auto busPoll = client_.Connection()->getEventLoopPollData();
      if (const auto timeout = busPoll.getRelativeTimeout(); timeout) {
        const int busWait = static_cast<int>((timeout->count() + 999) / 1000);
        wait = wait < 0 ? busWait : std::min(wait, busWait);
      }
      if (notes_ != nullptr && notes_->Wait() >= 0) {
        wait = wait < 0 ? notes_->Wait() : std::min(wait, notes_->Wait());
      }
      // A descriptor of -1 (no note source, or one looked at on time alone) is passed over by poll.
      pollfd fds[3] = {{busPoll.fd, busPoll.events, 0},
                       {signals.Fd(), POLLIN, 0},
                       {notes_ != nullptr ? notes_->Fd() : -1, POLLIN, 0}};
      if (::poll(fds, 3, wait) < 0 && errno != EINTR) return WatchEnd::BusLost;
      if (fds[0].revents & (POLLHUP | POLLERR)) return WatchEnd::BusLost;
      for (int signal = signals.Take(); signal != 0; signal = signals.Take()) {
        if (signal == SIGWINCH) {
          display_->Resized();
          if (!display_->Show()) return WatchEnd::OutputClosed;
        } else {
          return WatchEnd::Stopped;
        }
      }
    }
  }

  // Hands what the sink received to the display. False when the output is gone.
  bool ShowChanges() {
    std::vector<DataChange> changes = sink_->TakeChanges();
    if (changes.empty()) return true;
    for (const DataChange& change : changes) {
      for (const ItemChange& item : change.items) {
        auto row = rowOfHandle_.find(item.clientItem);
        if (row == rowOfHandle_.end()) continue;
        display_->Update(row->second, ValueText(item), QualityLabel(item.quality),
                         ShownTime(item.time, table_));
      }
      // Piped, every callback gives its own lines, so a value that changed twice shows twice.
      if (!table_ && !display_->Show()) return false;
    }
    return display_->Show();
  }

  // Hands the lines that arrived from the note source to the display; a problem with the source is
  // a note of its own on the table (standard error would break into it), else a message. False
  // when the output is gone.
  bool ShowNotes() {
    if (notes_ == nullptr) return true;
    std::string problem;
    const std::vector<std::string> lines = notes_->Take(problem);
    if (!problem.empty()) {
      if (table_) {
        display_->AddNote("tessaly-client: watch: " + problem);
      } else {
        std::fprintf(stderr, "tessaly-client: watch: %s\n", problem.c_str());
      }
    }
    for (const std::string& line : lines) display_->AddNote(line);
    if (lines.empty() && (problem.empty() || !table_)) return true;
    return display_->Show();
  }

  // The value, "-" for none, or the server's text of the item's error.
  std::string ValueText(const ItemChange& item) {
    if (FAILED(item.error)) return ErrorText(da_, item.error);
    return item.value.vt == VT_EMPTY ? "-" : VariantToDisplayText(item.value);
  }

  // Unadvise, RemoveGroup; the references go with the objects. The first failure's exit status.
  int Finish() {
    int exitCode = kExitOk;
    if (cookie_ != 0) {
      HRESULT hr = da_.Unadvise(point_, cookie_);
      cookie_ = 0;
      if (FAILED(hr)) exitCode = failed_(client_, "Unadvise", hr);
    }
    point_ = CRemoteObject();
    group_ = CRemoteObject();
    if (groupAdded_) {
      groupAdded_ = false;
      HRESULT hr = da_.RemoveGroup(serverGroup_);
      if (FAILED(hr) && exitCode == kExitOk) exitCode = failed_(client_, "RemoveGroup", hr);
    }
    return exitCode;
  }

  // The server is gone: nothing is left to give back to it.
  void Abandon() {
    cookie_ = 0;
    groupAdded_ = false;
    serverWatch_ = {};
    sink_.reset();
    client_.Disconnect();
  }

  CTessalyClient& client_;
  FailureReport failed_;
  std::unique_ptr<CSignals> signals_;
  CDaServer da_;
  sdbus::Slot serverWatch_;
  std::unique_ptr<CDataCallbackSink> sink_;
  CRemoteObject group_;
  OPCHANDLE serverGroup_ = 0;
  bool groupAdded_ = false;
  CRemoteObject point_;
  DWORD cookie_ = 0;
  bool serverGone_ = false;
  bool table_ = false;
  std::vector<std::size_t> watched_;              // index into the item IDs of each watched row
  std::map<OPCHANDLE, std::size_t> rowOfHandle_;  // client handle -> row
  std::unique_ptr<CWatchDisplay> display_;
  std::unique_ptr<CNoteSource> notes_;
};

}  // namespace

const char* WatchCommandHelp() {
  return "  watch ITEMID|BRANCH... [--rate MS] [--for SECONDS] [--notes PATH]\n"
         "      watch the items (a BRANCH such as Line1.PumpStation stands for every item below it)\n"
         "      through one active group at update rate MS (default 1000; 0: the server's default)\n"
         "      and show each change the server reports: on a terminal a table redrawn in place, else\n"
         "      one line per changed item (\"ITEMID   VALUE   QUALITY   LOCAL TIME\"); ends after\n"
         "      SECONDS of watching, on Ctrl-C or SIGTERM (the group is removed), or with status 3\n"
         "      when the server goes away; an item the server refuses is reported and left out;\n"
         "      --notes: the lines written to the file or FIFO PATH as they arrive, the latest in a\n"
         "      pane beneath the table, else as lines of their own beginning with \"# \"\n";
}

int RunWatchCommand(BusKind bus, const std::vector<const char*>& arguments, FailureReport failed) {
  WatchOptions options;
  if (int code = ParseOptions(arguments, options); code != kExitOk) return code;
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe ends the watch like Ctrl-C, with the group removed
  CTessalyClient client;
  if (FAILED(client.Connect(bus))) {
    std::fprintf(stderr, "tessaly-client: %s\n", client.LastError().c_str());
    return kExitUnreachable;
  }
  CWatch watch(client, failed);
  return watch.Run(options);
}
