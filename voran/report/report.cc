/*
 * Takes the program from its arguments to its exit status. The whole command line is parsed before
 * anything else happens, so a bad argument ends the run with status 2 even beside --help. Help and
 * version are answered without touching the host; otherwise the prediction is made in full before
 * the first byte of the report is written.
 */
#include "voran/report/report.h"

#include <cstdlib>
#include <string>

#include "dos/dos.h"
#include "voran/report/predict.h"
#include "voran/report/render.h"
#include "version.h"

namespace voran_report {

namespace {

constexpr char HELP[] =
    R"(Usage: voran-report /Cn /Axy [--callers] [--format text|csv|json|html] [--sweep A-B]

What VORAN /Cn /Axy would do at each caller's next logoff, for every live
caller in USER.CTL, found as VORAN finds the host (GTPATH, GT.CNF's LR entry,
the DOS_DRIVE_X map). Nothing is written; the databases are read under the
engine's read locks, so the report can run beside live nodes.

  /Cn /Axy         the options of the logoff batch file's VORAN line
  --callers        one line per caller (text and html)
  --format F       text (default), csv (one row per caller, or the sweep
                   with --sweep), json (summary, callers, sweep) or html
                   (one self-contained page)
  --sweep A-B      how many callers each trigger /CA to /CB would move up and
                   down; /Cn may then be left out
  --version        the version
)";

struct Args {
  Request request;
  Format format = Format::TEXT;
  bool callers = false;
  bool help = false;
  bool version = false;
};

bool parse_sweep(const std::string& text, Request* r) {
  size_t dash = text.find('-');
  // Without a dash the one trigger is both ends: 3 gives 3 to 3, and 1-9 gives 1 to 9. Comparing
  // the strings orders the numbers only because both are single digits by then. A refused text
  // leaves the request untouched.
  std::string a = text.substr(0, dash), b = dash == std::string::npos ? a : text.substr(dash + 1);
  auto digit = [](const std::string& s) { return s.size() == 1 && s[0] >= '1' && s[0] <= '9'; };
  if (!digit(a) || !digit(b) || a > b) return false;
  r->sweep_from = a[0] - '0';
  r->sweep_to = b[0] - '0';
  return true;
}

bool parse_format(const std::string& text, Format* f) {
  if (text == "text") *f = Format::TEXT;
  else if (text == "csv") *f = Format::CSV;
  else if (text == "json") *f = Format::JSON;
  else if (text == "html") *f = Format::HTML;
  else return false;
  return true;
}

// False with the reason in error.
bool parse(int argc, const char* const argv[], Args* args, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    size_t eq = arg.find('=');
    // Matching the start of the word lets --format=csv through as well as --format csv. A longer
    // word such as --formatted=csv also passes here, but the exact comparisons below refuse it.
    bool takes_value = arg.rfind("--format", 0) == 0 || arg.rfind("--sweep", 0) == 0;
    if (takes_value) {
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like: in --format --callers the value is
        // --callers, which parse_format then refuses.
        value = argv[++i];
      } else {
        *error = arg + " needs a value";
        return false;
      }
    }
    if (arg == "--callers") {
      args->callers = true;
    } else if (arg == "--format") {
      if (!parse_format(value, &args->format)) {
        *error = "--format is text, csv, json or html, not " + value;
        return false;
      }
    } else if (arg == "--sweep") {
      if (!parse_sweep(value, &args->request)) {
        *error = "--sweep takes triggers from 1 to 9, as 1-9 or 3, not " + value;
        return false;
      }
    } else if (arg == "--help" || arg == "-h") {
      args->help = true;
    } else if (arg == "--version") {
      args->version = true;
    } else if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && arg[1] != '-') {
      // A single dash serves as well as a slash, but -h has been taken above. Words with two
      // dashes never get here, so a misspelt report option is refused as unknown.
      args->request.voran_options.push_back(arg);  // VORAN's own, judged by VORAN's parser
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
  }
  return true;
}

}  // namespace

int run_report(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  Args args;
  std::string error;
  if (!parse(argc, argv, &args, &error)) {
    err << "voran-report: " << error << " (voran-report --help)\n";
    return 2;
  }
  if (args.help || args.version) {
    // VORAN_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time. Help wins when both are asked for.
    out << (args.help ? HELP : "voran-report " VORAN_VERSION "\n");
  } else {
    Prediction prediction;
    ReportError failure;
    if (!predict(args.request, dos::env()->console_is_terminal(), &prediction, &failure)) {
      err << "voran-report: " << failure.message << "\n";
      return failure.status;
    }
    render(prediction, args.format, args.callers, out);
  }
  // Buffered output may fail only when it is flushed, so the stream is tested afterwards; a full
  // disk then gives status 3 instead of 0.
  out.flush();
  if (!out) {
    err << "voran-report: the report could not be written\n";
    return 3;
  }
  return 0;
}

}  // namespace voran_report
