// The HTML page opened in a real headless browser (Chromium): it loads with
// nothing reported on the browser's console (no script error, nothing its
// content security policy refused, no resource that failed), and its charts
// are in the document the browser built. Skipped where Chromium is missing.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/report/report_host.h"
#include "tests/support/child.h"

namespace {

using report_test::Host;
using voran_test::Caller;

const char* chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return nullptr;
}

// Runs the browser on page, its standard output into out_file and its
// standard error into err_file; returns the exit status.
int run_browser(const std::string& page, const std::string& profile, const std::string& out_file,
                const std::string& err_file) {
  std::vector<std::string> args{chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"};
#if defined(__linux__)
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to start as root
#endif
  args.push_back("--dump-dom");
  args.push_back("file://" + page);
  testing_support::Launch how;
  how.out_file = out_file;
  how.err_file = err_file;
  return testing_support::Child::program(args[0], {args.begin() + 1, args.end()}, how).wait();
}

size_t count(const std::string& text, const std::regex& re) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(HtmlPage, LoadsInABrowserWithItsCharts) {
  if (chromium() == nullptr) GTEST_SKIP() << "Chromium is not installed (apt-get install chromium): page not opened";
  Host host;
  voran_test::write_users(host.c() + "/LAN", {{"AL ONE", 'T', 11}, {"BO TWO", 'N', 12}, {"CY <&> SIX", 'T', 13}});
  voran_test::write_area(host.area_dir("A"), {{"AL ONE", 'T', 11}, {"BO TWO", 'N', 12}});
  voran_test::write_area(host.area_dir("B"), {{"AL ONE", 'T', 11}});
  host.directory("T ^C:\\MSG\\A First\r\nT ^C:\\MSG\\B Second\r\n");
  testing_support::FakeEnv env;
  report_test::Result r =
      report_test::run_report(env, host, {"/C2", "/ATN", "--sweep", "1-4", "--callers", "--format", "html"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = host.dir.file("report.html");
  testing_support::write_file(page, r.out);

  std::string out = host.dir.file("dom.html"), err = host.dir.file("browser.log");
  ASSERT_EQ(run_browser(page, host.dir.file("profile"), out, err), 0) << testing_support::read_file(err);
  std::string dom = testing_support::read_file(out);
  std::string log = testing_support::read_file(err);
  EXPECT_EQ(log.find(":CONSOLE("), std::string::npos) << log;  // the page's own console stays silent

  // The charts: callers per level, a histogram per level (T and N, the
  // trigger line in each), the sweep; a bar per value.
  for (const char* id : {"levels", "histogram-78", "histogram-84", "sweep"}) {
    EXPECT_NE(dom.find(std::string("<svg id=\"") + id + "\""), std::string::npos) << id << "\n" << dom;
  }
  EXPECT_EQ(count(dom, std::regex("<svg ")), 4u);
  EXPECT_EQ(count(dom, std::regex("<line class=\"trigger\"")), 2u);
  EXPECT_EQ(count(dom, std::regex("<rect class=\"(up|down)\"")), 8u);  // 4 triggers, up and down
  EXPECT_NE(dom.find("<td>CY &lt;&amp;&gt; SIX</td>"), std::string::npos);  // the name as text, not markup
  EXPECT_EQ(count(dom, std::regex("<script|src=|href=")), 0u);
}

}  // namespace
