/*
 * Sends a finished prediction to the renderer of the format asked for and works out the figures
 * that sum it up. The figures are counted afresh from the caller records on each call, so nothing
 * is cached and the prediction stays as it was. Ordered maps do the grouping, which keeps levels
 * and reasons in the same order however the callers are arranged.
 */
#include "voran/report/render.h"

#include <algorithm>
#include <map>

namespace voran_report {

void render(const Prediction& p, Format format, bool list_callers, std::ostream& out) {
  switch (format) {
    case Format::TEXT: render_text(p, list_callers, out); break;
    case Format::CSV: render_csv(p, out); break;
    case Format::JSON: render_json(p, out); break;
    case Format::HTML: render_html(p, list_callers, out); break;
  }
}

std::vector<LevelRow> level_rows(const Prediction& p) {
  std::map<char, LevelRow> rows;
  for (const CallerPrediction& c : p.callers) {
    LevelRow& row = rows[c.level];
    row.level = c.level;
    ++row.callers;
    char after = c.level;
    switch (c.outcome) {
      case Outcome::UP: ++row.up; after = c.new_level; break;
      case Outcome::DOWN: ++row.down; after = c.new_level; break;
      case Outcome::EXEMPT: ++row.exempt; break;
      case Outcome::ERROR: ++row.errors; break;
      case Outcome::UNCHANGED:
      // A caller adds to exactly one of the five outcome counts, so together they make up the
      // row's callers.
      case Outcome::UNDECIDED: ++row.unchanged; break;
    }
    // This may create the row of a level nobody holds now. One caller going up from C to D leaves
    // C with callers 1, up 1, after 0, and gives D callers 0, after 1.
    LevelRow& to = rows[after];
    to.level = after;
    ++to.after;
  }
  std::vector<LevelRow> list;
  for (const auto& [level, row] : rows) list.push_back(row);
  return list;
}

LevelRow totals(const std::vector<LevelRow>& rows) {
  LevelRow t;
  for (const LevelRow& r : rows) {
    t.callers += r.callers;
    t.after += r.after;
    t.up += r.up;
    t.down += r.down;
    t.unchanged += r.unchanged;
    t.exempt += r.exempt;
    t.errors += r.errors;
  }
  return t;
}

std::vector<Histogram> histograms(const Prediction& p) {
  std::map<char, std::vector<int>> by_level;
  for (const CallerPrediction& c : p.callers) {
    if (!c.judged) continue;
    std::vector<int>& h = by_level[c.level];
    // The vector grows only to reach a count that is then raised, so it is never empty and its
    // last entry is at least 1.
    if (h.size() <= static_cast<size_t>(c.areas)) h.resize(static_cast<size_t>(c.areas) + 1, 0);
    ++h[static_cast<size_t>(c.areas)];
  }
  std::vector<Histogram> list;
  for (auto& [level, callers] : by_level) list.push_back(Histogram{level, callers});
  return list;
}

std::vector<std::pair<std::string, int>> error_reasons(const Prediction& p) {
  std::map<std::string, int> by_note;
  for (const CallerPrediction& c : p.callers) {
    if (c.outcome == Outcome::ERROR) ++by_note[c.note];
  }
  std::vector<std::pair<std::string, int>> list(by_note.begin(), by_note.end());
  // The map has already sorted by note, and the stable sort keeps that order among reasons with
  // equal counts.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return list;
}

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::UNCHANGED: return "unchanged";
    case Outcome::UP: return "up";
    case Outcome::DOWN: return "down";
    case Outcome::EXEMPT: return "exempt";
    case Outcome::ERROR: return "error";
    case Outcome::UNDECIDED: return "undecided";
  }
  return "";
}

std::string options_text(const Prediction& p) {
  std::string text = p.trigger != 0 ? "/C" + std::to_string(p.trigger) + " " : "";
  text += "/A" + p.levels;
  if (p.sweep_from != 0) text += " --sweep " + std::to_string(p.sweep_from) + "-" + std::to_string(p.sweep_to);
  return text;
}

}  // namespace voran_report
