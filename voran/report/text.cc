// The text report, and CSV.

#include <algorithm>
#include <cstdio>
#include <string>

#include "voran/report/render.h"
#include "version.h"

namespace voran_report {

namespace {

// printf into a string, for the fixed-width columns.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  // Text past 255 characters is cut, the line's newline with it, so callers stream text of unknown
  // length, such as notes, separately. The arguments go to a C variadic function: strings must be
  // passed as c_str().
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string bar(int n, int most, int width, char c) {
  if (most <= 0 || n <= 0) return "";
  // The length is rounded down but is at least one mark, so a small count stays visible: with most
  // 500 and width 40, 250 gives 20 marks and 1 gives 1 mark, not 0.
  return std::string(static_cast<size_t>(std::max(1, n * width / most)), c);
}

std::string level_text(char level) {
  // A space, a control character or a byte above 126 is shown in hex. The cast keeps a negative
  // char from being widened to eight hex digits: byte E9 prints as 0xE9.
  if (level > ' ' && level < 127) return std::string(1, level);
  return format("0x%02X", static_cast<unsigned char>(level));
}

// Without /Cn no trigger is judged: the table leaves out the moves, which
// the sweep gives for each trigger.
void summary(const Prediction& p, std::ostream& out) {
  std::vector<LevelRow> rows = level_rows(p);
  bool moves = p.trigger != 0;
  // The heading and the two row formats in line must be changed together, or the columns no longer
  // match. Unchanged callers have no column and appear only in the sentence under the table.
  out << (moves ? "level  callers    after       up     down   exempt   errors\n"
                : "level  callers   exempt   errors\n");
  auto line = [&](const std::string& name, const LevelRow& r) {
    if (!moves) {
      out << format("%-5s %8d %8d %8d\n", name.c_str(), r.callers, r.exempt, r.errors);
      return;
    }
    out << format("%-5s %8d %8d %8d %8d %8d %8d\n", name.c_str(), r.callers, r.after, r.up, r.down, r.exempt,
                  r.errors);
  };
  for (const LevelRow& r : rows) line(level_text(r.level), r);
  LevelRow t = totals(rows);
  line("all", t);
  out << "\n";
  if (!moves) out << "No /Cn given: the moves of each trigger are in the sweep below.\n\n";
  if (moves) {
    out << "Moves up: " << t.up << "   moves down: " << t.down << "   unchanged: " << t.unchanged
        << "   exempt: " << t.exempt << "   errors (exit 99): " << t.errors << "\n\n";
  }
  std::vector<std::pair<std::string, int>> reasons = error_reasons(p);
  if (reasons.empty()) return;
  out << "Runs that would fail (exit 99):\n";
  for (const auto& [why, callers] : reasons) out << format("%8d  ", callers) << why << "\n";
  out << "\n";
}

// The histogram of each level, the trigger marked between the counts that
// fall short of it and those that reach it.
void histogram_text(const Prediction& p, std::ostream& out) {
  std::vector<Histogram> all = histograms(p);
  if (all.empty()) return;
  out << "Public areas counted, per level";
  if (p.trigger != 0) out << " (the trigger /C" << p.trigger << " marked)";
  out << ":\n";
  for (const Histogram& h : all) {
    // Safe to dereference, as histograms makes an entry for a level only when it has a judged
    // caller; for the same reason most is at least 1.
    int most = *std::max_element(h.callers.begin(), h.callers.end());
    out << "\nlevel " << level_text(h.level) << "\n";
    // The rows run on to the trigger even when nobody reaches it. With counts up to 3 and trigger
    // 5, rows 4 and 5 are printed with 0 callers and the mark stands between them.
    int last = std::max(static_cast<int>(h.callers.size()) - 1, p.trigger);
    for (int n = 0; n <= last; ++n) {
      if (p.trigger != 0 && n == p.trigger) out << "  ------------ trigger /C" << p.trigger << " ------------\n";
      int callers = n < static_cast<int>(h.callers.size()) ? h.callers[static_cast<size_t>(n)] : 0;
      out << format("%5d |%-40s %d\n", n, bar(callers, most, 40, '#').c_str(), callers);
    }
  }
  out << "\n";
}

void sweep_text(const Prediction& p, std::ostream& out) {
  if (p.sweep_from == 0) return;
  out << "What each trigger would do (+ moves up, - moves down):\n\ntrigger       up     down\n";
  // A first pass finds the largest sum of moves, so that the bars of all triggers share one scale
  // and the two bars of a line together take at most 40 places. With most 100, 30 up and 20 down
  // give 12 plus signs and 8 minus signs. Starting at 1 keeps the scale above zero when nothing
  // moves.
  int most = 1;
  for (int t = p.sweep_from; t <= p.sweep_to; ++t) {
    Moves m = moves_at(p, t);
    most = std::max(most, m.up + m.down);
  }
  for (int t = p.sweep_from; t <= p.sweep_to; ++t) {
    Moves m = moves_at(p, t);
    out << format("/C%-4d %8d %8d  %s%s\n", t, m.up, m.down, bar(m.up, most, 40, '+').c_str(),
                  bar(m.down, most, 40, '-').c_str());
  }
  out << "\n";
}

// A caller who never reached the decision has areas 0 by default; the dash tells that apart from a
// census that counted none.
std::string areas_text(const CallerPrediction& c) { return c.judged ? std::to_string(c.areas) : "-"; }
std::string new_level_text(const CallerPrediction& c) { return c.new_level != 0 ? level_text(c.new_level) : "-"; }
std::string exit_text(const CallerPrediction& c) {
  // The exit code of an undecided caller is only the field's default 0, which would read as a
  // result.
  return c.outcome == Outcome::UNDECIDED ? "-" : std::to_string(c.exit_code);
}

void callers_text(const Prediction& p, std::ostream& out) {
  // The widths repeat those of the row format below, and the two must stay equal.
  out << format("%-30s %6s %10s %5s %5s %3s %4s  %-9s %s\n", "name", "record", "number", "level", "areas", "new",
                "exit", "outcome", "note");
  for (const CallerPrediction& c : p.callers) {
    out << format("%-30s %6u %10u %5s %5s %3s %4s  %-9s ", c.name.c_str(), c.record, c.number,
                  level_text(c.level).c_str(), areas_text(c).c_str(), new_level_text(c).c_str(),
                  exit_text(c).c_str(), outcome_name(c.outcome))
        << c.note << "\n";
  }
  out << "\n";
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  // Quotes inside the field are doubled, so a "b" c becomes "a ""b"" c".
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

void render_text(const Prediction& p, bool list_callers, std::ostream& out) {
  out << "voran-report " << VORAN_VERSION << ": what VORAN " << options_text(p)
      << " would do at each caller's next logoff\n";
  out << "GTPATH " << p.gtpath << ", USER.CTL in " << p.lanpath << "; " << p.callers.size() << " live callers, "
      << p.public_lines << " public-area lines, " << p.areas_read << " area databases read\n\n";
  summary(p, out);
  histogram_text(p, out);
  // The summary's line for a missing /Cn points to the sweep below, so this has to come after it.
  sweep_text(p, out);
  if (list_callers) callers_text(p, out);
  for (const std::string& w : p.warnings) out << "warning: " << w << "\n";
}

void render_csv(const Prediction& p, std::ostream& out) {
  // A sweep replaces the caller rows, so the output holds a single table with one heading.
  if (p.sweep_from != 0) {
    out << "trigger,up,down\n";
    for (int t = p.sweep_from; t <= p.sweep_to; ++t) {
      Moves m = moves_at(p, t);
      out << t << "," << m.up << "," << m.down << "\n";
    }
    return;
  }
  out << "name,record,number,level,areas,new_level,exempt,exit,outcome,note\n";
  for (const CallerPrediction& c : p.callers) {
    // Levels are written as the raw character, not in hex as in the text report, and are quoted if
    // that character is a comma or a quote. Values that do not apply are left empty where the text
    // report has a dash.
    out << csv_field(c.name) << "," << c.record << "," << c.number << "," << csv_field(std::string(1, c.level))
        << "," << (c.judged ? std::to_string(c.areas) : "") << ","
        << (c.new_level != 0 ? csv_field(std::string(1, c.new_level)) : "") << "," << (c.exempt ? "true" : "false")
        << "," << (c.outcome == Outcome::UNDECIDED ? "" : std::to_string(c.exit_code)) << ","
        << outcome_name(c.outcome) << "," << csv_field(c.note) << "\n";
  }
}

}  // namespace voran_report
