// check, stats and dump: reports that change nothing.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dram/check.h"
#include "dram/tool/commands.h"
#include "dram/tool/fields.h"

namespace dram_tool {

namespace {

// Runs the checker on the named database for the command what; false after
// reporting when it could not read the files.
bool check_pair(const char* what, const Target& t, dram::CHECK_REPORT* report) {
  Block b(t);
  if (!block_allocated(b)) return false;
  int16_t status = dram::DRAM_CHECK(b.get(), report);
  // Status 0 says that the check ran, not that the pair is sound: the findings are in the report,
  // and each caller decides what they mean for its exit status.
  if (status == 0) return true;
  if (status == dram::DRAM_BUSY) {
    engine_failure(what, t, status);
  } else {
    report_error("cannot read " + t.shown + ": " + open_failure_cause(t));
  }
  return false;
}

// A rebuild is worth it when it would free a noticeable part of the table
// (re-used slots, which only a rebuild drops, and which count against a
// full table) or shorten reads noticeably.
bool rebuild_helps(const dram::CHECK_STATS& s) {
  // Without re-used slots the answer is no, even if a rebuilt table would have shorter probes.
  if (s.re_used == 0) return false;
  // Either test is enough: re-used slots make up at least a twentieth of the table (50 of 1000,
  // but not 49), or the mean probe would fall by 5% or more (from 2.0 to 1.8, say).
  return s.re_used * 20 >= s.table_size || s.rebuilt_probe_mean <= s.probe_mean * 0.95;
}

// Probe lengths in buckets 1, 2, 3, 4, 5-8, 9-16 and 17 or more.
std::vector<std::pair<std::string, uint32_t>> histogram(const std::vector<uint32_t>& lengths) {
  struct Bucket { uint32_t low, high; const char* label; };
  static const Bucket buckets[] = {{1, 1, "1"}, {2, 2, "2"}, {3, 3, "3"}, {4, 4, "4"},
                                   {5, 8, "5-8"}, {9, 16, "9-16"}, {17, UINT32_MAX, "17+"}};
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const Bucket& b : buckets) {
    uint32_t n = 0;
    // lengths[k] is the count for probe length k, so index 0 is never added. The size test ends
    // the open last bucket and keeps a short vector from being read past its end: {0, 5, 2, 0, 0,
    // 1} gives 5, 2, 0, 0, 1, 0, 0.
    for (uint32_t k = b.low; k < lengths.size() && k <= b.high; ++k) n += lengths[k];
    out.emplace_back(b.label, n);
  }
  return out;
}

// A value of stats: its text and its JSON form.
struct Stat {
  std::string text;
  Json json;
};

Stat count(uint64_t v) { return {std::to_string(v), v}; }

Stat ratio(double v, int places) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  // The JSON number is read back from the rounded text, so both forms show the same value: 0.66666
  // to 3 places is "0.667" and 0.667.
  return {buf, std::stod(buf)};
}

Stat buckets_stat(const std::vector<uint32_t>& lengths) {
  Stat stat{"", Json::object()};
  // Buckets with a count of 0 are kept, so the same seven labels appear for every database, as in
  // "1:5 2:2 3:0" and so on.
  for (const auto& [label, n] : histogram(lengths)) {
    stat.text += (stat.text.empty() ? "" : " ") + label + ":" + std::to_string(n);
    stat.json[label] = n;
  }
  return stat;
}

}  // namespace

int run_check(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  // Handed over before the read-only check runs; run_repair works out the target again from the
  // same arguments and does its own reporting.
  if (args.has("repair")) return run_repair(args, drives);
  dram::CHECK_REPORT report;
  if (!check_pair("check", t, &report)) return kExitTrouble;
  const dram::CHECK_STATS& s = report.stats;
  if (args.has("json")) {
    Json faults = Json::array();
    for (const dram::CHECK_FAULT& f : report.faults) {
      // The JSON form gives left_by for every finding, while write_faults names the cause only for
      // leftovers.
      faults.push_back({{"kind", FAULT_NAME(f.kind)}, {"text", f.text}, {"left_by", dram::CAUSE_TEXT(f.cause)}});
    }
    write_out(json_line({{"database", t.shown},
                         {"records", s.records},
                         {"table_size", s.table_size},
                         {"sound", report.faults.empty()},
                         {"faults", faults}}));
  } else {
    write_faults(report);
    write_out("checked " + t.shown + ": " + std::to_string(s.records) + " records, " + std::to_string(s.table_size) +
              " table slots, " + findings_summary(report) + "\n");
  }
  // Leftovers count here as much as damage: either one makes the pair not sound and the exit
  // status kExitNo.
  return report.faults.empty() ? kExitOk : kExitNo;
}

int run_stats(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  dram::CHECK_REPORT report;
  if (!check_pair("stats", t, &report)) return kExitTrouble;
  const dram::CHECK_STATS& s = report.stats;
  // Deleted and re-used slots take up room as live ones do: 60 live, 10 deleted and 5 re-used in a
  // table of 100 make a load of 0.75.
  uint32_t in_use = s.live + s.deleted + s.re_used;
  // The test for zero avoids dividing by an empty table's size, and the cast keeps the division
  // from being done in whole numbers.
  double load = s.table_size == 0 ? 0 : static_cast<double>(in_use) / s.table_size;
  // Both output forms are made from this one list, so a value added here appears in the text and
  // the JSON, in the same place. expands_above multiplies before it divides, so that only the
  // final result loses its fraction.
  const std::vector<std::pair<std::string, Stat>> stats = {
      {"table_size", count(s.table_size)},
      {"index_bytes", count(s.index_bytes)},
      {"records", count(s.records)},
      {"record_count", count(s.record_count)},
      {"expands_above", count(s.table_size * 3 / 4)},
      {"load", ratio(load, 3)},
      {"live", count(s.live)},
      {"deleted", count(s.deleted)},
      {"re_used", count(s.re_used)},
      {"empty", count(s.empty)},
      {"probe_mean", ratio(s.probe_mean, 2)},
      {"probe_max", count(s.probe_max)},
      {"probe_histogram", buckets_stat(s.probe_lengths)},
      {"rebuilt_probe_mean", ratio(s.rebuilt_probe_mean, 2)},
      {"rebuilt_probe_max", count(s.rebuilt_probe_max)},
      {"rebuild_helps", {rebuild_helps(s) ? "yes" : "no", rebuild_helps(s)}},
      {"faults", count(report.faults.size())},
  };
  if (args.has("json")) {
    Json object = Json::object();
    for (const auto& [key, stat] : stats) object[key] = stat.json;
    write_out(json_line(object));
    // Faults are only counted among the values: stats succeeds whenever the check could run, and
    // check is the command whose exit status judges the pair.
    return kExitOk;
  }
  std::string out;
  // Pads each key to 20 columns. A key must stay shorter than that: at 20 it would touch its
  // value, and beyond 20 the unsigned subtraction would wrap and the string's constructor would
  // throw. The longest now, rebuilt_probe_mean, has 18.
  for (const auto& [key, stat] : stats) out += key + std::string(20 - key.size(), ' ') + stat.text + "\n";
  write_out(out);
  return kExitOk;
}

int run_dump(const Args& args, HostDrives* drives) {
  Target t;
  if (!target_of(args, drives, &t)) return kExitUsage;
  Block b(t);
  if (!open_block(b, t)) return kExitTrouble;
  DataLock lock(b);
  // The lock's status is tested before the CSV header goes out, so a dump that is refused the lock
  // writes no output at all.
  if (lock.status() != 0) return engine_failure("dump", t, lock.status());
  bool csv = args.has("csv");
  if (csv) write_out(csv_header(t.kind));
  // Live and deleted records are both written, under their record numbers; byte 0 of the record is
  // the delete flag, and 0 means live. In the text form a blank line goes before each record but
  // the first.
  bool whole = for_each_record(b, [&](uint32_t number, const uint8_t* record) {
    if (csv) {
      write_out(csv_line(t.kind, number, record));
    } else {
      // Two writes, not "\n" + block: GCC 12 sees a false overlap in that (-Wrestrict).
      if (number > 1) write_out("\n");
      write_out(record_block(t.kind, record,
                             {{"record", std::to_string(number)}, {"status", record[0] == 0 ? "live" : "deleted"}}));
    }
  });
  // Records read before the failure have already been written, so the error and kExitTrouble are
  // what mark the output as incomplete.
  if (!whole) {
    report_error("dump " + t.shown + ": cannot read " + shown_file(t, ".CTL") + ": " + dos::error_text(dos::last_error()));
    return kExitTrouble;
  }
  return kExitOk;
}

}  // namespace dram_tool
