// The JSON report: an object with summary and callers (and sweep, and
// warnings).

#include <nlohmann/json.hpp>

#include "voran/report/render.h"
#include "version.h"

namespace voran_report {

namespace {

using nlohmann::json;

// A string on purpose: the library stores a bare char as a number.
json level_json(char level) { return std::string(1, level); }

json summary_json(const Prediction& p) {
  std::vector<LevelRow> rows = level_rows(p);
  LevelRow t = totals(rows);
  bool decided = p.trigger != 0;  // without /Cn no move is judged: the sweep has them
  // null and not 0 without a trigger, so that a reader can tell moves not judged from nobody
  // moving; callers, exempt and errors are known either way.
  auto moved = [decided](int n) { return decided ? json(n) : json(nullptr); };
  json levels = json::array();
  for (const LevelRow& r : rows) {
    levels.push_back({{"level", level_json(r.level)}, {"callers", r.callers}, {"after", moved(r.after)},
                      {"up", moved(r.up)}, {"down", moved(r.down)}, {"exempt", r.exempt}, {"errors", r.errors}});
  }
  // Starts as an object so that no levels give {} and not null. Each level's value is an array
  // indexed by areas counted: [4,0,2] is 4 callers with none and 2 with two.
  json histogram = json::object();
  for (const Histogram& h : histograms(p)) histogram[std::string(1, h.level)] = h.callers;
  json s = {{"callers", t.callers}, {"exempt", t.exempt}, {"errors", t.errors},
            {"levels", levels},     {"histogram", histogram}};
  s["up"] = moved(t.up);
  s["down"] = moved(t.down);
  s["unchanged"] = moved(t.unchanged);
  return s;
}

json caller_json(const CallerPrediction& c) {
  json j = {{"name", c.name},
            {"record", c.record},
            {"number", c.number},
            {"level", level_json(c.level)},
            {"exempt", c.exempt},
            {"outcome", outcome_name(c.outcome)}};
  // These keys stay in every caller's object, with null for no value: the areas of a caller not
  // judged, a level that does not change, an exit not decided.
  j["areas"] = c.judged ? json(c.areas) : json(nullptr);
  j["new_level"] = c.new_level != 0 ? level_json(c.new_level) : json(nullptr);
  j["exit"] = c.outcome == Outcome::UNDECIDED ? json(nullptr) : json(c.exit_code);
  j["note"] = c.note.empty() ? json(nullptr) : json(c.note);
  return j;
}

}  // namespace

void render_json(const Prediction& p, std::ostream& out) {
  // A list of pairs that each start with a string becomes an object, so options needs its double
  // braces even for one key; trigger is added below.
  json report = {{"version", VORAN_VERSION},
                 {"options", {{"levels", p.levels}}},
                 {"host", {{"gtpath", p.gtpath}, {"lanpath", p.lanpath}, {"public_lines", p.public_lines},
                           {"areas_read", p.areas_read}}},
                 {"summary", summary_json(p)},
                 {"warnings", p.warnings}};
  report["options"]["trigger"] = p.trigger != 0 ? json(p.trigger) : json(nullptr);
  json callers = json::array();
  for (const CallerPrediction& c : p.callers) callers.push_back(caller_json(c));
  report["callers"] = std::move(callers);
  // Unlike the nulls above, the key itself is absent when no sweep was asked for.
  if (p.sweep_from != 0) {
    json sweep = json::array();
    for (int t = p.sweep_from; t <= p.sweep_to; ++t) {
      Moves m = moves_at(p, t);
      sweep.push_back({{"trigger", t}, {"up", m.up}, {"down", m.down}});
    }
    report["sweep"] = std::move(sweep);
  }
  // Names are the host's bytes, not always UTF-8: a stray byte becomes U+FFFD.
  out << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace voran_report
