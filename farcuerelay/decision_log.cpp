/*
 * Turns relay decisions and notes into one-line log entries, plain text or JSON, on a FILE stream.
 * Bytes from the network pass through safeText or quoted, which escape control bytes, invalid
 * UTF-8 and characters that break or reorder lines, so each entry stays one readable line. write
 * allows each result kind kLogLinesPerKindPerSecond lines per one-second window and counts the
 * rest. reportLeftOut, called from write, note and flush, later emits one summary line per kind
 * with a nonzero count. Times are UTC ISO 8601 with milliseconds.
 */
#include "farcuerelay/decision_log.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "subprocess/subprocess.h"

namespace wl::relay {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 when there is none.
size_t utf8Length(const std::string &s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xxxxxxx gives one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. A stray continuation byte (10xxxxxx), or 0xF8 and up, gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the string counts as invalid.
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    // Overlong forms and surrogates are not UTF-8 either.
    const auto c1 = static_cast<unsigned char>(s[i + (n > 1 ? 1 : 0)]);
    // Rejects, for example, C0 80 (a lead below C2 is overlong), E0 followed by a byte below A0,
    // ED A0..BF (surrogates), F0 followed by a byte below 90, and anything above U+10FFFF (F4 90
    // and up, or F5 and up).
    if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && c1 < 0xA0) ||
        (n == 3 && c == 0xED && c1 >= 0xA0) || (n == 4 && c == 0xF0 && c1 < 0x90) ||
        (n == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90))))
        return 0;
    return n;
}

// Characters that would break a line or reorder what is read, though valid
// UTF-8: C1 controls (U+0085 is a line break, U+009B a terminal's CSI), the
// line and paragraph separators and the bidirectional controls.
bool forgesLines(const std::string &s, size_t i, size_t n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C2 80..C2 9F encode U+0080..U+009F, the C1 controls.
    if (n == 2)
        return c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (n != 3 || c != 0xE2)
        return false;
    // Only the low 12 bits are kept, which is enough because E2 covers U+2000..U+2FFF. For
    // example, E2 80 A8 gives 0x028, which is U+2028.
    const unsigned code = (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    // U+200E..U+200F, U+2028..U+202E, U+2066..U+2069
    return (code >= 0x0E && code <= 0x0F) || (code >= 0x28 && code <= 0x2E) ||
           (code >= 0x66 && code <= 0x69);
}

void appendCodePoint(std::string &out, const std::string &s, size_t i, size_t n) {
    unsigned code = static_cast<unsigned char>(s[i]) & (n == 2 ? 0x1Fu : 0x0Fu);
    for (size_t k = 1; k < n; ++k)
        code = code << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    char hex[12];
    std::snprintf(hex, sizeof hex, "\\u%04X", code);
    out += hex;
}

// JSON keeps DEL, C1 controls and the separators raw; dump() put them only
// inside strings, where \u escapes mean the same.
std::string jsonSafe(const std::string &line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        // A byte that starts no valid sequence is taken alone, so the loop always advances.
        const size_t n = std::max<size_t>(utf8Length(line, i), 1);
        // DEL is valid one-byte UTF-8 and may stand raw in JSON, so it needs its own test.
        if (line[i] == 0x7F)
            out += "\\u007F";
        else if (n > 1 && forgesLines(line, i, n))
            appendCodePoint(out, line, i, n);
        else
            out.append(line, i, n);
        i += n;
    }
    return out;
}

} // namespace

std::string safeText(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8Length(bytes, i);
        if (n == 1 && c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (n > 1 && !forgesLines(bytes, i, n)) {
            out.append(bytes, i, n);
        } else if (n > 1) {
            appendCodePoint(out, bytes, i, n);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
        // An invalid byte (n of 0) advances by one, so the byte after it is judged afresh.
        i += n > 0 ? n : 1;
    }
    return out;
}

const char *resultWord(Result result) {
    switch (result) {
    case Result::Done:
        return "done";
    case Result::Held:
        return "held";
    case Result::Ignored:
        return "ignored";
    case Result::NoSuchEvent:
        return "no such event";
    case Result::Failed:
        return "failed";
    case Result::Refused:
        return "refused";
    case Result::Malformed:
        return "malformed";
    case Result::Dropped:
        return "dropped";
    }
    return "?";
}

// Done, Held and Ignored are ordinary outcomes; every other result counts as an error.
bool isError(Result result) {
    return result != Result::Done && result != Result::Held && result != Result::Ignored;
}

// A quote or backslash gets a backslash in front of it. Everything else goes through safeText one
// sequence at a time, so an escape such as \x41 made by safeText cannot be confused with those
// four characters in the input, which come out as \\x41.
std::string quoted(const std::string &bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8Length(bytes, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            // An invalid byte goes to safeText alone, which writes it as \xHH.
            const size_t step = n > 0 ? n : 1;
            out += safeText(bytes.substr(i, step));
            i += step;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

std::string isoTime(double secondsSince1970) {
    double whole = std::floor(secondsSince1970);
    // Milliseconds are rounded, and 999.5 or more carries into the next second. For example,
    // 1.9996 gives whole 2 and ms 0, printed as 1970-01-01T00:00:02.000Z.
    auto ms = static_cast<int>(std::lround((secondsSince1970 - whole) * 1000.0));
    if (ms >= 1000) {
        whole += 1;
        ms -= 1000;
    }
    // The civil date of a day count (Howard Hinnant's days-to-civil), so no
    // C library time function, with its platform differences, is needed.
    const auto seconds = static_cast<long long>(whole);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder.
    // For example, -1 gives days 0 and rest -1, which is corrected to day -1 at rest 86399
    // (23:59:59).
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Traced for 1970-01-01 (days 0): days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10,
    // giving day 1, month 1 and year 1970.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[160];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ", year, month,
                  day, rest / 3600, rest / 60 % 60, rest % 60, ms);
    return text;
}

double DecisionLog::wallClock() const { return subprocess::wallClockSeconds(); }

// For each kind with held-back lines, writes one summary line and zeroes the count. With all
// false, a kind still inside its one-second window is skipped, unless the clock went back, so its
// summary comes only after that window ends. note passes true to report every kind at once.
void DecisionLog::reportLeftOut(double now, bool all) {
    for (size_t kind = 0; kind < windows_.size(); ++kind) {
        Window &w = windows_[kind];
        if (w.leftOut == 0 || (!all && now >= w.start && now - w.start < 1.0))
            continue;
        const char *word = resultWord(static_cast<Result>(kind));
        const std::string time = isoTime(now);
        if (json_) {
            nlohmann::ordered_json j = {{"time", time}, {"result", word}, {"left out", w.leftOut}};
            emit(j.dump());
        } else {
            emit(time + " " + std::to_string(w.leftOut) + " more \"" + word +
                 "\" lines left out (at most " + std::to_string(kLogLinesPerKindPerSecond) +
                 " a second)");
        }
        w.leftOut = 0;
    }
}

void DecisionLog::write(const Decision &d) {
    if (!writes(d.result))
        return;
    const double now = wallClock();
    // Windows that have ended are reported before this kind's window may restart below, so the
    // earlier count is written ahead of new lines.
    reportLeftOut(now, false);
    Window &w = windows_[static_cast<size_t>(d.result)];
    // A window restarts at the first line after its second is over, or when the wall clock steps
    // back.
    if (now < w.start || now - w.start >= 1.0) {
        w.start = now;
        w.lines = 0;
    }
    // Past the limit, the line is only counted and appears later in reportLeftOut's summary.
    if (w.lines >= kLogLinesPerKindPerSecond) {
        ++w.leftOut;
        return;
    }
    ++w.lines;
    const std::string time = isoTime(now);
    if (json_) {
        nlohmann::ordered_json j = {{"time", time}, {"source", d.source}};
        if (!d.address.empty())
            j["address"] = d.address;
        if (d.hasTarget) {
            j["action"] = actionWord(d.action);
            j["name"] = d.name;
        }
        j["result"] = resultWord(d.result);
        if (!d.detail.empty())
            j["detail"] = d.detail;
        // Bytes that are not UTF-8 become U+FFFD: every line stays valid JSON.
        emit(jsonSafe(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        return;
    }
    std::string line = time + " " + safeText(d.source);
    if (!d.address.empty())
        line += " " + quoted(d.address);
    if (d.hasTarget)
        line += std::string(" ") + actionWord(d.action) + " " + quoted(d.name);
    line += std::string(": ") + resultWord(d.result);
    if (!d.detail.empty()) // a hint in brackets follows its result
        line += (d.detail[0] == '(' ? " " : ": ") + safeText(d.detail);
    emit(line);
}

// Every held-back count is written before the note, so a note never comes ahead of the summary of
// lines dropped before it. It is flushed right away.
void DecisionLog::note(const std::string &text) {
    reportLeftOut(wallClock(), true);
    const std::string time = isoTime(wallClock());
    if (json_) {
        nlohmann::ordered_json j = {{"time", time}, {"note", text}};
        emit(jsonSafe(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    } else {
        emit(time + " " + safeText(text));
    }
    flush();
}

void DecisionLog::emit(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
}

// Also writes summaries for windows that have ended, so left-out counts appear even when no later
// decision of that kind arrives. ConfirmTimer calls this after each look.
void DecisionLog::flush() {
    reportLeftOut(wallClock(), false);
    if (out_ != nullptr)
        std::fflush(out_);
}

} // namespace wl::relay
