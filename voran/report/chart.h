// The report page's bar charts: inline SVG that takes the width of the box
// it is put in, its text in CSS pixels at any width (bars and labels are
// placed by percentages of the width, never scaled), a y axis with ticks at
// round numbers, each bar's value on it and in its hover title, and axis
// titles in HTML around the chart.
#pragma once

#include <string>
#include <vector>

namespace voran_report {

struct BarChart {
  std::string id;
  std::string caption;
  std::string x_title;  // what the groups are
  std::string y_title;  // what the bars count
  std::vector<std::string> labels;          // one per group
  std::vector<std::vector<int>> series;     // series[i][g]: series i of group g
  std::vector<std::string> classes;         // per series: its CSS class
  std::vector<std::string> names;           // per series: its name in the key and the titles
  int marker = -1;  // a dashed line before this group, labelled marker_label
  std::string marker_label;
};

// The chart as one <figure>.
std::string bar_chart(const BarChart& chart);

// Text for the page: the markup characters escaped, bytes above 127 (the
// host's code page) as characters of the same number.
std::string html_escape(const std::string& s);

// Round steps for an axis up to most (at least 1): the step and the top
// tick, most <= top, at most five steps.
struct Ticks {
  int step = 1;
  int top = 1;
};
Ticks axis_ticks(int most);

}  // namespace voran_report
