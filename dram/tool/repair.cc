// check --repair and recover: the engine's mends (dram/repair.h), reported a
// line each.

#include "dram/repair.h"

#include "dram/tool/commands.h"

namespace dram_tool {

namespace {

void write_lines(const char* prefix, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) write_out(std::string(prefix) + line + "\n");
}

// Zero takes the plural form: 0 gives "0 faults", 1 gives "1 fault".
std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void write_faults(const dram::CHECK_REPORT& report) {
  for (const dram::CHECK_FAULT& f : report.faults) {
    // The cause is named only for a leftover, since it is the interrupted operation that left it;
    // any other finding is written as a plain fault.
    if (f.leftover()) {
      write_out(std::string("leftover ") + dram::FAULT_NAME(f.kind) + ": " + f.text + ", left by " +
                dram::CAUSE_TEXT(f.cause) + "\n");
    } else {
      write_out(std::string("fault ") + dram::FAULT_NAME(f.kind) + ": " + f.text + "\n");
    }
  }
}

// Damage is counted even at zero, leftovers only when there are some. Two faults and one leftover
// before a repair read "2 faults, 1 leftover of interrupted operations (dram check --repair mends
// them)"; repair_ran drops the hint in brackets, which would send the user back to the command
// just run.
std::string findings_summary(const dram::CHECK_REPORT& report, bool repair_ran) {
  std::string text = plural(report.damage(), "fault", "faults");
  if (report.leftovers() != 0) {
    text += ", " + plural(report.leftovers(), "leftover", "leftovers") + " of interrupted operations" +
            (repair_ran ? "" : " (dram check --repair mends them)");
  }
  return text;
}

int run_repair(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  Block b(t);
  if (!block_allocated(b)) return kExitTrouble;
  dram::REPAIR_REPORT report;
  int16_t status = dram::repair_database(b.get(), &report);
  // These two statuses mean that the pair could not be opened or locked, so they return before
  // anything in the report is written.
  if (status == 1) {
    report_error("cannot open " + t.shown + ": " + open_failure_cause(t));
    return kExitTrouble;
  }
  if (status == dram::DRAM_BUSY) {
    report_error("the database " + t.shown + " is busy (another process holds its lock)");
    return kExitTrouble;
  }
  // Written ahead of the remaining status tests, so that a refused or stopped repair still lists
  // what it found and what it had mended by then.
  write_faults(report.before);
  write_lines("mended: ", report.done);
  if (status == 2) {
    // Damage is not the leftover of an operation: what the pair held cannot
    // be told from it, so nothing is mended in place.
    write_out("repaired nothing in " + t.shown + ": " + findings_summary(report.before, true) +
              "; a repair mends leftovers only, never damage: restore the pair from a backup, or make a new index "
              "from the data file with dram recover (it keeps what it cannot place in " +
              shown_file(t, ".SAV") + ")\n");
    return kExitNo;
  }
  // Has its own message because the way out differs: the index needs room, which a rebuild makes,
  // and the general failure text below would not say so.
  if (status == -1) {
    report_error("repair of " + t.shown + " changed nothing: the index has no free slot for a record left without "
                 "one (dram rebuild drops the re-used slots and makes room)");
    return kExitTrouble;
  }
  if (status != 0) {
    report_error("repair of " + t.shown + " stopped: " + failure_cause(status) +
                 "; the pair holds leftovers at worst, and a repair can mend them once the disk is sound");
    return kExitTrouble;
  }
  // The after report is used only when something was mended. With no mends, the before report
  // still describes the pair, and its findings are the ones counted as left.
  const dram::CHECK_REPORT& left = report.done.empty() ? report.before : report.after;
  // With no mends an empty report is passed, because the findings were already written from the
  // before report and would otherwise appear twice.
  write_faults(report.done.empty() ? dram::CHECK_REPORT{} : report.after);
  write_out("repaired " + t.shown + ": " + plural(report.done.size(), "mend", "mends") + ", " +
            findings_summary(left, true) + " left\n");
  // Any finding still there, leftover or damage, gives kExitNo: a repair succeeds only when it
  // ends with an empty list.
  return left.faults.empty() ? kExitOk : kExitNo;
}

int run_recover(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  Block b(t);
  if (!block_allocated(b)) return kExitTrouble;
  dram::RECOVER_REPORT report;
  int16_t status = dram::recover_index(b.get(), &report);
  // Comes before the status tests, so that what recover found is shown even when it then refuses
  // or fails.
  write_lines("found: ", report.found);
  if (status == dram::DRAM_BUSY) {
    report_error("the database " + t.shown + " is in use (another process holds its lock): recover refuses to run");
    return kExitTrouble;
  }
  if (status == 1) {
    // data_file_failure may come back empty; the general wording then stands in, so that the
    // message always gives a reason.
    std::string why = data_file_failure(t);
    report_error("cannot recover " + t.shown + ": " + (why.empty() ? "its data file is unreadable or too large" : why));
    return kExitTrouble;
  }
  if (status == dram::DRAM_INDEX_IN_USE) {
    report_error("recover of " + t.shown + ": " + failure_cause(status));
    return kExitTrouble;
  }
  // Tested ahead of the general failure below, so that an index file that is there but cannot be
  // read gets the message naming that file, whatever status came with it.
  if (!report.unreadable.empty()) {
    // A file that is there is not taken for lost: the backup may be the one
    // that matches, and the data file alone cannot tell an interrupted add.
    std::string what = report.unreadable == ".IDX" ? "the index " : "the backup index ";
    report_error("recover of " + t.shown + " changed nothing: " + what +
                 file_and_host_path(t, report.unreadable.c_str()) +
                 " is there but " + report.unreadable_why + "; try again, or move that file aside and run dram "
                 "recover again to build the index from what is left");
    return kExitTrouble;
  }
  if (status != 0) {
    report_error("recover of " + t.shown + " failed: " + failure_cause(status) + " (the index is as it was)");
    return kExitTrouble;
  }
  write_lines("done: ", report.done);
  write_faults(report.after);
  // With no steps done and no findings the line reads "nothing to do, 0 faults" after the
  // database's name.
  write_out("recovered " + t.shown + ": " + (report.done.empty() ? "nothing to do, " : "") +
            findings_summary(report.after) + "\n");
  // Only damage makes the exit status kExitNo here. Leftovers are still listed and counted in the
  // summary, but unlike in run_repair they do not fail the command.
  return report.after.damage() == 0 ? kExitOk : kExitNo;
}

}  // namespace dram_tool
