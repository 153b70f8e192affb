// The Indonesian tree: its quoted texts, its shape against English, its plural forms through the
// fallback rule of "id", and its rich and composed texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/localization/app_locale.h"
#include "app/core/localization/locale_tree_test_support.h"
#include "app/core/localization/translations.h"

namespace app::core::localization {
namespace {

using testing::ExpectedHint;
using testing::ExpectedSpan;
using testing::ExpectedText;
using testing::LocaleTreeTest;

// Every fixed text quoted for this locale.
const ExpectedText kTexts[] = {
    {"common.appTitle", "QuarnVPN"},
    {"common.kContinue", "Lanjutkan"},
    {"common.resume", "Lanjutkan"},
    {"common.warp", "WARP"},
    {"common.quit", "Keluar"},
    {"common.exit", "Keluar"},
    {"intro.banner", "Semua yang Anda butuhkan untuk internet tanpa batasan"},
    {"pages.proxies.title", "Proxy"},
    {"pages.proxies.sort", "Urutkan proksi"},
    {"pages.proxies.testDelay", "Uji latensi"},
    {"pages.profiles.title", "Profil"},
    {"pages.profileDetails.title", "Profil"},
    {"pages.about.telegramChannel", "Saluran Telegram"},
    {"pages.about.termsAndConditions", "Syarat dan Ketentuan"},
    {"pages.settings.general.clashApiPort", "Port API Clash"},
    {"pages.settings.general.useXrayCoreWhenPossible", "Gunakan xray-core jika memungkinkan"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg",
     "Gunakan xray-core saat mengurai tautan langganan. Anda perlu mengimpor ulang tautan untuk "
     "mengaktifkan opsi ini."},
    {"pages.settings.routing.perAppProxy.title", "Proxy per aplikasi"},
    {"pages.settings.routing.ipv6Modes.prefer", "Prioritaskan"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx",
     "Chrome.exe atau google chrome atau chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx",
     "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 atau 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 atau 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.rule.outbound.direct", "Langsung"},
    {"pages.settings.routing.routeRule.androidApps.pageTitle", "Aplikasi Android"},
    {"pages.settings.dns.domainStrategy.preferIpv6", "Pilih IPv6"},
    {"pages.settings.dns.domainStrategy.preferIpv4", "Pilih IPv4"},
    {"pages.settings.inbound.directPort", "Port direct"},
    {"pages.settings.inbound.serviceModes.systemProxy", "Atur proksi sistem"},
    {"pages.settings.inbound.shortServiceModes.systemProxy", "Proxy sistem"},
    {"pages.settings.inbound.tunImplementations.gvisor", "gVisor"},
    {"pages.settings.warp.title", "WARP"},
    {"pages.settings.warp.enable", "Aktifkan WARP"},
    {"pages.settings.warp.generateConfig", "Buat konfigurasi WARP"},
    {"pages.settings.warp.configGenerated", "Konfigurasi WARP dibuat"},
    {"pages.settings.warp.missingConfig", "Konfigurasi WARP hilang"},
    {"pages.settings.warp.detourMode", "Mode Rute WARP"},
    {"pages.settings.warp.detourModes.proxyOverWarp", "Alihkan proksi melalui WARP"},
    {"pages.settings.warp.detourModes.warpOverProxy", "Alihkan WARP melalui proksi"},
    {"pages.settings.warp.detourModes.proxyOverWarpExplain", "Buka blokir proksi dengan WARP"},
    {"pages.settings.warp.detourModes.warpOverProxyExplain", "Keamanan ekstra dengan WARP"},
    {"components.subscriptionInfo.upload", "Unggah"},
    {"components.subscriptionInfo.download", "Unduh"},
    {"dialogs.sortProfiles.sort.lastUpdate", "Terakhir diperbarui"},
    {"dialogs.warpLicense.title", "Persetujuan Cloudflare WARP"},
    {"dialogs.proxyInfo.testDelay", "Jeda uji:"},
    {"connection.tapToConnect", "Ketuk untuk menyambungkan"},
    {"connection.connect", "Sambungkan"},
    {"connection.connecting", "Menyambungkan..."},
    {"connection.connected", "Tersambung"},
    {"connection.disconnect", "Putuskan"},
    {"connection.disconnecting", "Memutuskan..."},
    {"connection.reconnect", "Sambungkan kembali"},
    {"connection.reconnectMsg", "Menyambungkan kembali untuk menerapkan perubahan..."},
    {"connection.secure", "Diamankan oleh WARP"},
    {"errors.unexpected", "Kesalahan tak terduga"},
    {"errors.connection.unexpected", "Kesalahan koneksi tak terduga"},
    {"errors.connection.timeout", "Waktu koneksi habis"},
    {"errors.connection.badResponse", "Respons buruk"},
    {"errors.connection.connectionError", "Kesalahan koneksi"},
    {"errors.connection.badCertificate", "Sertifikat rusak"},
    {"errors.profiles.unexpected", "Kesalahan tak terduga"},
    {"errors.profiles.notFound", "Profil tidak ditemukan"},
    {"errors.profiles.invalidConfig", "Konfigurasi tidak valid"},
    {"errors.profiles.invalidUrl", "URL tidak valid"},
    {"errors.profiles.canceledByUser", "Dibatalkan oleh pengguna"},
    {"errors.connectivity.unexpected", "Kegagalan tak terduga"},
    {"errors.connectivity.missingVpnPermission", "Izin VPN hilang"},
    {"errors.connectivity.missingNotificationPermission", "Izin notifikasi hilang"},
    {"errors.connectivity.core", "Kesalahan inti"},
    {"errors.tarvex.serviceNotRunning", "Layanan tidak berjalan"},
    {"errors.tarvex.missingPrivilege", "Izin hilang"},
    {"errors.tarvex.missingPrivilegeMsg",
     "Mode VPN memerlukan izin administrator. Harap mulai ulang aplikasi sebagai administrator "
     "atau ubah mode layanan."},
    {"errors.tarvex.invalidConfigOptions", "Opsi konfigurasi tidak valid"},
    {"errors.tarvex.invalidConfig", "Konfigurasi tidak valid"},
    {"errors.warp.missingLicense", "Lisensi WARP hilang"},
    {"errors.warp.missingLicenseMsg",
     "Profil yang dipilih menggunakan fitur WARP. Untuk menggunakan fitur ini, Anda harus "
     "menyetujui lisensi WARP."},
    {"dialogs.newVersion.msg",
     "Versi baru QuarnVPN tersedia. Apakah Anda ingin memperbarui sekarang?"},
};

// The texts with arguments, each argument's name in braces where it is put.
const ExpectedText kTemplates[] = {
    {"pages.proxies.delay.result", "Latensi: {delay}ms"},
    {"pages.profiles.activeProfileName", "Nama profil aktif: \"{name}\"."},
    {"pages.profiles.nonActiveProfileName", "Pilih \"{name}\" sebagai profil aktif"},
    {"pages.profiles.freeSubNotFoundForRegion",
     "Tidak ada langganan gratis yang ditemukan untuk wilayah \"{region}\""},
    {"pages.profiles.msg.update.successNamed", "\"{name}\" berhasil diperbarui"},
    {"pages.profiles.msg.update.failureNamed", "Gagal memperbarui \"{name}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound",
     "Pilihan otomatis tidak ditemukan untuk wilayah \"{region}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg",
     "Fitur pilihan otomatis untuk proxy per aplikasi dinonaktifkan karena perubahan wilayah "
     "menjadi \"{region}\""},
    {"components.subscriptionInfo.remainingDuration", "tersisa {duration} hari"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} hari"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel",
     "{consumed} dari {total} lalu lintas terpakai"},
    {"dialogs.confirmation.routeRule.delete.msg",
     "Anda yakin ingin menghapus aturan \"{rulename}\"?"},
};

// The routing hints: a prefix, then the example text of the same tree.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "\"URL\" yang valid seperti\n",
     "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName",
     "\"Nama Proses\" yang valid seperti\n",
     "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath",
     "\"Jalur Proses\" yang valid seperti\n",
     "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange",
     "\"Port\" atau \"Rentang Port\" yang valid seperti\n",
     "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "IP CIDR yang valid seperti\n",
     "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "\"Domain\" yang valid seperti\n",
     "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix",
     "\"Sufiks Domain\" yang valid seperti\n",
     "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};

// The licence sentence as ordered spans: the first field is the text, the second a name that is
// empty for plain text. The names `tos` and `privacy` are the same in the Portuguese and Russian
// files, so only the wording is translated. Joined in order, the middle reads "menyetujui
// Ketentuan Layanan dan Kebijakan Privasi", which works only because the plain spans carry the
// spaces: the first ends in one and " dan " has one on each side. The two literals of the first
// text are joined by the compiler and form a single span.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP adalah penyedia VPN WireGuard gratis. Dengan mengaktifkan opsi ini, Anda "
     "menyetujui ",
     ""},
    {"Ketentuan Layanan", "tos"},
    {" dan ", ""},
    {"Kebijakan Privasi", "privacy"},
    {" Cloudflare WARP.", ""},
};

// The heart is U+2764 followed by the variation selector U+FE0F. The selector has no glyph of its
// own, so the escape keeps it visible in the source; without it the text would be a different
// string that can look the same. The brackets are plain spans of their own, so `tap_license`
// covers the word "Lisensi" alone and the end still reads "Sumber Terbuka (Lisensi)".
const ExpectedSpan kInfo[] = {
    {"Dibuat dengan ❤\ufe0f oleh QuarnVPN - ", ""},
    {"Sumber Terbuka", "tap_source"},
    {" (", ""},
    {"Lisensi", "tap_license"},
    {")", ""},
};

// The sentence ends on the named span, with no full stop or closing span after it. "Syarat dan
// Ketentuan" is also the expected text of `pages.about.termsAndConditions` in kTexts, but it is
// written out again here, so a new wording for both means editing both places.
const ExpectedSpan kTermsCaution[] = {
    {"Dengan melanjutkan, Anda menyetujui ", ""},
    {"Syarat dan Ketentuan", "tap"},
};

// The fixed texts this locale holds with the English wording, besides those all keep.
const std::vector<std::string> kOwnSameAsEnglish = {
    "common.filter",
    "common.edit",
    "pages.proxies.sortOptions.unsorted",
    "pages.settings.routing.perAppProxy.modes.proxy",
    "pages.settings.routing.regions.ir",
    "pages.settings.routing.regions.af",
    "pages.settings.routing.regions.id",
    "pages.settings.routing.routeRule.rule.tileTitle.domain",
    "pages.settings.routing.routeRule.rule.outbound.proxy",
    "pages.settings.inbound.shortServiceModes.proxy",
    "pages.settings.warp.port",
    "dialogs.proxyInfo.port",
    "dialogs.proxyInfo.host",
    "dialogs.proxyInfo.ip",
    "dialogs.proxyInfo.asn",
};

// Each pair holds a count and the whole text expected for it, number included. Zero expects an
// empty text, not "0 hari". The Indonesian noun does not change with the count, so 1, 2 and 5
// differ only in the number in front of "hari".
const std::pair<int, const char*> kDays[] = {{0, ""}, {1, "1 hari"}, {2, "2 hari"}, {5, "5 hari"}};
// The hours add 21, a count at which the Russian list goes back to its singular noun. Here it must
// read "21 jam", with the same noun as 1, 2 and 5. Zero again expects an empty text, so a caller
// that shows this value shows no number for it.
const std::pair<int, const char*> kHours[] = {
    {0, ""}, {1, "1 jam"}, {2, "2 jam"}, {5, "5 jam"}, {21, "21 jam"}};

// The checks every locale tree goes through; forming a plural text here writes the fallback notice
// each time.
INSTANTIATE_TEST_SUITE_P(l10n_id, LocaleTreeTest,
                         ::testing::Values(testing::LocaleExpectations{
                             &kTableId, 450, testing::LackingKeys(false),
                             testing::SameAsEnglish(true, kOwnSameAsEnglish), "Semua",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, true}));

// Goes through the typed methods of the tree, while the lists above name the same texts by dotted
// key. The two follow the same path: the key `pages.proxies.delay.result` is the call chain
// `pages().proxies().delay().result(...)`. The last two checks leave the tree and ask which locale
// a language tag leads to.
TEST(l10n_id, NodeMethods) {
  // Builds a tree from the table whose address the shared checks above also receive. It is held in
  // a local for the whole test, so it outlives each call chain below. EXPECT_EQ does not end the
  // test on a mismatch, so one run can report several wrong texts.
  auto root = Translations::Create(kTableId);
  // The number takes the place of `{duration}` in the template "tersisa {duration} hari", so 3
  // gives "tersisa 3 hari". The noun belongs to the fixed wording here; the texts chosen by count
  // are the ones in kDays and kHours.
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(3),
            QStringLiteral("tersisa 3 hari"));
  // The template "Latensi: {delay}ms" has no space before the unit, and the unit comes from the
  // text. The caller therefore passes the bare number, here 120.
  EXPECT_EQ(root->pages().proxies().delay().result(120), QStringLiteral("Latensi: 120ms"));
  // The method takes no argument and returns two texts of the tree in one: the prefix from kHints,
  // which ends in the line break, then the value of `validPortRangeEx`, "80 atau 1-65000". If that
  // example is reworded, this expectation changes along with its entry in kTexts.
  EXPECT_EQ(root->pages().settings().routing().routeRule().rule().validPortRange(),
            QStringLiteral("\"Port\" atau \"Rentang Port\" yang valid seperti\n80 atau 1-65000"));
  // `in` is the older ISO 639 code for Indonesian, which Java-based platforms have long reported
  // in place of `id`. The lookup has to reach kId from it; otherwise a device that reports the old
  // code would not get this tree. The tag also uses an underscore between language and region.
  EXPECT_EQ(AppLocaleUtils::Instance().FindLocaleFor(u"in_ID"), AppLocale::kId);
  // The current code, this time with a hyphen. Together with the check above it holds the lookup
  // to both separators, and shows that a region after the language does not keep a tag from
  // reaching kId.
  EXPECT_EQ(AppLocaleUtils::Instance().FindLocaleFor(u"id-ID"), AppLocale::kId);
}

}  // namespace
}  // namespace app::core::localization
