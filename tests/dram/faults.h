// Failed writes for the sweeps of the write side: each kind armed at the nth
// write call from now through the FakeEnv.
#pragma once

#include "tests/support/fake_env.h"

namespace write_faults {

enum class Kind {
  Refused,     // the nth write is refused once; WRITEFILE's retry rides it out
  DiskFull,    // the nth write writes nothing (WRITEFILE stops short)
  WritesFail,  // every write from the nth on fails, through all retries
  Torn,        // the nth write moves 3 bytes, and every later one fails
};
inline constexpr Kind ALL[] = {Kind::Refused, Kind::DiskFull, Kind::WritesFail, Kind::Torn};

inline const char* name(Kind k) {
  switch (k) {
    case Kind::Refused: return "refused";
    case Kind::DiskFull: return "disk full";
    case Kind::WritesFail: return "writes fail";
    case Kind::Torn: return "torn";
  }
  return "";
}

inline void arm(testing_support::FakeEnv& fake, Kind k, int nth) {
  using Call = testing_support::FakeEnv::Call;
  switch (k) {
    case Kind::Refused: fake.fail(Call::Write, nth, dos::ERR_LOCKED); break;
    case Kind::DiskFull: fake.short_write(nth, 0); break;
    case Kind::WritesFail: fake.fail(Call::Write, nth, dos::ERR_IO, -1); break;
    case Kind::Torn:
      fake.short_write(nth, 3);
      fake.fail(Call::Write, nth + 1, dos::ERR_IO, -1);
      break;
  }
}

inline void disarm(testing_support::FakeEnv& fake) {
  fake.fail(testing_support::FakeEnv::Call::Write, 0);
  fake.short_write(0, 0);
}

}  // namespace write_faults
