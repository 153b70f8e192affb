// The Turkish tree: its quoted texts, its shape against English, its plural forms through the
// fallback rule of "tr", and its rich and composed texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    {"common.kContinue", "Devam et"},
    {"common.resume", "Devam et"},
    {"intro.banner", "Sınırsız bir internet için ihtiyacınız olan her şey"},
    {"pages.profileDetails.lastUpdate", "Son güncelleme"},
    {"pages.about.telegramChannel", "Telegram kanalı"},
    {"pages.about.termsAndConditions", "Şartlar ve Koşullar"},
    {"pages.about.privacyPolicy", "Gizlilik Politikası"},
    {"pages.settings.general.clashApiPort", "Clash API portu"},
    {"pages.settings.general.useXrayCoreWhenPossible", "Mümkün olduğunda xray-core kullan"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg",
     "Abonelik bağlantılarını ayrıştırırken xray-core kullanın. Bu seçeneği etkinleştirmek için "
     "bağlantıyı yeniden içe aktarmanız gerekir."},
    {"pages.settings.routing.balancerStrategy.title", "Balancer stratejisi"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx",
     "Chrome.exe veya google chrome veya chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx",
     "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 veya 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 veya 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.rule.protocol.", "Tümü"},
    {"pages.settings.inbound.directPort", "Direct portu"},
    {"pages.settings.tlsTricks.packets", "Fragmentation Paketleri"},
    {"dialogs.sortProfiles.sort.lastUpdate", "Son güncelleme"},
    {"dialogs.warpLicense.title", "Cloudflare WARP onayı"},
    {"dialogs.newVersion.title", "Güncelleme mevcut"},
    {"dialogs.newVersion.currentVersion", "Mevcut sürüm: "},
    {"dialogs.newVersion.newVersion", "Yeni sürüm: "},
    {"dialogs.newVersion.updateNow", "Şimdi güncelle"},
    {"dialogs.noActiveProfile.title", "Bir profil seçin"},
    {"dialogs.noActiveProfile.msg",
     "VPN bağlantı ayrıntılarınızı içeren bir bağlantı profili ekleyerek başlayalım.\n\nHenüz bir "
     "VPN sunucunuz yok mu? Endişelenmeyin, hızlı ve ücretsiz bir şekilde kurmak için aşağıdaki "
     "eğitimi takip edin."},
    {"dialogs.noActiveProfile.helpBtn.label", "Nasıl yapıldığını göster"},
    {"dialogs.unknownDomainsWarning.title", "Dış bağlantı uyarısı"},
    {"dialogs.unknownDomainsWarning.youAreAboutToVisit", "Şu adresi ziyaret etmek üzeresiniz:"},
    {"dialogs.unknownDomainsWarning.thisWebsiteIsNotInOurTrustedList",
     "Bu web sitesi güvenilir listemizde değil. Lütfen dikkatli devam edin."},
    {"connection.tapToConnect", "Bağlanmak için dokunun"},
    {"connection.connect", "Bağlan"},
    {"connection.connecting", "Bağlanıyor..."},
    {"connection.connected", "Bağlı"},
    {"connection.disconnect", "Bağlantıyı kes"},
    {"connection.disconnecting", "Bağlantı kesiliyor..."},
    {"connection.reconnect", "Yeniden bağlan"},
    {"connection.reconnectMsg", "Değişiklikleri uygulamak için yeniden bağlanılıyor..."},
    {"connection.secure", "WARP ile güvende"},
    {"errors.unexpected", "Beklenmeyen hata"},
    {"errors.connection.unexpected", "Beklenmeyen bağlantı hatası"},
    {"errors.connection.timeout", "Bağlantı zaman aşımına uğradı"},
    {"errors.connection.badResponse", "Hatalı yanıt"},
    {"errors.connection.connectionError", "Bağlantı hatası"},
    {"errors.connection.badCertificate", "Geçersiz sertifika"},
    {"errors.profiles.unexpected", "Beklenmeyen hata"},
    {"errors.profiles.notFound", "Profil bulunamadı"},
    {"errors.profiles.invalidConfig", "Geçersiz yapılandırmalar"},
    {"errors.profiles.invalidUrl", "Geçersiz URL"},
    {"errors.profiles.canceledByUser", "Kullanıcı tarafından iptal edildi"},
    {"errors.connectivity.unexpected", "Beklenmeyen hata"},
    {"errors.connectivity.missingVpnPermission", "VPN izni eksik"},
    {"errors.connectivity.missingNotificationPermission", "Bildirim izni eksik"},
    {"errors.connectivity.core", "Çekirdek hatası"},
    {"errors.tarvex.serviceNotRunning", "Servis çalışmıyor"},
    {"errors.tarvex.missingPrivilege", "Eksik yetki"},
    {"errors.tarvex.missingPrivilegeMsg",
     "VPN modu yönetici yetkisi gerektirir. Lütfen uygulamayı yönetici olarak yeniden başlatın "
     "veya servis modunu değiştirin."},
    {"errors.tarvex.invalidConfigOptions", "Geçersiz yapılandırma seçenekleri"},
    {"errors.tarvex.invalidConfig", "Geçersiz yapılandırma"},
    {"errors.warp.missingLicense", "WARP lisansı eksik"},
    {"errors.warp.missingLicenseMsg",
     "Seçili profil WARP özelliğini kullanıyor. Bu özelliği kullanmak için WARP lisansını kabul "
     "etmeniz gerekir."},
    {"dialogs.newVersion.msg",
     "QuarnVPN'ın yeni bir sürümü mevcut. Şimdi güncellemek ister misiniz?"},
};

// The texts with arguments, each argument's name in braces where it is put.
const ExpectedText kTemplates[] = {
    {"pages.proxies.delay.result", "Gecikme: {delay}ms"},
    {"pages.profiles.activeProfileName", "Aktif profil adı: \"{name}\"."},
    {"pages.profiles.nonActiveProfileName", "Aktif profil olarak \"{name}\" seçin"},
    {"pages.profiles.freeSubNotFoundForRegion",
     "\"{region}\" bölgesi için ücretsiz abonelik bulunamadı"},
    {"pages.profiles.msg.update.successNamed", "\"{name}\" başarıyla güncellendi"},
    {"pages.profiles.msg.update.failureNamed", "\"{name}\" güncellenemedi"},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound",
     "\"{region}\" bölgesi için otomatik seçim bulunamadı"},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg",
     "Uygulama bazlı proxy için otomatik seçim özelliği, bölge \"{region}\" olarak değiştirildiği "
     "için devre dışı bırakıldı"},
    {"components.subscriptionInfo.remainingDuration", "kalan {duration} gün"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} gün"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel",
     "{consumed} / {total} trafik kullanıldı"},
    {"dialogs.confirmation.routeRule.delete.msg",
     "\"{rulename}\" kuralını silmek istediğinizden emin misiniz?"},
};

// The routing hints: a prefix, then the example text of the same tree.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "Geçerli \"URL\", örn.\n",
     "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName", "Geçerli \"İşlem Adı\", örn.\n",
     "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath", "Geçerli \"İşlem Yolu\", örn.\n",
     "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange",
     "Geçerli \"Port\" veya \"Port Aralığı\", örn.\n",
     "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "Geçerli IP CIDR, örn.\n",
     "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "Geçerli \"Alan Adı\", örn.\n",
     "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix",
     "Geçerli \"Alan Adı Son Eki\", örn.\n",
     "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};

// Joined in order, the five pieces form two sentences with two tappable parts. The tags "tos" and
// "privacy" are identifiers, so they stay the same in each locale while the words beside them are
// translated. Turkish hangs its case ending on the linked words, so "'nı" opens the following
// piece with no blank before it, while the blank ahead of "Hizmet Şartları" sits at the end of the
// first piece. Moving such a character across a boundary keeps the sentence but changes which part
// is the link.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP ücretsiz bir WireGuard VPN sağlayıcısıdır. Bu seçeneği etkinleştirerek "
     "Cloudflare WARP'ın ",
     ""},
    {"Hizmet Şartları", "tos"},
    {"'nı ve ", ""},
    {"Gizlilik Politikası", "privacy"},
    {"'nı kabul etmiş olursunuz.", ""},
};

const ExpectedSpan kInfo[] = {
    {"QuarnVPN tarafından ❤\ufe0f ile yapıldı - ", ""},
    {"Açık Kaynak", "tap_source"},
    {" (", ""},
    {"Lisans", "tap_license"},
    {")", ""},
};

// Turkish puts the verb last, so a closing piece follows the link. The linked words repeat the
// text of pages.about.termsAndConditions in kTexts, so rewording one calls for a look at the
// other.
const ExpectedSpan kTermsCaution[] = {
    {"Devam ederek ", ""},
    {"Şartlar ve Koşullar", "tap"},
    {" kabul etmiş olursunuz", ""},
};

// The fixed texts this locale holds with the English wording, besides those all keep.
const std::vector<std::string> kOwnSameAsEnglish = {
    "common.fragment",
    "pages.settings.routing.perAppProxy.modes.proxy",
    "pages.settings.routing.regions.tr",
    "pages.settings.routing.routeRule.rule.outbound.proxy",
    "pages.settings.inbound.shortServiceModes.proxy",
    "pages.settings.warp.port",
    "dialogs.proxyInfo.port",
    "dialogs.proxyInfo.ip",
    "dialogs.proxyInfo.asn",
};

// Each pair is a count and the text expected for it. Turkish leaves the noun in the singular after
// a numeral, so 1, 2 and 5 share "gün" and only the number changes.
const std::pair<int, const char*> kDays[] = {{0, ""}, {1, "1 gün"}, {2, "2 gün"}, {5, "5 gün"}};
// This array has the same type and length as kDays, and the two are passed by position in the
// instantiation below, days first. Swapping them there would still compile and would show only as
// failing texts.
const std::pair<int, const char*> kHours[] = {{0, ""}, {1, "1 saat"}, {2, "2 saat"}, {5, "5 saat"}};

// The checks every locale tree goes through; forming a plural text here writes the fallback notice
// each time.
INSTANTIATE_TEST_SUITE_P(l10n_tr, LocaleTreeTest,
                         ::testing::Values(testing::LocaleExpectations{
                             &kTableTr, 450, testing::LackingKeys(false),
                             testing::SameAsEnglish(true, kOwnSameAsEnglish), "Tümü",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, true}));

// The same tree can be read in two ways: through the chained node methods and by a dotted path.
// This test takes the first way and holds its results against literals or against the second way,
// so a node method tied to the wrong entry is noticed even if the table itself is right.
TEST(l10n_tr, NodeMethods) {
  // The table is handed over explicitly, so the texts below come from the Turkish tree whatever
  // locale the machine running the test uses.
  auto root = Translations::Create(kTableTr);
  // The quotes belong to the template "\"{name}\" güncellenemedi", not to the argument, so a bare
  // A comes out as "A" in quotes. The expected side goes through fromUtf8 because the narrow
  // literal holds Turkish letters as UTF-8 bytes.
  EXPECT_EQ(root->pages().profiles().msg().update().failureNamed(QStringLiteral("A")),
            QString::fromUtf8("\"A\" güncellenemedi"));
  // The count is put into the one template "kalan {duration} gün", so 3 gives "kalan 3 gün". No
  // plural form has to be chosen, unlike in the day and hour texts.
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(3),
            QString::fromUtf8("kalan 3 gün"));
  // The lookup by path yields an optional, kept in a variable because it is tested first and
  // dereferenced afterwards.
  std::optional<QString> message = testing::TextAt(*root, "dialogs.newVersion.msg");
  // ASSERT leaves the test at once when there is no text. With EXPECT the test would run on and
  // dereference an empty optional, which is undefined behaviour.
  ASSERT_TRUE(message.has_value());
  // The sentence is composed from the app title and a Turkish genitive ending that must follow it
  // without a blank, giving "QuarnVPN'ın ". Taking the title from the same tree ties the message
  // to common.appTitle instead of to a second copy of the name. Only this beginning is checked
  // here, since kTexts holds the whole sentence.
  EXPECT_TRUE(message->startsWith(root->common().appTitle() + QStringLiteral("'ın ")));
  // A string is compared with an optional here. An empty optional equals no string, so an unknown
  // path fails the comparison without a separate has_value check.
  EXPECT_EQ(root->errors().tarvex().missingPrivilegeMsg(),
            testing::TextAt(*root, "errors.tarvex.missingPrivilegeMsg"));
}

}  // namespace
}  // namespace app::core::localization
