// The HTML report: one page that opens from a file, its charts inline SVG,
// its style inline, no script and nothing fetched from anywhere (its
// content security policy forbids it).

#include <algorithm>
#include <cstdio>
#include <string>

#include "voran/report/render.h"
#include "version.h"

namespace voran_report {

namespace {

// Text for HTML: the markup characters escaped, bytes above 127 (the host's
// code page) as characters of the same number.
std::string esc(const std::string& s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (c < 32 || c >= 127) {
          out += "&#" + std::to_string(c < 32 ? 0xFFFD : c) + ";";
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string rect(double x, double y, double w, double h, const char* cls, const std::string& title) {
  return "<rect class=\"" + std::string(cls) + "\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) +
         "\" height=\"" + num(h) + "\"><title>" + esc(title) + "</title></rect>";
}

std::string text(double x, double y, const std::string& s, const char* anchor = "middle") {
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\">" + esc(s) + "</text>";
}

constexpr double W = 640, H = 240, LEFT = 50, BOTTOM = 30, TOP = 20;

// A bar chart: groups of bars over labels; series[i][g] is series i of group
// g. The y axis is scaled to the largest bar.
struct Bars {
  std::string id;
  std::string caption;
  std::vector<std::string> labels;
  std::vector<std::vector<int>> series;
  std::vector<const char*> classes;
  std::vector<std::string> names;
  int marker = -1;  // a dashed line before this group, labelled marker_label
  std::string marker_label;
};

std::string svg(const Bars& b) {
  int most = 1;
  for (const auto& s : b.series) most = std::max(most, *std::max_element(s.begin(), s.end()));
  size_t groups = b.labels.size();
  double plot_w = W - LEFT - 10, plot_h = H - TOP - BOTTOM;
  double group_w = plot_w / static_cast<double>(std::max<size_t>(groups, 1));
  double bar_w = group_w * 0.8 / static_cast<double>(b.series.size());
  std::string s = "<figure><svg id=\"" + b.id + "\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                  num(W) + " " + num(H) + "\" role=\"img\"><title>" + esc(b.caption) + "</title>";
  s += "<line class=\"axis\" x1=\"" + num(LEFT) + "\" y1=\"" + num(H - BOTTOM) + "\" x2=\"" + num(W - 10) +
       "\" y2=\"" + num(H - BOTTOM) + "\"/>";
  s += text(LEFT - 6, TOP + 4, std::to_string(most), "end") + text(LEFT - 6, H - BOTTOM, "0", "end");
  for (size_t g = 0; g < groups; ++g) {
    double x0 = LEFT + static_cast<double>(g) * group_w + group_w * 0.1;
    for (size_t i = 0; i < b.series.size(); ++i) {
      int v = b.series[i][g];
      double h = plot_h * v / most;
      s += rect(x0 + static_cast<double>(i) * bar_w, H - BOTTOM - h, bar_w, h, b.classes[i],
                b.names[i] + " " + b.labels[g] + ": " + std::to_string(v));
    }
    if (groups <= 40 || g % 5 == 0) s += text(x0 + group_w * 0.4, H - BOTTOM + 16, b.labels[g]);
  }
  if (b.marker >= 0) {
    double x = LEFT + static_cast<double>(b.marker) * group_w;
    s += "<line class=\"trigger\" x1=\"" + num(x) + "\" y1=\"" + num(TOP - 8) + "\" x2=\"" + num(x) + "\" y2=\"" +
         num(H - BOTTOM) + "\"/>" + text(x + 4, TOP - 8 + 10, b.marker_label, "start");
  }
  s += "</svg><figcaption>" + esc(b.caption);
  for (size_t i = 0; i < b.series.size(); ++i) {
    s += " <span class=\"key " + std::string(b.classes[i]) + "\"></span>" + esc(b.names[i]);
  }
  return s + "</figcaption></figure>\n";
}

std::string level_name(char level) { return std::string(1, level); }

void summary_html(const Prediction& p, std::ostream& out) {
  std::vector<LevelRow> rows = level_rows(p);
  out << "<h2>Callers per level</h2>\n<table><tr><th>level</th><th>callers</th><th>after</th><th>up</th>"
         "<th>down</th><th>exempt</th><th>errors</th></tr>\n";
  auto row = [&](const std::string& name, const LevelRow& r) {
    out << "<tr><td>" << esc(name) << "</td><td>" << r.callers << "</td><td>" << r.after << "</td><td>" << r.up
        << "</td><td>" << r.down << "</td><td>" << r.exempt << "</td><td>" << r.errors << "</td></tr>\n";
  };
  for (const LevelRow& r : rows) row(level_name(r.level), r);
  LevelRow t = totals(rows);
  row("all", t);
  out << "</table>\n";
  if (p.trigger != 0) {
    out << "<p class=\"totals\"><b>" << t.up << "</b> would move up, <b>" << t.down << "</b> down; " << t.unchanged
        << " unchanged, " << t.exempt << " exempt, " << t.errors << " errors (exit 99).</p>\n";
  }
  std::vector<std::pair<std::string, int>> reasons = error_reasons(p);
  if (!reasons.empty()) {
    out << "<table class=\"reasons\"><tr><th>callers</th><th>why their runs would fail (exit 99)</th></tr>\n";
    for (const auto& [why, callers] : reasons) out << "<tr><td>" << callers << "</td><td>" << esc(why) << "</td></tr>\n";
    out << "</table>\n";
  }
  Bars b{"levels", "Callers per level, now and after their next run", {}, {{}, {}}, {"now", "after"}, {"now", "after"}, -1, ""};
  for (const LevelRow& r : rows) {
    b.labels.push_back(level_name(r.level));
    b.series[0].push_back(r.callers);
    b.series[1].push_back(r.after);
  }
  out << svg(b);
}

void histograms_html(const Prediction& p, std::ostream& out) {
  std::vector<Histogram> all = histograms(p);
  if (all.empty()) return;
  out << "<h2>Public areas counted</h2>\n";
  for (const Histogram& h : all) {
    Bars b{"histogram-" + std::to_string(static_cast<unsigned char>(h.level)),
           "Level " + level_name(h.level) + ": callers by public areas counted", {}, {{}}, {"count"}, {"callers"}, -1, ""};
    size_t last = std::max(h.callers.size(), static_cast<size_t>(p.trigger + 1));
    for (size_t n = 0; n < last; ++n) {
      b.labels.push_back(std::to_string(n));
      b.series[0].push_back(n < h.callers.size() ? h.callers[n] : 0);
    }
    if (p.trigger != 0) {
      b.marker = p.trigger;
      b.marker_label = "/C" + std::to_string(p.trigger);
    }
    out << svg(b);
  }
}

void sweep_html(const Prediction& p, std::ostream& out) {
  if (p.sweep_from == 0) return;
  out << "<h2>What each trigger would do</h2>\n<table><tr><th>trigger</th><th>up</th><th>down</th></tr>\n";
  Bars b{"sweep", "Callers moved, by trigger", {}, {{}, {}}, {"up", "down"}, {"up", "down"}, -1, ""};
  for (int t = p.sweep_from; t <= p.sweep_to; ++t) {
    Moves m = moves_at(p, t);
    out << "<tr><td>/C" << t << "</td><td>" << m.up << "</td><td>" << m.down << "</td></tr>\n";
    b.labels.push_back("/C" + std::to_string(t));
    b.series[0].push_back(m.up);
    b.series[1].push_back(m.down);
  }
  out << "</table>\n" << svg(b);
}

void callers_html(const Prediction& p, std::ostream& out) {
  out << "<h2>Callers</h2>\n<table class=\"callers\"><tr><th>name</th><th>record</th><th>number</th><th>level</th>"
         "<th>areas</th><th>new</th><th>exit</th><th>outcome</th><th>note</th></tr>\n";
  for (const CallerPrediction& c : p.callers) {
    out << "<tr class=\"" << outcome_name(c.outcome) << "\"><td>" << esc(c.name) << "</td><td>" << c.record
        << "</td><td>" << c.number << "</td><td>" << esc(level_name(c.level)) << "</td><td>"
        << (c.judged ? std::to_string(c.areas) : "") << "</td><td>"
        << (c.new_level != 0 ? esc(level_name(c.new_level)) : "") << "</td><td>"
        << (c.outcome == Outcome::UNDECIDED ? "" : std::to_string(c.exit_code)) << "</td><td>"
        << outcome_name(c.outcome) << "</td><td>" << esc(c.note) << "</td></tr>\n";
  }
  out << "</table>\n";
}

constexpr char STYLE[] = R"(body{font:14px/1.4 sans-serif;margin:2em;color:#222;max-width:60em}
h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.6em}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}
td:first-child,th:first-child{text-align:left}table.callers td:last-child,table.reasons td{text-align:left}
table.reasons td:first-child{text-align:right}
tr.up td{background:#eaf6ea}tr.down td{background:#fbeaea}tr.error td{background:#fff4d6}
figure{margin:1em 0}svg.chart{width:100%;max-width:640px;height:auto;border:1px solid #ddd;background:#fff}
svg text{font:11px sans-serif;fill:#444}.axis{stroke:#888}.trigger{stroke:#c00;stroke-width:2;stroke-dasharray:5 3}
.now,.count{fill:#4a78b5}.after{fill:#9bbbe0}.up{fill:#3a9a4a}.down{fill:#c0473a}
.key{display:inline-block;width:.9em;height:.9em;margin:0 .3em 0 1em;vertical-align:middle}
span.now,span.count{background:#4a78b5}span.after{background:#9bbbe0}span.up{background:#3a9a4a}
span.down{background:#c0473a}.warn{color:#8a4b00})";

}  // namespace

void render_html(const Prediction& p, bool list_callers, std::ostream& out) {
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<title>VORAN report: "
      << esc(options_text(p)) << "</title>\n<style>" << STYLE << "</style></head>\n<body>\n";
  out << "<h1>What VORAN " << esc(options_text(p)) << " would do at each caller's next logoff</h1>\n";
  out << "<p>GTPATH " << esc(p.gtpath) << ", USER.CTL in " << esc(p.lanpath) << ": " << p.callers.size()
      << " live callers, " << p.public_lines << " public-area lines, " << p.areas_read
      << " area databases read. voran-report " << VORAN_VERSION << ".</p>\n";
  summary_html(p, out);
  histograms_html(p, out);
  sweep_html(p, out);
  if (list_callers) callers_html(p, out);
  if (!p.warnings.empty()) {
    out << "<h2>Warnings</h2>\n<ul class=\"warn\">\n";
    for (const std::string& w : p.warnings) out << "<li>" << esc(w) << "</li>\n";
    out << "</ul>\n";
  }
  out << "</body></html>\n";
}

}  // namespace voran_report
