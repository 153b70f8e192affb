/*
 * Checks the desktop entry parser and writer, and the quoting of Exec command lines. The entry
 * tests parse text literals and compare values, lists, refusal messages and the text written back;
 * one goes through real files in a temporary folder. The quoting tests start from single
 * arguments, then send a whole command line through the value escapes of an entry and back. The
 * literals carry C++ escapes on top of the file's own, so a doubled backslash in the source is one
 * backslash in the parsed text.
 */
#include "app/core/desktop_entry/desktop_entry.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace app::core::desktop_entry {
namespace {

TEST(DesktopEntryTest, ReadsValuesListsAndEscapes) {
  auto entry = DesktopEntry::Parse(
      "# leading comment\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name = Quarn VPN\n"
      "Name[fr]=Quarn\n"
      "Comment=line\\none\\ttab\\\\back\\sspace\n"
      "MimeType=x-scheme-handler/clash;x-scheme-handler/v2ray;a\\;b;\n"
      "\n"
      "[Desktop Action New]\n"
      "Name=New\n");
  ASSERT_TRUE(entry.ok()) << entry.error().message();
  // The blanks around the equals sign belong neither to the key nor to the value.
  EXPECT_EQ(entry->Value(kDesktopEntryGroup, "Name"), "Quarn VPN");
  // A localized key is looked up by its full spelling, brackets included, and does not count as a
  // repeat of Name.
  EXPECT_EQ(entry->Value(kDesktopEntryGroup, "Name[fr]"), "Quarn");
  EXPECT_EQ(entry->Value(kDesktopEntryGroup, "Comment"), "line\none\ttab\\back space");
  // The escaped semicolon stays inside its item, and the closing semicolon adds no empty fourth
  // item.
  EXPECT_EQ(entry->List(kDesktopEntryGroup, "MimeType"),
            (QStringList{"x-scheme-handler/clash", "x-scheme-handler/v2ray", "a;b"}));
  EXPECT_EQ(entry->Value("Desktop Action New", "Name"), "New");
  EXPECT_FALSE(entry->Has(kDesktopEntryGroup, "Exec"));
  // A missing key reads as an empty value instead of failing, which is why Has is asked
  // separately.
  EXPECT_EQ(entry->Value(kDesktopEntryGroup, "Exec"), "");
}

TEST(DesktopEntryTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Each text breaks one rule and is paired with a fragment of the message expected for it. The
  // last two differ in the escape: an unknown letter after the backslash, and a backslash with
  // nothing left on its line.
  const Case cases[] = {
      {"Name=x\n", "key before the first group"},
      {"[Desktop Entry\nName=x\n", "unterminated group header"},
      {"[Desktop Entry]\njust words\n", "neither group, key nor comment"},
      {"[Desktop Entry]\nNa me=x\n", "invalid key"},
      {"[Desktop Entry]\nName[=x\n", "invalid key"},
      {"[Desktop Entry]\nName=x\nName=y\n", "repeated key"},
      {"[A]\n[A]\n", "repeated group"},
      {"[Desktop Entry]\nName=x\\q\n", "broken escape"},
      {"[Desktop Entry]\nName=x\\\n", "broken escape"},
  };
  for (const Case& c : cases) {
    auto entry = DesktopEntry::Parse(QString::fromUtf8(c.text));
    ASSERT_FALSE(entry.ok()) << c.text;
    // Only a fragment is searched for, so the message may say more around it.
    EXPECT_NE(entry.error().message().find(c.why), std::string::npos)
        << c.text << " -> " << entry.error().message();
  }
}

TEST(DesktopEntryTest, WritesBackWhatItReadsAndEditsInPlace) {
  // The comments, the blank line and the value that begins with an escaped space must all come
  // back byte for byte.
  const QString text =
      "# made by hand\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Comment=a\\nb\n"
      "# keep me\n"
      "\n"
      "[Other]\n"
      "Key=\\svalue\n";
  auto entry = DesktopEntry::Parse(text);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->ToText().toStdString(), text.toStdString());

  // A new key goes after the last key of its group, ahead of the trailing comment and blank line,
  // while an existing key is replaced where it stands.
  entry->Set(kDesktopEntryGroup, "Exec", "run %u");
  entry->Set(kDesktopEntryGroup, "Type", "Link");
  entry->SetList(kDesktopEntryGroup, "Keywords", {"vpn", "a;b"});
  // The group header stays even though its only key is gone.
  entry->Remove("Other", "Key");
  // Setting a key in an unknown group appends that group at the end, after a blank line.
  entry->Set("New", "Name", "Back\\slash");
  EXPECT_EQ(entry->ToText().toStdString(),
            "# made by hand\n"
            "[Desktop Entry]\n"
            "Type=Link\n"
            "Comment=a\\nb\n"
            "Exec=run %u\n"
            "Keywords=vpn;a\\;b;\n"
            "# keep me\n"
            "\n"
            "[Other]\n"
            "\n"
            "[New]\n"
            "Name=Back\\\\slash\n");
  // Parsing the edited text again shows that the escapes added on writing are undone on reading.
  auto again = DesktopEntry::Parse(entry->ToText());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->List(kDesktopEntryGroup, "Keywords"), (QStringList{"vpn", "a;b"}));
  EXPECT_EQ(again->Value("New", "Name"), "Back\\slash");
}

TEST(DesktopEntryTest, FileRoundTripAndLimits) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  DesktopEntry entry = *DesktopEntry::Parse("[Desktop Entry]\nName=QuarnVPN\n");
  const QString path = dir.filePath("quarnvpn.desktop");
  ASSERT_TRUE(entry.Write(path).ok());
  auto read = DesktopEntry::Read(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Value(kDesktopEntryGroup, "Name"), "QuarnVPN");

  EXPECT_FALSE(DesktopEntry::Read(dir.filePath("missing.desktop")).ok());
  // Write does not create missing parent folders.
  EXPECT_FALSE(entry.Write(dir.filePath("no/such/folder/x.desktop")).ok());

  QFile big(dir.filePath("big.desktop"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  big.write("[Desktop Entry]\nComment=");
  // The text is well formed, so the refusal comes from its length: 24 bytes of header and key plus
  // 1,048,576 of value.
  big.write(QByteArray(1 << 20, 'x'));
  big.close();
  EXPECT_FALSE(DesktopEntry::Read(big.fileName()).ok());
}

TEST(ExecQuotingTest, QuotesReservedCharactersAndSplitsBack) {
  struct Case {
    QString argument;
    QString quoted;
  };
  // Each pair is checked in both directions. An empty argument needs its quotes or it would vanish
  // from the command line, and a percent sign is doubled because a single one starts a field code.
  const Case cases[] = {
      {"/usr/bin/QuarnVPN", "/usr/bin/QuarnVPN"},
      {"/opt/Quarn VPN/bin/QuarnVPN", "\"/opt/Quarn VPN/bin/QuarnVPN\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"$HOME`x`\\", "\"\\$HOME\\`x\\`\\\\\""},
      {"50%", "50%%"},
      {"it's;(a)", "\"it's;(a)\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteExecArgument(c.argument), c.quoted) << c.argument.toStdString();
    auto words = SplitExec(c.quoted);
    ASSERT_TRUE(words.ok()) << c.quoted.toStdString();
    EXPECT_EQ(*words, QStringList{c.argument}) << c.quoted.toStdString();
  }
}

TEST(ExecQuotingTest, BuildsExecWithFieldCodesAndSurvivesTheValueEscapes) {
  const QString exec = BuildExec("/opt/Quarn VPN/QuarnVPN", {"--flag"}, {"%u"});
  // The field code must stay a bare %u, without the doubling that a percent sign gets inside an
  // argument.
  EXPECT_EQ(exec, "\"/opt/Quarn VPN/QuarnVPN\" --flag %u");
  // A backslash of the quoting is doubled again by the value escapes of the file.
  DesktopEntry entry;
  entry.Set(kDesktopEntryGroup, "Exec", BuildExec("/opt/a\\b/QuarnVPN", {}, {"%u"}));
  // One backslash in the path becomes two by the quoting and four in the file.
  EXPECT_EQ(entry.ToText().toStdString(), "[Desktop Entry]\nExec=\"/opt/a\\\\\\\\b/QuarnVPN\" %u\n");
  auto read = DesktopEntry::Parse(entry.ToText());
  ASSERT_TRUE(read.ok());
  auto words = SplitExec(read->Value(kDesktopEntryGroup, "Exec"));
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(*words, (QStringList{"/opt/a\\b/QuarnVPN", "%u"}));
}

TEST(ExecQuotingTest, RefusesBrokenQuoting) {
  // In order: a quote left open, a reserved character outside quotes, an escape that quoting does
  // not know, and a quote that ends in a lone backslash.
  for (const char* exec : {"\"open", "a|b", "\"bad \\q escape\"", "x \"y\\"}) {
    EXPECT_FALSE(SplitExec(QString::fromUtf8(exec)).ok()) << exec;
  }
}

}  // namespace
}  // namespace app::core::desktop_entry
