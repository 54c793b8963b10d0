/*
 * Runs one lodex-node command line from start to end. RunNodeTool parses argv into ToolOptions
 * with getopt_long, looks the command up in kCommands and checks its operand count, then checks
 * what it can locally: a touch time, or a get target that is a directory. Only after that does it
 * resolve the server, open a NodeLink on the local port and build a NodeClient. RunCommand then
 * does the exchange inside an InterruptScope, which points the global interruptibleLink at the
 * link so that SIGINT or SIGTERM can stop it. The client's progress callback feeds a ProgressBar
 * and the verbose summary, and the client's failure kind picks the exit code.
 */
#include "node/node_tool.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "node/node_client.h"
#include "node/node_link.h"
#include "platform/code_page.h"

namespace node {

namespace {

// Prefix of every message the tool writes to err.
constexpr char kProgram[] = "lodex-node";
constexpr double kDefaultTimeoutSeconds = 10;
// Upper bound on the link's retry interval; RunNodeTool lowers it to the whole time-out when the
// time-out is shorter.
constexpr int kRetryIntervalMs = 300;

constexpr char kUsage[] = "usage: lodex-node [options] COMMAND [OPERANDS]\n";

// One entry per command: what --help shows and how many operands it takes.
struct CommandSpec {
  const char* name;
  const char* operands;  // as --help shows them
  // RunNodeTool checks the operand count against these bounds; touch also refuses exactly two
  // operands, which the bounds 1..3 alone would allow.
  int minOperands;
  int maxOperands;      // -1: any number
  const char* summary;  // lines after the first start with spaces only
  const char* example;
  const char* operandError;  // when the count is wrong
};

constexpr int kAnyNumber = -1;

// Table order is the order --help lists. FindCommand matches names exactly and is case-sensitive.
// RunCommand has its own branch for each name; a name it does not handle would end in its final
// "return false".
constexpr CommandSpec kCommands[] = {
    {"get", "NODEPATH LOCALFILE", 2, 2,
     "copy the host file that NODEPATH names into LOCALFILE\n"
     "(into LOCALFILE/NAME when LOCALFILE is a directory)",
     "lodex-node get /H0/CONFIG.TXT config.txt", "get needs NODEPATH and LOCALFILE"},
    {"put", "LOCALFILE NODEPATH", 2, 2, "copy LOCALFILE into the host file that NODEPATH names",
     "lodex-node --station 5 put build.log /H0/LOGS/BUILD.LOG", "put needs LOCALFILE and NODEPATH"},
    {"dir", "PATH", 1, 1,
     "list the directory PATH: a header with the free\n"
     "space, then three entries to a line",
     "lodex-node dir /H0/DATA", "dir needs PATH"},
    {"ls", "PATH", 1, 1,
     "list the directory PATH: one line per entry with\n"
     "its size and last-write time",
     "lodex-node ls /H0/DATA", "ls needs PATH"},
    {"find", "PATH", 1, 1, "list PATH and every directory below it, as ls does",
     "lodex-node find /H0", "find needs PATH"},
    {"mkdir", "PATH", 1, 1, "create the directory PATH", "lodex-node mkdir /H0/NEW",
     "mkdir needs PATH"},
    {"rmdir", "PATH", 1, 1, "remove the empty directory PATH", "lodex-node rmdir /H0/OLD",
     "rmdir needs PATH"},
    {"rm", "PATH", 1, 1, "delete the file PATH", "lodex-node rm /H0/DATA/OLD.LOG", "rm needs PATH"},
    {"free", "PATH", 1, 1,
     "report the free space of the volume that holds PATH\n"
     "(in whole megabytes, though the text says KB); a\n"
     "server that cannot tell it does not answer at all,\n"
     "so the command then ends in a time-out",
     "lodex-node free /H0", "free needs PATH"},
    {"stat", "PATH", 1, 1,
     "print the last-write time of the file PATH as\n"
     "YYYY-MM-DD HH:MM:SS.mmm, local time of the server\n"
     "host (the server refuses read-only files)",
     "lodex-node stat /H0/DATA/A.TXT", "stat needs PATH"},
    {"touch", "PATH [DATE TIME]", 1, 3,
     "set the times of the file PATH to DATE (YYYY-MM-DD)\n"
     "TIME (HH:MM[:SS[.mmm]]), local time of the server\n"
     "host; to the time of now without them",
     "lodex-node touch /H0/DATA/A.TXT 2024-03-01 12:30:00.250",
     "touch needs PATH, or PATH DATE TIME"},
    {"msg", "TEXT...", 1, kAnyNumber,
     "show TEXT to the server's operator and wait for the\n"
     "confirmation (the server shows 77 characters)",
     "lodex-node msg backup of line 3 done", "msg needs TEXT"},
    {"announce", "", 0, 0,
     "announce this station ('F'). The server sends\n"
     "nothing back: the command just delivers it. See\n"
     "the note below: it changes the server's station",
     "lodex-node --station 7 announce", "announce takes no operands"},
};

// Printed between the command list and the options.
constexpr char kNotesHelp[] =
    "note on announce:\n"
    "  announce makes the server take this station's number as its own. From then\n"
    "  on the server accepts only frames addressed to that number: reach it with\n"
    "  --server-station N, N being the --station that announced. Only the first\n"
    "  announcement a server gets does this; later ones change nothing.\n";

constexpr char kOptionsHelp[] =
    "options:\n"
    "  --server HOST          server address (default 127.0.0.1)\n"
    "  --port N               server UDP port (default 4711)\n"
    "  --station N            own station number, 0..255 (default 1)\n"
    "  --server-station N     the server's station number, 0..255 (default 48)\n"
    "  --local-port N         own UDP port (default 47100 + station); the server\n"
    "                         answers a station at the address it last heard a\n"
    "                         SYNC from, so use the same port on every run\n"
    "  --timeout SECONDS      give up when the server stays silent this long (default 10)\n"
    "  -v, --verbose          report what was done\n"
    "  -h, --help             show this text\n"
    "\n"
    "Node paths are translated by the server's path map. Listings and reports are\n"
    "printed as the server writes them, with its line ends turned into local ones.\n"
    "\n"
    "exit status: 0 done, 1 the server refused or the exchange failed, 2 wrong\n"
    "command line, 130 interrupted\n";

// Column where each summary starts. A head shorter than this is padded to it, and a longer head
// gets one space.
constexpr int kHelpColumn = 27;

std::string HelpText() {
  std::string text = kUsage;
  text +=
      "\n"
      "Acts as a VESTRAL node towards a WinLodex server: copies files, lists\n"
      "directories and changes them through the server's path map, as a node would.\n"
      "\n"
      "commands:\n";
  const std::string indent(kHelpColumn, ' ');
  for (const CommandSpec& command : kCommands) {
    std::string head = std::string("  ") + command.name;
    if (command.operands[0] != '\0') head += std::string(" ") + command.operands;
    // Pads the head to at least kHelpColumn, keeping one space after a long head. Example: "
    // touch PATH [DATE TIME]" is 24 characters, so it is padded to max(25, 27) = 27.
    head.resize(std::max(head.size() + 1, static_cast<size_t>(kHelpColumn)), ' ');
    text += head;
    // Splits the summary at each '\n'. Only the first line follows the head; later lines are
    // indented to kHelpColumn so they line up under it.
    for (const char* line = command.summary; *line;) {
      const char* end = std::strchr(line, '\n');
      const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
      if (line != command.summary) text += indent;
      text.append(line, length);
      text += '\n';
      // Steps past the line and its '\n'. On the last line end is null, so line lands on the
      // terminating zero and the loop stops.
      line += length + (end ? 1 : 0);
    }
    // The example goes two columns further in than the summary.
    text += indent + "  " + command.example + "\n";
  }
  text += "\n";
  text += kNotesHelp;
  text += "\n";
  text += kOptionsHelp;
  return text;
}

// Returns a pointer into the static table, which stays valid for the whole run; null for an
// unknown name.
const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Defaults apply to any option the command line leaves out; ParseArguments overwrites fields as
// options appear.
struct ToolOptions {
  std::string server = "127.0.0.1";
  long port = kDefaultServerPort;
  long station = 1;
  long serverStation = kDefaultServerStation;
  long localPort = -1;  // -1: derived from the station
  double timeoutSeconds = kDefaultTimeoutSeconds;
  bool verbose = false;
  bool help = false;
  std::vector<std::string> words;  // command and its operands
};

// Decimal only. The whole text must be used, and errno catches a value too large for long. The
// bounds are inclusive. Example: "70000" for --port fails, and so does "5x".
bool ParseLong(const std::string& text, long low, long high, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// Accepts any form strtod reads (so "1e1" is 10 seconds), but refuses NaN, infinity and values
// outside 0.1..86400. The lower bound keeps timeoutMs positive, so the retry arithmetic in
// RunNodeTool never divides by zero.
bool ParseSeconds(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(parsed) || parsed < 0.1 || parsed > 86400) return false;
  *value = parsed;
  return true;
}

// Codes getopt_long returns. -h and -v are flags with a letter of their
// own; the options that take a value have long names only, so their codes
// lie above every letter.
enum OptionCode : int {
  kOperandCode = 1,  // a word that is no option (kShortOptions starts with '-')
  // Starting at 256 keeps these codes clear of every char getopt can return ('h', 'v', ':', '?').
  kServerCode = 256,
  kPortCode,
  kStationCode,
  kServerStationCode,
  kLocalPortCode,
  kTimeoutCode,
};

// getopt_long needs the all-null entry at the end; IsOptionCode and LongName skip it by its null
// name.
constexpr option kLongOptions[] = {
    {"server", required_argument, nullptr, kServerCode},
    {"port", required_argument, nullptr, kPortCode},
    {"station", required_argument, nullptr, kStationCode},
    {"server-station", required_argument, nullptr, kServerStationCode},
    {"local-port", required_argument, nullptr, kLocalPortCode},
    {"timeout", required_argument, nullptr, kTimeoutCode},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// '-': each operand comes back in its place among the options, whatever
// POSIXLY_CORRECT says. ':': a missing value comes back as ':', and getopt
// prints nothing.
constexpr char kShortOptions[] = "-:hv";

// True for any listed code, the flags 'h' and 'v' included.
bool IsOptionCode(int code) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return true;
  }
  return false;
}

// "--name" of an option's code.
std::string LongName(int code) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  return "";
}

// A ParseLong that fails leaves the earlier value in place, but the caller stops anyway. An empty
// --server value is stored and still reported as invalid.
bool TakeValue(int code, const std::string& value, ToolOptions* options) {
  switch (code) {
    case kServerCode:
      options->server = value;
      return !value.empty();
    case kPortCode: return ParseLong(value, 1, 65535, &options->port);
    case kStationCode: return ParseLong(value, 0, 255, &options->station);
    case kServerStationCode: return ParseLong(value, 0, 255, &options->serverStation);
    case kLocalPortCode: return ParseLong(value, 0, 65535, &options->localPort);
    case kTimeoutCode: return ParseSeconds(value, &options->timeoutSeconds);
    default: return false;
  }
}

// Parses argv into options; on a mistake writes the message to *error.
// Options and operands may come in any order; "--" makes every later word an
// operand. Long options take their value as "--name VALUE" or "--name=VALUE".
// REQUIRES: no other thread uses getopt meanwhile (its state is global).
bool ParseArguments(int argc, const char* const* argv, ToolOptions* options, std::string* error) {
  // getopt_long wants writable words; it gets copies, argv stays as it was.
  std::vector<std::string> words(argv, argv + argc);
  // args holds pointers into words, ended by a null pointer. words must live as long as args is
  // used, which holds because both are locals here.
  std::vector<char*> args;
  args.reserve(words.size() + 1);
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);

  optind = 0;  // glibc starts afresh: the tool may run more than once in a process
  // Turns off getopt's own messages for every error, so each message comes from this function.
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      // With a leading '-' in kShortOptions, optarg is the operand word itself, kept in
      // command-line order.
      case kOperandCode: options->words.push_back(optarg); break;
      case 'h': options->help = true; break;
      case 'v': options->verbose = true; break;
      case ':':
        // Only long options take values: optopt is the code of one.
        *error = "option " + LongName(optopt) + " needs a value";
        return false;
      case '?':
        // optopt holds the letter of an unknown short option; 0 for an
        // unknown long one, the code of a flag written "--name=VALUE". A
        // long one is named as written: it is the word getopt just passed.
        if (optopt != 0 && !IsOptionCode(optopt)) {
          *error = std::string("unknown option -") + static_cast<char>(optopt);
        } else {
          *error = std::string("unknown option ") + args[optind - 1];
        }
        return false;
      default:
        // Every code that reaches here belongs to a required_argument option, so optarg points to
        // its value.
        if (!TakeValue(code, optarg, options)) {
          *error = "invalid value for " + LongName(code) + ": '" + optarg + "'";
          return false;
        }
        break;
    }
  }
  // What follows "--".
  for (int i = optind; i < argc; ++i) options->words.push_back(args[i]);
  return true;
}

// The last component of a node path ('/' or '\\' separated).
std::string NodeBaseName(const std::string& nodePath) {
  // "/H0/CONFIG.TXT" gives "CONFIG.TXT". A path with no separator comes back whole. "/H0/" gives
  // "", which RunNodeTool refuses for get into a directory.
  const size_t slash = nodePath.find_last_of("/\\");
  return slash == std::string::npos ? nodePath : nodePath.substr(slash + 1);
}

// False also when stat fails, for example on a path that does not exist yet; get then uses the
// path as the file name. stat follows symbolic links.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Binary steps: 1023 gives "1023 B", 1536 gives "1.5 KB", 3145728 gives "3.0 MB".
std::string FormatBytes(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024 * 1024));
  }
  return text;
}

// A one-line progress display on a terminal, shown only once a transfer has
// taken longer than a second and redrawn at most ten times a second.
class ProgressBar {
 public:
  // enabled_ is fixed at construction: off when the stream is not a terminal. start_ marks the
  // start of the one-second delay.
  ProgressBar(std::FILE* stream, std::string label)
      : stream_(stream),
        enabled_(::isatty(::fileno(stream)) != 0),
        label_(std::move(label)),
        start_(Clock::now()),
        lastDraw_(start_) {}

  // Always records the latest counts, even when disabled or too early to draw, so Finish shows the
  // last values. The first draw comes as soon as a second has passed; after that, draws are at
  // least 100 ms apart.
  void Update(uint64_t done, int64_t total) {
    done_ = done;
    total_ = total;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1)) return;
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    Draw(now);
  }

  // Draws the final state (if the bar was shown) and ends its line.
  void Finish() {
    // A bar that was never drawn leaves nothing behind: no redraw and no newline.
    if (!drawn_) return;
    Draw(Clock::now());
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBarWidth = 30;

  // The '\r' redraws over the same terminal line. With total_ unknown (<= 0) only the byte count
  // and rate appear. Example: 600 of 1000 gives 18 '#', 12 spaces and " 60% ". The trailing spaces
  // cover what a longer earlier line left behind.
  void Draw(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The rate is the average since construction, not a recent rate.
    const std::string rate = FormatBytes(seconds > 0 ? static_cast<double>(done_) / seconds : 0);
    // Built by appending: GCC 12 reports a false -Wrestrict on chains of +.
    std::string line = "\r";
    line.append(label_).append("  ");
    if (total_ > 0) {
      const double fraction =
          std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
      const int filled = static_cast<int>(fraction * kBarWidth);
      line.append("[").append(static_cast<size_t>(filled), '#');
      line.append(static_cast<size_t>(kBarWidth - filled), ' ').append("] ");
      char percent[8];
      // "100% " needs six bytes with its terminator, so eight are enough.
      std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
      line.append(percent);
    }
    line.append(FormatBytes(static_cast<double>(done_))).append("  ").append(rate).append("/s   ");
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
    drawn_ = true;
    lastDraw_ = now;
  }

  std::FILE* stream_;
  bool enabled_;
  std::string label_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  bool drawn_ = false;
  uint64_t done_ = 0;
  // -1 until the first Update; a total of 0 or less draws no bar.
  int64_t total_ = -1;
};

// SIGINT and SIGTERM end the transfer in an orderly way (the server drops
// the job, the temporary file goes); a second signal acts as usual. A signal
// the process was started to ignore stays ignored.
std::atomic<NodeLink*> interruptibleLink{nullptr};

// Runs in signal context and only loads the atomic pointer and calls Interrupt. When no
// InterruptScope is active the pointer is null and a signal does nothing here.
extern "C" void InterruptTransfer(int) {
  if (NodeLink* link = interruptibleLink.load()) link->Interrupt();
}

// Handlers and the global pointer are set for the scope's lifetime only, so two scopes must not
// overlap. SA_RESETHAND puts back the default action as the handler is entered, so a second signal
// takes its default effect. The destructor restores the earlier actions before clearing the
// pointer, so the handler cannot run once the pointer is null.
class InterruptScope {
 public:
  explicit InterruptScope(NodeLink& link) {
    interruptibleLink.store(&link);
    struct sigaction action {};
    action.sa_handler = InterruptTransfer;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    Install(SIGINT, action, &previousInt_);
    Install(SIGTERM, action, &previousTerm_);
  }
  ~InterruptScope() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    interruptibleLink.store(nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  // Saves the old action first: it is both the ignore check and what the destructor restores. An
  // ignored signal is left ignored, and restoring it later changes nothing.
  static void Install(int signal, const struct sigaction& action, struct sigaction* previous) {
    sigaction(signal, nullptr, previous);
    if (previous->sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
  }

  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

// Prints the message, the usage line and the --help hint. Returns kExitUsage so callers can return
// it directly.
int UsageError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s: %s\n%sTry '%s --help'.\n", kProgram, message.c_str(), kUsage, kProgram);
  return kExitUsage;
}

// Reads minCount..maxCount decimal digits from text at *pos; *count gets how many.
bool ReadDigits(const std::string& text, size_t* pos, size_t minCount, size_t maxCount, int* value,
                size_t* count = nullptr) {
  // Greedy up to maxCount digits. With fewer than minCount it fails and leaves *pos and *value
  // untouched. Example: "7:05" with 1..2 reads 7 and stops at ':', leaving pos 1 and count 1.
  size_t n = 0;
  int parsed = 0;
  while (n < maxCount && *pos + n < text.size() && text[*pos + n] >= '0' && text[*pos + n] <= '9') {
    parsed = parsed * 10 + (text[*pos + n] - '0');
    ++n;
  }
  // Also the case of no digits at all, or a non-digit where one is required.
  if (n < minCount) return false;
  *pos += n;
  *value = parsed;
  if (count) *count = n;
  return true;
}

bool ReadChar(const std::string& text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// Checks only the form; it does not check whether the month or day is in range. Trailing text
// fails, so "2024-03-011" is refused.
bool ParseDate(const std::string& text, CivilTime* f) {
  size_t pos = 0;
  return ReadDigits(text, &pos, 4, 4, &f->year) && ReadChar(text, &pos, '-') &&
         ReadDigits(text, &pos, 2, 2, &f->month) && ReadChar(text, &pos, '-') &&
         ReadDigits(text, &pos, 2, 2, &f->day) && pos == text.size();
}

// Seconds and milliseconds default to zero. Examples: "9:30" gives 9:30:00.000, and "12:30:00.25"
// reads 25 and scales it to 250 ms. Any leftover text, such as "12:30x", fails.
bool ParseTime(const std::string& text, CivilTime* f) {
  size_t pos = 0;
  f->second = 0;
  f->millisecond = 0;
  if (!ReadDigits(text, &pos, 1, 2, &f->hour) || !ReadChar(text, &pos, ':') ||
      !ReadDigits(text, &pos, 2, 2, &f->minute)) {
    return false;
  }
  if (pos == text.size()) return true;
  if (!ReadChar(text, &pos, ':') || !ReadDigits(text, &pos, 2, 2, &f->second)) return false;
  if (pos == text.size()) return true;
  size_t digits = 0;
  if (!ReadChar(text, &pos, '.') || !ReadDigits(text, &pos, 1, 3, &f->millisecond, &digits)) {
    return false;
  }
  for (; digits < 3; ++digits) f->millisecond *= 10;  // ".5" is half a second
  return pos == text.size();
}

// The node time stamp of this moment, in the local zone.
bool NodeTimeNow(NodeTime* stamp) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  // The milliseconds are the nanoseconds truncated, 0..999. False when the clock cannot be read or
  // the moment cannot become a node stamp.
  return NodeTimeFromUnix(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000), stamp);
}

// What a command needs besides the client: its operands and the streams.
struct CommandContext {
  // References to locals of RunNodeTool, so a context must not outlive that call.
  NodeClient& client;
  const ToolOptions& options;
  const std::vector<std::string>& operands;  // after the command name
  std::FILE* out;
  std::FILE* err;
  NodeTime stamp;         // touch: the time to set
  std::string localFile;  // get, put
};

void PrintServerText(std::FILE* out, const std::string& text) {
  const std::string local = ServerTextToLocal(text);
  std::fwrite(local.data(), 1, local.size(), out);
  // Flushes so that listing text and later messages on err show in order on a terminal.
  std::fflush(out);
}

// RunNodeTool has already checked the operand counts, so operands[1] exists for put. A false
// return leaves the reason in client.LastFailure(). The path is the first operand in node text,
// empty for announce.
bool RunCommand(const std::string& name, CommandContext& c) {
  NodeClient& client = c.client;
  const std::string path = c.operands.empty() ? std::string() : NodeTextOf(c.operands[0]);
  std::string text;
  if (name == "get") return client.Get(path, c.localFile);
  // For put the node path is the second operand; the local file comes from the context.
  if (name == "put") return client.Put(c.localFile, NodeTextOf(c.operands[1]));
  if (name == "dir" || name == "ls" || name == "find") {
    const ListingKind kind = name == "dir"  ? ListingKind::kDirectory
                             : name == "ls" ? ListingKind::kLong
                                            : ListingKind::kTree;
    if (!client.List(kind, path, &text)) return false;
    PrintServerText(c.out, text);
    return true;
  }
  if (name == "free") {
    if (!client.FreeSpace(path, &text)) return false;
    PrintServerText(c.out, text);
    return true;
  }
  if (name == "mkdir") return client.MakeDirectory(path);
  if (name == "rmdir") return client.RemoveDirectory(path);
  if (name == "rm") return client.RemoveFile(path);
  if (name == "stat") {
    NodeTime stamp;
    if (!client.ReadFileTime(path, &stamp)) return false;
    std::fprintf(c.out, "%s\n", FormatNodeTime(stamp).c_str());
    return true;
  }
  if (name == "touch") return client.SetFileTime(path, c.stamp);
  if (name == "msg") {
    std::string message;
    // Joins the words with single spaces, so spacing inside the shell words is lost. Example: msg
    // backup done sends "backup done".
    for (const std::string& word : c.operands) {
      if (!message.empty()) message += ' ';
      message += word;
    }
    return client.SendMessage(NodeTextOf(message));
  }
  if (name != "announce") return false;  // every command of kCommands is handled above
  if (!client.Announce()) return false;
  const long station = c.options.station;
  // Goes to err, so out stays free of anything but command results.
  std::fprintf(c.err,
               "%s: station %ld announced; unless another station announced itself first, the "
               "server now takes %ld as its own station number: reach it with "
               "--server-station %ld\n",
               kProgram, station, station, station);
  return true;
}

}  // namespace

// Date, then time, then the check that the fields form a stamp. Each stage has its own message,
// and the first failure stops the rest.
bool ParseNodeTime(const std::string& date, const std::string& time, NodeTime* stamp,
                   std::string* error) {
  CivilTime f;
  if (!ParseDate(date, &f)) {
    *error = "invalid date '" + date + "' (expected YYYY-MM-DD)";
    return false;
  }
  if (!ParseTime(time, &f)) {
    *error = "invalid time '" + time + "' (expected HH:MM[:SS[.mmm]])";
    return false;
  }
  if (!CivilToNodeTime(f, stamp)) {
    *error = "no such date and time, or outside 1983-12-31 .. 2163-06-05: " + date + " " + time;
    return false;
  }
  return true;
}

// Fixed width. Example: 2024-03-01 12:30:00.250 prints as given, with zero padding, for instance
// ".005" for 5 ms.
std::string FormatNodeTime(NodeTime stamp) {
  const CivilTime f = NodeTimeToCivil(stamp);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day,
                f.hour, f.minute, f.second, f.millisecond);
  return text;
}

// Only one final 0xFF is dropped; one anywhere else stays. Example: "A\rB\r" followed by 0xFF
// becomes "A\nB\n" before the code-page conversion. Only '\r' is replaced, so a CR LF pair becomes
// two newlines.
std::string ServerTextToLocal(std::string_view text) {
  constexpr char kServerLineEnd = '\r';
  constexpr char kEndMark = static_cast<char>(0xFF);
  if (!text.empty() && text.back() == kEndMark) text.remove_suffix(1);
  std::string lines(text);
  std::replace(lines.begin(), lines.end(), kServerLineEnd, '\n');
  return platform::Utf8FromCodePage(lines);
}

std::string NodeTextOf(std::string_view typed) { return platform::CodePageFromHost(typed); }

// Checks that need no network come first, so a wrong command line never opens a socket. Exit 2 is
// for the command line, 1 for failed exchanges, and 130 when interrupted.
int RunNodeTool(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  ToolOptions options;
  std::string error;
  if (!ParseArguments(argc, argv, &options, &error)) return UsageError(err, error);
  // --help wins over any command or operand given with it.
  if (options.help) {
    const std::string help = HelpText();
    std::fputs(help.c_str(), out);
    return kExitOk;
  }
  if (options.words.empty()) return UsageError(err, "no command given");
  const std::string& name = options.words[0];
  const CommandSpec* command = FindCommand(name);
  if (command == nullptr) return UsageError(err, "unknown command " + name);
  const std::vector<std::string> operands(options.words.begin() + 1, options.words.end());
  const int count = static_cast<int>(operands.size());
  // touch with two operands would be a DATE without a TIME.
  if (count < command->minOperands ||
      (command->maxOperands != kAnyNumber && count > command->maxOperands) ||
      (name == "touch" && count == 2)) {
    return UsageError(err, command->operandError);
  }

  // Everything that can be checked without the server is checked first.
  NodeTime stamp;
  // The touch time is parsed before any socket is opened; a malformed date is a command-line error
  // (2).
  if (name == "touch") {
    if (count == 3) {
      if (!ParseNodeTime(operands[1], operands[2], &stamp, &error)) return UsageError(err, error);
    } else if (!NodeTimeNow(&stamp)) {
      std::fprintf(err, "%s: the local time of now cannot be carried as a node time stamp\n",
                   kProgram);
      return kExitFailed;
    }
  }
  const bool get = name == "get";
  const bool put = name == "put";
  std::string localFile;
  if (get) {
    localFile = operands[1];
    // Example: get /H0/CONFIG.TXT config, with config a directory, writes config/CONFIG.TXT;
    // "config/" gets no second slash.
    if (IsDirectory(localFile)) {
      const std::string base = NodeBaseName(operands[0]);
      if (base.empty()) return UsageError(err, "NODEPATH names no file: " + operands[0]);
      localFile += (localFile.back() == '/' ? "" : "/") + base;
    }
  } else if (put) {
    localFile = operands[0];
  }

  NodeLinkOptions linkOptions;
  linkOptions.ownStation = static_cast<int>(options.station);
  linkOptions.serverStation = static_cast<int>(options.serverStation);
  if (!platform::ResolveIpv4(options.server, &linkOptions.server.ip)) {
    std::fprintf(err, "%s: cannot resolve server address '%s'\n", kProgram,
                 options.server.c_str());
    return kExitFailed;
  }
  linkOptions.server.port = static_cast<uint16_t>(options.port);
  // Example: --timeout 10 gives 10000 ms, an interval of min(300, 10000) = 300 and a limit of
  // 10000 / 300 = 33 tries. --timeout 0.2 gives 200 ms, an interval of 200 and one try.
  const int timeoutMs = static_cast<int>(options.timeoutSeconds * 1000);
  linkOptions.retryIntervalMs = std::min(kRetryIntervalMs, timeoutMs);
  linkOptions.retryLimit = std::max(1, timeoutMs / linkOptions.retryIntervalMs);
  // An explicit --local-port is used as given, 0 included; otherwise kLocalPortBase plus the
  // station.
  const uint16_t localPort = static_cast<uint16_t>(
      options.localPort >= 0 ? options.localPort : kLocalPortBase + options.station);

  NodeLink link(linkOptions);
  // Opening fails when another process holds the port, hence the hint about a second instance for
  // the same station.
  if (link.Open(localPort) != LinkStatus::kOk) {
    std::fprintf(err, "%s: %s (another lodex-node for station %ld running? see --local-port)\n",
                 kProgram, link.LastError().c_str(), options.station);
    return kExitFailed;
  }
  NodeClientOptions clientOptions;
  clientOptions.replyTimeoutMs = timeoutMs;
  NodeClient client(link, clientOptions);

  // For get and put the subject is the node path; for other commands the first operand, or "" for
  // announce.
  const std::string subject = get || put ? operands[get ? 0 : 1] : (count > 0 ? operands[0] : "");
  ProgressBar bar(err, name + " " + subject);
  uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  double firstBlockSeconds = -1;  // when the first block of data arrived
  // The callback captures locals by reference; they all outlive the client's use here.
  // firstBlockSeconds is set only on the first call.
  client.SetProgress([&](uint64_t done, int64_t total) {
    if (firstBlockSeconds < 0) {
      firstBlockSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    bytes = done;
    bar.Update(done, total);
  });
  CommandContext context{client, options, operands, out, err, stamp, localFile};
  bool ok = false;
  {
    // The braces restore the old signal actions before Finish and the messages below, so a later
    // signal acts as it did before.
    InterruptScope interruptible(link);
    ok = RunCommand(name, context);
  }
  // Runs on failure too, so the bar's line ends before the error message is printed.
  bar.Finish();
  if (!ok) {
    const Failure& failure = client.LastFailure();
    std::fprintf(err, "%s: %s\n", kProgram, failure.message.c_str());
    // Kinds other than kUsage and kInterrupted all give exit 1.
    switch (failure.kind) {
      case FailureKind::kUsage: return kExitUsage;
      case FailureKind::kInterrupted: return kExitInterrupted;
      default: return kExitFailed;
    }
  }
  // bytes is the last count the progress callback reported, 0 when it never ran.
  if (options.verbose) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const LinkCounters& counters = link.Counters();
    if (get || put) {
      std::fprintf(err, "%s: copied %s to %s: %llu bytes in %.2f s", kProgram,
                   get ? subject.c_str() : localFile.c_str(),
                   get ? localFile.c_str() : subject.c_str(),
                   static_cast<unsigned long long>(bytes), seconds);
    } else {
      std::fprintf(err, "%s: %s%s%s done in %.2f s", kProgram, name.c_str(),
                   subject.empty() ? "" : " ", subject.c_str(), seconds);
    }
    // How long a node waits before the first block of a listing or report.
    if (firstBlockSeconds >= 0 && !get && !put) {
      std::fprintf(err, ", first block after %.3f s", firstBlockSeconds);
    }
    // framesSent and repeats come from the link's counters for the whole run.
    std::fprintf(err, " (%llu frames sent, %llu repeated)\n",
                 static_cast<unsigned long long>(counters.framesSent),
                 static_cast<unsigned long long>(counters.repeats));
  }
  return kExitOk;
}

}  // namespace node
