// The French tree: its quoted texts, its shape against English, its plural forms under the
// built-in "fr" rule, and its rich and composed texts.

#include <gtest/gtest.h>

#include <optional>
#include <set>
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
    {"common.all", "Tous"},
    {"common.discard", "Ignorer"},
    {"common.exit", "Quitter"},
    {"intro.banner", "Tout ce dont vous avez besoin pour un internet sans restrictions"},
    {"pages.proxies.delay.testing", "Latence : test en cours..."},
    {"pages.about.telegramChannel", "Canal Telegram"},
    {"pages.about.termsAndConditions", "Conditions d'utilisation"},
    {"pages.settings.general.clashApiPort", "Port de l'API Clash"},
    {"pages.settings.general.useXrayCoreWhenPossible", "Utiliser xray-core si possible"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg",
     "Utilisez xray-core lors de l'analyse des liens d'abonnement. Vous devez réimporter le lien "
     "pour activer cette option"},
    {"pages.settings.general.themeModes.system", "Thème du système par défaut"},
    {"pages.settings.routing.perAppProxy.modes.all", "Toutes"},
    {"pages.settings.routing.regions.cn", "Chine (cn)"},
    {"pages.settings.routing.regions.ru", "Russie (ru)"},
    {"pages.settings.routing.regions.id", "Indonésie (id)"},
    {"pages.settings.routing.regions.tr", "Turquie (tr)"},
    {"pages.settings.routing.regions.br", "Brésil (br)"},
    {"pages.settings.routing.regions.other", "Autre"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx",
     "Chrome.exe ou google chrome ou chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 ou 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 ou 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.rule.protocol.", "Tous"},
    {"pages.settings.inbound.directPort", "Port direct local"},
    {"pages.settings.warp.enable", "Activer WARP"},
    {"pages.settings.warp.configGenerated", "Configuration WARP générée"},
    {"pages.settings.warp.detourModes.proxyOverWarp", "Détourner les proxys via WARP"},
    {"pages.settings.warp.detourModes.warpOverProxy", "Détourner WARP via les proxys"},
    {"dialogs.sortProfiles.sort.lastUpdate", "Dernière mise à jour"},
    {"dialogs.warpLicense.title", "Consentement Cloudflare WARP"},
    {"dialogs.newVersion.currentVersion", "Version actuelle : "},
    {"dialogs.newVersion.newVersion", "Nouvelle version : "},
    {"dialogs.noActiveProfile.msg",
     "Pour commencer, ajoutez un profil de connexion qui inclut les détails de votre connexion "
     "VPN.\n\nVous n'avez pas encore de serveur VPN ? Pas de problème, suivez le tutoriel "
     "ci-dessous pour en configurer un rapidement et gratuitement."},
    {"dialogs.unknownDomainsWarning.youAreAboutToVisit", "Vous êtes sur le point de visiter :"},
    {"dialogs.proxyInfo.fullTag", "Tag complet :"},
    {"connection.tapToConnect", "Appuyez pour vous connecter"},
    {"connection.connect", "Connecter"},
    {"connection.connecting", "Connexion en cours..."},
    {"connection.connected", "Connecté"},
    {"connection.disconnect", "Déconnecter"},
    {"connection.disconnecting", "Déconnexion en cours..."},
    {"connection.reconnect", "Reconnecter"},
    {"connection.reconnectMsg", "Reconnexion pour prendre en compte les changements..."},
    {"connection.secure", "Sécurisé par WARP"},
    {"errors.unexpected", "Erreur inattendue"},
    {"errors.connection.unexpected", "Erreur de connexion inattendue"},
    {"errors.connection.timeout", "Délai de connexion expiré"},
    {"errors.connection.badResponse", "Mauvaise réponse"},
    {"errors.connection.connectionError", "Erreur de connexion"},
    {"errors.connection.badCertificate", "Certificat invalide"},
    {"errors.profiles.unexpected", "Erreur inattendue"},
    {"errors.profiles.notFound", "Profil non trouvé"},
    {"errors.profiles.invalidConfig", "Configurations invalides"},
    {"errors.profiles.invalidUrl", "URL invalide"},
    {"errors.profiles.canceledByUser", "Annulé par l'utilisateur"},
    {"errors.connectivity.unexpected", "Échec inattendu"},
    {"errors.connectivity.missingVpnPermission", "Autorisation VPN manquante"},
    {"errors.connectivity.missingNotificationPermission", "Autorisation de notification manquante"},
    {"errors.connectivity.core", "Erreur du noyau"},
    {"errors.tarvex.serviceNotRunning", "Le service n'est pas en cours d'exécution"},
    {"errors.tarvex.missingPrivilege", "Autorisation manquante"},
    {"errors.tarvex.missingPrivilegeMsg",
     "Le mode VPN nécessite des droits d'administrateur. Veuillez relancer l'application en tant "
     "qu'administrateur ou changer le mode de service."},
    {"errors.tarvex.invalidConfigOptions", "Options de configuration invalides"},
    {"errors.tarvex.invalidConfig", "Configuration invalide"},
    {"errors.warp.missingLicense", "Licence WARP manquante"},
    {"errors.warp.missingLicenseMsg",
     "Le profil sélectionné utilise la fonctionnalité WARP. Pour utiliser cette fonctionnalité, "
     "vous devez accepter la licence WARP."},
    {"dialogs.newVersion.msg",
     "Une nouvelle version de QuarnVPN est disponible. Voulez-vous mettre à jour maintenant ?"},
};

// The texts with arguments, each argument's name in braces where it is put.
const ExpectedText kTemplates[] = {
    {"pages.proxies.delay.result", "Latence : {delay} ms"},
    {"pages.profiles.activeProfileName", "Nom du profil actif : \"{name}\"."},
    {"pages.profiles.nonActiveProfileName", "Sélectionner \"{name}\" comme profil actif"},
    {"pages.profiles.freeSubNotFoundForRegion",
     "Aucun abonnement gratuit trouvé pour la région \"{region}\""},
    {"pages.profiles.msg.update.successNamed", "\"{name}\" a été mis à jour avec succès"},
    {"pages.profiles.msg.update.failureNamed", "Échec de la mise à jour de \"{name}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound",
     "Sélection automatique non trouvée pour la région \"{region}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg",
     "La fonction de sélection automatique pour le proxy par application a été désactivée en "
     "raison du changement de région vers \"{region}\""},
    {"components.subscriptionInfo.remainingDuration", "{duration} jours restants"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} jours"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel",
     "{consumed} sur {total} de trafic consommé"},
    {"dialogs.confirmation.routeRule.delete.msg",
     "Êtes-vous sûr de vouloir supprimer la règle \"{rulename}\" ?"},
};

// The routing hints: a prefix, then the example text of the same tree.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "\"URL\" valide comme\n",
     "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName",
     "\"Nom de processus\" valide comme\n",
     "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath",
     "\"Chemin de processus\" valide comme\n",
     "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange",
     "\"Port\" ou \"Plage de ports\" valide comme\n",
     "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "IP CIDR valide comme\n",
     "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "\"Domaine\" valide comme\n",
     "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix",
     "\"Suffixe de domaine\" valide comme\n",
     "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};

// The second member of a span is the name of its link, or "" for plain text. The spans read in
// order as one sentence, so the blanks around a link belong to the plain spans: " et la " carries
// one on each side, and neither link text has a blank at its ends.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP est un fournisseur VPN WireGuard gratuit. En activant cette option, vous "
     "acceptez les ",
     ""},
    {"Conditions d'utilisation", "tos"},
    {" et la ", ""},
    {"Politique de confidentialité", "privacy"},
    {" de Cloudflare WARP.", ""},
};

// The heart is followed by U+FE0F, the variation selector that asks for the emoji form. It is
// invisible when typed, so it stands as an escape and must stay if the text is edited. The order
// matters too: tap_source comes before tap_license, and the generator's tests expect a French
// source with the two swapped to be refused.
const ExpectedSpan kInfo[] = {
    {"Fait avec ❤\ufe0f par QuarnVPN - ", ""},
    {"Open Source", "tap_source"},
    {" (", ""},
    {"Licence", "tap_license"},
    {")", ""},
};

// The sentence ends on the link, so no plain span follows it.
const ExpectedSpan kTermsCaution[] = {
    {"En continuant, vous acceptez les ", ""},
    {"Conditions d'utilisation", "tap"},
};

// The fixed texts this locale holds with the English wording, besides those all keep.
const std::vector<std::string> kOwnSameAsEnglish = {
    "common.version",
    "common.ok",
    "common.pause",
    "common.fragment",
    "pages.settings.routing.perAppProxy.modes.proxy",
    "pages.settings.routing.regions.ir",
    "pages.settings.routing.regions.af",
    "pages.settings.routing.routeRule.rule.outbound.proxy",
    "pages.settings.routing.routeRule.rule.outbound.direct",
    "pages.settings.dns.domainStrategy.auto",
    "pages.settings.inbound.shortServiceModes.proxy",
    "pages.settings.warp.port",
    "components.subscriptionInfo.profileSupport",
};

// Each pair is a count and the text expected for it. Zero gives an empty text, and 1 takes the
// singular. CLDR puts a French million into a "many" class of its own, but the rule used here has
// no such form, so 1000000 takes the same form as 2 and 5, with its digits written without
// grouping.
const std::pair<int, const char*> kDays[] = {
    {0, ""}, {1, "1 jour"}, {2, "2 jours"}, {5, "5 jours"}, {1000000, "1000000 jours"}};
// The hour has its own forms in the source, apart from those of the day, so the same counts are
// tried again.
const std::pair<int, const char*> kHours[] = {
    {0, ""}, {1, "1 heure"}, {2, "2 heures"}, {5, "5 heures"}, {1000000, "1000000 heures"}};

// The checks every locale tree goes through; forming a plural text here writes no notice.
INSTANTIATE_TEST_SUITE_P(l10n_fr, LocaleTreeTest,
                         ::testing::Values(testing::LocaleExpectations{
                             &kTableFr, 450, testing::LackingKeys(false),
                             testing::SameAsEnglish(true, kOwnSameAsEnglish), "Tous",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, false}));

// The tables above name texts by dotted path. This test goes through the typed accessors instead,
// so it notices when a method is tied to the wrong key or puts its argument in wrongly.
TEST(l10n_fr, NodeMethods) {
  auto root = Translations::Create(kTableFr);
  EXPECT_EQ(root->pages().proxies().delay().result(120), QStringLiteral("Latence : 120 ms"));
  // This text takes a plain argument and is no plural: "{duration} jours restants" has one
  // wording, and the number is put in without choosing a form. The plural forms belong to the
  // interval texts tried in kDays and kHours.
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(1),
            QStringLiteral("1 jours restants"));
  EXPECT_EQ(root->pages().profiles().msg().update().successNamed(QStringLiteral("A")),
            QString::fromUtf8("\"A\" a été mis à jour avec succès"));
  const auto& rule = root->pages().settings().routing().routeRule().rule();
  // Compares with what the same root returns for the example, so the check holds without quoting
  // the example and fails if the hint is composed from another text.
  EXPECT_TRUE(rule.validUrl().endsWith(rule.validUrlEx()));
  // The full composition: the prefix up to its line break, then the example. The "ou" between the
  // two domains shows that the example came from the French tree.
  EXPECT_EQ(rule.validDomain(),
            QStringLiteral("\"Domaine\" valide comme\nexample.com ou mail.example.org"));
}

// A "?" or ":" that ends the text or stands before a blank or a line break closes a sentence or a
// label, and French puts a space before it. Marks inside a word ("https://") are none of these.
bool HasUnspacedMark(const QString& text) {
  // An empty text never enters the loop and so counts as correctly spaced. The first offending
  // mark settles the answer.
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] != u'?' && text[i] != u':') continue;
    bool closing = i + 1 == text.size() || text[i + 1] == u' ' || text[i + 1] == u'\n';
    // In "Type:" the colon at 4 is last and follows "e", so the text is reported; in "Tag complet
    // :" the colon at 12 follows a blank and passes. A mark at index 0 has nothing before it and
    // is reported without reading text[-1]. Only the plain blank compared here counts as the
    // space: a no-break space before the mark would be reported.
    if (closing && (i == 0 || text[i - 1] != u' ')) return true;
  }
  return false;
}

// The whole text of a key as shown: a plain or composed text, a text with arguments filled in,
// or the spans of a rich text one after another.
QString ShownText(const Translations& root, int index) {
  // The index is a position in kKeyInfos. The test below uses the same number for
  // kTableFr.entries, so both must keep the same key order.
  const KeyInfo& info = kKeyInfos[index];
  NamedArgs args = testing::SampleArgs(index);
  // For a rich text the arguments are its link builders, not values, so the samples are dropped
  // and one builder is made for each name in arg_names.
  if (info.kind == EntryKind::kRich) {
    args.clear();
    for (int i = 0; i < info.arg_count; ++i) {
      // The builder returns the text it is given in a span with its other members empty. The
      // link's words therefore stay in the joined text, where the spacing check can see them.
      args.emplace(QString::fromUtf8(info.arg_names[i]), LinkBuilder([](const QString& text) {
                     return TextSpan{text, {}, {}};
                   }));
    }
  }
  // These two kinds take no arguments and are read by path alone. If nothing is found the result
  // is an empty string, not a failure.
  if (info.kind == EntryKind::kPlain || info.kind == EntryKind::kComposite) {
    return testing::TextAt(root, info.path).value_or(QString());
  }
  // The call gives no value, a QString or a RichText. The first two return early, which leaves the
  // RichText for std::get below; std::get throws if the variant holds anything else.
  std::optional<FormattedText> value = testing::CallAt(root, info.path, args);
  if (!value) return QString();
  if (const auto* text = std::get_if<QString>(&*value)) return *text;
  QString joined;
  // The spans are joined with nothing between them, so a mark that ends one span is judged by the
  // first character of the next, as on screen. Only direct children are read.
  for (const TextSpan& span : std::get<RichText>(*value).children) joined += span.text;
  return joined;
}

// Applies the French spacing rule to the whole table, so a text that is not quoted above is
// covered as well.
TEST(l10n_fr, SpaceBeforeClosingQuestionMarksAndColons) {
  std::set<std::string> quoted_without_space;
  // A text quoted above without the space is taken as intended wording, and its key is exempted
  // from the sweep. Only kTexts can exempt a key; kTemplates and kHints cannot. With the present
  // texts the set stays empty: "Version actuelle : ", for one, has its blank before the colon.
  for (const ExpectedText& e : kTexts) {
    if (HasUnspacedMark(QString::fromUtf8(e.text))) quoted_without_space.insert(e.key);
  }
  // Standard output is captured from just after this line until the loop is done, then thrown
  // away. googletest allows one such capture at a time, so the loop must neither start another nor
  // leave before this one is ended.
  auto root = Translations::Create(kTableFr);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < kKeyCount; ++i) {
    // A key with no French entry is skipped, since the rule concerns French wording only.
    if (!kTableFr.entries[i] || quoted_without_space.count(kKeyInfos[i].path)) continue;
    QString text = ShownText(*root, i);
    // EXPECT rather than ASSERT: a failed ASSERT would return from the test with the capture still
    // open, and would hide later keys that break the rule.
    EXPECT_FALSE(HasUnspacedMark(text)) << kKeyInfos[i].path << ": " << text.toStdString();
  }
  ::testing::internal::GetCapturedStdout();
  // Tries the helper itself on one text of each sort. Without this a helper that returned false
  // for everything would pass the sweep above.
  EXPECT_TRUE(HasUnspacedMark(QStringLiteral("Type:")));
  EXPECT_FALSE(HasUnspacedMark(QStringLiteral("https://example.com")));
}
}  // namespace
}  // namespace app::core::localization
