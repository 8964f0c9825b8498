// The report's outputs: text (the default), CSV, JSON and one self-contained
// HTML page, all drawn from the same figures.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "voran/report/predict.h"

namespace voran_report {

enum class Format { TEXT, CSV, JSON, HTML };

// list_callers: one line (row) per caller in text and HTML; CSV and JSON
// always hold every caller.
void render(const Prediction& p, Format format, bool list_callers, std::ostream& out);

// ---- The figures every format shows ----

// Callers per level now and after the run, and what happens to them.
struct LevelRow {
  char level = 0;
  int callers = 0;  // at this level now
  int after = 0;    // at this level after their next run
  int up = 0, down = 0, unchanged = 0, exempt = 0, errors = 0;
};
std::vector<LevelRow> level_rows(const Prediction& p);
LevelRow totals(const std::vector<LevelRow>& rows);

// The judged callers of one level by the public areas counted:
// callers[n] have n areas.
struct Histogram {
  char level = 0;
  std::vector<int> callers;
};
std::vector<Histogram> histograms(const Prediction& p);

// Why runs would fail, with how many callers each, most first.
std::vector<std::pair<std::string, int>> error_reasons(const Prediction& p);

const char* outcome_name(Outcome o);
// The VORAN options the report was asked about, as a sysop writes them.
std::string options_text(const Prediction& p);

void render_text(const Prediction& p, bool list_callers, std::ostream& out);
void render_csv(const Prediction& p, std::ostream& out);
void render_json(const Prediction& p, std::ostream& out);
void render_html(const Prediction& p, bool list_callers, std::ostream& out);

}  // namespace voran_report
