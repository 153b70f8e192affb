// The Arabic tree: its quoted texts, its shape against English, its plural forms through the
// fallback rule of "ar" (the dual and plural forms passed but never shown), and its texts kept
// code point for code point.

#include <gtest/gtest.h>

#include <QList>
#include <QString>

#include <optional>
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
    {"common.later", "لاحق\u064bا"},
    {"pages.proxies.ipInfo.organization", "الم\u064fنظمة"},
    {"components.subscriptionInfo.profileSite", "المزو\u0651د"},
    {"connection.secure", "م\u064fؤم\u0651\u064eن بواسطة WARP"},
    {"errors.unexpected", "خطأ غير متوقع"},
    {"errors.connection.unexpected", "خطأ اتصال غير متوقع"},
    {"errors.connection.timeout", "انتهى وقت الاتصال"},
    {"errors.connection.badResponse", "استجابة غير صالحة"},
    {"errors.connection.connectionError", "خطأ في الاتصال"},
    {"errors.connection.badCertificate", "شهادة غير صالحة"},
    {"errors.profiles.unexpected", "خطأ غير متوقع"},
    {"errors.profiles.notFound", "لم يتم العثور على الملف الشخصي"},
    {"errors.profiles.invalidConfig", "تكوينات غير صالحة"},
    {"errors.profiles.invalidUrl", "رابط غير صالح"},
    {"errors.profiles.canceledByUser", "تم الإلغاء من قبل المستخدم"},
    {"errors.connectivity.unexpected", "فشل غير متوقع"},
    {"errors.connectivity.missingVpnPermission", "إذن الـ VPN مفقود"},
    {"errors.connectivity.missingNotificationPermission", "إذن الإشعارات مفقود"},
    {"errors.connectivity.core", "خطأ في النواة"},
    {"errors.tarvex.serviceNotRunning", "الخدمة لا تعمل"},
    {"errors.tarvex.missingPrivilege", "صلاحيات مطلوبة"},
    {"errors.tarvex.missingPrivilegeMsg", "وضع الـ VPN يتطلب صلاحيات المسؤول. يرجى إعادة تشغيل التطبيق كمسؤول أو تغيير وضع الخدمة."},
    {"errors.tarvex.invalidConfigOptions", "خيارات تكوين غير صالحة"},
    {"errors.tarvex.invalidConfig", "تكوين غير صالح"},
    {"errors.warp.missingLicense", "رخصة WARP مفقودة"},
    {"errors.warp.missingLicenseMsg", "الملف الشخصي المحدد يستخدم ميزة WARP. لاستخدام هذه الميزة، يجب الموافقة على شروط رخصة WARP."},
    {"connection.tapToConnect", "انقر للاتصال"},
    {"connection.connect", "اتصال"},
    {"connection.connecting", "جار الاتصال..."},
    {"connection.connected", "متصل"},
    {"connection.disconnect", "قطع الاتصال"},
    {"connection.disconnecting", "جاري قطع الاتصال..."},
    {"connection.reconnect", "إعادة الاتصال"},
    {"connection.reconnectMsg", "جاري إعادة الاتصال لتطبيق التغييرات..."},
    {"intro.banner", "كل ما تحتاجه لإنترنت بلا قيود"},
    {"common.appTitle", "QuarnVPN"},
    {"dialogs.warpLicense.title", "موافقة Cloudflare WARP"},
    {"pages.settings.warp.enable", "تفعيل WARP"},
    {"pages.about.telegramChannel", "قناة التيليجرام"},
    {"pages.settings.general.clashApiPort", "منفذ Clash API"},
    {"pages.settings.general.useXrayCoreWhenPossible", "استخدام xray-core عند الإمكان"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg", "استخدم xray-core عند تحليل روابط الاشتراك. تحتاج إلى إعادة استيراد الرابط لتفعيل هذا الخيار"},
    {"pages.settings.warp.detourMode", "وضع توجيه WARP"},
    {"pages.settings.general.silentStart", "البدء في الخلفية"},
    {"pages.settings.routing.ipv6Modes.only", "فقط"},
    {"dialogs.sortProfiles.sort.lastUpdate", "آخر تحديث"},
    {"common.discard", "تجاهل"},
    {"common.ignore", "تجاهل"},
    {"common.quit", "خروج"},
    {"common.exit", "خروج"},
    {"pages.profileDetails.lastUpdate", "آخر تحديث"},
    {"pages.settings.tlsTricks.enable", "تفعيل fragment"},
    {"pages.settings.tlsTricks.size", "حجم fragment"},
    {"pages.settings.tlsTricks.sleep", "تأخير fragment"},
    {"pages.settings.tlsTricks.padding.enable", "تفعيل padding"},
    {"pages.settings.tlsTricks.padding.size", "حجم padding"},
    {"pages.settings.routing.routeRule.rule.outbound.direct_with_fragment", "مباشر مع Fragment"},
    {"pages.settings.routing.balancerStrategy.title", "استراتيجية Balancer"},
    {"pages.settings.inbound.tunImplementation", "تنفيذ Tun"},
    {"pages.settings.routing.routeRule.rule.onlyTunMode", "متوفر فقط في وضع TUN"},
    {"pages.settings.routing.regions.ir", "إيران (ir)"},
    {"pages.settings.routing.regions.cn", "الصين (cn)"},
    {"pages.settings.routing.regions.ru", "روسيا (ru)"},
    {"pages.settings.routing.regions.af", "أفغانستان (af)"},
    {"pages.settings.routing.regions.id", "إندونيسيا (id)"},
    {"pages.settings.routing.regions.tr", "تركيا (tr)"},
    {"pages.settings.routing.regions.br", "البرازيل (br)"},
    {"pages.settings.routing.regions.other", "أخرى"},
    {"dialogs.noActiveProfile.msg", "للبدء، قم بإضافة ملف اتصال يحتوي على تفاصيل اتصال VPN الخاصة بك.\n\nأليس لديك خادم VPN بعد؟ لا تقلق، اتبع الدليل أدناه لإعداد واحد بسرعة ومجان\u064bا."},
    {"dialogs.newVersion.currentVersion", "الإصدار الحالي: "},
    {"dialogs.newVersion.newVersion", "الإصدار الجديد: "},
    {"pages.settings.routing.routeRule.rule.protocol.", "الكل"},
    {"pages.about.termsAndConditions", "الشروط والأحكام"},
    {"dialogs.newVersion.msg", "إصدار جديد من QuarnVPN متاح. هل ترغب في التحديث الآن؟"},
    {"pages.settings.routing.routeRule.rule.validUrlEx", "https://example.com/rules.srs"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx", "Chrome.exe or google chrome or chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx", "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 or 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 or 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.rule.validDomainEx", "example.com or mail.example.org"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffixEx", ".example.com or example.org"},
};
// The texts with arguments, as templates.
const ExpectedText kTemplates[] = {
    {"dialogs.confirmation.routeRule.delete.msg", "هل أنت متأكد من رغبتك في حذف قاعدة \"{rulename}\"؟"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel", "تم استهلاك {consumed} من {total}"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} يوم"},
    {"components.subscriptionInfo.remainingDuration", "متبق\u064d {duration} يوم"},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg", "تم تعطيل ميزة الاختيار التلقائي للبروكسي بسبب تغيير المنطقة إلى \"{region}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound", "لم يتم العثور على اختيار تلقائي لمنطقة \"{region}\""},
    {"pages.profiles.msg.update.failureNamed", "فشل تحديث \"{name}\""},
    {"pages.profiles.msg.update.successNamed", "تم تحديث \"{name}\" بنجاح"},
    {"pages.profiles.freeSubNotFoundForRegion", "لم يتم العثور على اشتراك مجاني لمنطقة \"{region}\""},
    {"pages.profiles.nonActiveProfileName", "تحديد \"{name}\" كملف نشط"},
    {"pages.profiles.activeProfileName", "اسم الملف النشط: \"{name}\"."},
    {"pages.proxies.delay.result", "التأخير: {delay} مللي ثانية"},
};
// Each row holds the hint's key, its Arabic lead-in with the closing line break, and the key of
// the example that goes with it. The example's own text stands in kTexts under that third key, so
// it is written once; renaming an example key means changing both tables.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "\"URL\" صالح مثل\n", "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName", "\"اسم العملية\" صالح مثل\n", "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath", "\"مسار العملية\" صالح مثل\n", "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange", "\"منفذ\" أو \"نطاق منافذ\" صالح مثل\n", "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "IP CIDR صالح مثل\n", "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "\"نطاق\" صالح مثل\n", "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix", "\"لاحقة نطاق\" صالحة مثل\n", "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};
// A sentence with links, cut into pieces in reading order. An empty second field marks plain text,
// and a name such as "tos" marks the piece that carries that link. The spaces around a link belong
// to the plain pieces, so trimming one would run two words together.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP هو مزود VPN مجاني لـ WireGuard. بتفعيل هذا الخيار، فإنك توافق على ", ""},
    {"شروط الخدمة", "tos"},
    {" و ", ""},
    {"سياسة الخصوصية", "privacy"},
    {" الخاصة بـ Cloudflare WARP.", ""},
};
// The brackets around the licence link are plain pieces of their own, which keeps them out of the
// linked text. The heart is followed by U+FE0F, the selector for its emoji form; it is invisible
// in an editor and so is written as an escape.
const ExpectedSpan kInfo[] = {
    {"ص\u064fنع بـ ❤\ufe0f بواسطة QuarnVPN - ", ""},
    {"مفتوح المصدر", "tap_source"},
    {" (", ""},
    {"الرخصة", "tap_license"},
    {")", ""},
};
// The sentence ends with its link: no plain piece and no full stop follow.
const ExpectedSpan kTermsCaution[] = {
    {"بالاستمرار، أنت توافق على ", ""},
    {"الشروط والأحكام", "tap"},
};
// clang-format on

const std::pair<int, const char*> kDays[] = {{0, ""},         {1, "يوم واحد"}, {2, "2 يوم"},
                                             {3, "3 يوم"},    {5, "5 يوم"},    {11, "11 يوم"},
                                             {100, "100 يوم"}};
// Zero gives an empty text and one gives words without a digit; from 2 on the number stands before
// the singular noun. The counts touch each plural category that Unicode defines for Arabic: 0, 1
// and 2 have their own, 3 and 5 are "few", 11 is "many" and 100 is "other". A change to real
// Arabic plural rules would therefore show in these rows.
const std::pair<int, const char*> kHours[] = {{0, ""},          {1, "ساعة واحدة"}, {2, "2 ساعة"},
                                              {3, "3 ساعة"},    {5, "5 ساعة"},     {11, "11 ساعة"},
                                              {100, "100 ساعة"}};

// Kept in English besides the shared ones: the examples, IP and ASN; the URL is translated.
const std::vector<std::string> kOwnSameAsEnglish = {
    "common.fragment",
    "pages.settings.routing.routeRule.rule.validProcessNameEx",
    "pages.settings.routing.routeRule.rule.validPortRangeEx",
    "pages.settings.routing.routeRule.rule.validIpCidrEx",
    "pages.settings.routing.routeRule.rule.validDomainEx",
    "pages.settings.routing.routeRule.rule.validDomainSuffixEx",
    "dialogs.proxyInfo.ip",
    "dialogs.proxyInfo.asn"};

// Builds the list of keys whose Arabic text is expected to equal the English one, from the shared
// list and this locale's own additions. It returns a fresh vector on each call, so the suite and
// the count test below can't affect each other.
std::vector<std::string> SameAsEnglishInArabic() {
  std::vector<std::string> keys = SameAsEnglish(true, kOwnSameAsEnglish);
  // Arabic translates this text, so its key has to leave the list. std::erase does nothing when
  // the key is absent; the count test below is what notices a change in the list's size.
  std::erase(keys, "common.url");
  return keys;
}

// The values are given by position. kTexts and kTemplates share a row type, as do the three span
// tables and the two interval tables, so a swapped pair can still compile and would show only as
// failing expectations. GoogleTest evaluates this expression in InitGoogleTest, after the file's
// own vectors are built, so SameAsEnglishInArabic() reads a filled list.
INSTANTIATE_TEST_SUITE_P(l10n_ar, LocaleTreeTest,
                         ::testing::Values(LocaleExpectations{
                             &kTableAr, 450, LackingKeys(false), SameAsEnglishInArabic(), "الكل",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, true}));

// Pins the size of the list after "common.url" is dropped. Adding a key to the eight own ones, or
// changing the shared list, means updating this number on purpose.
TEST(l10n_ar, SameAsEnglishCount) { EXPECT_EQ(SameAsEnglishInArabic().size(), 48u); }

// Reaches the same texts by two ways, the typed methods of the tree and the lookup by dotted key
// with named arguments, and expects equal results. Agreement alone would not reveal a mistake
// common to both, so some results are also compared with literal Arabic texts at the end.
TEST(l10n_ar, NodeMethodsGiveTheLookupsTexts) {
  auto root = Translations::Create(kTableAr);
  const auto& profiles = root->pages().profiles();
  // The name contains the very character that the templates put around it, so escaping or dropping
  // a quote on the way would change the result.
  const QString quoted = QString::fromUtf8("Work \"2\"");
  struct Case {
    QString by_method;
    const char* key;
    // The names must be those of the template's placeholders, such as "name" for {name} or
    // "consumed" and "total" for the traffic label.
    NamedArgs args;
  };
  // The values are picked to expose differences in formatting. 1234567 is passed as a number, so a
  // digit separator added by one way alone would break the match. The infinity sign shows that a
  // duration may be text as well as the number used further down.
  const Case cases[] = {
      {profiles.activeProfileName(quoted), "pages.profiles.activeProfileName", {{"name", quoted}}},
      {profiles.nonActiveProfileName(quoted),
       "pages.profiles.nonActiveProfileName",
       {{"name", quoted}}},
      {profiles.freeSubNotFoundForRegion("ir"),
       "pages.profiles.freeSubNotFoundForRegion",
       {{"region", "ir"}}},
      {profiles.msg().update().successNamed(quoted),
       "pages.profiles.msg.update.successNamed",
       {{"name", quoted}}},
      {profiles.msg().update().failureNamed(quoted),
       "pages.profiles.msg.update.failureNamed",
       {{"name", quoted}}},
      {root->pages().settings().routing().perAppProxy().autoSelection().toast().regionNotFound(
           "cn"),
       "pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound",
       {{"region", "cn"}}},
      {root->pages().proxies().delay().result(1234567),
       "pages.proxies.delay.result",
       {{"delay", 1234567}}},
      {root->components().subscriptionInfo().remainingDuration(QString::fromUtf8("\u221e")),
       "components.subscriptionInfo.remainingDuration",
       {{"duration", QString::fromUtf8("\u221e")}}},
      {root->components().subscriptionInfo().remainingTrafficSemanticLabel("1 GB", "10 GB"),
       "components.subscriptionInfo.remainingTrafficSemanticLabel",
       {{"consumed", "1 GB"}, {"total", "10 GB"}}},
  };
  // The key is printed on failure, since the compared texts alone would not say which row is
  // wrong.
  for (const Case& c : cases) EXPECT_EQ(CallText(*root, c.key, c.args), c.by_method) << c.key;
  // A name holding a double quote stands between the text's own quotes, unescaped.
  EXPECT_EQ(profiles.msg().update().failureNamed(quoted),
            QString::fromUtf8("فشل تحديث \"Work \"2\"\""));
  // The day count keeps the singular word whatever its value.
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(1),
            QString::fromUtf8("متبق\u064d 1 يوم"));
  // One text serves two keys whose English texts differ.
  EXPECT_EQ(root->common().discard(), root->common().ignore());
  EXPECT_EQ(root->common().quit(), root->common().exit());
  // The two keys sit in different branches, a page and a dialog, yet share one wording; rewording
  // one of them means rewording the other.
  EXPECT_EQ(root->pages().profileDetails().lastUpdate(),
            root->dialogs().sortProfiles().sort().lastUpdate());
  EXPECT_EQ(root->connection().proxyReady(),
            QString::fromUtf8("Proxy ready \u00b7 outbound unverified"));
}

// Arabic has separate words for two hours and two days. The tree is expected to show "2 ساعة" and
// "2 يوم" instead, and this test checks that the dual words don't surface at any count it tries.
TEST(l10n_ar, DualFormsNeverShow) {
  auto root = Translations::Create(kTableAr);
  const auto& interval = root->common().interval();
  ::testing::internal::CaptureStdout();
  // Counts 0 to 12 cover the forms for zero, one, two, few (3 to 10) and the start of many (11 and
  // 12). The checks in the loop are EXPECT rather than ASSERT: an ASSERT would leave the test at
  // once, with the capture of standard output still open, and GoogleTest allows one capture at a
  // time.
  for (int n = 0; n <= 12; ++n) {
    for (const QString& text : {interval.hour(n), interval.day(n)}) {
      // Each word is looked for in both texts, so a mix-up between the hour and day forms would be
      // caught too.
      EXPECT_FALSE(text.contains(QString::fromUtf8("ساعتان"))) << n;
      EXPECT_FALSE(text.contains(QString::fromUtf8("يومان"))) << n;
    }
  }
  ::testing::internal::GetCapturedStdout();
}

// Arabic vowel marks can be stored in more than one order and look the same on screen, so
// comparing by eye proves nothing. The checks look at bytes and code points instead, first in one
// text with stacked marks and then across the whole table.
TEST(l10n_ar, TextsAreKeptCodePointForCodePoint) {
  auto root = Translations::Create(kTableAr);
  // The shadda stands before the fatha, the order that normalisation would swap.
  const QString secure = root->connection().secure();
  // In UTF-8 the shadda U+0651 is d9 91 and the fatha U+064E is d9 8e. toHex writes lower-case
  // pairs parted by the given space, which is the form searched for in the next line.
  const QByteArray bytes = secure.toUtf8().toHex(' ');
  EXPECT_TRUE(bytes.contains("d9 91 d9 8e")) << bytes.data();
  // Composed normalisation sorts marks by combining class, 30 for the fatha and 33 for the shadda,
  // and so puts the fatha first. If the stored text had been normalised anywhere on its way, both
  // sides would be equal.
  EXPECT_NE(secure, secure.normalized(QString::NormalizationForm_C));
  // The expected text is spelled in escapes, so an editor that reorders marks can't change it
  // unnoticed.
  EXPECT_EQ(secure, QString::fromUtf8("\u0645\u064f\u0624\u0645\u0651\u064e\u0646 "
                                      "\u0628\u0648\u0627\u0633\u0637\u0629 WARP"));
  // No direction marks and no Arabic-Indic digits anywhere: the layout gives the direction, and
  // numbers are ASCII digits.
  for (const Literal& literal : Literals(kTableAr)) {
    // toUcs4 joins surrogate pairs, so a character beyond U+FFFF is tested as one code point and
    // not as two halves. The quotes refused below are the curly pair U+201C and U+201D and the
    // angle pair U+00AB and U+00BB.
    for (uint c : literal.text.toUcs4()) {
      EXPECT_FALSE(IsDirectionMark(c)) << literal.key;
      EXPECT_FALSE(IsNonAsciiDigit(c)) << literal.key;
      // Quoted names and terms stand between straight ASCII quotes.
      EXPECT_FALSE(c == 0x201c || c == 0x201d || c == 0xab || c == 0xbb) << literal.key;
    }
  }
}

}  // namespace
}  // namespace app::core::localization::testing
