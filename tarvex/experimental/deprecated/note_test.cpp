/*
 * Checks the notes' fixed texts, both message forms and the version arithmetic behind impending
 * removals. The notes are shared static objects and the locale is shared by the process, so tests
 * alter copies of a note and put the locale back afterwards.
 */
#include "tarvex/experimental/deprecated/note.h"

#include <gtest/gtest.h>

#include "tarvex/experimental/locale/locale.h"

namespace tarvex::experimental::deprecated {
namespace {

TEST(NoteTest, Table) {
  // The two arrays pair up by index, so they must keep the same order and length.
  const Note* notes[] = {&OptionBadMatchSource(), &OptionGEOIP(), &OptionGEOSITE(),
                         &OptionTUNAddressX()};
  const char* names[] = {"bad-match-source", "geoip", "geosite", "tun-address-x"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(notes[i]->name, names[i]);
    EXPECT_TRUE(notes[i]->migration_link.starts_with("https://tarvex.quarnvpn.org/"))
        << notes[i]->migration_link;
  }
  EXPECT_EQ(OptionBadMatchSource().migration_link,
            "https://tarvex.quarnvpn.org/deprecated/#match-source-rule-items-are-renamed");
  EXPECT_EQ(OptionTUNAddressX().env_name, "TUN_ADDRESS_X");
  EXPECT_EQ(OptionGEOSITE().scheduled_version, "1.12.0");
}

TEST(NoteTest, Messages) {
  EXPECT_EQ(OptionTUNAddressX().Message(),
            "legacy tun address fields is deprecated in Tarvex 1.10.0 and will be removed in "
            "Tarvex 1.12.0 please checkout documentation for migration.");
  EXPECT_EQ(OptionGEOIP().MessageWithLink(),
            "geoip database is deprecated in Tarvex 1.8.0 and will be removed in Tarvex 1.12.0, "
            "checkout documentation for migration: "
            "https://tarvex.quarnvpn.org/migration/#migrate-geoip-to-rule-sets");
  Note no_link = OptionGEOSITE();
  // Clearing the link makes `Message` choose the format without the documentation hint.
  no_link.migration_link.clear();
  EXPECT_EQ(no_link.Message(),
            "geosite database is deprecated in Tarvex 1.8.0 and will be removed in Tarvex 1.12.0.");
}

TEST(NoteTest, MessageFollowsCurrentLocale) {
  // The first format serves notes with a link, the second those without.
  locale::SetCurrent({"%s: %s -> %s (see docs)", "%s: %s -> %s"});
  EXPECT_EQ(OptionGEOIP().Message(), "geoip database: 1.8.0 -> 1.12.0 (see docs)");
  // Other tests expect the default wording. The check above is non-fatal, so this line is reached
  // even when it fails.
  locale::SetCurrent(locale::Default());
}

TEST(NoteTest, Impending) {
  // This build's version is "unknown": nothing is impending.
  for (const Note* note : {&OptionBadMatchSource(), &OptionGEOIP(), &OptionTUNAddressX()}) {
    EXPECT_FALSE(note->Impending()) << note->name;
  }
  struct Case {
    const char* engine;
    const char* scheduled;
    bool want;
  } cases[] = {
      {"1.11.0", "1.12.0", true},          // one minor release away
      {"1.12.0", "1.12.0", true},          // due now
      {"1.10.0", "1.12.0", false},         // two away
      {"1.10.0-beta.1", "1.12.0", false},  // pre-releases count by minor too
      {"1.13.0-alpha.2", "1.12.0", true},  // a pre-release past the date is not a table fault
      {"1.13.0", "1.12.0", false},         // a final release past the date: faulty table
      {"unknown", "1.12.0", false},
      {"1.11", "1.12.0", false},  // not a semantic version
      {"1.11.0", "", false},
  };
  for (const Case& c : cases) {
    // A copy, since the accessor returns the one shared note that other tests read.
    Note note = OptionGEOIP();
    note.scheduled_version = c.scheduled;
    // The 1.13.0 row also prints the faulty-table line on standard error, as expected.
    EXPECT_EQ(note.ImpendingFor(c.engine), c.want) << c.engine << " vs " << c.scheduled;
  }
}

TEST(NoteTest, FaultyTableIsReportedOnStandardError) {
  testing::internal::CaptureStderr();
  // This note is scheduled for 1.11.0, so a final 1.12.0 gives a distance of 11 - 12 = -1 and
  // triggers the report.
  EXPECT_FALSE(OptionBadMatchSource().ImpendingFor("1.12.0"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid deprecated note: bad-match-source\n");
}

}  // namespace
}  // namespace tarvex::experimental::deprecated
