#include "tools/pack/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace ravel::pack {

namespace {

// A terminal that does not say how wide it is gets the classic width.
constexpr size_t kDefaultWidth = 80;
constexpr size_t kBarMax = 30;
constexpr size_t kBarMin = 10;
// A bar moves at most ten times a second: drawing costs the terminal more
// than the step it shows.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

size_t columnsOf(FILE* out) {
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultWidth;
}

// The widest formatBytes below 1000 GB: "999 bytes".
constexpr size_t kBytesWidth = 9;

std::string amounts(uint64_t done, uint64_t total) {
    return total == 0 ? formatBytes(done) : formatBytes(done) + " of " + formatBytes(total);
}

// "  7%" to "100%".
std::string percentOf(uint64_t done, uint64_t total) {
    const std::string percent = std::to_string(std::min(done, total) * 100 / total) + "%";
    return std::string(4 - percent.size(), ' ') + percent;
}

// "[#####     ]", width characters between the brackets.
std::string bar(uint64_t done, uint64_t total, size_t width) {
    const size_t filled = static_cast<size_t>(std::min(done, total) * width / total);
    return "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "]";
}

// The step cut to room characters, its end marked "...".
std::string fitted(const std::string& step, size_t room) {
    if (step.size() <= room) return step;
    return room <= 3 ? std::string(room, '.') : step.substr(0, room - 3) + "...";
}

size_t less(size_t a, size_t b) { return a > b ? a - b : 0; }

// The line for usable columns. What goes when room is short: first the bar,
// then the amounts, then the end of the step's name. The choice depends on
// the step and the total only (the amounts are given their widest), so that
// the line does not jump about while the amounts grow.
std::string layout(const std::string& step, uint64_t done, uint64_t total, size_t usable) {
    const std::string amount = amounts(done, total);
    const size_t amountRoom = total == 0 ? kBytesWidth : kBytesWidth + 4 + formatBytes(total).size();
    const size_t stepAndAmounts = step.size() + 2 + amountRoom;
    if (total == 0) return fitted(step, less(usable, amountRoom + 2)) + "  " + amount;
    const std::string percent = percentOf(done, total);
    // step, bar, percent, amounts: the bar and its spaces take 9 columns more than its width.
    const size_t barWidth = std::min(less(usable, stepAndAmounts + 9), kBarMax);
    if (barWidth >= kBarMin) return step + "  " + bar(done, total, barWidth) + " " + percent + "  " + amount;
    if (stepAndAmounts + 6 <= usable) return step + "  " + percent + "  " + amount;
    return fitted(step, less(usable, 6)) + "  " + percent;
}

}  // namespace

ProgressLine::ProgressLine(FILE* out)
    : out_(out), terminal_(isatty(fileno(out)) == 1), width_(terminal_ ? columnsOf(out) : kDefaultWidth) {}

void ProgressLine::show(const std::string& step, uint64_t done, uint64_t total) {
    const bool newStep = step != step_;
    step_ = step;
    if (!terminal_) {
        if (!newStep) return;
        fprintf(out_, "%s%s\n", step.c_str(), total == 0 ? "" : (" (" + formatBytes(total) + ")").c_str());
        fflush(out_);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool finished = total != 0 && done >= total;
    if (!newStep && !finished && now - lastDrawn_ < kRedrawEvery) return;
    lastDrawn_ = now;
    draw(done, total);
}

void ProgressLine::draw(uint64_t done, uint64_t total) {
    // One column stays free: a line as wide as the terminal wraps on some.
    const size_t usable = width_ > 1 ? width_ - 1 : 1;
    std::string line = layout(step_, done, total, usable);
    if (line.size() > usable) line.resize(usable);
    const size_t length = line.size();
    // Spaces cover what is left of a longer line before.
    if (length < drawn_) line += std::string(drawn_ - length, ' ');
    fprintf(out_, "\r%s", line.c_str());
    fflush(out_);
    drawn_ = length;
}

void ProgressLine::clear() {
    if (!terminal_ || drawn_ == 0) return;
    fprintf(out_, "\r%s\r", std::string(drawn_, ' ').c_str());
    fflush(out_);
    drawn_ = 0;
}

std::string formatBytes(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000;
    size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string formatDuration(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    char text[32];
    if (seconds < 59.95) {
        snprintf(text, sizeof text, "%.1f s", seconds);
    } else {
        const long whole = static_cast<long>(seconds + 0.5);
        snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace ravel::pack
