// Pseudo-terminal and serial device set-up with termios.
#include "tools/plcsim/LineOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

namespace plcsim {
namespace {

// Opens the simulator's line either as the master side of a new pseudo-terminal, published through
// a symbolic link, or as an existing serial device. Both ways share one termios set-up, and a
// failing step closes what was opened and leaves an error text. The OpenedLine is filled only once
// every step has succeeded, and its descriptors then stay open until CloseLine. Removing the link
// is a separate call, as closing does not touch it.
std::string Reason(const std::string& what) { return what + ": " + strerror(errno); }

bool SpeedOf(int baud, speed_t* speed) {
  static const std::vector<std::pair<int, speed_t>> speeds = {
      {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},     {4800, B4800},    {9600, B9600},
      {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto& entry : speeds) {
    if (entry.first == baud) {
      *speed = entry.second;
      return true;
    }
  }
  return false;
}

bool ApplySettings(int fd, const LineSettings& settings, std::string* error) {
  speed_t speed = B9600;
  if (!SpeedOf(settings.baud, &speed)) {
    *error = "baud rate " + std::to_string(settings.baud) + " is not supported";
    return false;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    *error = Reason("cannot read the line settings");
    return false;
  }
  cfmakeraw(&tio);
  // The character size is a field of several bits, so it is cleared first; setting CS7 on top of
  // the CS8 from cfmakeraw would leave 8 bits.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD | (settings.dataBits == 7 ? CS7 : CS8);
  // Any parity letter other than 'n' and 'o' gives even parity.
  if (settings.parity != 'n') tio.c_cflag |= PARENB | (settings.parity == 'o' ? PARODD : 0);
  if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
  // With both values at 0 a read returns at once with whatever has arrived.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = Reason("cannot apply the line settings");
    return false;
  }
  return true;
}

// Replaces the path atomically, so a client never sees the link missing while it is renewed.
bool PlaceLink(const std::string& link, const std::string& target, std::string* error) {
  struct stat existing {};
  // lstat looks at the link itself, so a link whose target is gone still counts as a link and may
  // be replaced.
  if (lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    *error = link + " exists and is not a symbolic link; not replacing it";
    return false;
  }
  // The temporary name sits beside the link, which keeps both in one directory as rename needs to
  // swap them in one step.
  const std::string temporary = link + ".plcsim-" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    *error = Reason("cannot create the link " + link);
    return false;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    *error = Reason("cannot create the link " + link);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool OpenPtyLine(const std::string& link, const LineSettings& settings, OpenedLine* line,
                 std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = Reason("cannot create a pseudo-terminal");
    return false;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    *error = Reason("cannot prepare the pseudo-terminal");
    // Closed after the message is built, since close may change the errno that Reason reads.
    close(master);
    return false;
  }
  // The slave side is opened here to take the settings and is then kept: on Linux, reads on the
  // master fail with EIO once no slave is open.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    *error = Reason(std::string("cannot open ") + name);
    close(master);
    return false;
  }
  // The link is placed last, so clients find the terminal only when it is ready.
  if (!ApplySettings(slave, settings, error) || fcntl(master, F_SETFL, O_NONBLOCK) != 0 ||
      !PlaceLink(link, name, error)) {
    // A failing fcntl leaves no text of its own, so error has to be empty on entry for this test
    // to work.
    if (error->empty()) *error = Reason("cannot prepare the pseudo-terminal");
    close(slave);
    close(master);
    return false;
  }
  line->fd = master;
  line->slaveFd = slave;
  line->slavePath = name;
  return true;
}

bool OpenSerialDevice(const std::string& path, const LineSettings& settings, OpenedLine* line,
                      std::string* error) {
  // O_NONBLOCK also keeps open from waiting for a carrier signal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot open " + path);
    return false;
  }
  if (!isatty(fd)) {
    *error = path + " is not a serial device";
    close(fd);
    return false;
  }
  if (!ApplySettings(fd, settings, error)) {
    close(fd);
    return false;
  }
  // Drops bytes queued before the new settings applied.
  tcflush(fd, TCIOFLUSH);
  line->fd = fd;
  return true;
}

void RemoveLink(const std::string& link, const std::string& target) {
  char buffer[4096];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (length < 0) return;
  // readlink writes no terminator, which is why one byte of the buffer was held back.
  buffer[length] = '\0';
  if (target == buffer) unlink(link.c_str());
}

void CloseLine(OpenedLine* line) {
  if (line->fd >= 0) close(line->fd);
  if (line->slaveFd >= 0) close(line->slaveFd);
  // Resetting to -1 makes a second call do nothing.
  line->fd = -1;
  line->slaveFd = -1;
}

}  // namespace plcsim
