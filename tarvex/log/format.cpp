#include "tarvex/log/format.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace tarvex::log {

namespace {

constexpr std::string_view kUpperNames[] = {"PANIC", "FATAL", "ERROR", "WARN",
                                            "INFO",  "DEBUG", "TRACE"};

// SGR colour code of a level's text, 0 for none.
int LevelColor(Level level) {
  if (level <= kLevelError) return 31;  // red
  if (level == kLevelWarn) return 33;   // yellow
  if (level == kLevelInfo) return 36;   // cyan
  if (level <= kLevelTrace) return 37;  // white
  return 0;
}

void AppendDecimal(std::string& out, std::int64_t value, int min_digits = 1) {
  char buf[24];
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
  int digits = static_cast<int>(end - buf);
  if (value < 0) out.push_back('-');
  for (; digits < min_digits; ++digits) out.push_back('0');
  out.append(buf, end);
}

void AppendLevel(std::string& out, Level level, bool colors) {
  std::string_view name = level < std::size(kUpperNames) ? kUpperNames[level] : "UNKNOWN";
  int color = colors ? LevelColor(level) : 0;
  if (color == 0) {
    out.append(name);
    return;
  }
  out.append("\x1b[");
  AppendDecimal(out, color);
  out.push_back('m');
  out.append(name);
  out.append("\x1b[0m");
}

void AppendWallClock(std::string& out, const std::string& layout, Time now) {
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
  out.append(buf, n);
}

void AppendDuration(std::string& out, std::chrono::nanoseconds duration) {
  using std::chrono::duration_cast;
  if (duration.count() < 0) duration = {};
  if (duration < std::chrono::seconds(1)) {
    AppendDecimal(out, duration_cast<std::chrono::milliseconds>(duration).count());
    out.append("ms");
  } else if (duration < std::chrono::minutes(1)) {
    // Integer centiseconds: exact truncation of seconds x 100, free of rounding error.
    std::int64_t centis = duration.count() / 10'000'000;
    AppendDecimal(out, centis / 100);
    out.push_back('.');
    AppendDecimal(out, centis % 100, 2);
    out.push_back('s');
  } else {
    std::int64_t seconds = duration_cast<std::chrono::seconds>(duration).count();
    AppendDecimal(out, seconds / 60);
    out.push_back('m');
    AppendDecimal(out, seconds % 60);
    out.push_back('s');
  }
}

// "[ID elapsed] ", the ID optionally in its palette colour.
void AppendIDPrefix(std::string& out, const ID& id, Time now, bool colors) {
  out.push_back('[');
  if (colors) {
    out.append("\x1b[38;5;");
    AppendDecimal(out, IDColorIndex(id.id));
    out.push_back('m');
    AppendDecimal(out, id.id);
    out.append("\x1b[0m");
  } else {
    AppendDecimal(out, id.id);
  }
  out.push_back(' ');
  AppendDuration(out, now - id.created_at);
  out.append("] ");
}

// Appends text from a message with its control characters written as escapes, so that no
// text from outside (a user name, a host name, a header) can start a line of its own or send
// sequences to a terminal: "\n", "\r", "\t", "\xHH" for the other C0 controls and DEL,
// "\u00HH" for the C1 controls encoded in UTF-8. A single final line feed is the line's end
// and stays as it is.
void AppendEscaped(std::string& out, std::string_view text) {
  auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2; };
  size_t n = text.size();
  if (std::none_of(text.begin(), text.end(),
                   [&](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    out.append(text);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  bool final_line_feed = text.back() == '\n';
  if (final_line_feed) --n;
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2) {
      // U+0080..U+009F: C2 followed by 80..9F.
      if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        out.append(text, run, i - run);
        auto low = static_cast<unsigned char>(text[i + 1]);
        out.append("\\u00");
        out.push_back(kHex[low >> 4]);
        out.push_back(kHex[low & 0xF]);
        ++i;
        run = i + 1;
      }
      continue;
    }
    if (!is_control(c)) continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, run, n - run);
  if (final_line_feed) out.push_back('\n');
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::string out;
  AppendDuration(out, duration);
  return out;
}

int IDColorIndex(std::uint32_t id) {
  int c = static_cast<int>(id & 0xff) % 215;
  int row = c / 36;
  int column = c % 36;
  float r = static_cast<float>(row * 51);
  float g = static_cast<float>((column / 6) * 51);
  float b = static_cast<float>((column % 6) * 51);
  // Too dark to read on a dark terminal: take the mirrored colour of the 6x6x6 cube.
  if (0.2126f * r + 0.7152f * g + 0.0722f * b < 60.0f) c = (5 - row) * 36 + (35 - column);
  return c + 16;
}

namespace {

// The line, with a trailing line feed ensured, and, when `simple` is given, the subscriber text.
std::string RenderLine(const Formatter& f, Level level, std::string_view tag,
                       std::string_view message, const ID* id, Time now, std::string* simple) {
  bool colors = !f.disable_colors;
  std::string line;
  line.reserve(tag.size() + message.size() + 64);
  if (f.disable_timestamp) {
    AppendLevel(line, level, colors);
    line.push_back(' ');
  } else if (f.full_timestamp) {
    AppendWallClock(line, f.timestamp_format, now);
    line.push_back(' ');
    AppendLevel(line, level, colors);
    line.push_back(' ');
  } else {
    AppendLevel(line, level, colors);
    line.push_back('[');
    AppendDecimal(line, std::chrono::duration_cast<std::chrono::seconds>(now - f.base_time).count(),
                  4);
    line.append("] ");
  }
  std::size_t prefix_end = line.size();
  if (id != nullptr) AppendIDPrefix(line, *id, now, colors);
  std::size_t id_end = line.size();
  if (!tag.empty()) {
    AppendEscaped(line, tag);
    line.append(": ");
  }
  AppendEscaped(line, message);

  if (simple != nullptr) {
    simple->reserve(line.size() - prefix_end);
    if (id != nullptr) {
      // Subscribers never get colours; reuse the plain prefix when the line has one.
      if (colors) {
        AppendIDPrefix(*simple, *id, now, false);
      } else {
        simple->append(line, prefix_end, id_end - prefix_end);
      }
    }
    simple->append(line, id_end, std::string::npos);
  }
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::string Formatter::Format(Level level, std::string_view tag, std::string_view message,
                              const ID* id, Time now) const {
  std::string line = RenderLine(*this, level, tag, message, id, now, nullptr);
  if (disable_line_break) line.pop_back();
  return line;
}

Formatter::Rendering Formatter::FormatWithSimple(Level level, std::string_view tag,
                                                 std::string_view message, const ID* id,
                                                 Time now) const {
  Rendering r;
  r.line = RenderLine(*this, level, tag, message, id, now, &r.simple);
  return r;
}

}  // namespace tarvex::log
