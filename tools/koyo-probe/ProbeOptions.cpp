// koyo-probe argument parsing: every value is checked before anything touches the line.
#include "tools/koyo-probe/ProbeOptions.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "server/koyo/KoyoMemoryMap.h"
#include "server/serial/SerialTermios.h"

// Turns the command line into a ProbeOptions with checked numbers, or into one message for the
// user. The parser fills a local result, walks the arguments once, and sets aside the words that
// are not options; these are read as the command after the loop. The checks build on each other:
// the area decides between bits and words, and that decides the count limit and the form of the
// values. Apart from the help flag, the caller's structure is changed only when everything has
// passed. This text states defaults and limits in prose, so a change to either must be made here
// too.
const char kProbeUsage[] =
    "Usage: koyo-probe (--port NAME | --device PATH) --station N --cpu T --protocol directnet|ksequence\n"
    "                  [--baud B] [--parity none|odd|even|mark|space] [--databits 5-8] [--stopbits 1|2]\n"
    "                  [--timeout MS]\n"
    "                  read AREA ELEMENT COUNT\n"
    "                  write AREA ELEMENT VALUE...\n"
    "\n"
    "Runs one block read or write against a Koyo PLC with the server's own DirectNET / K-sequence\n"
    "framing and prints the trace messages the exchange causes.\n"
    "\n"
    "Line:\n"
    "  --port NAME        port name as in the configuration (COM2:), resolved through the registry\n"
    "                     (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM), else COMn: is /dev/ttyS<n-1>\n"
    "                     (a mapping or a NAME tcp://HOST:PORT: a serial device server over TCP)\n"
    "  --device PATH      serial device to open directly (/dev/ttyUSB0, a pseudo-terminal)\n"
    "  --baud B           line speed, a standard rate (default 9600)\n"
    "  --parity P         none, odd, even, mark or space (default odd)\n"
    "  --databits D       5 to 8 (default 8)\n"
    "  --stopbits S       1 or 2 (default 1)\n"
    "  --timeout MS       read and write time-out per awaited byte in milliseconds (default 1000)\n"
    "PLC:\n"
    "  --station N        station address, 1-90 on Koyo PLCs (decimal; accepted 1-223)\n"
    "  --cpu T            CPU type of the configuration's Devices table, 0-10\n"
    "  --protocol P       directnet (or 0) or ksequence (or 1)\n"
    "\n"
    "AREA is the memory area number of the configuration:\n"
    "  0 inputs X      1 outputs Y          2 control relays C    3 data words V\n"
    "  4 special SP    5 timer status T     6 timer values        7 counter status CT\n"
    "  8 counter values                     9 stages S           10 system words\n"
    " 11 remote inputs GX                  12 remote outputs GY\n"
    "ELEMENT is the PLC's element number in octal (V2000, C5 -> 2000, 5).\n"
    "COUNT is the number of elements: bits in bit areas, words in word areas (at most 124 words,\n"
    "1024 bits read, 480 bits written).\n"
    "VALUEs are hexadecimal 16-bit words for word areas (1234 ABCD) and 0 or 1 for bit areas;\n"
    "a bit write changes only the named bits. Special relays (4) and system words (10) cannot be written.\n"
    "\n"
    "Output: a read prints the words as four hex digits, or the bits as 0/1, separated by blanks;\n"
    "a write prints OK. Trace messages (send error, recv error, LRC error) go to standard error.\n"
    "Exit status: 0 done, 1 the exchange failed (no answer, bad check byte, bad reply),\n"
    "2 bad arguments, 3 the port could not be opened.\n"
    "\n"
    "Example: koyo-probe --device /dev/ttyUSB0 --station 1 --cpu 2 --protocol directnet read 3 2000 2\n";

namespace {

// Accepts digits of the given base and nothing else: signs, blanks and trailing characters are
// refused. On failure *value keeps its old content. There is no lower limit, so callers that
// forbid 0 test for it themselves.
bool ParseUnsigned(std::string_view text, int base, unsigned long limit, unsigned long* value) {
  // The prefix is dropped only if something follows it: "0x1F" is read as "1F", while a bare "0x"
  // stays and fails at the x.
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  // Leading zeros count towards the ten characters, so "00000000001" is refused although its value
  // is small.
  if (text.empty() || text.size() > 10) return false;
  unsigned long result = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Catches both foreign characters (digit still -1) and digits too large for the base, such as
    // 8 in octal or A in decimal.
    if (digit < 0 || digit >= base) return false;
    // "2000" in base 8 grows as 2, 16, 128, 1024.
    result = result * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
    // Testing after each digit keeps result within the limit before the next multiplication, so it
    // cannot overflow for the limits used here.
    if (result > limit) return false;
  }
  *value = result;
  return true;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII input; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Tested before the value is fetched, so an unknown option at the end is called unknown and not
// short of a value. A new option needs an entry here and a branch in ParseProbeOptions.
bool IsProbeOption(const std::string& name) {
  for (const char* known : {"--port", "--device", "--station", "--cpu", "--protocol", "--baud", "--parity",
                            "--databits", "--stopbits", "--timeout"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

// After a true result the caller must look at help first, because with help set nothing else has
// been filled in.
bool ParseProbeOptions(int argc, char** argv, ProbeOptions* options, std::string* error) {
  ProbeOptions result;
  result.line.BaudRate = 9600;
  result.line.ByteSize = 8;
  result.line.ParityScheme = ODDPARITY;
  result.line.StopBits = ONESTOPBIT;
  result.line.PortMode = 0;
  // Flags are needed because 0 is a valid CPU type, so the stored value cannot show whether the
  // option was given.
  bool haveStation = false, haveCpu = false, haveProtocol = false;
  std::vector<std::string> command;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help wins over anything that follows it and over missing options, but a mistake earlier on
    // the line is reported first.
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      return true;
    }
    // rfind with position 0 tests for a prefix. Words without it are collected in order, so
    // options may stand before, between or after the parts of the command.
    if (arg.rfind("--", 0) != 0) {
      command.push_back(arg);
      continue;
    }
    if (!IsProbeOption(arg)) {
      *error = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    // The next argument is taken whatever it looks like: "--port --baud" makes "--baud" the port
    // name. When an option is repeated, the last value counts.
    const std::string value = argv[++i];
    unsigned long number = 0;
    if (arg == "--port") {
      result.portName = value;
    } else if (arg == "--device") {
      result.devicePath = value;
    } else if (arg == "--station") {
      // The limit 223 also guarantees that the number fits the BYTE it is stored in.
      if (!ParseUnsigned(value, 10, 223, &number) || number == 0) {
        *error = "--station must be a station address from 1 to 223, not '" + value + "'";
        return false;
      }
      result.device.StationAddress = static_cast<BYTE>(number);
      haveStation = true;
    } else if (arg == "--cpu") {
      if (!ParseUnsigned(value, 10, kKoyoMaxCpuType, &number)) {
        *error = "--cpu must be a CPU type from 0 to 10, not '" + value + "'";
        return false;
      }
      result.device.KoyoCpuType = static_cast<WORD>(number);
      haveCpu = true;
    } else if (arg == "--protocol") {
      const std::string name = Lower(value);
      if (name == "directnet" || name == "0") {
        result.device.Protocol = kProtocolDirectNet;
      } else if (name == "ksequence" || name == "k-sequence" || name == "1") {
        result.device.Protocol = kProtocolKSequence;
      } else {
        *error = "--protocol must be directnet or ksequence, not '" + value + "'";
        return false;
      }
      haveProtocol = true;
    } else if (arg == "--baud") {
      speed_t speed = 0;
      // A number in range is not enough; BaudRateToSpeed must accept it as well. The speed it
      // delivers is dropped, and the plain number goes into the line settings.
      if (!ParseUnsigned(value, 10, 4000000, &number) ||
          !BaudRateToSpeed(static_cast<DWORD>(number), &speed)) {
        *error = "--baud must be a standard line speed (9600, 19200, 38400, ...), not '" + value + "'";
        return false;
      }
      result.line.BaudRate = static_cast<DWORD>(number);
    } else if (arg == "--parity") {
      // The order matters: the index found becomes the stored parity, following the Windows
      // numbering from none = 0 to space = 4.
      const char* names[] = {"none", "odd", "even", "mark", "space"};
      int found = -1;
      for (int p = 0; p < 5; ++p) {
        if (Lower(value) == names[p]) found = p;
      }
      if (found < 0) {
        *error = "--parity must be none, odd, even, mark or space, not '" + value + "'";
        return false;
      }
      result.line.ParityScheme = static_cast<WORD>(found);
    } else if (arg == "--databits") {
      if (!ParseUnsigned(value, 10, 8, &number) || number < 5) {
        *error = "--databits must be 5, 6, 7 or 8, not '" + value + "'";
        return false;
      }
      result.line.ByteSize = static_cast<WORD>(number);
    } else if (arg == "--stopbits") {
      if (value != "1" && value != "2") {
        *error = "--stopbits must be 1 or 2, not '" + value + "'";
        return false;
      }
      // The Windows constants are stored, not the digit typed: ONESTOPBIT is 0 there, not 1.
      result.line.StopBits = value == "1" ? ONESTOPBIT : TWOSTOPBITS;
    } else if (arg == "--timeout") {
      if (!ParseUnsigned(value, 10, 600000, &number) || number == 0) {
        *error = "--timeout must be milliseconds from 1 to 600000, not '" + value + "'";
        return false;
      }
      // One option sets both time-outs; without it the defaults of the device structure stay.
      result.device.ReadTimeout = static_cast<DWORD>(number);
      result.device.WriteTimeout = static_cast<DWORD>(number);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }

  // The two sides are equal when both names are missing or both are given, so exactly one passes.
  // An empty value counts as missing.
  if (result.portName.empty() == result.devicePath.empty()) {
    *error = "give either --port NAME or --device PATH";
    return false;
  }
  if (!haveStation || !haveCpu || !haveProtocol) {
    *error = "--station, --cpu and --protocol are required";
    return false;
  }
  if (command.empty() || (command[0] != "read" && command[0] != "write")) {
    *error = "the command must be read or write";
    return false;
  }
  result.write = command[0] == "write";
  // Four words are the minimum: the command, the area, the element, and a count or first value.
  // The accesses to command[1] to command[3] below rely on this.
  if (command.size() < 4) {
    *error = result.write ? "write needs AREA ELEMENT VALUE..." : "read needs AREA ELEMENT COUNT";
    return false;
  }
  // Further words are values for a write, but have no meaning for a read.
  if (!result.write && command.size() > 4) {
    *error = "unexpected argument '" + command[4] + "' after read AREA ELEMENT COUNT";
    return false;
  }
  unsigned long area = 0, element = 0;
  if (!ParseUnsigned(command[1], 10, 12, &area)) {
    *error = "AREA must be a memory area number from 0 to 12, not '" + command[1] + "'";
    return false;
  }
  // Elements are octal as on the PLC: "2000" gives 1024, "177777" gives 65535, and "18" is
  // refused.
  if (!ParseUnsigned(command[2], 8, 0xFFFF, &element)) {
    *error = "ELEMENT must be an octal element number (digits 0-7, up to 177777), not '" + command[2] + "'";
    return false;
  }
  result.block.MemoryArea = static_cast<DWORD>(area);
  result.block.ElementAddress = static_cast<WORD>(element);
  // Needs the area stored just above; from here on it selects the limit and the way values are
  // parsed.
  const bool bits = IsKoyoBitArea(result.block.MemoryArea);
  if (result.write && (area == 4 || area == 10)) {
    *error = "special relays (4) and system words (10) cannot be written";
    return false;
  }
  // Words have one limit for both directions, while bits have a smaller one for writing than for
  // reading.
  const unsigned long limit =
      !bits ? kMaxWordsPerBlock : (result.write ? kMaxBitsPerWriteBlock : kMaxBitsPerReadBlock);
  if (!result.write) {
    unsigned long count = 0;
    if (!ParseUnsigned(command[3], 10, limit, &count) || count == 0) {
      *error =
          "COUNT must be from 1 to " + std::to_string(limit) + " for this area, not '" + command[3] + "'";
      return false;
    }
    result.block.ElementCount = static_cast<WORD>(count);
  } else {
    // The three words before the values are not counted. The size is at least 4 here, so the
    // subtraction cannot wrap around.
    if (command.size() - 3 > limit) {
      *error = "at most " + std::to_string(limit) + " values can be written to this area at once";
      return false;
    }
    for (std::size_t i = 3; i < command.size(); ++i) {
      unsigned long value = 0;
      // Bits are decimal with limit 1, so "2" fails. Words are hexadecimal even without a prefix:
      // "1234" is stored as 4660.
      const bool ok =
          bits ? ParseUnsigned(command[i], 10, 1, &value) : ParseUnsigned(command[i], 16, 0xFFFF, &value);
      if (!ok) {
        *error =
            std::string(bits ? "bit values must be 0 or 1" : "word values must be hexadecimal 0 to FFFF") +
            ", not '" + command[i] + "'";
        return false;
      }
      result.values.push_back(static_cast<DWORD>(value));
    }
    // For a write the count comes from the values themselves, so the two cannot disagree.
    result.block.ElementCount = static_cast<WORD>(result.values.size());
  }
  *options = std::move(result);
  return true;
}
