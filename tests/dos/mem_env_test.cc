// The in-memory disk: what a power cut leaves of it.

#include <gtest/gtest.h>

#include <string>

#include "dos/dos.h"
#include "tests/support/mem_env.h"

namespace {

using testing_support::MemEnv;
using Image = MemEnv::Image;

// Adds bytes at the end of the file and syncs them. The sync covers the bytes only: a name made
// here through OPEN_CREATE stays pending until sync_dir. A failed ASSERT leaves just this helper,
// and the calling case runs on.
void put(const char* path, const std::string& bytes, unsigned flags = dos::OPEN_READWRITE) {
  dos::Handle h = dos::open(path, flags);
  ASSERT_GT(h, 0);
  // An open starts at position 0, so without this the bytes would overwrite the file's start.
  dos::seek(h, 0, dos::SEEK_FROM_END);
  ASSERT_EQ(dos::write(h, bytes.data(), static_cast<uint32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
  ASSERT_EQ(dos::sync(h), 0);
  dos::close(h);
}

// Each case changes a disk holding T:\A = "old"; the images are what a cut
// keeps with none, one, ... of the pending changes.
TEST(MemEnvTest, APowerCutKeepsTheSyncedBytesAndTheSyncedNamesAndAnyFirstPartOfTheRest) {
  struct Case {
    const char* what;
    void (*change)();
    // cuts[k] is the disk with the first k pending changes kept, so the last image has them all.
    std::vector<Image> cuts;
  };
  const Case cases[] = {
      {"a write not synced", [] {
         // Each write is a pending change of its own: "new" covers "old" from position 0, "!"
         // lands at 3, and the close settles neither. Two changes give three images.
         dos::Handle h = dos::open("T:\\A", dos::OPEN_READWRITE);
         dos::write(h, "new", 3);
         dos::write(h, "!", 1);
         dos::close(h);
       },
       {{{"T:\\A", "old"}}, {{"T:\\A", "new"}}, {{"T:\\A", "new!"}}}},
      {"a write synced", [] {
         // Lower case and a forward slash reach the same T:\A.
         dos::Handle h = dos::open("t:/a", dos::OPEN_READWRITE);
         dos::write(h, "new", 3);
         dos::sync(h);
       },
       {{{"T:\\A", "new"}}}},
      {"a create synced but not its directory", [] { put("T:\\B", "b", dos::OPEN_READWRITE | dos::OPEN_CREATE); },
       {{{"T:\\A", "old"}}, {{"T:\\A", "old"}, {"T:\\B", "b"}}}},
      {"a rename over another before its directory is synced", [] {
         // B's bytes and name are both settled before the replace, which is then the one pending
         // change: no cut shows A missing.
         put("T:\\B", "b", dos::OPEN_READWRITE | dos::OPEN_CREATE);
         dos::sync_dir("T:\\B");
         dos::replace("T:\\B", "T:\\A");
       },
       {{{"T:\\A", "old"}, {"T:\\B", "b"}}, {{"T:\\A", "b"}}}},
      {"a rename and its directory synced", [] {
         dos::rename("T:\\A", "T:\\C");
         dos::sync_dir("T:\\C");
       },
       {{{"T:\\C", "old"}}}},
      {"an emptying open, a link and a removal", [] {
         // Three pending changes, four images. The link is a second name of the emptied file, so L
         // outlives A's removal.
         dos::close(dos::open("T:\\A", dos::OPEN_READWRITE | dos::OPEN_TRUNC));
         dos::link("T:\\A", "T:\\L");
         dos::remove("T:\\A");
       },
       {{{"T:\\A", "old"}}, {{"T:\\A", ""}}, {{"T:\\A", ""}, {"T:\\L", ""}}, {{"T:\\L", ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new disk for each case, made before change() because the dos calls there work on it. What
    // load() puts in counts as settled.
    MemEnv disk;
    disk.load({{"T:\\A", "old"}});
    c.change();
    // Stops the case before the loop asks for a cut beyond the pending changes.
    ASSERT_EQ(disk.pending() + 1, c.cuts.size());
    for (size_t kept = 0; kept < c.cuts.size(); ++kept) EXPECT_EQ(disk.cut(kept), c.cuts[kept]) << kept;
    EXPECT_EQ(disk.files(), c.cuts.back());
  }
}

TEST(MemEnvTest, NamesAndHandlesBehaveAsTheServicesSay) {
  MemEnv disk;
  disk.load({{"T:\\A", "abc"}, {"T:\\B", "b"}});
  EXPECT_EQ(dos::open("T:\\NONE", dos::OPEN_READ), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_NOENT);
  EXPECT_EQ(dos::open("T:\\A", dos::OPEN_READWRITE | dos::OPEN_CREATE | dos::OPEN_EXCL), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_EXIST);
  // A plain rename refuses a name in use; replace, further down, takes it over.
  EXPECT_EQ(dos::rename("T:\\A", "T:\\B"), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_EXIST);

  dos::Handle a = dos::open("T:\\A", dos::OPEN_READWRITE), other = dos::open("T:\\A", dos::OPEN_READWRITE);
  char buf[8] = {};
  EXPECT_EQ(dos::seek(a, 2, dos::SEEK_FROM_START), 2);
  EXPECT_EQ(dos::read(a, buf, 8), 1);  // a short read at the end moves by what was read
  EXPECT_EQ(dos::seek(a, 0, dos::SEEK_FROM_CURRENT), 3);
  EXPECT_EQ(dos::lock(a, 0, 1), 0);
  // Bytes 0 and 1 overlap the lock on byte 0: two handles conflict even within one process.
  EXPECT_EQ(dos::lock(other, 0, 2), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_LOCKED);
  // This handle still stands at 0, on the locked byte.
  EXPECT_EQ(dos::write(other, "x", 1), -1);
  EXPECT_EQ(dos::open("T:\\A", dos::OPEN_READWRITE | dos::OPEN_TRUNC), -1);
  EXPECT_EQ(dos::last_error(), dos::ERR_LOCKED);
  EXPECT_EQ(dos::unlock(a, 0, 1), 0);
  // The refused write did not move the position, so "x" overwrites byte 0 and the length stays 3,
  // as checked below.
  EXPECT_EQ(dos::write(other, "x", 1), 1);

  EXPECT_EQ(dos::replace("T:\\B", "T:\\A"), 0);  // a's file loses its name, not its bytes
  EXPECT_FALSE(dos::same_file(a, "T:\\A"));
  EXPECT_EQ(dos::named_length(a, "T:\\A"), -1);
  EXPECT_EQ(dos::file_length(a), 3);
  dos::close(a);
  dos::close(other);
  EXPECT_EQ(disk.files(), (Image{{"T:\\A", "b"}}));
}

}  // namespace
