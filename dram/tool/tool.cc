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

// A command of the table below. Options are named without their "--";
// value options take a value, flags none. Every command that names a
// database takes the options of kDatabase as well.
struct Command {
  const char* name;
  const char* synopsis;  // the arguments and options, for the usage lines
  const char* summary;
  size_t min_args, max_args;
  std::set<std::string> value_options;
  std::set<std::string> flags;
  int (*run)(const Args&, HostDrives*);
  bool database = true;  // positional[0] is a BASE
};

// What every database command takes: the kind of its records.
const std::set<std::string> kDatabaseOptions = {"kind"};

// Every settable field of either kind, as add's options.
std::set<std::string> field_options() {
  std::set<std::string> options;
  for (Kind kind : {Kind::kUser, Kind::kMsg}) {
    for (const Field& f : fields_of(kind)) {
      if (f.settable) options.insert(option_name(f));
    }
  }
  return options;
}

// The commands, in the order the help lists them. A new command is one row
// here and one run_ function (commands.h).
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"create", "BASE", "create an empty database pair", 1, 1, {}, {}, run_create},
      {"add", "BASE --name NAME [--number N] [--FIELD VALUE ...] [--deleted] [--no-reuse]",
       "add a record; --no-reuse never takes over a deleted record off the key's own probe sequence", 1, 1,
       field_options(), {"deleted", "no-reuse"}, run_add},
      {"read", "BASE NAME [--number N] [--csv]  |  read BASE --hash CODE --number N [--csv]",
       "read a record by its key, or by hash code and caller number", 1, 2, {"number", "hash"}, {"csv"}, run_read},
      {"delete", "BASE NAME", "mark a caller record deleted (a banned caller stays)", 2, 2, {}, {}, run_delete},
      {"undelete", "BASE NAME", "make a deleted caller record live again", 2, 2, {}, {}, run_undelete},
      {"rebuild", "BASE", "rebuild the index without its re-used slots", 1, 1, {}, {}, run_rebuild},
      {"check", "BASE", "verify the pair and name every fault; exit status 1 when there is one", 1, 1, {}, {},
       run_check},
      {"stats", "BASE", "table size, load, slots by state, probe lengths, whether a rebuild would help", 1, 1, {}, {},
       run_stats},
      {"dump", "BASE [--csv]", "every record of the data file, deleted ones too (passwords never shown)", 1, 1, {},
       {"csv"}, run_dump},
      {"sample-host", "DIR", "write a sample host tree into the host directory DIR, as drive C:", 1, 1, {}, {},
       run_sample_host, false},
  };
  return table;
}

bool takes_value(const Command& c, const std::string& name) {
  return c.value_options.count(name) != 0 || (c.database && kDatabaseOptions.count(name) != 0);
}

bool takes_flag(const Command& c, const std::string& name) { return c.flags.count(name) != 0; }

const char kGeneralHelp[] =
    "\n"
    "BASE names a database by directory and base name, without extension:\n"
    "  C:\\GT\\USER          a DOS path, its drive mapped by DOS_DRIVE_C as for voran\n"
    "  /srv/bbs/gt/USER    a host path: one that begins with '/'\n"
    "A relative path is relative to the current directory either way.\n"
    "The kind follows the base name: USER holds caller records keyed by name,\n"
    "USER_MSG an area's records keyed by caller number (and hashed by name);\n"
    "--kind user or --kind msg names it for any other base name.\n"
    "\n"
    "Exit status: 0 done; 1 not found, refused, or faults found; 2 a bad command\n"
    "line; 3 the files could not be used or the engine failed.\n"
    "Run 'dram COMMAND --help' for a command's options, 'dram --version' for the\n"
    "version.\n";

std::string usage_line(const Command& c) { return std::string("  dram ") + c.name + " " + c.synopsis + "\n"; }

std::string general_usage() {
  std::string out = "usage: dram COMMAND ARGUMENTS [OPTIONS]\n\ncommands:\n";
  for (const Command& c : commands()) {
    out += "  " + std::string(c.name) + std::string(13 - std::strlen(c.name), ' ') + c.summary + "\n";
  }
  return out + kGeneralHelp;
}

std::string command_help(const Command& c) {
  std::string out = "usage:\n" + usage_line(c) + "\n" + c.summary + ".\n";
  if (std::strcmp(c.name, "add") == 0) {
    for (Kind kind : {Kind::kUser, Kind::kMsg}) {
      out += kind == Kind::kUser ? "\nfields of caller records (kind user; --name is the key):\n"
                                : "\nfields of area records (kind msg; --name is hashed, --number is the key):\n";
      for (const Field& f : fields_of(kind)) {
        if (!f.settable) continue;
        std::string kind_text = f.type == FieldType::kText   ? "text of at most " + std::to_string(f.width - 1)
                                : f.type == FieldType::kChar ? "one character"
                                                             : "number of " + std::to_string(f.width * 8) + " bits";
        std::string option = "--" + option_name(f);
        out += "  " + option + std::string(18 - option.size(), ' ') + kind_text + "\n";
      }
      if (kind == Kind::kMsg) out += "  --name            the caller's name, text of at most 79\n";
    }
    out += "\n--deleted adds the record with its delete flag set.\n";
  }
  return out;
}

// Parses argv[first..] against the command's options. False with a reason.
bool parse(const Command& c, int argc, const char* const argv[], int first, Args* args, std::string* error) {
  bool options_end = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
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
    bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (takes_flag(c, name) && !inline_value) {
      args->options[name] = "";
    } else if (takes_value(c, name)) {
      if (!inline_value) {
        if (i + 1 >= argc) {
          *error = "--" + name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      args->options[name] = value;
    } else {
      *error = "unknown option --" + name + " for " + c.name;
      return false;
    }
  }
  if (args->positional.size() < c.min_args || args->positional.size() > c.max_args) {
    *error = std::string("wrong number of arguments for ") + c.name;
    return false;
  }
  return true;
}

bool wants_help(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "help") == 0;
}

}  // namespace

int tool_main(int argc, const char* const argv[]) {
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
    write_out("dram " VORAN_VERSION "\n");
    return kExitOk;
  }
  auto it = std::find_if(commands().begin(), commands().end(),
                         [&](const Command& c) { return std::strcmp(c.name, argv[1]) == 0; });
  if (it == commands().end()) {
    report_error(std::string("unknown command ") + argv[1] + " (dram --help lists them)");
    return kExitUsage;
  }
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
  HostDrives drives;
  return it->run(args, &drives);
}

}  // namespace dram_tool
