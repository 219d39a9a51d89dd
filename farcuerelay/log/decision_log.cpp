/*
 * Turns relay decisions and notes into log lines, either text or one JSON object each. Each result
 * kind has its own one-second window capped at kLogLinesPerKindPerSecond. Lines over the cap are
 * only counted, and reportLeftOut writes the count as one line once that kind's second ends. The
 * line is written by a write, a note, or a flush.
 */
#include "farcuerelay/log/decision_log.h"

#include <algorithm>
#include <cmath>

#include "clock/clock.h"
#include "text/json_text.h"
#include "text/readable_text.h"

namespace wl::relay {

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

// Only Done, Held and Ignored count as not errors; every other result, even a value outside the
// enum, is still written under --quiet.
bool isError(Result result) {
    return result != Result::Done && result != Result::Held && result != Result::Ignored;
}

// Example: -0.5 gives whole -1 and ms 500, and the time reads 23:59:59.500 of the day before.
std::string isoTime(double secondsSince1970) {
    double whole = std::floor(secondsSince1970);
    auto ms = static_cast<int>(std::lround((secondsSince1970 - whole) * 1000.0));
    // Rounding can reach 1000 ms (0.9996 s rounds to 1000), so that amount is carried into the
    // whole second to keep three digits.
    if (ms >= 1000) {
        whole += 1;
        ms -= 1000;
    }
    // The civil date of a day count (Howard Hinnant's days-to-civil), so no
    // C library time function, with its platform differences, is needed.
    const auto seconds = static_cast<long long>(whole);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest; this moves the
    // rest into 0..86399 and the day back by one.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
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

double DecisionLog::wallClock() const { return clock::wallClockSeconds(); }

// A kind's count is written only when it has one and, unless `all`, its window's second is over or
// the clock went back. The count is then zeroed, so each left-out line is reported once.
void DecisionLog::reportLeftOut(double now, bool all) {
    for (size_t kind = 0; kind < windows_.size(); ++kind) {
        Window &w = windows_[kind];
        if (w.leftOut == 0 || (!all && now >= w.start && now - w.start < 1.0))
            continue;
        const char *word = resultWord(static_cast<Result>(kind));
        const std::string time = isoTime(now);
        if (json_) {
            emit(text::JsonObject()
                     .string("time", time)
                     .string("result", word)
                     .number("left out", static_cast<long long>(w.leftOut))
                     .text());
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
    // Counts of kinds whose second has ended are written before this decision, so they come out in
    // time order.
    reportLeftOut(now, false);
    Window &w = windows_[static_cast<size_t>(d.result)];
    // A new window opens when a second has passed since its start or the clock went back. Within a
    // window, the 101st line of one kind only adds to leftOut.
    if (now < w.start || now - w.start >= 1.0) {
        w.start = now;
        w.lines = 0;
    }
    if (w.lines >= kLogLinesPerKindPerSecond) {
        ++w.leftOut;
        return;
    }
    ++w.lines;
    const std::string time = isoTime(now);
    if (json_) {
        // Bytes that are not UTF-8 become U+FFFD: every line stays valid JSON.
        text::JsonObject j;
        j.string("time", time).string("source", d.source);
        if (!d.address.empty())
            j.string("address", d.address);
        if (d.hasTarget)
            j.string("action", actionWord(d.action)).string("name", d.name);
        j.string("result", resultWord(d.result));
        if (!d.detail.empty())
            j.string("detail", d.detail);
        emit(j.text());
        return;
    }
    std::string line = time + " " + text::readableText(d.source);
    if (!d.address.empty())
        line += " " + text::quotedText(d.address);
    if (d.hasTarget)
        line += std::string(" ") + actionWord(d.action) + " " + text::quotedText(d.name);
    line += std::string(": ") + resultWord(d.result);
    if (!d.detail.empty()) // a hint in brackets follows its result
        line += (d.detail[0] == '(' ? " " : ": ") + text::readableText(d.detail);
    emit(line);
}

void DecisionLog::note(const std::string &note) {
    // Every pending count is written first, even that of a window still open, so the note comes
    // after all the lines before it. The note is then flushed at once.
    reportLeftOut(wallClock(), true);
    const std::string time = isoTime(wallClock());
    if (json_)
        emit(text::JsonObject().string("time", time).string("note", note).text());
    else
        emit(time + " " + text::readableText(note));
    flush();
}

void DecisionLog::emit(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
}

// WatchTimer calls this after every tick, so a kind that goes quiet still has its count reported
// soon after its second ends.
void DecisionLog::flush() {
    reportLeftOut(wallClock(), false);
    if (out_ != nullptr)
        std::fflush(out_);
}

} // namespace wl::relay
