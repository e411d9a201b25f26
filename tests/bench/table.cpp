/*
 * Formats benchmark rows for people and for machines, judges each against its goal, and picks
 * quantiles from raw samples. Print and WriteJson walk the same rows in insertion order and share
 * Row's Ratio, GoalText and Met, so the printed verdict and the JSON one agree. An ideal of 0
 * means there is none: the ratio is then 0, the table shows a dash and the JSON a null.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvan::bench {

namespace {
// Decimals shrink as the magnitude grows, which keeps columns narrow: 123.4 prints as 123, 12.5 as
// 12.50, 0.5 as 0.500.
std::string Number(double v) {
    char b[32];
    if (v == 0)
        std::snprintf(b, sizeof b, "-");
    else if (std::fabs(v) >= 100)
        std::snprintf(b, sizeof b, "%.0f", v);
    else if (std::fabs(v) >= 1)
        std::snprintf(b, sizeof b, "%.2f", v);
    else
        std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // Control characters are dropped, not escaped, so a newline in a note vanishes. The cast
        // keeps UTF-8 bytes, negative where char is signed, from being dropped with them.
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

std::string JsonNumber(double v, bool present) {
    if (!present) return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}
}  // namespace

std::string Row::GoalText() const {
    if (!goalText.empty()) return goalText;
    char b[48];
    switch (goal) {
    case Goal::RatioAtLeast: std::snprintf(b, sizeof b, "ratio >= %g", bound); break;
    case Goal::RatioAtMost: std::snprintf(b, sizeof b, "ratio <= %g", bound); break;
    case Goal::ValueAtMost: std::snprintf(b, sizeof b, "orvan <= %g %s", bound, unit.c_str()); break;
    default: return "";
    }
    return b;
}

bool Row::Met() const {
    switch (goal) {
    case Goal::RatioAtLeast: return ideal > 0 && Ratio() >= bound;
    // Without an ideal Ratio() is 0, which would meet any bound of 0 or more, so ideal > 0 is
    // tested first.
    case Goal::RatioAtMost: return ideal > 0 && Ratio() <= bound;
    case Goal::ValueAtMost: return orvan <= bound;
    default: return true;
    }
}

void Table::Print() const {
    std::printf("%-50s %-7s %10s %10s %7s  %-22s %s\n", "row", "unit", "orvan", "ideal", "ratio", "goal", "");
    for (const Row& r : rows_) {
        const char* verdict = r.goal == Goal::None ? "" : (r.Met() ? "met" : "MISSED");
        std::printf("%-50s %-7s %10s %10s %7s  %-22s %s\n", r.name.c_str(), r.unit.c_str(), Number(r.orvan).c_str(),
                    Number(r.ideal).c_str(), Number(r.Ratio()).c_str(), r.GoalText().c_str(), verdict);
        if (!r.note.empty()) std::printf("    %s\n", r.note.c_str());
    }
}

bool Table::WriteJson(const std::string& path, const std::string& target, const std::string& machine) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "{\n  \"target\": %s,\n  \"machine\": %s,\n  \"rows\": [\n", JsonString(target).c_str(),
                 JsonString(machine).c_str());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        const bool judged = r.goal != Goal::None;
        std::fprintf(f,
                     "    {\"name\": %s, \"unit\": %s, \"orvan\": %s, \"ideal\": %s, \"ratio\": %s, \"goal\": %s, "
                     "\"met\": %s, \"note\": %s}%s\n",
                     JsonString(r.name).c_str(), JsonString(r.unit).c_str(), JsonNumber(r.orvan, true).c_str(),
                     JsonNumber(r.ideal, r.ideal > 0).c_str(), JsonNumber(r.Ratio(), r.ideal > 0).c_str(),
                     JsonString(r.GoalText()).c_str(), judged ? (r.Met() ? "true" : "false") : "null",
                     JsonString(r.note).c_str(), i + 1 < rows_.size() ? "," : "");
    }
    std::fprintf(f, "  ]\n}\n");
    // Buffered rows may reach the disk only here, so a failed close is a failed write.
    return std::fclose(f) == 0;
}

double Quantile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank, no interpolation: four samples at q 0.5 give lround(1.5) = 2, the third
    // smallest.
    const auto at = static_cast<std::size_t>(std::lround(q * static_cast<double>(samples.size() - 1)));
    return samples[at];
}

}  // namespace orvan::bench
