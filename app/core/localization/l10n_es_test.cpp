// The Spanish tree: its quoted texts, its shape against English, its plural forms under the
// built-in "es" rule, and its rich and composed texts.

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
    {"common.ok", "Aceptar"},
    {"common.warp", "WARP"},
    {"common.quit", "Salir"},
    {"common.exit", "Salir"},
    {"common.agree", "Aceptar"},
    {"intro.banner", "Todo lo que necesitas para un internet sin restricciones"},
    {"pages.about.telegramChannel", "Canal de Telegram"},
    {"pages.about.termsAndConditions", "Términos y condiciones"},
    {"pages.settings.general.clashApiPort", "Puerto de la API de Clash"},
    {"pages.settings.general.useXrayCoreWhenPossible", "Usar xray-core cuando sea posible"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg",
     "Usa xray-core al analizar enlaces de suscripción. Necesitas reimportar el enlace para "
     "habilitar esta opción"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx",
     "Chrome.exe or google chrome or chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx",
     "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 or 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 or 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.androidApps.pageTitle", "Aplicaciones de Android"},
    {"pages.settings.inbound.tunImplementations.gvisor", "gVisor"},
    {"pages.settings.warp.title", "WARP"},
    {"pages.settings.warp.enable", "Habilitar WARP"},
    {"pages.settings.warp.generateConfig", "Generar configuración de WARP"},
    {"pages.settings.warp.configGenerated", "Configuración de WARP generada"},
    {"pages.settings.warp.missingConfig", "Falta la configuración de WARP"},
    {"pages.settings.warp.detourModes.proxyOverWarp", "Desviar proxies a través de WARP"},
    {"pages.settings.warp.detourModes.warpOverProxy", "Desviar WARP a través de proxies"},
    {"pages.settings.warp.detourModes.proxyOverWarpExplain", "Desbloquear proxies con WARP"},
    {"pages.settings.warp.detourModes.warpOverProxyExplain", "Seguridad extra con WARP"},
    {"components.subscriptionInfo.upload", "Subida"},
    {"dialogs.sortProfiles.sort.lastUpdate", "Última actualización"},
    {"dialogs.warpLicense.title", "Consentimiento de Cloudflare WARP"},
    {"connection.tapToConnect", "Toca para conectar"},
    {"connection.connect", "Conectar"},
    {"connection.connecting", "Conectando..."},
    {"connection.connected", "Conectado"},
    {"connection.disconnect", "Desconectar"},
    {"connection.disconnecting", "Desconectando..."},
    {"connection.reconnect", "Reconectar"},
    {"connection.reconnectMsg", "Reconectando para aplicar los cambios..."},
    {"connection.secure", "Protegido por WARP"},
    {"errors.unexpected", "Error inesperado"},
    {"errors.connection.unexpected", "Error de conexión inesperado"},
    {"errors.connection.timeout", "Tiempo de conexión agotado"},
    {"errors.connection.badResponse", "Respuesta incorrecta"},
    {"errors.connection.connectionError", "Error de conexión"},
    {"errors.connection.badCertificate", "Certificado no válido"},
    {"errors.profiles.unexpected", "Error inesperado"},
    {"errors.profiles.notFound", "Perfil no encontrado"},
    {"errors.profiles.invalidConfig", "Configuraciones no válidas"},
    {"errors.profiles.invalidUrl", "URL no válida"},
    {"errors.profiles.canceledByUser", "Cancelado por el usuario"},
    {"errors.connectivity.unexpected", "Fallo inesperado"},
    {"errors.connectivity.missingVpnPermission", "Falta el permiso de VPN"},
    {"errors.connectivity.missingNotificationPermission", "Falta el permiso de notificación"},
    {"errors.connectivity.core", "Error del núcleo"},
    {"errors.tarvex.serviceNotRunning", "El servicio no se está ejecutando"},
    {"errors.tarvex.missingPrivilege", "Falta privilegio"},
    {"errors.tarvex.missingPrivilegeMsg",
     "El modo VPN requiere privilegios de administrador. Reinicia la aplicación como administrador "
     "o cambia el modo de servicio."},
    {"errors.tarvex.invalidConfigOptions", "Opciones de configuración no válidas"},
    {"errors.tarvex.invalidConfig", "Configuración no válida"},
    {"errors.warp.missingLicense", "Falta la licencia de WARP"},
    {"errors.warp.missingLicenseMsg",
     "El perfil seleccionado utiliza la función WARP. Para usar esta función, debes aceptar la "
     "licencia de WARP."},
    {"dialogs.newVersion.msg",
     "Hay disponible una nueva versión de QuarnVPN. ¿Quieres actualizar ahora?"},
};

// The texts with arguments, each argument's name in braces where it is put.
const ExpectedText kTemplates[] = {
    {"pages.proxies.delay.result", "Latencia: {delay}ms"},
    {"pages.profiles.activeProfileName", "Nombre del perfil activo: \"{name}\"."},
    {"pages.profiles.nonActiveProfileName", "Seleccionar \"{name}\" como perfil activo"},
    {"pages.profiles.freeSubNotFoundForRegion",
     "No se encontró ninguna suscripción gratuita para la región \"{region}\""},
    {"pages.profiles.msg.update.successNamed", "\"{name}\" actualizado con éxito"},
    {"pages.profiles.msg.update.failureNamed", "Error al actualizar \"{name}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound",
     "No se encontró selección automática para la región \"{region}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg",
     "La función de selección automática para el proxy por aplicación se ha desactivado debido al "
     "cambio de región a \"{region}\""},
    {"components.subscriptionInfo.remainingDuration", "{duration} días restantes"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} días"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel",
     "{consumed} de {total} de tráfico consumido"},
    {"dialogs.confirmation.routeRule.delete.msg",
     "¿Estás seguro de que quieres eliminar la regla \"{rulename}\"?"},
};

// The routing hints: a prefix, then the example text of the same tree.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "\"URL\" válida como\n",
     "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName",
     "\"Nombre de proceso\" válido como\n",
     "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath", "\"Ruta de proceso\" válida como\n",
     "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange",
     "\"Puerto\" o \"Rango de puertos\" válido como\n",
     "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "IP CIDR válido como\n",
     "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "\"Dominio\" válido como\n",
     "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix",
     "\"Sufijo de dominio\" válido como\n",
     "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};

// The pieces are listed in the order they are read, and joined they give the whole sentence. The
// spaces around the named pieces "tos" and "privacy" stand in their neighbours: "los " ends with
// one and " y la " has one on each side. An edit that trims a piece would glue two words together,
// as in "losTérminos". The first piece is two adjacent literals that C++ joins, so the break after
// "aceptas " is not in the text.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP es un proveedor de VPN WireGuard gratuito. Al habilitar esta opción, aceptas "
     "los ",
     ""},
    {"Términos de servicio", "tos"},
    {" y la ", ""},
    {"Política de privacidad", "privacy"},
    {" de Cloudflare WARP.", ""},
};

const ExpectedSpan kInfo[] = {
    {"Hecho con ❤\ufe0f por QuarnVPN - ", ""},
    {"Código Abierto", "tap_source"},
    {" (", ""},
    {"Licencia", "tap_license"},
    {")", ""},
};

// Two pieces are enough because the Spanish sentence ends with the words that carry "tap". The
// first piece keeps the space before them. The words are the same as those quoted for
// pages.about.termsAndConditions in kTexts, so a change of that wording has to be weighed in both
// places.
const ExpectedSpan kTermsCaution[] = {
    {"Al continuar, aceptas los ", ""},
    {"Términos y condiciones", "tap"},
};

// The fixed texts this locale holds with the English wording, besides those all keep.
const std::vector<std::string> kOwnSameAsEnglish = {
    "pages.proxies.title",
    "pages.settings.general.title",
    "pages.settings.routing.perAppProxy.modes.proxy",
    "pages.settings.routing.regions.cn",
    "pages.settings.routing.regions.id",
    "pages.settings.routing.routeRule.rule.validProcessNameEx",
    "pages.settings.routing.routeRule.rule.validPortRangeEx",
    "pages.settings.routing.routeRule.rule.validIpCidrEx",
    "pages.settings.routing.routeRule.rule.validDomainEx",
    "pages.settings.routing.routeRule.rule.validDomainSuffixEx",
    "pages.settings.routing.routeRule.rule.outbound.proxy",
    "pages.settings.inbound.shortServiceModes.proxy",
    "dialogs.proxyInfo.host",
    "dialogs.proxyInfo.ip",
    "dialogs.proxyInfo.asn",
};

// Each pair is a count and the text expected for it. Spanish has the singular for 1 and the plural
// for the other whole numbers here: 1 gives "día", while 2, 5 and 21 give "días". The value 21 is
// there for a reason: in some languages, Russian for one, a number ending in 1 takes the singular
// form again, so a rule borrowed from such a language would fail on it. In the same way 2 and 5
// would part under a rule with a separate form for few.
const std::pair<int, const char*> kDays[] = {
    {0, ""}, {1, "1 día"}, {2, "2 días"}, {5, "5 días"}, {21, "21 días"}};
// The same counts as in kDays, against a noun with its own pair of forms: 1 gives "hora", and 2, 5
// and 21 give "horas". Days and hours are separate texts, so a right result for one says nothing
// about the other. A new count is best added to both tables.
const std::pair<int, const char*> kHours[] = {
    {0, ""}, {1, "1 hora"}, {2, "2 horas"}, {5, "5 horas"}, {21, "21 horas"}};

// The checks every locale tree goes through; forming a plural text here writes no notice.
INSTANTIATE_TEST_SUITE_P(l10n_es, LocaleTreeTest,
                         ::testing::Values(testing::LocaleExpectations{
                             &kTableEs, 450, testing::LackingKeys(false),
                             testing::SameAsEnglish(true, kOwnSameAsEnglish), "Todos",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, false}));

// These calls go through the typed nodes, where each part of a dotted key is a method:
// pages.proxies.delay.result becomes pages().proxies().delay().result(). The quoted tables above
// name the same texts by key string. This test shares its l10n_es prefix with the instantiated
// suite, so a filter of l10n_es* runs both.
TEST(l10n_es, NodeMethods) {
  // One tree, built from the Spanish table alone, serves the three checks below. They only read
  // from it, so their order does not matter.
  auto root = Translations::Create(kTableEs);
  // The number replaces {delay} in the template "Latencia: {delay}ms". The unit follows the digits
  // directly, with no space, so 120 gives "120ms".
  EXPECT_EQ(root->pages().proxies().delay().result(120), QStringLiteral("Latencia: 120ms"));
  // The number goes into one fixed text, "{duration} días restantes", and no plural form is chosen
  // on the way. That is why 1 still reads "días" here, while the plural text in kDays gives "1
  // día" for the same count. Anyone who turns this text into a plural one must change this
  // expectation and the entry in kTemplates.
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(1),
            QString::fromUtf8("1 días restantes"));
  // The hint is composed of two texts: the prefix from kHints, which ends in a line break, and the
  // example at validPortRangeEx. So the example starts on a line of its own. It reads "80 or
  // 1-65000", with the English "or", because kOwnSameAsEnglish lists that key among the texts kept
  // in English wording. Translating the example would change this result, the quote in kTexts and
  // that list.
  EXPECT_EQ(root->pages().settings().routing().routeRule().rule().validPortRange(),
            QString::fromUtf8("\"Puerto\" o \"Rango de puertos\" válido como\n80 or 1-65000"));
}

}  // namespace
}  // namespace app::core::localization
