// The benchmark table: one row per measurement, the driver's figure beside
// the ideal measured in the same run, printed and written as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::bench {

// How a row's ratio (orvan / ideal, or orvan alone) is judged.
enum class Goal { None, RatioAtLeast, RatioAtMost, ValueAtMost };

struct Row {
    std::string name;
    std::string unit;
    double orvan = 0;
    double ideal = 0;  // 0: none
    Goal goal = Goal::None;
    double bound = 0;
    std::string goalText;  // when the bound alone does not say it
    std::string note;

    double Ratio() const { return ideal > 0 ? orvan / ideal : 0; }
    std::string GoalText() const;
    bool Met() const;
};

class Table {
public:
    void Add(Row row) { rows_.push_back(std::move(row)); }
    const std::vector<Row>& rows() const { return rows_; }
    void Print() const;
    // The rows with the run's target and machine; false when the file
    // could not be written.
    bool WriteJson(const std::string& path, const std::string& target, const std::string& machine) const;

private:
    std::vector<Row> rows_;
};

// The q-quantile (0..1) of the samples, which it sorts.
double Quantile(std::vector<double>& samples, double q);
inline double Median(std::vector<double>& samples) { return Quantile(samples, 0.5); }

}  // namespace orvan::bench
