// The HTML report: one page that opens from a file, its charts inline SVG,
// its style inline, nothing fetched from anywhere. Its one script (sorting
// and filtering the tables) is inline too and allowed by its hash in the
// page's content security policy; without it the page shows the same.

#include <algorithm>
#include <cstdio>
#include <string>

#include "dos/dos.h"
#include "voran/report/chart.h"
#include "voran/report/render.h"
#include "version.h"

namespace voran_report {

namespace {

const auto esc = html_escape;

// The raw character, which may be one that HTML treats as markup, so it is escaped where it is
// written: by esc here, or by bar_chart for captions and labels.
std::string level_name(char level) { return std::string(1, level); }

// The report's time as the page shows it, in the host's local time.
std::string when(int32_t time) {
  // The fields count as in C's tm, years from 1900 and months from 0, hence the additions below.
  dos::LocalTime t = dos::local_time(time);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", 1900 + t.year, t.mon + 1, t.mday, t.hour, t.min);
  return buf;
}

// Writes text as it comes, so a cell for text from the host needs esc around it first; cls is a
// class name from this code.
std::string cell(const std::string& text, const char* cls = nullptr) {
  return cls != nullptr ? "<td class=\"" + std::string(cls) + "\">" + text + "</td>" : "<td>" + text + "</td>";
}

std::string cell(int n) { return cell(std::to_string(n)); }

// A header row; a name after '|' is the column's class (columns a narrow
// screen leaves out are "wide").
std::string head(const std::vector<std::string>& names) {
  std::string s = "<thead><tr>";
  for (const std::string& n : names) {
    // "directory|path" becomes the heading "directory" with class path; a name without the bar
    // gets no class.
    size_t bar = n.find('|');
    s += bar == std::string::npos ? "<th>" + esc(n) + "</th>"
                                  : "<th class=\"" + n.substr(bar + 1) + "\">" + esc(n.substr(0, bar)) + "</th>";
  }
  return s + "</tr></thead>";
}

void reasons_html(const Prediction& p, std::ostream& out) {
  std::vector<std::pair<std::string, int>> reasons = error_reasons(p);
  // Without errors nothing is written, not even the head, so summary_html can call this in both of
  // its branches.
  if (reasons.empty()) return;
  out << "<table class=\"reasons\">" << head({"callers", "why their runs would fail (exit 99)"}) << "<tbody>\n";
  for (const auto& [why, callers] : reasons) out << "<tr>" << cell(callers) << cell(esc(why)) << "</tr>\n";
  out << "</tbody></table>\n";
}

void summary_html(const Prediction& p, std::ostream& out) {
  std::vector<LevelRow> rows = level_rows(p);
  // No level table or chart here, since after, up and down have no value without a trigger; the
  // reasons still follow, as errors do not depend on one.
  if (p.trigger == 0) {  // no trigger judged: the sweep alone tells the moves
    out << "<p class=\"totals\">No /Cn given: the moves of each trigger are in the sweep below.</p>\n";
    reasons_html(p, out);
    return;
  }
  out << "<h2>Callers per level</h2>\n<div class=\"pair\"><div class=\"table\"><table class=\"sortable\">"
      << head({"level", "callers", "after", "up", "down", "exempt", "errors"}) << "<tbody>\n";
  auto row = [&](const std::string& name, const LevelRow& r) {
    out << "<tr>" << cell(esc(name)) << cell(r.callers) << cell(r.after) << cell(r.up) << cell(r.down)
        << cell(r.exempt) << cell(r.errors) << "</tr>\n";
  };
  for (const LevelRow& r : rows) row(level_name(r.level), r);
  LevelRow t = totals(rows);
  // The totals go into tfoot because the script's sorting moves the rows of the first tbody alone,
  // which leaves this line at the bottom.
  out << "</tbody><tfoot>";
  row("all", t);
  out << "</tfoot></table>\n";
  out << "<p class=\"totals\"><b>" << t.up << "</b> would move up, <b>" << t.down << "</b> down; " << t.unchanged
      << " unchanged, " << t.exempt << " exempt, " << t.errors << " errors (exit 99).</p>\n";
  reasons_html(p, out);
  out << "</div>";
  // Both series must exist, empty, before the loop pushes into them by index; the loop then adds
  // one label and one count to each per level, as bar_chart needs lists of equal length.
  BarChart b{"levels", "Callers per level, now and after their next run", "level", "callers", {}, {{}, {}},
             {"now", "after"}, {"now", "after"}, -1, ""};
  for (const LevelRow& r : rows) {
    b.labels.push_back(level_name(r.level));
    b.series[0].push_back(r.callers);
    b.series[1].push_back(r.after);
  }
  out << bar_chart(b) << "</div>\n";
}

// A chart per level, and beside them one table of the same counts.
void histograms_html(const Prediction& p, std::ostream& out) {
  std::vector<Histogram> all = histograms(p);
  if (all.empty()) return;
  // One length for all levels, so that charts and table line up. It takes in the trigger even
  // where no caller counted that many: trigger 3 with counts only up to 2 gives max(4, 3) = 4
  // rows, 0 to 3, and the marker has a group to stand before.
  size_t last = static_cast<size_t>(p.trigger + 1);
  for (const Histogram& h : all) last = std::max(last, h.callers.size());
  out << "<h2>Public areas counted</h2>\n<div class=\"charts\">";
  for (const Histogram& h : all) {
    // The id uses the character's number, as bar_chart does not escape ids: level A gives
    // histogram-65.
    BarChart b{"histogram-" + std::to_string(static_cast<unsigned char>(h.level)),
               "Level " + level_name(h.level) + ": callers by public areas counted", "public areas counted",
               "callers", {}, {{}}, {"count"}, {"callers"}, -1, ""};
    for (size_t n = 0; n < last; ++n) {
      b.labels.push_back(std::to_string(n));
      // h.callers[n] is the number of callers with n areas; past the end of the list that is 0.
      b.series[0].push_back(n < h.callers.size() ? h.callers[n] : 0);
    }
    if (p.trigger != 0) {
      // The line stands on the left edge of the trigger's group, so the callers who reach /Cn are
      // to its right.
      b.marker = p.trigger;
      b.marker_label = "/C" + std::to_string(p.trigger);
    }
    out << bar_chart(b);
  }
  out << "<div class=\"table\"><table class=\"sortable\" id=\"counted\">";
  std::vector<std::string> names{"areas"};
  for (const Histogram& h : all) names.push_back("level " + level_name(h.level));
  out << head(names) << "<tbody>\n";
  for (size_t n = 0; n < last; ++n) {
    out << "<tr" << (p.trigger != 0 && n == static_cast<size_t>(p.trigger) ? " class=\"at-trigger\"" : "") << ">"
        << cell(static_cast<int>(n));
    for (const Histogram& h : all) out << cell(n < h.callers.size() ? h.callers[n] : 0);
    out << "</tr>\n";
  }
  out << "</tbody></table>";
  if (p.trigger != 0) out << "<p class=\"hint\">From the marked row on, callers reach /C" << p.trigger << ".</p>";
  out << "</div></div>\n";
}

void sweep_html(const Prediction& p, std::ostream& out) {
  // sweep_from 0 means that no sweep was asked for.
  if (p.sweep_from == 0) return;
  out << "<h2>What each trigger would do</h2>\n<div class=\"pair\"><div class=\"table\"><table class=\"sortable\">"
      << head({"trigger", "up", "down"}) << "<tbody>\n";
  BarChart b{"sweep", "Callers moved, by trigger", "trigger", "callers", {}, {{}, {}}, {"up", "down"}, {"up", "down"}, -1, ""};
  // Both ends are included. moves_at goes through all callers again for each trigger and uses
  // their counted areas, not p.trigger, so the sweep works without /Cn too.
  for (int t = p.sweep_from; t <= p.sweep_to; ++t) {
    Moves m = moves_at(p, t);
    out << "<tr>" << cell("/C" + std::to_string(t)) << cell(m.up) << cell(m.down) << "</tr>\n";
    b.labels.push_back("/C" + std::to_string(t));
    b.series[0].push_back(m.up);
    b.series[1].push_back(m.down);
  }
  out << "</tbody></table></div>" << bar_chart(b) << "</div>\n";
}

// The public areas: what each admits, holds and counts for.
void areas_html(const Prediction& p, std::ostream& out) {
  if (p.areas.empty()) return;
  // Empty without a trigger, and then also the sign to leave out the last column, here in the head
  // and below in the rows.
  std::string at = p.trigger != 0 ? "at /C" + std::to_string(p.trigger) : "";
  std::vector<std::string> names{"area", "directory|path", "access|wide", "admits", "records", "callers", "counts for"};
  if (!at.empty()) names.push_back(at + "|wide");
  out << "<h2>Public areas</h2>\n<div class=\"table\"><table class=\"sortable areas\">" << head(names) << "<tbody>\n";
  for (const AreaRow& a : p.areas) {
    out << "<tr>" << cell(esc(a.title)) << cell(esc(a.directory), "path") << cell(esc(a.access), "wide")
        << cell(esc(a.levels));
    if (!a.read) {
      // The note spans what follows the first four cells: 7 columns less 4 is 3, or 4 with the
      // trigger's column. A change to the columns must keep that 4 in step with the cells written
      // above.
      out << "<td colspan=\"" << names.size() - 4 << "\" class=\"note\">"
          << (a.levels.empty() ? "admits no judged caller: not read" : "its database could not be read") << "</td></tr>\n";
      continue;
    }
    out << cell(a.records) << cell(a.callers) << cell(static_cast<int>(a.counted.size()));
    if (!at.empty()) {
      // counted holds indexes into p.callers. With trigger 5, a caller with 5 areas is included
      // and one with 6 is not, as losing one counted line would still leave the latter at the
      // trigger.
      auto exactly = std::count_if(a.counted.begin(), a.counted.end(),
                                   [&](int c) { return p.callers[static_cast<size_t>(c)].areas == p.trigger; });
      out << cell(std::to_string(exactly), "wide");
    }
    out << "</tr>\n";
  }
  out << "</tbody></table></div>\n<p class=\"hint\">records: the live records of its database; callers: the "
         "callers VORAN judges whose record there is live; counts for: those of them whose level it admits";
  if (!at.empty()) out << "; " << esc(at) << ": those of them with exactly " << p.trigger << " areas, whom it keeps at the trigger";
  out << ".</p>\n";
}

void callers_html(const Prediction& p, std::ostream& out) {
  // The class filterable makes the script put its search box before the table's enclosing div.
  out << "<h2>Callers</h2>\n<div class=\"table\"><table class=\"sortable filterable callers\">"
      << head({"name", "record|wide", "number|wide", "level", "areas", "new|wide", "exit|wide", "outcome",
               "last call|wide", "days since", "note|note"})
      << "<tbody>\n";
  for (const CallerPrediction& c : p.callers) {
    // The outcome's name doubles as the row's class, so it has to match the tr.up, tr.down and
    // tr.error rules of STYLE for the row to be coloured.
    out << "<tr class=\"" << outcome_name(c.outcome) << "\">" << cell(esc(c.name)) << cell(std::to_string(c.record), "wide")
        << cell(std::to_string(c.number), "wide") << cell(esc(level_name(c.level)))
        << cell(c.judged ? std::to_string(c.areas) : "")
        << cell(c.new_level != 0 ? esc(level_name(c.new_level)) : "", "wide")
        << cell(c.outcome == Outcome::UNDECIDED ? "" : std::to_string(c.exit_code), "wide")
        << cell(outcome_name(c.outcome)) << cell(esc(c.last_call), "wide")
        << cell(c.days_since >= 0 ? std::to_string(c.days_since) : "") << cell(esc(c.note), "note") << "</tr>\n";
  }
  out << "</tbody></table></div>\n";
}

// Class names tie this to the markup of chart.cc as well as to the tables. A series class needs
// two rules, a fill for its bars and a background for its key, as with .up and span.up. The
// columns of class wide vanish at 700 px or less. The raw string ends at the first closing bracket
// followed by a double quote, so the text cannot contain that pair.
constexpr char STYLE[] = R"(body{font:14px/1.4 sans-serif;margin:1em;color:#222}
h1{font-size:1.4em;margin:0}h2{font-size:1.1em;margin-top:1.6em}.sub{margin:.2em 0 1em}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}
td:first-child,th:first-child{text-align:left}.note,.path,table.reasons td{text-align:left}
table.reasons td:first-child{text-align:right}tfoot td{font-weight:bold}td.path{word-break:break-all}
tr.up td{background:#eaf6ea}tr.down td{background:#fbeaea}tr.error td{background:#fff4d6}tr.at-trigger td{border-top:2px solid #c00}
.table{max-width:100%;overflow-x:auto}.hint{color:#555;font-size:.9em}
.pair{display:grid;grid-template-columns:minmax(0,auto) minmax(0,1fr);gap:1.5em;align-items:start}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,26em),1fr));gap:1em 1.5em}
figure{margin:0}.plot{display:flex}svg.bars{flex:1;min-width:0;width:100%;background:#fff}
.ytitle,.xtitle{font-size:12px;color:#444}.xtitle{text-align:center}figcaption{margin-bottom:.3em}
svg text{font:12px sans-serif;fill:#444}text.value{fill:#222}text.marker{fill:#c00}
.axis{stroke:#888}.grid{stroke:#e4e4e4}.trigger{stroke:#c00;stroke-width:2;stroke-dasharray:5 3}
.now,.count{fill:#4a78b5}.after{fill:#9bbbe0}.up{fill:#3a9a4a}.down{fill:#c0473a}
.key{display:inline-block;width:.9em;height:.9em;margin:0 .3em 0 1em;vertical-align:middle}
span.now,span.count{background:#4a78b5}span.after{background:#9bbbe0}span.up{background:#3a9a4a}
span.down{background:#c0473a}.warn{color:#8a4b00}
th.sort{cursor:pointer}th[aria-sort=ascending]::after{content:" \25B2"}th[aria-sort=descending]::after{content:" \25BC"}
input.filter{font:inherit;margin:0 1em .5em 0;padding:2px 6px}
@media (max-width:700px){body{margin:.5em;font-size:13px}.pair{grid-template-columns:minmax(0,1fr)}
table{font-size:12px}td,th{padding:2px 3px}td:first-child,.path,.note{overflow-wrap:anywhere}.wide{display:none}})";

// Sorting by a click on a column's head (again: the other way), and a box
// that filters the callers. Its hash stands in the page's content security
// policy: change one, change the other (the browser test fails otherwise):
//   printf %s "$script" | openssl dgst -sha256 -binary | base64
constexpr char SCRIPT[] = R"((function () {
  'use strict';
  const value = (row, i) => { const c = row.cells[i]; return c ? c.textContent.trim() : ''; };
  for (const table of document.querySelectorAll('table.sortable')) {
    const heads = table.tHead.rows[0].cells, body = table.tBodies[0];
    Array.from(heads).forEach((th, i) => {
      th.classList.add('sort');
      th.tabIndex = 0;
      const sort = () => {
        const up = th.getAttribute('aria-sort') !== 'ascending';
        for (const h of heads) h.removeAttribute('aria-sort');
        th.setAttribute('aria-sort', up ? 'ascending' : 'descending');
        const rows = Array.from(body.rows);
        const numeric = rows.every(r => value(r, i) === '' || !isNaN(value(r, i)));
        rows.sort((a, b) => {
          const x = value(a, i), y = value(b, i);
          if (x === '' || y === '') return (x === '') - (y === '');
          const d = numeric ? x - y : x.localeCompare(y);
          return up ? d : -d;
        });
        body.append(...rows);
      };
      th.addEventListener('click', sort);
      th.addEventListener('keydown', e => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sort(); } });
    });
  }
  for (const table of document.querySelectorAll('table.filterable')) {
    const rows = Array.from(table.tBodies[0].rows);
    const texts = rows.map(r => Array.from(r.cells, c => c.textContent).join('\t').toLowerCase());
    const box = document.createElement('input');
    box.type = 'search';
    box.className = 'filter';
    box.placeholder = 'Filter the callers';
    box.setAttribute('aria-label', 'Filter the callers');
    const shown = document.createElement('span');
    shown.className = 'shown';
    const filter = () => {
      const q = box.value.trim().toLowerCase();
      let n = 0;
      rows.forEach((r, k) => { r.hidden = q !== '' && !texts[k].includes(q); n += !r.hidden; });
      shown.textContent = n + ' of ' + rows.length + ' callers shown';
    };
    box.addEventListener('input', filter);
    table.parentNode.before(box, shown);
    filter();
  }
})();)";
constexpr char SCRIPT_HASH[] = "sha256-10TaO+mR68z6SmCidj6vyGr3Cbkm2HQyn/X3bt1okCU=";

}  // namespace

// list_callers set to false leaves out only the table of callers; the counts above it still cover
// them all.
void render_html(const Prediction& p, bool list_callers, std::ostream& out) {
  std::string board = p.board.empty() ? "VORAN report" : p.board;
  // The policy stands ahead of the style and the script because a policy in a meta element does
  // not govern what precedes it. It permits the one script by hash, so handler attributes such as
  // onclick would not run; the script attaches its handlers with addEventListener.
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "script-src '"
      << SCRIPT_HASH << "'\">\n<title>" << esc(board) << ", " << when(p.time) << ": VORAN " << esc(options_text(p))
      << "</title>\n<style>" << STYLE << "</style></head>\n<body>\n";
  out << "<h1>" << esc(board) << "</h1>\n<p class=\"sub\">What VORAN " << esc(options_text(p))
      << " would do at each caller's next logoff, as of " << when(p.time) << ".</p>\n";
  out << "<p>GTPATH " << esc(p.gtpath) << ", USER.CTL in " << esc(p.lanpath) << ": " << p.callers.size()
      << " live callers, " << p.public_lines << " public-area lines, " << p.areas_read
      << " area databases read. voran-report " << VORAN_VERSION << ".</p>\n";
  // The order matters to the text: without a trigger, summary_html refers to the sweep below.
  summary_html(p, out);
  histograms_html(p, out);
  sweep_html(p, out);
  areas_html(p, out);
  if (list_callers) callers_html(p, out);
  if (!p.warnings.empty()) {
    out << "<h2>Warnings</h2>\n<ul class=\"warn\">\n";
    for (const std::string& w : p.warnings) out << "<li>" << esc(w) << "</li>\n";
    out << "</ul>\n";
  }
  // Nothing may come between the tags and SCRIPT, not even a line break: the hash covers every
  // byte of the element's text, and on a mismatch the browser refuses to run it. The script also
  // has to follow the tables, since it looks for them as soon as it runs.
  out << "<script>" << SCRIPT << "</script>\n</body></html>\n";
}

}  // namespace voran_report
