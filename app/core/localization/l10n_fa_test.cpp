// The Persian tree: its quoted texts (with the zero-width non-joiners that Persian spelling puts
// inside words), its shape against English, its plural forms through the fallback rule of "fa",
// its own title in the texts that name the product, and the non-joiner lint over every text.

#include <gtest/gtest.h>

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

#include "app/core/localization/locale_literals_test_support.h"
#include "app/core/localization/locale_tree_test_support.h"
#include "app/core/localization/translations.h"

namespace app::core::localization::testing {
namespace {

// clang-format off
// Every fixed text quoted for this locale.
const ExpectedText kTexts[] = {
    {"dialogs.newVersion.msg", "نسخه جدیدی از کلوان در دسترس است. آیا مایل به به\u200cروزرسانی هستید؟"},
    {"common.appTitle", "کلوان"},
    {"errors.unexpected", "خطای غیرمنتظره"},
    {"errors.connection.unexpected", "خطای غیرمنتظره در اتصال"},
    {"errors.connection.timeout", "اتصال با وقفه زمانی مواجه شد"},
    {"errors.connection.badResponse", "پاسخ نامعتبر"},
    {"errors.connection.connectionError", "خطای اتصال"},
    {"errors.connection.badCertificate", "گواهی\u200cنامه نامعتبر"},
    {"errors.profiles.unexpected", "خطای غیرمنتظره"},
    {"errors.profiles.notFound", "پروفایل یافت نشد"},
    {"errors.profiles.invalidConfig", "کانفیگ\u200cهای نامعتبر"},
    {"errors.profiles.invalidUrl", "URL نامعتبر"},
    {"errors.profiles.canceledByUser", "توسط کاربر لغو شد"},
    {"errors.connectivity.unexpected", "شکست غیرمنتظره"},
    {"errors.connectivity.missingVpnPermission", "مجوز VPN وجود ندارد"},
    {"errors.connectivity.missingNotificationPermission", "مجوز اعلان وجود ندارد"},
    {"errors.connectivity.core", "خطای هسته"},
    {"errors.tarvex.serviceNotRunning", "سرویس در حال اجرا نیست"},
    {"errors.tarvex.missingPrivilege", "دسترسی وجود ندارد"},
    {"errors.tarvex.missingPrivilegeMsg", "حالت VPN به دسترسی ادمین نیاز دارد. یا برنامه را به عنوان ادمین مجددا\u064b راه\u200cاندازی کنید یا حالت سرویس را تغییر دهید."},
    {"errors.tarvex.invalidConfigOptions", "گزینه\u200cهای پیکربندی نامعتبر"},
    {"errors.tarvex.invalidConfig", "پیکربندی نامعتبر"},
    {"errors.warp.missingLicense", "لایسنس Warp"},
    {"errors.warp.missingLicenseMsg", "پروفایل انتخاب\u200cشده از ویژگی WARP استفاده می\u200cکند؛ برای استفاده از این قابلیت، باید با لایسنس WARP موافقت شود."},
    {"connection.tapToConnect", "برای اتصال ضربه بزنید"},
    {"connection.connect", "اتصال"},
    {"connection.connecting", "در حال اتصال..."},
    {"connection.connected", "متصل شد"},
    {"connection.disconnect", "قطع اتصال"},
    {"connection.disconnecting", "در حال قطع اتصال..."},
    {"connection.reconnect", "اتصال مجدد"},
    {"connection.reconnectMsg", "در حال اتصال مجدد برای اعمال تغییرات..."},
    {"connection.secure", "ایمن شده با WARP"},
    {"pages.about.termsAndConditions", "شرایط و ضوابط"},
    {"dialogs.warpLicense.title", "رضایت\u200cنامه Cloudflare WARP"},
    {"pages.about.telegramChannel", "کانال تلگرام"},
    {"pages.settings.general.clashApiPort", "پورت Clash API"},
    {"pages.settings.general.useXrayCoreWhenPossible", "استفاده از xray-core در صورت امکان"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg", "هنگام پردازش لینک\u200cهای اشتراک از xray-core استفاده شود. برای فعال\u200cسازی این گزینه باید لینک اشتراک را مجددا\u064b وارد کنید."},
    {"pages.settings.warp.detourMode", "حالت مسیریابی WARP"},
    {"pages.settings.dns.remoteDns", "DNS اصلی (ریموت)"},
    {"pages.settings.dns.remoteDnsDomainStrategy", "استراتژی دامنه DNS"},
    {"pages.settings.dns.directDns", "DNS پروکسی\u200cها (مستقیم)"},
    {"pages.settings.dns.directDnsDomainStrategy", "استراتژی دامنه DNS مستقیم"},
    {"pages.proxies.delay.timeout", "تست تأخیر ناموفق بود"},
    {"pages.settings.warp.detourModes.proxyOverWarp", "عبور پروکسی\u200cها از طریق WARP"},
    {"dialogs.confirmation.perAppProxy.shareOnGithub.msg", "با اشتراک\u200cگذاری برنامه\u200cهای انتخاب\u200cشده، به تکمیل لیست «انتخاب خودکار» کمک می\u200cکنید"},
    {"pages.settings.routing.balancerStrategy.title", "استراتژی Balancer"},
    {"pages.settings.inbound.tunImplementation", "پیاده\u200cسازی Tun"},
    {"pages.settings.tlsTricks.enable", "فعال\u200cسازی fragment"},
    {"pages.settings.tlsTricks.packets", "بسته\u200cهای Fragment"},
    {"pages.settings.tlsTricks.size", "اندازه fragment"},
    {"pages.settings.tlsTricks.sleep", "تأخیر fragment"},
    {"pages.settings.tlsTricks.mixedSniCase.enable", "فعال\u200cسازی mixed SNI case"},
    {"pages.settings.tlsTricks.padding.enable", "فعال\u200cسازی padding"},
    {"pages.settings.tlsTricks.padding.size", "اندازه padding"},
    {"pages.settings.warp.configGenerated", "کانفیگ Warp ایجاد شد"},
    {"pages.settings.routing.routeRule.rule.validUrlEx", "https://example.com/rules.srs"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx", "Chrome.exe یا google chrome یا chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx", "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 یا 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 یا 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.rule.validDomainEx", "example.com یا mail.example.com"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffixEx", ".example.com یا example.org"},
};
// The texts with arguments, as templates.
const ExpectedText kTemplates[] = {
    {"dialogs.confirmation.routeRule.delete.msg", "آیا از حذف قانون «{rulename}» مطمئن هستید؟"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel", "{consumed} از {total} ترافیک مصرف شده"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} روز"},
    {"components.subscriptionInfo.remainingDuration", "{duration} روز باقی\u200cمانده"},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg", "قابلیت انتخاب خودکار برای پروکسی هر برنامه به دلیل تغییر منطقه به «{region}» غیرفعال شد"},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound", "انتخاب خودکار برای منطقه «{region}» یافت نشد"},
    {"pages.profiles.msg.update.failureNamed", "به\u200cروزرسانی «{name}» ناموفق بود"},
    {"pages.profiles.msg.update.successNamed", "«{name}» با موفقیت به\u200cروز شد"},
    {"pages.profiles.freeSubNotFoundForRegion", "اشتراک رایگان برای منطقه «{region}» یافت نشد"},
    {"pages.profiles.nonActiveProfileName", "انتخاب «{name}» به عنوان پروفایل فعال"},
    {"pages.profiles.activeProfileName", "نام پروفایل فعال: «{name}»"},
    {"pages.proxies.delay.result", "تأخیر: {delay} میلی\u200cثانیه"},
};
// Each row gives a prefix and the key of the example that follows it. The prefix for
// validPortRange, joined to its example, ends in a second line reading "80 یا 1-65000", with the
// Persian word for "or". The names stand in guillemets, where the Spanish hints have straight
// double quotes, since the last test of the file rejects the latter in any Persian literal.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "«URL» معتبر مانند\n", "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName", "«نام فرآیند» معتبر مانند\n", "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath", "«مسیر فرآیند» معتبر مانند\n", "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange", "«پورت» یا «محدوده پورت» معتبر مانند\n", "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "IP CIDR معتبر مانند\n", "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "«دامنه» معتبر مانند\n", "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix", "«پسوند دامنه» معتبر مانند\n", "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP یک ارائه\u200cدهنده رایگان WireGuard VPN است. با فعال کردن این گزینه، شما با ", ""},
    {"شرایط خدمات", "tos"},
    {" و ", ""},
    {"سیاست حفظ حریم خصوصی", "privacy"},
    {" Cloudflare WARP موافقت می\u200cکنید.", ""},
};
// The credit names the product by its Persian title, the same word that is quoted for
// common.appTitle. A change of the title therefore touches this table and the update message too.
// The words for "tap_source" hold a non-joiner between their two halves.
const ExpectedSpan kInfo[] = {
    {"ساخته شده با ❤\ufe0f توسط کلوان - ", ""},
    {"متن\u200cباز", "tap_source"},
    {" (", ""},
    {"مجوز", "tap_license"},
    {")", ""},
};
// Three pieces where the Spanish table has two, because the verb comes after the words that carry
// "tap".
const ExpectedSpan kTermsCaution[] = {
    {"با ادامه، شما با ", ""},
    {"شرایط و ضوابط", "tap"},
    {" موافقت می\u200cکنید", ""},
};
// clang-format on

const std::pair<int, const char*> kDays[] = {
    {0, ""}, {1, "1 روز"}, {2, "2 روز"}, {5, "5 روز"}, {21, "21 روز"}};
// A Persian noun keeps its singular form after a number, so 1 and 21 are followed by the same
// word. Only the digits change from row to row, and they are ASCII ones.
const std::pair<int, const char*> kHours[] = {
    {0, ""}, {1, "1 ساعت"}, {2, "2 ساعت"}, {5, "5 ساعت"}, {21, "21 ساعت"}};

// Kept in English besides the shared ones; the title is the Persian name.
const std::vector<std::string> kOwnSameAsEnglish = {"common.fragment", "dialogs.proxyInfo.ip",
                                                    "dialogs.proxyInfo.asn"};

// Builds the list of keys whose Persian text equals the English one: the shared keys joined with
// kOwnSameAsEnglish, less the title. It returns a new list at each call, so the suite below and
// the count check in OwnTitleAndNodeMethods work on equal copies.
std::vector<std::string> SameAsEnglishInPersian() {
  std::vector<std::string> keys = SameAsEnglish(true, kOwnSameAsEnglish);
  // std::erase removes each match and does nothing if there is none, so a renamed title key would
  // pass here without a word. The size check of 43 is what would show it.
  std::erase(keys, "common.appTitle");
  return keys;
}

// The values are matched by position. The closing true is the counterpart of the false in the
// Spanish suite: plural forms for "fa" come from the fallback rule, and forming one writes a
// notice. Values needs its leading colons, because inside this namespace a plain "testing" means
// app::core::localization::testing and not the GoogleTest one.
INSTANTIATE_TEST_SUITE_P(l10n_fa, LocaleTreeTest,
                         ::testing::Values(LocaleExpectations{
                             &kTableFa, 450, LackingKeys(false), SameAsEnglishInPersian(), "همه",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, true}));

// One UTF-16 unit, so QString counts it as one character in size() and in an index. The name keeps
// an invisible character readable in the checks below.
constexpr char16_t kZwnj = u'\u200c';

TEST(l10n_fa, OwnTitleAndNodeMethods) {
  // Pins the length of the list after the title is taken out. Adding or dropping a key, in the
  // shared list or in the Persian one, means changing this number as well.
  EXPECT_EQ(SameAsEnglishInPersian().size(), 43u);
  auto root = Translations::Create(kTableFa);
  // The Persian title stands in the update message and the credit line.
  EXPECT_EQ(root->common().appTitle(), QString::fromUtf8("کلوان"));
  // Searching for an empty text succeeds in any string, so this check has meaning only because the
  // line above has already compared the title with its exact wording.
  EXPECT_TRUE(root->dialogs().newVersion().msg().contains(root->common().appTitle()));
  EXPECT_FALSE(root->dialogs().newVersion().msg().contains(QStringLiteral("QuarnVPN")));
  // The dot at the end belongs to the key, whose last part is empty. That entry must read the same
  // as common.all.
  EXPECT_EQ(TextAt(*root, "pages.settings.routing.routeRule.rule.protocol."), root->common().all());
  // The review texts are the locale's own, in English: the English lookup is not asked.
  EXPECT_NE(kTableFa.entries[Translations::IndexOf(u"connectionReview.disconnect")], nullptr);
  // The wording alone would not tell which table it came from. The check above, that the Persian
  // table has an entry of its own at this index, settles that.
  EXPECT_EQ(TextAt(*root, "connectionReview.disconnect"), QStringLiteral("Disconnect"));
  const auto& profiles = root->pages().profiles();
  EXPECT_EQ(profiles.activeProfileName("A"), QString::fromUtf8("نام پروفایل فعال: «A»"));
  // The name opens this text but stands in the middle of the failure text below, so the pair shows
  // that the argument is put where each template wants it. The guillemets belong to the template:
  // the caller passes a bare A and gets «A».
  EXPECT_EQ(profiles.msg().update().successNamed("A"),
            QString::fromUtf8("«A» با موفقیت به\u200cروز شد"));
  EXPECT_EQ(profiles.msg().update().failureNamed("A"),
            QString::fromUtf8("به\u200cروزرسانی «A» ناموفق بود"));
  EXPECT_EQ(root->pages().proxies().delay().result(120),
            QString::fromUtf8("تأخیر: 120 میلی\u200cثانیه"));
  // Numbers are inserted in ASCII digits.
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(21),
            QString::fromUtf8("21 روز باقی\u200cمانده"));
}

// The words of the lint list, as stored (each with its non-joiner).
QStringList LintWords() {
  // The macro must expand to a string literal, since it is joined to the file name at compile
  // time.
  QFile file(QStringLiteral(QUARN_L10N_DIR "/fa_zwnj_words.txt"));
  // A function that returns a value cannot use ASSERT, so a failed open is recorded and the
  // function goes on. It then reads nothing and returns an empty list, which the size check in the
  // caller stops. The Text flag turns Windows line ends into a plain line feed, so no carriage
  // return sticks to a word.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  QStringList words;
  for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
    // Lines are not trimmed: a space at the end of a line would become part of the word, and a #
    // marks a comment only as the first character.
    if (!line.isEmpty() && !line.startsWith(u'#')) words << line;
  }
  return words;
}

TEST(l10n_fa, NonJoinersStayInsideWords) {
  auto root = Translations::Create(kTableFa);
  const QString update = root->common().update();
  EXPECT_EQ(update, QString::fromUtf8("به\u200cروزرسانی"));
  // Two letters, the non-joiner and eight letters make 11. Without the non-joiner the size would
  // be 10, and index 2 would hold a letter.
  EXPECT_EQ(update.size(), 11);
  EXPECT_EQ(update[2], QChar(kZwnj));
  // remove() changes the string it is called on, hence the copy. The check proves that comparing
  // strings does not overlook the non-joiner, on which the quoted texts rely.
  EXPECT_NE(update, QString(update).remove(QChar(kZwnj)));

  const QStringList words = LintWords();
  // Stops the test here, as the loop over the words would check nothing if the list were empty.
  ASSERT_GE(words.size(), 40);
  std::vector<Literal> literals = Literals(kTableFa);
  int with_zwnj = 0;
  for (const Literal& literal : literals) {
    if (literal.text.contains(QChar(kZwnj))) ++with_zwnj;
  }
  // Counts texts, not characters: one with three non-joiners adds one. It is a lower bound, so new
  // texts do not break it.
  EXPECT_GE(with_zwnj, 104);
  for (const QString& word : words) {
    // A list that lost its non-joiners would pass every text; each word must keep its own.
    ASSERT_TRUE(word.contains(QChar(kZwnj))) << word.toStdString();
    // This takes out all non-joiners at once. For a word with two of them, a text that lost just
    // one is not found by the search below.
    const QString bare = QString(word).remove(QChar(kZwnj));
    bool used = false;
    // The loop does not stop at the first use, because each text must also be searched for the
    // bare form. Both searches match parts of words, so a short list word is found inside longer
    // ones too.
    for (const Literal& literal : literals) {
      EXPECT_FALSE(literal.text.contains(bare))
          << literal.key << " holds " << bare.toStdString() << " without its non-joiner";
      used = used || literal.text.contains(word);
    }
    // Rewording the last text that holds a word makes this fail until the word is taken off the
    // list.
    EXPECT_TRUE(used) << word.toStdString() << " is in no text";
  }
}

TEST(l10n_fa, TextsHoldNoDirectionMarksAndOnlyAsciiDigits) {
  for (const Literal& literal : Literals(kTableFa)) {
    // toUcs4() gives whole code points, so a character stored as two UTF-16 units is tested once,
    // as one number.
    for (uint c : literal.text.toUcs4()) {
      EXPECT_FALSE(IsDirectionMark(c)) << literal.key;
      EXPECT_FALSE(IsNonAsciiDigit(c)) << literal.key;
      // Double quotes are guillemets in Persian.
      EXPECT_FALSE(c == '"' || c == 0x201c || c == 0x201d) << literal.key;
    }
  }
}

}  // namespace
}  // namespace app::core::localization::testing
