/*
 * Turns counts into an HTML figure that holds inline SVG. bar_chart finds the largest count, has
 * axis_ticks round it up to a scale, and hands that one scale to the axis, the grid and each
 * group, so that ticks and bars agree. Heights are worked out in pixels and places along the width
 * as percentages, which lets a chart widen without stretching its text. Shown text passes through
 * html_escape, while ids and class names go in as given.
 */
#include "voran/report/chart.h"

#include <algorithm>
#include <cstdio>

namespace voran_report {

namespace {

// The chart's height and its bands, in CSS pixels.
constexpr double HEIGHT = 220, TOP = 18, BOTTOM = 22, PLOT = HEIGHT - TOP - BOTTOM;
constexpr int AXIS_WIDTH = 44;
constexpr size_t MOST_LABELS = 12;  // x labels shown; the others only in the titles

std::string px(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string pct(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f%%", fraction * 100);
  return buf;
}

std::string text(const std::string& x, double y, const std::string& s, const char* cls, const char* anchor) {
  return "<text class=\"" + std::string(cls) + "\" x=\"" + x + "\" y=\"" + px(y) + "\" text-anchor=\"" + anchor +
         "\">" + html_escape(s) + "</text>";
}

// SVG's y grows downwards: with PLOT at 180, value 0 lies at 198 and the top tick at 18. top must
// not be 0.
double y_of(int value, int top) { return TOP + PLOT - PLOT * value / top; }

// The y axis: its tick labels in a box of their own, and the grid lines
// across the plot.
std::string axis(const Ticks& t) {
  std::string s = "<svg class=\"yaxis\" width=\"" + std::to_string(AXIS_WIDTH) + "\" height=\"" + px(HEIGHT) +
                  "\" aria-hidden=\"true\">";
  for (int v = 0; v <= t.top; v += t.step) {
    s += text(std::to_string(AXIS_WIDTH - 6), y_of(v, t.top) + 4, std::to_string(v), "tick", "end");
  }
  return s + "</svg>";
}

std::string grid(const Ticks& t) {
  std::string s;
  for (int v = 0; v <= t.top; v += t.step) {
    s += "<line class=\"" + std::string(v == 0 ? "axis" : "grid") + "\" x1=\"0\" x2=\"100%\" y1=\"" +
         px(y_of(v, t.top)) + "\" y2=\"" + px(y_of(v, t.top)) + "\"/>";
  }
  return s;
}

// The bars of group g, each with its value above it; a bar of a value
// above 0 is at least 2 px high, so that one caller shows.
std::string group(const BarChart& c, size_t g, const Ticks& t) {
  double groups = static_cast<double>(c.labels.size()), n = static_cast<double>(c.series.size());
  std::string s;
  for (size_t i = 0; i < c.series.size(); ++i) {
    // The index is not checked: every series needs a count for each label.
    int v = c.series[i][g];
    double h = v > 0 ? std::max(2.0, PLOT * v / t.top) : 0;
    // A group's bars fill the middle 80% of its share: with 4 groups and 2 series, bar 1 of group
    // 1 starts at (1 + 0.1 + 0.4) / 4 = 37.5% and is 10% wide, less 5% of that on each side.
    double left = (static_cast<double>(g) + 0.1 + 0.8 * static_cast<double>(i) / n) / groups;
    double width = 0.8 / n / groups;
    s += "<rect class=\"" + c.classes[i] + "\" x=\"" + pct(left + width * 0.05) + "\" y=\"" + px(TOP + PLOT - h) +
         "\" width=\"" + pct(width * 0.9) + "\" height=\"" + px(h) + "\"><title>" +
         html_escape(c.names[i] + " " + c.labels[g] + ": " + std::to_string(v)) + "</title></rect>";
    s += text(pct(left + width / 2), TOP + PLOT - h - 4, std::to_string(v), "value", "middle");
  }
  // Rounded up, so that at most 12 labels show: 30 groups give 41 / 12 = 3, hence groups 0, 3 and
  // so on up to 27.
  size_t every = (c.labels.size() + MOST_LABELS - 1) / MOST_LABELS;
  if (g % every == 0) s += text(pct((static_cast<double>(g) + 0.5) / groups), HEIGHT - 6, c.labels[g], "label", "middle");
  return s;
}

std::string marker(const BarChart& c) {
  if (c.marker < 0) return "";
  // The left edge of the marked group: marker 3 of 4 groups lies at 75%.
  std::string x = pct(static_cast<double>(c.marker) / static_cast<double>(c.labels.size()));
  return "<line class=\"trigger\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + px(TOP - 14) + "\" y2=\"" +
         px(TOP + PLOT) + "\"/><text class=\"marker\" x=\"" + x + "\" dx=\"4\" y=\"" + px(TOP - 4) + "\">" +
         html_escape(c.marker_label) + "</text>";
}

}  // namespace

std::string html_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    // Unsigned first, or a byte such as 0xE4 could be negative and land among the control
    // characters instead of becoming character 228.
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

Ticks axis_ticks(int most) {
  most = std::max(most, 1);
  for (int scale = 1;; scale *= 10) {
    for (int step : {1, 2, 5}) {
      if (static_cast<long long>(step) * scale * 5 >= most) {
        Ticks t{step * scale, 0};
        // For most 23 the step is 5, as 2 * 5 falls short and 5 * 5 reaches it, and top is 25; for
        // most 26 the step is 10 and top 30.
        t.top = (most + t.step - 1) / t.step * t.step;
        return t;
      }
    }
  }
}

std::string bar_chart(const BarChart& c) {
  int most = 1;
  for (const auto& s : c.series) {
    if (!s.empty()) most = std::max(most, *std::max_element(s.begin(), s.end()));
  }
  Ticks t = axis_ticks(most);
  std::string s = "<figure class=\"chart\" id=\"" + c.id + "\"><figcaption>" + html_escape(c.caption);
  for (size_t i = 0; i < c.series.size(); ++i) {
    s += " <span class=\"key " + c.classes[i] + "\"></span>" + html_escape(c.names[i]);
  }
  s += "</figcaption><div class=\"ytitle\">" + html_escape(c.y_title) + "</div><div class=\"plot\">" + axis(t) +
       "<svg class=\"bars\" height=\"" + px(HEIGHT) + "\" role=\"img\" aria-label=\"" + html_escape(c.caption) +
       "\">" + grid(t);
  // SVG paints in document order: the bars cover the grid, and the marker covers both.
  for (size_t g = 0; g < c.labels.size(); ++g) s += group(c, g, t);
  s += marker(c) + "</svg></div><div class=\"xtitle\">" + html_escape(c.x_title) + "</div></figure>\n";
  return s;
}

}  // namespace voran_report
