// The HTML page opened in a real headless browser (Chromium, found on the
// PATH): it loads under its own content security policy with nothing
// reported on the browser's console, and its script runs; at 1280 and at
// 420 px wide the page never scrolls sideways, its labels are at least 10 px
// high, the charts take the page's width and carry ticks, titles and the
// value of every bar, and the caller table sorts and filters. A screenshot
// of the sample host's page is written for the README. Skipped where
// Chromium is missing.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/report/report_host.h"
#include "tests/support/child.h"
#include "tests/tool/run_tool.h"

namespace {

using report_test::Host;
using testing_support::read_file;
using testing_support::write_file;
using voran_test::Caller;

constexpr int32_t REPORT_TIME = 1798200000;  // 2026-12-25 12:00 UTC

#if defined(_WIN32)
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char PATH_SEPARATOR = ':';
#endif

std::string chromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, PATH_SEPARATOR);) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::filesystem::path file = std::filesystem::path(dir) / name;
      if (!dir.empty() && std::filesystem::is_regular_file(file)) return file.string();
    }
  }
  return "";
}

// Runs the browser with the flags every run takes and extra, its standard
// output into out_file and its standard error into err_file; returns the
// exit status.
int run_browser(std::vector<std::string> extra, const std::string& profile, const std::string& out_file,
                const std::string& err_file) {
  std::vector<std::string> args{chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--hide-scrollbars", "--user-data-dir=" + profile, "--enable-logging=stderr",
                                "--v=0"};
#if defined(__linux__)
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to start as root
#endif
  args.insert(args.end(), extra.begin(), extra.end());
  testing_support::Launch how;
  how.out_file = out_file;
  how.err_file = err_file;
  return testing_support::Child::program(args[0], {args.begin() + 1, args.end()}, how).wait();
}

struct Dom {
  int status = -1;
  std::string dom, log;
};

// The page (a file) loaded at width px, its document as the browser built it.
Dom load(const std::string& page, int width, const std::string& work) {
  std::string tag = std::to_string(width);
  std::string out = work + "/dom" + tag + ".html", err = work + "/browser" + tag + ".log";
  Dom d;
  d.status = run_browser({"--window-size=" + tag + ",1000", "--dump-dom", "file://" + page}, work + "/profile" + tag,
                         out, err);
  d.dom = read_file(out);
  d.log = read_file(err);
  return d;
}

size_t count(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// A caller record with its last call as the host stores it.
std::string user_with_last_call(const Caller& c, int day) {
  std::string r = voran_test::user_record(c.name, c.level, c.number);
  char date[9];
  std::snprintf(date, sizeof date, "12-%02d-26", day);
  r.replace(47, 9, std::string(date, 9));
  return r;
}

// 200 callers: T and N in the pair, V and one X outside it (exit 99), so
// that one bar counts 1 of more than a hundred; public areas open to T (a
// level-gated =N one too), so that the counts spread over 0 to 3 and one N
// caller alone counts 3.
struct PageHost : Host {
  static constexpr uint32_t CALLERS = 200;
  std::vector<Caller> callers;
  int errors = 0;
  PageHost() {
    testing_support::write_file(c() + "/GT/GT.CNF", "BN Test & <Board>\r\nLR C:\\LAN\r\nLO C:\\GT\\LOGS\r\n");
    voran_test::RawDb users(voran_test::USER_SIZE);
    std::vector<Caller> in_a, in_b, in_c;
    for (uint32_t i = 0; i < CALLERS; ++i) {
      char level = i == 0 ? 'X' : i % 8 == 7 ? 'V' : i % 3 == 0 ? 'N' : 'T';
      Caller c{std::string("CALLER ") + static_cast<char>('A' + i % 26) + static_cast<char>('A' + i / 26), level, i + 1};
      errors += level == 'V' || level == 'X';
      users.add(user_with_last_call(c, static_cast<int>(1 + i % 24)), c.name);
      callers.push_back(c);
      if (i % 2 == 0) in_a.push_back(c);
      if (i % 5 < 2) in_b.push_back(c);
      if (level == 'T' && i % 4 == 0) in_c.push_back(c);
    }
    in_c.push_back(callers[9]);  // N, and in A and B: the only N caller with 3 areas
    users.save(c() + "/LAN", "USER");
    voran_test::write_area(area_dir("GENERAL"), in_a);
    voran_test::write_area(area_dir("ADVANCED"), in_b);
    voran_test::write_area(area_dir("NEWCOMERS"), in_c);
    directory(
        "T ^C:\\MSG\\GENERAL General_Chat\r\n"
        "T ^C:\\MSG\\ADVANCED Q&A_<new>\r\n"
        "=N ^C:\\MSG\\NEWCOMERS Newcomers\r\n"
        "T ^C:\\MSG\\NEWCOMERS Newcomers_again\r\n");
  }
};

class HtmlPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (chromium().empty()) GTEST_SKIP() << "Chromium is not on the PATH (apt-get install chromium): page not opened";
    testing_support::set_time_zone("UTC0");
    env.set_time(REPORT_TIME);
  }
  // The report of host as a page, written to a file.
  std::string page_of(const Host& host, std::vector<std::string> args) {
    args.insert(args.end(), {"--callers", "--format", "html"});
    report_test::Result r = report_test::run_report(env, host, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string page = host.dir.file("report.html");
    write_file(page, r.out);
    return page;
  }
  testing_support::FakeEnv env;
};

TEST_F(HtmlPage, LoadsUnderItsPolicyAndItsScriptRuns) {
  PageHost host;
  std::string page = page_of(host, {"/C2", "/ATN", "--sweep", "1-4"});
  Dom d = load(page, 1280, host.dir.path());
  ASSERT_EQ(d.status, 0) << d.log;
  EXPECT_EQ(d.log.find(":CONSOLE("), std::string::npos) << d.log;  // nothing refused, no script error

  // The host's texts as text, not markup.
  EXPECT_NE(d.dom.find("<title>Test &amp; &lt;Board&gt;, 2026-12-25 12:00: VORAN /C2 /ATN --sweep 1-4</title>"),
            std::string::npos);
  EXPECT_NE(d.dom.find("<td>Q&amp;A_&lt;new&gt;</td>"), std::string::npos);
  EXPECT_NE(d.dom.find("<input type=\"search\" class=\"filter\""), std::string::npos);  // the script ran
  for (const char* id : {"levels", "histogram-78", "histogram-84", "sweep"}) {
    EXPECT_NE(d.dom.find(std::string("<figure class=\"chart\" id=\"") + id + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(count(d.dom, "<line class=\"trigger\""), 2u);
  EXPECT_EQ(count(d.dom, "<rect class=\"(up|down)\""), 8u);  // 4 triggers, up and down
  EXPECT_EQ(count(d.dom, "<rect "), count(d.dom, "<text class=\"value\""));  // a value on every bar
  EXPECT_EQ(count(d.dom, "<script"), 1u);
  EXPECT_EQ(count(d.dom, "src=|href="), 0u);  // nothing fetched
  // The areas: the =N line admits N alone; the T line of the same area counts it for T.
  EXPECT_NE(d.dom.find("<td>Newcomers</td><td class=\"path\">C:\\MSG\\NEWCOMERS\\</td><td class=\"wide\">=N</td><td>N</td>"),
            std::string::npos);
  EXPECT_NE(d.dom.find("<td>Newcomers_again</td><td class=\"path\">C:\\MSG\\NEWCOMERS\\</td><td class=\"wide\">T</td><td>NT</td>"),
            std::string::npos);
}

// Measures the page as laid out, and works its table, from a script added
// to a copy of the page (the copy drops the policy, which would refuse it).
// The copy is shown in a frame of the width asked (a browser window is not
// made narrower than 500 px), whose document is the harness's own (srcdoc),
// so the probe leaves its answers in the harness as JSON in <pre id="probe">.
constexpr char PROBE[] = R"(<script>
(function () {
  const r = {};
  const html = document.documentElement;
  r.width = html.clientWidth;
  r.pageFits = html.scrollWidth <= html.clientWidth;
  r.overflowing = Array.from(document.querySelectorAll('div.table')).filter(b => b.scrollWidth > b.clientWidth + 1)
      .map(b => b.firstElementChild.className + ' ' + b.scrollWidth + ' > ' + b.clientWidth);
  const shown = e => e.getClientRects().length > 0;
  const labels = Array.from(document.querySelectorAll('svg text, td, th, figcaption, .xtitle, .ytitle, p'))
      .filter(e => shown(e) && e.textContent.trim() !== '');
  r.smallestLabel = Math.min(...labels.map(e => e.getBoundingClientRect().height));
  r.smallestFont = Math.min(...labels.map(e => parseFloat(getComputedStyle(e).fontSize)));
  r.chartWidths = Array.from(document.querySelectorAll('figure.chart svg.bars')).map(s => s.getBoundingClientRect().width);
  r.ticks = Array.from(document.querySelectorAll('svg.yaxis')).map(s => s.querySelectorAll('text').length);
  r.titles = Array.from(document.querySelectorAll('figure.chart')).every(f =>
      f.querySelector('.xtitle').textContent !== '' && f.querySelector('.ytitle').textContent !== '');
  r.bars = Array.from(document.querySelectorAll('svg.bars rect')).map(b => ({
      value: b.nextElementSibling.textContent, title: b.querySelector('title').textContent,
      height: b.getBoundingClientRect().height}));
  const table = document.querySelector('table.callers');
  const column = name => Array.from(table.tHead.rows[0].cells).findIndex(c => c.textContent === name);
  const values = name => Array.from(table.tBodies[0].rows).filter(row => !row.hidden)
      .map(row => row.cells[column(name)].textContent);
  table.tHead.rows[0].cells[column('days since')].click();
  r.daysUp = values('days since');
  table.tHead.rows[0].cells[column('days since')].click();
  r.daysDown = values('days since');
  table.tHead.rows[0].cells[column('name')].click();
  r.names = values('name');
  const box = document.querySelector('input.filter');
  box.value = 'error';
  box.dispatchEvent(new Event('input'));
  r.errorOutcomes = values('outcome');
  r.shownText = document.querySelector('span.shown').textContent;
  box.value = '';
  box.dispatchEvent(new Event('input'));
  r.allAgain = values('name').length;
  const pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(r);
  parent.document.body.append(pre);
})();
</script>)";

std::string attribute(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
  return out;
}

nlohmann::json probe(const std::string& page, int width, const std::string& work) {
  std::string text = read_file(page);
  text = std::regex_replace(text, std::regex("<meta http-equiv=\"Content-Security-Policy\"[^>]*>"), "");
  text.insert(text.rfind("</body>"), PROBE);
  std::string harness = work + "/probe" + std::to_string(width) + ".html";
  write_file(harness, "<!DOCTYPE html><html><body style=\"margin:0\"><iframe style=\"border:0;width:" +
                          std::to_string(width) + "px;height:1000px\" srcdoc=\"" + attribute(text) +
                          "\"></iframe></body></html>");
  Dom d = load(harness, std::max(width, 1280) + 40, work);
  EXPECT_EQ(d.status, 0) << d.log;
  std::smatch m;
  if (!std::regex_search(d.dom, m, std::regex("<pre id=\"probe\">([^<]*)</pre>"))) {
    ADD_FAILURE() << "the probe left no answer:\n" << d.log;
    return nlohmann::json::object();
  }
  std::string json = std::regex_replace(m[1].str(), std::regex("&quot;"), "\"");
  return nlohmann::json::parse(std::regex_replace(json, std::regex("&amp;"), "&"));
}

bool ordered(const std::vector<std::string>& values, bool up) {
  std::vector<int> numbers;
  for (const std::string& v : values) {
    if (!v.empty()) numbers.push_back(std::stoi(v));
  }
  return up ? std::is_sorted(numbers.begin(), numbers.end()) : std::is_sorted(numbers.rbegin(), numbers.rend());
}

TEST_F(HtmlPage, ReadableAndWorkingAtBothWidths) {
  PageHost host;
  std::string page = page_of(host, {"/C2", "/ATN", "--sweep", "1-9"});
  for (int width : {1280, 420}) {
    SCOPED_TRACE("at " + std::to_string(width) + " px");
    nlohmann::json r = probe(page, width, host.dir.path());
    ASSERT_EQ(r.value("width", 0), width) << r.dump();
    EXPECT_TRUE(r["pageFits"]) << "the page scrolls sideways";
    EXPECT_EQ(r["overflowing"].size(), 0u) << "tables that scroll sideways in their box: " << r["overflowing"].dump();
    EXPECT_GE(r["smallestLabel"].get<double>(), 10.0);
    EXPECT_GE(r["smallestFont"].get<double>(), 10.0);
    // One chart a row at 420; at 1280 side by side, none narrow, the sweep's wider than half the page.
    std::vector<double> widths = r["chartWidths"];
    ASSERT_EQ(widths.size(), 4u);
    for (double w : widths) EXPECT_GE(w, width == 420 ? 0.75 * width : 300) << r["chartWidths"].dump();
    if (width == 1280) {
      EXPECT_GE(widths.back(), 0.5 * width) << r["chartWidths"].dump();
    }
    for (int ticks : r["ticks"].get<std::vector<int>>()) EXPECT_GE(ticks, 3);
    EXPECT_TRUE(r["titles"]);
    for (const auto& bar : r["bars"]) {
      std::string title = bar["title"];
      EXPECT_EQ(title.substr(title.rfind(": ") + 2), bar["value"]);  // the value on the bar is its own
      if (bar["value"] != "0") {
        EXPECT_GE(bar["height"].get<double>(), 2.0) << title;
      }
    }
    EXPECT_TRUE(ordered(r["daysUp"], true)) << r["daysUp"].dump();
    EXPECT_TRUE(ordered(r["daysDown"], false)) << r["daysDown"].dump();
    std::vector<std::string> names = r["names"], sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    EXPECT_EQ(r["errorOutcomes"], std::vector<std::string>(static_cast<size_t>(host.errors), "error"));
    EXPECT_EQ(r["shownText"], std::to_string(host.errors) + " of " + std::to_string(PageHost::CALLERS) + " callers shown");
    EXPECT_EQ(r["allAgain"], PageHost::CALLERS);
  }
}

// The README's picture: the sample host's page at 1280 px, written to the
// build tree (docs/voran-report.png is a copy of it).
TEST_F(HtmlPage, ScreenshotOfTheSampleHost) {
  Host host;
  std::string dir = host.dir.file("sample");
  ASSERT_EQ(tool_testing::run_tool(env, {"sample-host", dir}), 0);
  env.set_var("DOS_DRIVE_C", dir);
  env.set_var("GTPATH", "C:\\GT");
  std::vector<const char*> argv{"voran-report", "/C3", "/ATN", "--sweep", "1-9", "--callers", "--format", "html"};
  std::ostringstream out, err;
  ASSERT_EQ(voran_report::run_report(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
  std::string page = host.dir.file("sample.html");
  write_file(page, out.str());
  std::filesystem::remove(SCREENSHOT);
  ASSERT_EQ(run_browser({"--window-size=1280,1700", std::string("--screenshot=") + SCREENSHOT, "file://" + page},
                        host.dir.file("profile"), host.dir.file("shot.out"), host.dir.file("shot.log")),
            0)
      << read_file(host.dir.file("shot.log"));
  std::string png = read_file(SCREENSHOT);
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 1280u);  // IHDR: width, then height
  EXPECT_EQ(be32(20), 1700u);
}

}  // namespace
