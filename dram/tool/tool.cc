// The command table, option parsing and the help texts.

#include "dram/tool/tool.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "dram/tool/commands.h"
#include "dram/tool/fields.h"
#include "version.h"

namespace dram_tool {

namespace {

// What a command is, beyond its own options.
enum Trait : unsigned {
  // Each trait is one bit, so a row joins them with | and takes_flag tests one with &. A further
  // trait needs the next free power of two, 8.
  kNoDatabase = 1,  // positional[0] is not a BASE: none of the database options
  kReadsOnly = 2,   // only reads its database: takes --read-only
  kJson = 4,        // takes --json
};

// A command of the table below. Options are named without their "--";
// value options take a value, flags none. Every database command takes
// --kind, --wait SECONDS and --no-wait as well.
struct Command {
  // A plain C string, so names are compared with strcmp throughout; == would compare the pointers.
  const char* name;
  const char* synopsis;  // the arguments and options, for the usage lines
  const char* summary;
  // Both bounds are inclusive and count positional arguments only. parse enforces them before run
  // is called, which is why run_selftest may read positional[0] without a check of its own.
  size_t min_args, max_args;
  std::set<std::string> value_options;
  std::set<std::string> flags;
  int (*run)(const Args&, HostDrives*);
  // A row that stops at its run function gets 0: a database command that takes neither --read-only
  // nor --json.
  unsigned traits = 0;
  bool database() const { return (traits & kNoDatabase) == 0; }
};

// Every settable field of either kind, as add's options.
std::set<std::string> field_options() {
  // A set, so a field that both kinds have becomes one option. The two kinds are merged because
  // the options are parsed before the kind is known: a field that belongs only to the other kind
  // passes parse.
  std::set<std::string> options;
  for (Kind kind : {Kind::kUser, Kind::kMsg}) {
    for (const Field& f : fields_of(kind)) {
      if (f.settable) options.insert(option_name(f));
    }
  }
  return options;
}

// Takes the set by value, so the insertion changes a copy. The set command needs it because there
// --hash names the record instead of a field; add has no such form.
std::set<std::string> with_hash(std::set<std::string> options) {
  options.insert("hash");
  return options;
}

// The commands, in the order the help lists them. A new command is one row
// here and one run_ function (commands.h).
const std::vector<Command>& commands() {
  // Built at the first call and kept until the program ends, so the iterator run_command holds
  // into it stays good while the command runs. The values of a row follow the member order of
  // Command, the two option sets standing before the function.
  static const std::vector<Command> table = {
      {"create", "BASE", "create an empty database pair", 1, 1, {}, {}, run_create},
      {"add", "BASE --name NAME [--number N] [--FIELD VALUE ...] [--deleted] [--no-reuse]",
       "add a record (--no-reuse: take over a deleted record on the key's own probe sequence only)", 1, 1,
       field_options(), {"deleted", "no-reuse"}, run_add},
      {"read", "BASE NAME [--number N] [--csv]  |  read BASE --hash CODE --number N [--csv]",
       "read a record by its key, or by hash code and caller number", 1, 2, {"number", "hash"}, {"csv"}, run_read,
       kReadsOnly | kJson},
      {"set", "BASE NAME [--number N] --FIELD VALUE ...  |  set BASE --hash CODE --number N --FIELD VALUE ...",
       "change fields of one live record in place, its key excepted", 1, 2, with_hash(field_options()), {}, run_set},
      {"delete", "BASE NAME [--number N]  |  delete BASE --hash CODE --number N",
       "mark a record deleted (a banned caller stays)", 1, 2, {"number", "hash"}, {}, run_delete},
      {"undelete", "BASE NAME [--number N]  |  undelete BASE --hash CODE --number N", "make a deleted record live again",
       1, 2, {"number", "hash"}, {}, run_undelete},
      {"rebuild", "BASE", "rebuild the index without its re-used slots", 1, 1, {}, {}, run_rebuild},
      {"check", "BASE [--repair]",
       "verify the pair and name every fault; exit status 1 when there is one; --repair mends what interrupted "
       "operations left",
       1, 1, {}, {"repair"}, run_check, kReadsOnly | kJson},
      {"recover", "BASE", "make a whole index from the backup or the data file when the index is lost or damaged", 1,
       1, {}, {}, run_recover},
      {"stats", "BASE", "table size, load, slots by state, probe lengths, whether a rebuild would help", 1, 1, {}, {},
       run_stats, kReadsOnly | kJson},
      {"dump", "BASE [--csv]", "every record of the data file, deleted ones too (passwords never shown)", 1, 1, {},
       {"csv"}, run_dump, kReadsOnly},
      {"backup", "BASE DEST  (DEST ending in \\ or /, or an existing directory: the copy takes BASE's name there)",
       "a consistent copy of the pair beside live nodes, checked before it is reported done (--read-only: the "
       "source opened for reading only)",
       2, 2, {}, {}, run_backup, kReadsOnly},
      {"export", "BASE [--format jsonl|csv] [--with-secrets]",
       "every live record as a line of named fields (passwords only with --with-secrets)", 1, 1, {"format"},
       {"with-secrets"}, run_export, kReadsOnly},
      {"import", "BASE FILE [--replace]",
       "add the records of FILE (as export writes them) through the engine; nothing if a line is bad", 2, 2, {},
       {"replace"}, run_import},
      {"sample-host", "DIR", "write a sample host tree into the host directory DIR, as drive C:", 1, 1, {}, {},
       run_sample_host, kNoDatabase},
      {"selftest", "DIR [DIR2]",
       "whether nodes can share the directory DIR (and DIR2, another mount of it); exit status 1 when not",
       1, 2, {}, {}, run_selftest, kNoDatabase},
  };
  return table;
}

bool takes_value(const Command& c, const std::string& name) {
  // The shared options are added here, so no row lists them. For a kNoDatabase row such as
  // sample-host, --wait is an unknown option.
  return c.value_options.count(name) != 0 || (c.database() && (name == "kind" || name == "wait"));
}

bool takes_flag(const Command& c, const std::string& name) {
  // The trait decides, not the row's flags: import has no kReadsOnly, so its --read-only is
  // refused as unknown instead of being ignored.
  return c.flags.count(name) != 0 || (c.database() && name == "no-wait") ||
         ((c.traits & kReadsOnly) != 0 && name == "read-only") || ((c.traits & kJson) != 0 && name == "json");
}

// The lock retries of --wait SECONDS (two a second) or --no-wait; the
// engine's 20 (10 seconds) without either. False with a reason.
bool lock_retries(const Args& args, int* retries, std::string* error) {
  *retries = 20;
  // Tested before either option is acted on, since --no-wait would otherwise win without a word.
  if (args.has("no-wait") && args.has("wait")) {
    *error = "--wait and --no-wait exclude each other";
    return false;
  }
  // This does not return yet: with --wait ruled out above, the test for it below ends the function
  // and the 0 stands.
  if (args.has("no-wait")) *retries = 0;
  uint32_t seconds = 0;
  if (!args.has("wait")) return true;
  // The upper bound also keeps the doubling within an int: 86400 gives 172800. --wait 5 gives 10
  // retries, and --wait 0 gives none, the same as --no-wait.
  if (!parse_number(args.get("wait"), 86400, &seconds)) {
    *error = "--wait takes a number of seconds from 0 to 86400";
    return false;
  }
  *retries = static_cast<int>(seconds * 2);
  return true;
}

// Written by hand, so it must be kept in step with the code: the 10 seconds with the 20 retries in
// lock_retries, the exit statuses with the kExit constants, the shared options with takes_value
// and takes_flag.
const char kGeneralHelp[] =
    "\n"
    "BASE names a database by directory and base name, without extension:\n"
    "  C:\\GT\\USER          a DOS path, its drive mapped by DOS_DRIVE_C as for voran\n"
    "  /srv/bbs/gt/USER    a host path: one that begins with '/'\n"
    "A relative path is relative to the current directory either way.\n"
    "The kind follows the base name: USER holds caller records keyed by name,\n"
    "USER_MSG an area's records keyed by caller number (and hashed by name);\n"
    "--kind user or --kind msg names it for any other base name.\n"
    "One record is named by NAME (caller records), by NAME and --number N (area\n"
    "records: the number is the key), or by --hash CODE and --number N (either).\n"
    "\n"
    "A lock that another process holds is waited for up to 10 seconds; --wait\n"
    "SECONDS sets the wait and --no-wait gives up at once. A wait past one second\n"
    "says so on standard error. --read-only opens the files for reading only\n"
    "(commands that change nothing); read, check and stats take --json (one\n"
    "JSON object on one line, its names as docs/dram.md lists them).\n"
    "\n"
    "Exit status: 0 done; 1 not found, refused, or faults found; 2 a bad command\n"
    "line; 3 the files could not be used or the engine failed.\n"
    "Run 'dram COMMAND --help' for a command's options, 'dram --version' for the\n"
    "version.\n";

// The command's name is put in front here, so a synopsis starts with its arguments; only the
// second form after a | repeats the name itself.
std::string usage_line(const Command& c) { return std::string("  dram ") + c.name + " " + c.synopsis + "\n"; }

std::string general_usage() {
  std::string out = "usage: dram COMMAND ARGUMENTS [OPTIONS]\n\ncommands:\n";
  for (const Command& c : commands()) {
    // The summaries start in one column: read is padded with 9 spaces, sample-host with 2. A name
    // may have at most 13 characters, because the subtraction is unsigned and would wrap to a huge
    // count.
    out += "  " + std::string(c.name) + std::string(13 - std::strlen(c.name), ' ') + c.summary + "\n";
  }
  return out + kGeneralHelp;
}

std::string command_help(const Command& c) {
  std::string out = "usage:\n" + usage_line(c) + "\n" + c.summary + ".\n";
  if (std::strcmp(c.name, "add") == 0 || std::strcmp(c.name, "set") == 0) {
    for (Kind kind : {Kind::kUser, Kind::kMsg}) {
      out += kind == Kind::kUser ? "\nfields of caller records (kind user; --name is the key):\n"
                                : "\nfields of area records (kind msg; --name is hashed, --number is the key):\n";
      for (const Field& f : fields_of(kind)) {
        // The same test as in field_options, so the help lists no field that parse would refuse.
        if (!f.settable) continue;
        std::string kind_text = field_kind_text(f);
        std::string option = "--" + option_name(f);
        // The width counts the two dashes, so a field's option name may have at most 16 characters
        // before the unsigned subtraction wraps. The --name line written out below is spaced by
        // hand to the same column.
        out += "  " + option + std::string(18 - option.size(), ' ') + kind_text + "\n";
      }
      if (kind == Kind::kMsg) out += "  --name            the caller's name, text of at most 79\n";
    }
    out += "\nText values are written as dram shows them: \\\\ for a backslash, \\xNN for any\n"
           "byte. add stores the name in capitals, as the host does, and without\n"
           "--number gives a caller record the next caller number. --deleted adds the\n"
           "record with its delete flag set.\n";
    if (std::strcmp(c.name, "add") == 0) {
      out += "\nadd puts the new record in the place of a deleted one where it finds one,\n"
             "anywhere in the index, and says whose (\"took over deleted record 109,\n"
             "NANCY HOLLAND\"); that record can then no longer be undeleted. --no-reuse\n"
             "takes over only a deleted record on the new key's own probe sequence.\n";
    }
  }
  if (c.database()) {
    // Repeats in words what takes_value and takes_flag accept for this row; a shared option added
    // there has to be added here too.
    out += "\nas every database command: --kind user|msg, --wait SECONDS (10 unless given), --no-wait";
    if ((c.traits & kReadsOnly) != 0) out += ",\n--read-only (the files opened for reading only)";
    if ((c.traits & kJson) != 0) out += ", --json (one JSON object on standard output)";
    out += "\n";
  }
  return out;
}

// Parses argv[first..] against the command's options. False with a reason.
bool parse(const Command& c, int argc, const char* const argv[], int first, Args* args, std::string* error) {
  bool options_end = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Anything shorter than three characters or without two leading dashes is positional, so "-"
    // and "-5" are arguments. After a bare "--" everything is, a second "--" included.
    if (options_end || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      if (arg == "--" && !options_end) {
        options_end = true;
        continue;
      }
      args->positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    size_t eq = name.find('=');
    // Only the first '=' splits, so a value may hold more of them: --name=A=B gives the name
    // "name" and the value "A=B". The value is copied out before the name is cut short.
    bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A flag is recorded by its presence, with an empty value. Given as --csv=1 it fails this test
    // and the next one, and ends as an unknown option.
    if (takes_flag(c, name) && !inline_value) {
      args->options[name] = "";
    } else if (takes_value(c, name)) {
      if (!inline_value) {
        if (i + 1 >= argc) {
          *error = "--" + name + " needs a value";
          return false;
        }
        // The next argument is taken as it stands, even one that begins with dashes, and the loop
        // then steps past it. So --wait --no-wait gives wait the value "--no-wait", which
        // lock_retries refuses as no number.
        value = argv[++i];
      }
      // An option given twice keeps its last value.
      args->options[name] = value;
    } else {
      *error = "unknown option --" + name + " for " + c.name;
      return false;
    }
  }
  // Counted only once all arguments are read, since options and positional arguments may come in
  // any order; a bad option is therefore reported before a wrong count.
  if (args->positional.size() < c.min_args || args->positional.size() > c.max_args) {
    *error = std::string("wrong number of arguments for ") + c.name;
    return false;
  }
  return true;
}

// For argv[1] only. The bare word "help" does not count further along, where it could be a base
// name or a caller's name.
bool wants_help(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "help") == 0;
}

// The command line's command, run; its exit status.
int run_command(int argc, const char* const argv[]) {
  if (argc < 2) {
    report_error("no command given");
    dos::env()->write_console(general_usage().data(), general_usage().size());
    return kExitUsage;
  }
  if (wants_help(argv[1])) {
    write_out(general_usage());
    return kExitOk;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    // Joined to its neighbours as adjacent literals, so VORAN_VERSION must be a macro for a string
    // literal.
    write_out("dram " VORAN_VERSION "\n");
    return kExitOk;
  }
  auto it = std::find_if(commands().begin(), commands().end(),
                         [&](const Command& c) { return std::strcmp(c.name, argv[1]) == 0; });
  if (it == commands().end()) {
    report_error(std::string("unknown command ") + argv[1] + " (dram --help lists them)");
    return kExitUsage;
  }
  // Looked for before parse, so that help comes without the arguments the command requires. The
  // scan knows nothing of options: --help given as an option's value, or after "--", shows the
  // help as well.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      write_out(command_help(*it));
      return kExitOk;
    }
  }
  Args args;
  std::string error;
  if (!parse(*it, argc, argv, 2, &args, &error)) {
    report_error(error);
    std::string usage = "usage:\n" + usage_line(*it);
    dos::env()->write_console(usage.data(), usage.size());
    return kExitUsage;
  }
  // check is the one row that accepts both, --read-only by its trait and --repair as its own flag.
  // parse looks at options one by one, so the pair has to be caught here, before any file is
  // opened.
  if (args.has("read-only") && args.has("repair")) {
    report_error("--repair writes the files: it cannot go with --read-only");
    return kExitUsage;
  }
  int retries = 20;
  if (!lock_retries(args, &retries, &error)) {
    report_error(error);
    return kExitUsage;
  }
  HostDrives drives;
  // Has to come before run, which is handed these drives to reach its files through.
  if (args.has("read-only")) drives.set_read_only();
  // Named, though nothing refers to it again: an unnamed temporary would be destroyed at the end
  // of this statement, before the command runs.
  LockWaiter waiter(retries);
  return it->run(args, &drives);
}

}  // namespace

int tool_main(int argc, const char* const argv[]) {
  // The command has to finish first, as only then can a failed write anywhere in its output be
  // known.
  int status = run_command(argc, argv);
  // Output goes out unbuffered as it is made; a write of it that failed (a
  // full disk, say) is told once, here, and the run does not pass for done.
  int err = dos::env()->stdout_error();
  // A failed write outranks whatever the command returned: a check that found faults, status 1,
  // ends as 3 if its report could not be written in full.
  if (err == dos::ERR_NONE) return status;
  report_error(std::string("cannot write to standard output: ") + dos::error_text(err));
  return kExitTrouble;
}

}  // namespace dram_tool
